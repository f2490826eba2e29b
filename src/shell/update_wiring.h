#pragma once
// Self-update for the desktop application: the release feed provider, the signing key, the Linux
// update engine whose progress and verifying events reach the controller, and the controller as the
// App's update service.
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "updates/controller.h"
#include "updates/engine.h"
#include "updates/provider.h"

namespace vorlane::shell {

// The controller as the App sees it.
class ControllerUpdater final : public app::Updater {
 public:
  explicit ControllerUpdater(std::shared_ptr<updates::Controller> controller)
      : controller_(std::move(controller)) {}
  [[nodiscard]] Status Check() override { return controller_->Check(); }
  [[nodiscard]] Status Restart() override { return controller_->Restart(); }
  json::Value Snapshot() override { return controller_->Snapshot().toJson(); }

 private:
  std::shared_ptr<updates::Controller> controller_;
};

// Where the pieces come from; tests replace them.
struct UpdateSources {
  std::function<Result<updates::Provider>()> provider = updates::NewProvider;
  std::function<Result<std::string>()> key = updates::PublicKey;
  // The engine over the provider and the key, emitting its events to the function.
  std::function<Result<std::shared_ptr<updates::Engine>>(updates::Provider provider, std::string key,
                                                         updates::EventFunc emit)>
      engine;
  updates::ControllerOptions controller;
};

// The Linux update engine for the running version.
Result<std::shared_ptr<updates::Engine>> linuxEngine(updates::Provider provider, std::string key,
                                                     updates::EventFunc emit);

inline constexpr std::string_view kUpdatesUnavailable = "自动更新暂时不可用，当前版本仍可使用。";

// Creates the controller over the engine and makes it the App's `Updates`; the engine's two events go
// to the controller's `Event`. When the provider, the key or the engine cannot be had, writes the log
// line and answers nullptr: the application runs without self-update. The controller is not started.
std::shared_ptr<updates::Controller> setUpUpdates(app::App& app, UpdateSources sources = {});

}  // namespace vorlane::shell
