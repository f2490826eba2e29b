/*
 * Runs update checks, downloads and restarts on background threads over the engine, and publishes
 * their progress as a Status guarded by mu_. Check and Restart take the atomic flow_ flag, set the
 * starting phase and hand the work to launch. The task then sets the final phase and releases
 * flow_. Stopping lifetime_ ends the schedule and any engine call. Close cleans up the staged
 * download itself when no task holds flow_; otherwise checkTask does this as it ends.
 */
#include "updates/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/crypto.h"

namespace vorlane::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClosed = "更新服务已关闭。";
constexpr std::string_view kCheckFailed = "暂时无法检查更新，当前版本仍可使用。";
constexpr std::string_view kDownloadFailed = "更新未完成，当前版本仍可使用。请重试。";
constexpr std::string_view kReady = "新版已准备好，重启沃岚即可更新。";
constexpr std::string_view kBusy = "正在准备更新，请稍后重试。";
constexpr std::string_view kNotReady = "新版还没有准备好，请稍后再试。";
constexpr std::string_view kNotWritable =
    "当前位置无法自动更新。请将沃岚放到可写的应用文件夹，或到官网下载新版。";
constexpr std::string_view kRestarting = "正在重启更新…";
constexpr std::string_view kRestartFailed = "重启更新未完成，请重试；当前版本仍可使用。";

// A stop token that fires when the parent's does or when the time limit passes, whichever is first.
class DerivedContext {
 public:
  // onParent_ forwards a parent stop into source_, and the timer stops source_ only when the limit
  // passes first. The members are built in declaration order, so source_ exists before either can
  // use it. On destruction, the jthread stops ended and joins, which wakes the wait.
  DerivedContext(std::stop_token parent, std::chrono::milliseconds limit)
      : onParent_(std::move(parent), [this] { source_.request_stop(); }),
        timer_([this, limit](std::stop_token ended) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          // The predicate never holds, so the wait returns only when ended is stopped or the limit
          // passes.
          cv.wait_for(lock, ended, limit, [] { return false; });
          if (!ended.stop_requested()) source_.request_stop();
        }) {}
  // Ends the context (and its timer).
  ~DerivedContext() { source_.request_stop(); }

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::stop_callback<std::function<void()>> onParent_;
  std::jthread timer_;
};

std::string cleanPath(const std::string& path) {
  // For example, "/tmp//a/../" normalises to "/tmp/" and is returned as "/tmp", while "/" stays
  // "/". Both sides of the staging comparison therefore match however they were written.
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Creates and deletes a probe file in the directory.
bool writableDirectory(const std::string& dir) {
  // A name clash (EEXIST) retries with a new random name, up to five times. Any other open
  // failure, or a failed close or unlink, counts as not writable. O_EXCL keeps an existing file
  // from being opened and then deleted.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string probe =
        (fs::path(dir) / (".vorlane-write-check-" + crypto::randomToken().substr(0, 12))).string();
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool closed = ::close(fd) == 0;
    bool removed = ::unlink(probe.c_str()) == 0;
    return closed && removed;
  }
  return false;
}

}  // namespace

json::Value Status::toJson() const {
  json::Value out = json::Value::object();
  out.set("phase", Phase);
  if (!Version.empty()) out.set("version", Version);
  if (Progress != 0) out.set("progress", Progress);
  if (!Message.empty()) out.set("message", Message);
  return out;
}

Result<std::string> installedTargetFor(const std::string& executable) {
  std::error_code ec;
  fs::path exe = fs::canonical(fs::absolute(executable, ec), ec);
  if (ec) return unexpected(plainError("resolve " + executable + ": " + ec.message()));
  // The nearest enclosing bundle, never the root itself.
  for (fs::path dir = exe.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    // For example, "/A/X.app/Contents/MacOS/x" yields "/A/X.app".
    if (dir.filename().string().ends_with(".app")) return dir.string();
  }
  return exe.string();
}

Result<std::string> installedTarget() {
  VORLANE_TRY(std::string exe, runningExecutable());
  return installedTargetFor(exe);
}

Controller::Controller(std::shared_ptr<Engine> engine, ControllerOptions options)
    : core_(std::move(engine)), options_(std::move(options)) {}

Controller::~Controller() {
  Close();
  // The schedule may be starting a task (which takes tasksMu_), so it is joined without the lock;
  // once it has ended nothing starts another task.
  std::jthread schedule, task;
  {
    std::lock_guard tasks(tasksMu_);
    schedule = std::move(schedule_);
  }
  if (schedule.joinable()) schedule.join();
  {
    std::lock_guard tasks(tasksMu_);
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

std::unique_ptr<Controller> NewController(std::shared_ptr<Engine> engine, ControllerOptions options) {
  return std::make_unique<Controller>(std::move(engine), std::move(options));
}

// Succeeds for exactly one caller while flow_ is false. A caller that gets false must not release
// the flag.
bool Controller::tryFlow() {
  bool expected = false;
  return flow_.compare_exchange_strong(expected, true);
}

void Controller::releaseFlow() {
  flow_.store(false);
}

void Controller::setPhase(std::string_view phase, std::string_view message) {
  std::lock_guard lock(mu_);
  status_.Phase = phase;
  status_.Message = message;
}

void Controller::launch(void (Controller::*task)()) {
  std::lock_guard tasks(tasksMu_);
  // The previous task released flow as its last step; it is ending or has ended.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, task] { (this->*task)(); });
}

void Controller::Start() {
  std::lock_guard tasks(tasksMu_);
  // A second Start, or a Start after Close, does nothing.
  if (schedule_.joinable() || lifetime_.stop_requested()) return;
  schedule_ = std::jthread([this] {
    std::stop_token lifetime = lifetime_.get_token();
    std::mutex m;
    std::condition_variable_any cv;
    while (!lifetime.stop_requested()) {
      // The only refusal is a closed controller, which also ends this loop.
      (void)Check();
      std::unique_lock lock(m);
      // The wait returns at the interval or when lifetime_ stops, and a stop exits the loop.
      cv.wait_for(lock, lifetime, options_.checkInterval, [] { return false; });
    }
  });
}

Result<void> Controller::Check() {
  if (lifetime_.stop_requested()) return unexpected(fail(std::string(kClosed)));
  // A running check or restart makes this call a quiet success.
  if (!tryFlow()) return {};
  {
    std::lock_guard lock(mu_);
    if (status_.Phase == "ready") {
      // A staged version is never replaced by a new check.
      releaseFlow();
      return {};
    }
    // This also clears the version, progress and message left by any earlier phase.
    status_ = Status{"checking", "", 0, ""};
  }
  launch(&Controller::checkTask);
  return {};
}

void Controller::checkTask() {
  {
    // The scope ends ctx, and with it its timer thread, before cleanup and releaseFlow run. The
    // engine's calls stop on Close or after checkTimeout, whichever comes first.
    DerivedContext ctx(lifetime_.get_token(), options_.checkTimeout);
    auto found = core_->Check(ctx.token());
    if (!found) {
      setPhase("error", kCheckFailed);
    } else if (!*found) {
      setPhase("current", "");
    } else {
      {
        std::lock_guard lock(mu_);
        status_ = Status{"downloading", (*found)->Version, 0, ""};
      }
      auto staged = core_->DownloadAndInstall(ctx.token());
      if (!staged) {
        setPhase("error", kDownloadFailed);
      } else {
        std::lock_guard lock(mu_);
        status_.Phase = "ready";
        status_.Progress = 100;
        status_.Message = kReady;
      }
    }
  }
  // Close found this task running and left the cleanup to it.
  if (lifetime_.stop_requested()) cleanup();
  releaseFlow();
}

Result<void> Controller::Restart() {
  if (lifetime_.stop_requested()) return unexpected(fail(std::string(kClosed)));
  if (!tryFlow()) return unexpected(fail(std::string(kBusy)));
  {
    std::lock_guard lock(mu_);
    if (status_.Phase != "ready") {
      releaseFlow();
      return unexpected(fail(std::string(kNotReady)));
    }
  }
  Result<std::string> target = unexpected(plainError("no installed target"));
  if (options_.target) target = options_.target();
  // A missing target and an unwritable directory holding it both give kNotWritable and free flow_.
  if (!target || !writableDirectory(fs::path(*target).parent_path().string())) {
    releaseFlow();
    return unexpected(fail(std::string(kNotWritable)));
  }
  {
    std::lock_guard lock(mu_);
    // While restarting_ is set, cleanup keeps the staged download.
    restarting_ = true;
    status_.Phase = "restarting";
    status_.Message = kRestarting;
  }
  launch(&Controller::restartTask);
  return {};
}

void Controller::restartTask() {
  auto restarted = core_->Restart(lifetime_.get_token());
  if (restarted) {
    // The new version is taking over: flow stays held so no check or second restart starts on the
    // way out.
    return;
  }
  {
    std::lock_guard lock(mu_);
    // The phase goes back to ready so that the user can try again, and cleanup may remove the
    // download again.
    restarting_ = false;
    status_.Phase = "ready";
    status_.Message = kRestartFailed;
  }
  releaseFlow();
}

void Controller::Event(std::string_view name, const json::Value& data) {
  if (name == kVerifyingEvent) {
    std::lock_guard lock(mu_);
    if (status_.Phase == "downloading") status_.Phase = "verifying";
    return;
  }
  if (name != kDownloadProgressEvent) return;
  // Missing or null counts are taken as 0, and a count that is not an integer drops the event. For
  // example, written 512 and total 2048 give 25, while a total of 0 or less is ignored.
  if (!(data.isObject() || data.isNull())) return;
  int64_t written = 0, total = 0;
  for (auto [key, out] : {std::pair{"written", &written}, std::pair{"total", &total}}) {
    const json::Value* v = data.find(key);
    if (!v || v->isNull()) continue;
    auto n = v->int64();
    if (!n) return;
    *out = *n;
  }
  if (total <= 0) return;
  double ratio = static_cast<double>(written) / static_cast<double>(total) * 100;
  // The percentage is truncated and clamped to 0..100. It is stored only when higher, and only
  // while downloading or verifying, so it never moves back and late events do nothing.
  int percent = ratio <= 0 ? 0 : ratio >= 100 ? 100 : static_cast<int>(ratio);
  std::lock_guard lock(mu_);
  if ((status_.Phase == "downloading" || status_.Phase == "verifying") && percent > status_.Progress)
    status_.Progress = percent;
}

Status Controller::Snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Controller::Close() {
  lifetime_.request_stop();
  // Holding flow_ here keeps a task from starting during cleanup. If a check holds it, checkTask
  // cleans up once it sees lifetime_ stopped.
  if (tryFlow()) {
    cleanup();
    releaseFlow();
  }
}

void Controller::cleanup() {
  {
    std::lock_guard lock(mu_);
    if (restarting_) return;
  }
  std::string path = core_->DownloadedPath();
  if (path.empty()) return;
  fs::path dir = fs::path(path).parent_path();
  std::string name = dir.filename().string();
  // The directory is removed only if its name starts with kStagingPrefix and it sits directly in
  // the temporary directory. A removal failure is ignored.
  if (name.size() < kStagingPrefix.size() || !name.starts_with(kStagingPrefix)) return;
  if (cleanPath(dir.parent_path().string()) != cleanPath(temporaryDirectory())) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace vorlane::updates
