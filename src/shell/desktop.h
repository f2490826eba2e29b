#pragma once
// The Linux desktop application: one window whose web view shows the page through the shell's asset
// service, a tray item with its menu, single instance by application id, and self-update.
#include <memory>
#include <string>

#include "app/app.h"
#include "core/result.h"
#include "web/page_handler.h"

namespace vorlane::shell {

inline constexpr const char* kApplicationId = "top.vorlane.desktop";

class Desktop {
 public:
  // Opens the display and takes the single-instance role: the application id on the session bus, or
  // without a bus a lock file in the data directory. Done before the App exists, so that a second
  // start neither opens a second gateway nor rewrites the device record. nullptr when another instance
  // runs: it has been asked to show its window, and this process should end with status 0. An error
  // when there is no display to show a window on.
  [[nodiscard]] static Result<std::unique_ptr<Desktop>> claim(const std::string& data);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Sets up self-update (outside development mode), the window, the App's window and URL hooks and
  // the tray item, and runs until the user quits from the tray menu. At quit `Close` of the App runs,
  // then that of the update controller. Answers the exit status.
  int run(const std::shared_ptr<app::App>& app, const web::PageHandler& pages, bool development);

  struct Impl;

 private:
  explicit Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::shell
