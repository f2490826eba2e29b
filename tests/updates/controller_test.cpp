/*
 * Tests the update Controller against FakeEngine, an Engine whose check, download and restart
 * results the test sets and whose check and download can be held on a condition variable until
 * released or cancelled. The fixture builds each Controller with the current shared engine and a
 * target callback pointing at a temporary installed file. It then drives the controller through
 * Check, Event, Restart, Start and Close and reads the phase from Snapshot. The controller works
 * on a background task, so tests wait with eventually or settlesIn, which also waits for busy() to
 * turn false. The last test covers installedTargetFor, which maps an executable to its nearest
 * enclosing .app bundle.
 */
#include "updates/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "updates/release_fixture.h"

namespace vorlane::updates {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::eventually;
using test::ScopedTmpdir;

// Only Version is set, which is all the controller reports about a release in these tests.
Release releaseOf(std::string version) {
  Release r;
  r.Version = std::move(version);
  return r;
}

// An engine whose answers the test sets, and whose check and download can be held open.
class FakeEngine : public Engine {
 public:
  // Check reads this under mu_, so once a task may be running it is changed through setCheck;
  // tests that assign it directly do so before make().
  Result<std::optional<Release>> checkResult = std::optional<Release>();
  void setCheck(Result<std::optional<Release>> result) {
    std::lock_guard lock(mu_);
    checkResult = std::move(result);
  }
  Result<void> downloadResult = {};
  Result<void> restartResult = {};
  // Runs on the download thread before the hold; CheckOutcomes uses it to send a progress event in
  // the middle of the download.
  std::function<void()> duringDownload;
  std::string downloaded;

  // Incremented at the start of each call and read by the test thread without a lock.
  std::atomic<int> checks{0}, downloads{0}, restarts{0};
  // restartCancelledAtCall records whether the stop token was already set when Restart ran.
  std::atomic<bool> downloadCancelled{false}, restartCancelledAtCall{false};

  void holdCheck() { setHold(checkHeld_, true); }
  void holdDownload() { setHold(downloadHeld_, true); }
  void releaseAll() {
    setHold(checkHeld_, false);
    setHold(downloadHeld_, false);
  }
  bool inDownload() const { return inDownload_; }
  bool inCheck() const { return inCheck_; }

  // A stop request ends the wait early and turns the result into a "cancelled" error instead of
  // checkResult.
  Result<std::optional<Release>> Check(std::stop_token cancel) override {
    ++checks;
    // inCheck_ lets a test wait until the task is really inside the engine before it acts.
    inCheck_ = true;
    waitWhileHeld(checkHeld_, cancel);
    inCheck_ = false;
    if (cancel.stop_requested()) return unexpected(plainError("cancelled"));
    std::lock_guard lock(mu_);
    return checkResult;
  }
  // Same shape as Check, but runs duringDownload first and records a cancellation so tests can see
  // that Close or a timeout reached the download.
  Result<void> DownloadAndInstall(std::stop_token cancel) override {
    ++downloads;
    inDownload_ = true;
    if (duringDownload) duringDownload();
    waitWhileHeld(downloadHeld_, cancel);
    inDownload_ = false;
    if (cancel.stop_requested()) {
      downloadCancelled = true;
      return unexpected(plainError("cancelled"));
    }
    return downloadResult;
  }
  std::string DownloadedPath() override { return downloaded; }
  // Never blocks; it only notes whether cancellation had already been requested.
  Result<void> Restart(std::stop_token cancel) override {
    ++restarts;
    restartCancelledAtCall = cancel.stop_requested();
    return restartResult;
  }

 private:
  // The flag changes under mu_, so a waiter cannot test it and then sleep past the change.
  void setHold(bool& flag, bool value) {
    std::lock_guard lock(mu_);
    flag = value;
    cv_.notify_all();
  }
  // The stop_token overload of condition_variable_any::wait also returns on a stop request,
  // possibly with the flag still set, so callers check the token afterwards.
  void waitWhileHeld(bool& flag, std::stop_token cancel) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, cancel, [&] { return !flag; });
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool checkHeld_ = false, downloadHeld_ = false;
  std::atomic<bool> inCheck_{false}, inDownload_{false};
};

class ControllerTest : public ::testing::Test {
 protected:
  // Writes an executable app/vorlane (mode 0755) in the temporary folder; options() points the
  // controller at it, and restart tests check that the folder ends with only that file.
  ControllerTest() { installed = dir.write("app/vorlane", "old", 0755); }

  // Options whose installed application is the test's copy.
  ControllerOptions options() {
    ControllerOptions o;
    o.target = [this] { return Result<std::string>(installed); };
    return o;
  }
  Controller& make() { return make(options()); }
  // Replaces any earlier controller; the engine must be set before this call because the
  // controller is built with the pointer current at that moment.
  Controller& make(ControllerOptions o) {
    controller = std::make_unique<Controller>(engine, std::move(o));
    return *controller;
  }
  // Runs a check that finds 0.2.0 and stages it.
  void reachReady() {
    engine->setCheck(std::optional<Release>(releaseOf("0.2.0")));
    ASSERT_TRUE(controller->Check());
    ASSERT_TRUE(settlesIn("ready"));
  }
  // The phase is reached and the task that set it has ended.
  bool settlesIn(const std::string& phase) {
    // Waiting for busy() to be false as well means the task that set the phase has returned, so
    // the next call starts from a settled controller.
    return eventually([&] { return controller->Snapshot().Phase == phase && !controller->busy(); });
  }
  // Starts a check that finds 0.2.0 and stays in the download.
  void reachDownloading() {
    engine->setCheck(std::optional<Release>(releaseOf("0.2.0")));
    // Held before Check so the download blocks right after duringDownload; the phase is asserted
    // only once the engine is inside the download.
    engine->holdDownload();
    ASSERT_TRUE(controller->Check());
    ASSERT_TRUE(eventually([&] { return engine->inDownload(); }));
    ASSERT_EQ(controller->Snapshot().Phase, "downloading");
  }
  // Sends integer written and total fields in a record, the shape ProgressEvents shows the
  // controller accepts.
  void progress(int64_t written, int64_t total) {
    json::Value data = json::Value::object();
    data.set("written", written);
    data.set("total", total);
    controller->Event(kDownloadProgressEvent, data);
  }

  test::TempDir dir;
  std::string installed;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Controller> controller;
};

TEST_F(ControllerTest, StartsIdle) {
  make();
  // A fresh controller equals a default Status and encodes only its phase; empty fields are left
  // out of the JSON.
  EXPECT_EQ(controller->Snapshot(), Status{});
  EXPECT_EQ(json::encode(controller->Snapshot().toJson()), R"({"phase":"idle"})");
}

TEST_F(ControllerTest, CheckOutcomes) {
  struct Case {
    std::string name;
    Result<std::optional<Release>> check;
    Result<void> download;
    Status expected;
    std::string json;
  };
  // Status fields are phase, version, progress and message. In the download-failure case progress
  // stays at 30, from the 30-of-100 event that duringDownload sends, and the found version is
  // kept.
  const std::vector<Case> cases = {
      {"check fails",
       unexpected(plainError("offline")),
       {},
       Status{"error", "", 0, "暂时无法检查更新，当前版本仍可使用。"},
       R"({"phase":"error","message":"暂时无法检查更新，当前版本仍可使用。"})"},
      {"nothing newer", std::optional<Release>(), {}, Status{"current", "", 0, ""}, R"({"phase":"current"})"},
      {"newer release staged",
       std::optional<Release>(releaseOf("0.2.0")),
       {},
       Status{"ready", "0.2.0", 100, "新版已准备好，重启沃岚即可更新。"},
       R"({"phase":"ready","version":"0.2.0","progress":100,"message":"新版已准备好，重启沃岚即可更新。"})"},
      {"download fails", std::optional<Release>(releaseOf("0.2.0")), unexpected(plainError("broken")),
       Status{"error", "0.2.0", 30, "更新未完成，当前版本仍可使用。请重试。"},
       R"({"phase":"error","version":"0.2.0","progress":30,"message":"更新未完成，当前版本仍可使用。请重试。"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh engine and controller, so counters and phase do not carry over.
    engine = std::make_shared<FakeEngine>();
    engine->checkResult = c.check;
    engine->downloadResult = c.download;
    make();
    // Set after make() but before Check, so the download thread sees it; it captures the fixture
    // and reaches whichever controller is current.
    engine->duringDownload = [&] { progress(30, 100); };
    ASSERT_TRUE(controller->Check());
    // Waits until the phase has left both running phases, whichever outcome the case ends in.
    ASSERT_TRUE(eventually([&] {
      return controller->Snapshot().Phase != "checking" && controller->Snapshot().Phase != "downloading";
    }));
    EXPECT_EQ(controller->Snapshot(), c.expected);
    EXPECT_EQ(json::encode(controller->Snapshot().toJson()), c.json);
  }
}

TEST_F(ControllerTest, CheckWhileRunningStartsNothing) {
  make();
  engine->holdCheck();
  ASSERT_TRUE(controller->Check());
  ASSERT_TRUE(eventually([&] { return engine->inCheck(); }));
  EXPECT_EQ(controller->Snapshot().Phase, "checking");
  // A Check during a running check still returns success but starts nothing, as the single engine
  // check shows.
  EXPECT_TRUE(controller->Check());
  EXPECT_TRUE(controller->Check());
  engine->releaseAll();
  ASSERT_TRUE(settlesIn("current"));
  EXPECT_EQ(engine->checks, 1);

  // And while downloading.
  reachDownloading();
  EXPECT_TRUE(controller->Check());
  EXPECT_EQ(controller->Snapshot().Phase, "downloading");
  engine->releaseAll();
  ASSERT_TRUE(settlesIn("ready"));
  // The first check is from above and the second from reachDownloading; the Check made during the
  // download added none.
  EXPECT_EQ(engine->checks, 2);
  EXPECT_EQ(engine->downloads, 1);
}

TEST_F(ControllerTest, ScheduleChecksRepeatedlyAndKeepsReady) {
  auto o = options();
  o.checkInterval = 10ms;
  make(o);
  controller->Start();
  controller->Start();  // a second start adds no second schedule
  // With a 10 ms interval the schedule checks on its own; three checks show that it repeats.
  ASSERT_TRUE(eventually([&] { return engine->checks >= 3; }));
  EXPECT_EQ(controller->Snapshot().Phase, "current");

  engine->setCheck(std::optional<Release>(releaseOf("0.2.0")));
  ASSERT_TRUE(settlesIn("ready"));
  // Once the release is ready, later ticks stop calling the engine, and a manual Check leaves the
  // staged status as it is.
  int checks = engine->checks;
  Status ready = controller->Snapshot();
  std::this_thread::sleep_for(100ms);  // many ticks
  EXPECT_EQ(engine->checks, checks);
  EXPECT_EQ(controller->Snapshot(), ready);
  EXPECT_TRUE(controller->Check());
  EXPECT_EQ(controller->Snapshot(), ready);

  // Closing does not trigger a final check.
  controller->Close();
  EXPECT_EQ(engine->checks, checks);
}

TEST_F(ControllerTest, ScheduleStopsAtClose) {
  auto o = options();
  o.checkInterval = 10ms;
  make(o);
  controller->Start();
  ASSERT_TRUE(eventually([&] { return engine->checks >= 2; }));
  controller->Close();
  // The first pause lets a tick already under way finish before the count is taken; the second
  // spans six intervals with no new check.
  std::this_thread::sleep_for(20ms);
  int after = engine->checks;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(engine->checks, after);
}

TEST_F(ControllerTest, ProgressEvents) {
  make();
  reachDownloading();
  struct Step {
    std::string name;
    std::function<void()> event;
    int progress;
    std::string phase;
  };
  // Builds a step that sends arbitrary data, for shapes progress() cannot produce.
  auto raw = [&](json::Value data) {
    return [this, data] { controller->Event(kDownloadProgressEvent, data); };
  };
  // Progress is the truncated percentage of written over total and is never lowered. 50 of 200
  // gives 25; 40 of 200 would be 20, so 25 stays; total 0 is skipped; 199 of 300 is 66.3, so 66;
  // 500 of 200 is capped at 100. Non-record data, text values and other event names change
  // nothing. The verifying event switches the phase while progress events still count.
  const std::vector<Step> steps = {
      {"50 of 200", [&] { progress(50, 200); }, 25, "downloading"},
      {"40 of 200 never goes back", [&] { progress(40, 200); }, 25, "downloading"},
      {"total 0 ignored", [&] { progress(150, 0); }, 25, "downloading"},
      {"truncated toward zero", [&] { progress(199, 300); }, 66, "downloading"},
      {"data not a record", raw(json::Value("50%")), 66, "downloading"},
      {"written as text", raw(*json::parse(R"({"written":"190","total":200})")), 66, "downloading"},
      {"other event",
       [&] { controller->Event("vorlane:something", *json::parse(R"({"written":190,"total":200})")); }, 66,
       "downloading"},
      {"verifying", [&] { controller->Event(kVerifyingEvent, json::Value()); }, 66, "verifying"},
      {"progress while verifying", [&] { progress(180, 200); }, 90, "verifying"},
      {"past the total is 100", [&] { progress(500, 200); }, 100, "verifying"},
  };
  for (const auto& s : steps) {
    s.event();
    EXPECT_EQ(controller->Snapshot().Progress, s.progress) << s.name;
    EXPECT_EQ(controller->Snapshot().Phase, s.phase) << s.name;
  }
  // Lets the held download finish so the controller's task can end before the fixture is torn
  // down.
  engine->releaseAll();
}

TEST_F(ControllerTest, EventsOutsideTheDownloadAreIgnored) {
  make();
  progress(50, 200);
  controller->Event(kVerifyingEvent, json::Value());
  EXPECT_EQ(controller->Snapshot(), Status{});

  engine->holdCheck();
  ASSERT_TRUE(controller->Check());
  ASSERT_TRUE(eventually([&] { return engine->inCheck(); }));
  progress(50, 200);
  controller->Event(kVerifyingEvent, json::Value());
  // During a check, before any download, both events are dropped and progress stays 0.
  EXPECT_EQ(controller->Snapshot(), (Status{"checking", "", 0, ""}));
  engine->releaseAll();
  ASSERT_TRUE(settlesIn("current"));

  reachReady();
  Status ready = controller->Snapshot();
  progress(10, 200);
  controller->Event(kVerifyingEvent, json::Value());
  // Late events do not move a staged release back to downloading or verifying.
  EXPECT_EQ(controller->Snapshot(), ready);
}

TEST_F(ControllerTest, RestartRefusals) {
  make();
  auto restartError = [&] {
    auto got = controller->Restart();
    EXPECT_FALSE(got);
    if (got) return std::string();
    // Refusals carry status 400 along with their message.
    EXPECT_EQ(got.error().Status, 400);
    return got.error().Message;
  };
  EXPECT_EQ(restartError(), "新版还没有准备好，请稍后再试。");  // idle
  ASSERT_TRUE(controller->Check());
  ASSERT_TRUE(settlesIn("current"));
  EXPECT_EQ(restartError(), "新版还没有准备好，请稍后再试。");

  reachDownloading();
  // During a download the refusal message differs from the not-ready one.
  EXPECT_EQ(restartError(), "正在准备更新，请稍后重试。");
  engine->releaseAll();
  ASSERT_TRUE(settlesIn("ready"));
  // None of the refused calls reached the engine.
  EXPECT_EQ(engine->restarts, 0);
}

TEST_F(ControllerTest, RestartNeedsAWritableFolder) {
  const std::string moving = "当前位置无法自动更新。请将沃岚放到可写的应用文件夹，或到官网下载新版。";
  struct Case {
    std::string name;
    std::function<Result<std::string>()> target;
  };
  // Each case makes the target unusable in its own way: a folder that does not exist, or a target
  // lookup that fails.
  std::vector<Case> cases = {
      {"folder missing", [&] { return Result<std::string>(dir.file("missing/vorlane")); }},
      {"target unknown", [] { return Result<std::string>(unexpected(plainError("no executable"))); }},
  };
  if (::geteuid() != 0) {
    // Permissions do not hold back the superuser.
    std::string locked = dir.write("locked/vorlane", "old", 0755);
    ::chmod(dir.file("locked").c_str(), 0555);
    cases.push_back({"read-only folder", [locked] { return Result<std::string>(locked); }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine = std::make_shared<FakeEngine>();
    auto o = options();
    o.target = c.target;
    make(o);
    reachReady();
    Status ready = controller->Snapshot();
    auto got = controller->Restart();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, moving);
    // A refusal leaves the ready status untouched and never calls the engine.
    EXPECT_EQ(controller->Snapshot(), ready);
    EXPECT_EQ(engine->restarts, 0);
    // flow was given back: a later restart gets as far as the same check.
    EXPECT_EQ(controller->Restart().error().Message, moving);
  }
  // The fixture's own app folder still holds only the program.
  EXPECT_EQ(dir.list("app"), std::vector<std::string>{"vorlane"});
}

TEST_F(ControllerTest, RestartHandsOverToTheEngine) {
  make();
  reachReady();
  ASSERT_TRUE(controller->Restart());
  ASSERT_TRUE(eventually([&] { return engine->restarts == 1; }));
  // The status moves to restarting and keeps the version and full progress.
  EXPECT_EQ(controller->Snapshot(), (Status{"restarting", "0.2.0", 100, "正在重启更新…"}));
  // The stop token handed to the engine was not cancelled when Restart ran.
  EXPECT_FALSE(engine->restartCancelledAtCall);
  // The probe file is gone again.
  EXPECT_EQ(dir.list("app"), std::vector<std::string>{"vorlane"});
  // The new version is taking over: nothing else starts.
  EXPECT_TRUE(controller->Check());
  // Check during restarting returned success without a second engine check.
  EXPECT_EQ(engine->checks, 1);
  // A second Restart is refused with the same message as during a download.
  EXPECT_EQ(controller->Restart().error().Message, "正在准备更新，请稍后重试。");
  EXPECT_EQ(controller->Snapshot().Phase, "restarting");
}

TEST_F(ControllerTest, FailedRestartReturnsToReady) {
  make();
  engine->restartResult = unexpected(plainError("exec failed"));
  reachReady();
  ASSERT_TRUE(controller->Restart());
  // Waits on the message rather than the phase, because the phase reads ready both before and
  // after the failed restart.
  ASSERT_TRUE(eventually([&] {
    return controller->Snapshot().Message == "重启更新未完成，请重试；当前版本仍可使用。" &&
           !controller->busy();
  }));
  EXPECT_EQ(controller->Snapshot(),
            (Status{"ready", "0.2.0", 100, "重启更新未完成，请重试；当前版本仍可使用。"}));
  // A failed restart can be retried, and the engine sees the second call.
  ASSERT_TRUE(controller->Restart());
  ASSERT_TRUE(eventually([&] { return engine->restarts == 2; }));
}

TEST_F(ControllerTest, ClosedControllerRefuses) {
  make();
  controller->Close();
  // Both calls fail with status 400 once the controller is closed.
  for (auto got : {controller->Check(), controller->Restart()}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, "更新服务已关闭。");
    EXPECT_EQ(got.error().Status, 400);
  }
  // Start after Close schedules nothing: no check reaches the engine within 20 ms.
  controller->Start();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(engine->checks, 0);
  controller->Close();  // twice is harmless
}

TEST_F(ControllerTest, CheckTimesOut) {
  auto o = options();
  // The timeout bounds the whole task, download included: the held download is cancelled after 50
  // ms and reported with the download-failure message.
  o.checkTimeout = 50ms;
  make(o);
  reachDownloading();
  ASSERT_TRUE(eventually([&] { return controller->Snapshot().Phase == "error"; }));
  EXPECT_TRUE(engine->downloadCancelled);
  EXPECT_EQ(controller->Snapshot().Message, "更新未完成，当前版本仍可使用。请重试。");
}

// Where the engine's download lies decides whether closing removes it.
TEST_F(ControllerTest, CloseDuringDownloadRemovesOnlyAStagingFolderInTheTemporaryFolder) {
  test::TempDir tmp;
  test::TempDir elsewhere;
  // Makes tmp the temporary folder, given with a trailing slash, so the match must hold whether or
  // not the folder path ends in a slash.
  ScopedTmpdir scoped(tmp.path() + "/");
  struct Case {
    std::string name;
    std::string stage;  // the folder that holds the download
    bool removed;
  };
  // Only a folder directly inside the temporary folder whose name begins with the exact,
  // case-sensitive prefix vorlane-stage is removed. A "." segment still counts as directly inside,
  // while a deeper folder, a shorter prefix or another root does not.
  const std::vector<Case> cases = {
      {"staging folder in the temporary folder", tmp.path() + "/vorlane-stage1a2b3c", true},
      {"exactly the prefix", tmp.path() + "/vorlane-stage", true},
      {"path with a dot", tmp.path() + "/./vorlane-stage-dot", true},
      {"another prefix", tmp.path() + "/vorlane-stag", false},
      {"prefix in other case", tmp.path() + "/Vorlane-Stage123", false},
      {"one level deeper", tmp.path() + "/nested/vorlane-stage123", false},
      {"outside the temporary folder", elsewhere.path() + "/vorlane-stage123", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.stage);
    // The engine reports this file as its download, so its parent folder is the candidate for
    // removal.
    std::string file = c.stage + "/Vorlane-0.2.0-linux-x64";
    { std::ofstream(file) << "partial"; }
    engine = std::make_shared<FakeEngine>();
    engine->downloaded = file;
    make();
    reachDownloading();
    controller->Close();
    // The download's context ends; the check task cleans up as it ends.
    ASSERT_TRUE(eventually([&] { return !engine->inDownload(); }));
    EXPECT_TRUE(engine->downloadCancelled);
    // Destroying the controller waits for its task, after which removal has happened or never
    // will.
    controller.reset();  // waits for the task
    EXPECT_EQ(fs::exists(c.stage), !c.removed);
    // Removal never reaches the temporary folder itself or the other root.
    EXPECT_EQ(fs::exists(elsewhere.path()), true);
    EXPECT_EQ(fs::exists(tmp.path()), true);
  }
}

TEST_F(ControllerTest, CloseRemovesAStagedDownloadUnlessRestarting) {
  test::TempDir tmp;
  // Given without a trailing slash here, unlike the previous test.
  ScopedTmpdir scoped(tmp.path());
  const std::string stage = tmp.path() + "/vorlane-stageXYZ";
  for (bool restarting : {false, true}) {
    SCOPED_TRACE(restarting ? "restarting" : "ready");
    fs::create_directories(stage);
    { std::ofstream(stage + "/Vorlane-0.2.0-linux-x64") << "new"; }
    engine = std::make_shared<FakeEngine>();
    engine->downloaded = stage + "/Vorlane-0.2.0-linux-x64";
    make();
    reachReady();
    if (restarting) {
      ASSERT_TRUE(controller->Restart());
      ASSERT_TRUE(eventually([&] { return engine->restarts == 1; }));
    }
    controller->Close();
    // A staged release is removed at Close while ready, but kept once Restart has handed it to the
    // engine.
    EXPECT_EQ(fs::exists(stage), restarting);
    controller.reset();
  }

  // Nothing downloaded: nothing to remove.
  engine = std::make_shared<FakeEngine>();
  make();
  controller->Close();
  // With no download path reported, Close removes nothing, not even the temporary folder.
  EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST(InstalledTarget, NearestBundleOrTheExecutable) {
  test::TempDir dir;
  dir.write("Demo.app/Contents/MacOS/vorlane", "x", 0755);
  dir.write("Outer.app/Contents/Inner.app/Contents/MacOS/vorlane", "x", 0755);
  dir.write("bin/vorlane", "x", 0755);
  dir.write("Tools.app.d/vorlane", "x", 0755);
  fs::create_symlink(dir.file("Demo.app/Contents/MacOS/vorlane"), dir.file("bin/link"));
  // installedTargetFor returns resolved paths, so expected targets are built on the canonical
  // root.
  const std::string root = fs::canonical(dir.path()).string();
  struct Case {
    std::string executable, target;
  };
  // The nearest ancestor whose name ends in .app wins, so the nested case gives the inner bundle.
  // A name that only contains .app, such as Tools.app.d, does not count, and the executable itself
  // is returned. A symlink or a .. segment is resolved before the search.
  const std::vector<Case> cases = {
      {"Demo.app/Contents/MacOS/vorlane", "Demo.app"},
      {"Outer.app/Contents/Inner.app/Contents/MacOS/vorlane", "Outer.app/Contents/Inner.app"},
      {"bin/vorlane", "bin/vorlane"},
      {"Tools.app.d/vorlane", "Tools.app.d/vorlane"},
      {"bin/link", "Demo.app"},
      {"bin/../Demo.app/Contents/MacOS/vorlane", "Demo.app"},
  };
  for (const auto& c : cases) {
    auto got = installedTargetFor(dir.file(c.executable));
    ASSERT_TRUE(got) << c.executable;
    EXPECT_EQ(*got, root + "/" + c.target) << c.executable;
  }
  // A path that does not exist yields an error.
  EXPECT_FALSE(installedTargetFor(dir.file("missing/vorlane")));

  // The running test binary resolves to a regular file, not a bundle folder.
  auto running = installedTarget();
  ASSERT_TRUE(running);
  EXPECT_TRUE(fs::is_regular_file(*running));
}

}  // namespace
}  // namespace vorlane::updates
