#pragma once
// The update controller: a small state machine over the update engine that the page shows and
// drives. It checks at start and every six hours, downloads and stages a newer release in the
// background, and restarts into it when the user asks.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/result.h"
#include "updates/engine.h"

namespace vorlane::updates {

// The update status under "update" in the state snapshot.
struct Status {
  // "idle", "checking", "current", "downloading", "verifying", "ready", "restarting" or "error".
  std::string Phase = "idle";
  std::string Version;
  int Progress = 0;  // percent, 0 to 100
  std::string Message;

  // {"phase", "version", "progress", "message"}, leaving out empty texts and a progress of 0.
  json::Value toJson() const;
  bool operator==(const Status&) const = default;
};

// The path of the installed application: the nearest enclosing ".app" bundle of the running
// executable, else the executable itself.
[[nodiscard]] Result<std::string> installedTarget();
// The same for a given executable path.
[[nodiscard]] Result<std::string> installedTargetFor(const std::string& executable);

struct ControllerOptions {
  std::function<Result<std::string>()> target = installedTarget;
  std::chrono::milliseconds checkInterval = std::chrono::hours(6);
  // Limit for one check-and-download.
  std::chrono::milliseconds checkTimeout = std::chrono::seconds(600);
};

class Controller {
 public:
  explicit Controller(std::shared_ptr<Engine> engine, ControllerOptions options = {});
  // Closes and waits for the background tasks.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Launches the schedule (a check now, then one every interval) and returns at once.
  void Start();
  // Starts a check-and-download in the background unless one runs or a release is staged; never
  // waits for it. Fails only when closed.
  [[nodiscard]] Result<void> Check();
  // Starts the restart into the staged release in the background; never waits for it.
  [[nodiscard]] Result<void> Restart();
  // The engine's progress and verifying events; other names are ignored.
  void Event(std::string_view name, const json::Value& data);
  Status Snapshot() const;
  // Ends the lifetime: stops the schedule and any engine call in flight, and removes a staged
  // download that was not applied. No check or restart starts afterwards.
  void Close();
  // Whether a check-and-download or a restart is running. The running task gives way only just after
  // it set its final phase.
  bool busy() const { return flow_.load(); }

 private:
  bool tryFlow();
  void releaseFlow();
  void setPhase(std::string_view phase, std::string_view message);
  void checkTask();
  void restartTask();
  void cleanup();
  void launch(void (Controller::*task)());

  std::shared_ptr<Engine> core_;
  ControllerOptions options_;

  mutable std::mutex mu_;  // guards status_ and restarting_
  Status status_;
  bool restarting_ = false;

  // Held by the one running check-and-download or restart; only ever tried. An atomic flag rather
  // than a mutex because the task that finishes the work releases it, not the caller that took it.
  std::atomic<bool> flow_{false};
  std::stop_source lifetime_;

  std::mutex tasksMu_;  // guards the thread objects below
  std::jthread schedule_;
  std::jthread task_;
};

// A controller in the phase "idle" over the engine.
std::unique_ptr<Controller> NewController(std::shared_ptr<Engine> engine, ControllerOptions options = {});

}  // namespace vorlane::updates
