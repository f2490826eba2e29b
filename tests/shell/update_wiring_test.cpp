/*
 * Tests setUpUpdates, which builds an update provider, key and engine from UpdateSources
 * factories, hands the engine an event callback, and installs a controller as App::Updates. The
 * page's view is State()["update"], where phase, version and progress follow the engine's events.
 * If any factory fails, nothing is installed and a fixed notice goes to stderr. FakeEngine lets
 * the test hold a download in progress and release it with finish().
 */
#include "shell/update_wiring.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/vault.h"
#include "support/temp_dir.h"

namespace vorlane::shell {
namespace {

using namespace std::chrono_literals;

json::Value progress(int written, int total) {
  json::Value data = json::Value::object();
  data.set("written", written);
  data.set("total", total);
  return data;
}

// Finds a release and, while "downloading", reports progress through the events it was built with,
// then waits until the test lets the download finish.
class FakeEngine final : public updates::Engine {
 public:
  explicit FakeEngine(updates::EventFunc emit) : emit_(std::move(emit)) {}

  Result<std::optional<updates::Release>> Check(std::stop_token) override {
    updates::Release release;
    release.Version = "0.2.0";
    return release;
  }
  // The 50/200 progress event yields 25. The unrecognised 200/200 event leaves progress at 25,
  // which shows the controller ignores events it does not know.
  Result<void> DownloadAndInstall(std::stop_token cancel) override {
    emit_(updates::kDownloadProgressEvent, progress(50, 200));
    emit_("vorlane:update-other", progress(200, 200));
    emit_(updates::kVerifyingEvent, json::Value());
    std::unique_lock lock(mu_);
    // Because cv_ is a condition_variable_any, this wait also wakes when `cancel` is stopped, so
    // closing the controller cannot leave the download blocked forever.
    cv_.wait(lock, cancel, [this] { return finish_; });
    if (cancel.stop_requested()) return unexpected(plainError("cancelled"));
    return {};
  }
  std::string DownloadedPath() override { return ""; }
  Result<void> Restart(std::stop_token) override { return unexpected(plainError("not here")); }

  void finish() {
    std::lock_guard lock(mu_);
    finish_ = true;
    cv_.notify_all();
  }

 private:
  updates::EventFunc emit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool finish_ = false;
};

class UpdateWiring : public ::testing::Test {
 protected:
  // An in-memory vault lets App::New run without any system secret store.
  void SetUp() override {
    app::Options options;
    options.vault = std::make_shared<app::MemoryVault>();
    auto created =
        app::App::New(dir_.file("home"), dir_.file("data"), "https://service.invalid", false, options);
    ASSERT_TRUE(created) << created.error().Message;
    app_ = *created;
  }
  void TearDown() override {
    if (app_) app_->Close();
  }

  json::Value update() { return app_->State()["update"]; }

  // Polls up to 500 times at 10 ms, about 5 s, then checks one final time, so the result reflects
  // the condition at the deadline.
  bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
    return condition();
  }

  UpdateSources sources() {
    UpdateSources s;
    s.provider = [] { return Result<updates::Provider>(updates::Provider(std::string(32, 'k'))); };
    s.key = [] { return Result<std::string>(std::string(32, 'k')); };
    // The factory records the key it was given and keeps the engine, so tests can check the key
    // and call finish().
    s.engine = [this](updates::Provider, std::string key,
                      updates::EventFunc emit) -> Result<std::shared_ptr<updates::Engine>> {
      key_ = key;
      engine_ = std::make_shared<FakeEngine>(std::move(emit));
      return std::shared_ptr<updates::Engine>(engine_);
    };
    return s;
  }

  test::TempDir dir_;
  std::shared_ptr<app::App> app_;
  std::shared_ptr<FakeEngine> engine_;
  std::string key_;
};

TEST_F(UpdateWiring, EngineEventsReachTheControllerThePageSees) {
  auto controller = setUpUpdates(*app_, sources());
  ASSERT_TRUE(controller);
  ASSERT_TRUE(app_->Updates);
  // The engine received the same key the key factory produced.
  EXPECT_EQ(key_, std::string(32, 'k'));
  EXPECT_EQ(json::encode(update()), R"({"phase":"idle"})");

  // The page's "checkUpdate" goes through the App's update service to the controller.
  ASSERT_TRUE(app_->Updates->Check());
  ASSERT_TRUE(eventually([&] { return update()["phase"].string() == "verifying"; }))
      << json::encode(update());
  EXPECT_EQ(json::encode(update()), R"({"phase":"verifying","version":"0.2.0","progress":25})");

  engine_->finish();
  ASSERT_TRUE(eventually([&] { return update()["phase"].string() == "ready"; })) << json::encode(update());
  // Finishing the download moves the phase to "ready" and sets progress to 100.
  EXPECT_EQ(json::encode(update()["progress"]), "100");

  controller->Close();
  EXPECT_FALSE(app_->Updates->Check()) << "a closed controller refuses checks";
}

// Each case breaks exactly one factory. Every case must leave no controller, no App::Updates and a
// null update state, and must log the fixed notice.
TEST_F(UpdateWiring, UnavailablePiecesLeaveTheAppWithoutUpdates) {
  struct Case {
    const char* name;
    bool provider, key, engine;
  } cases[] = {
      {"no provider", false, true, true},
      {"no key", true, false, true},
      {"no engine", true, true, false},
  };
  for (const auto& c : cases) {
    UpdateSources s = sources();
    if (!c.provider) s.provider = [] { return Result<updates::Provider>(unexpected(plainError("bad key"))); };
    if (!c.key) s.key = [] { return Result<std::string>(unexpected(plainError("bad key"))); };
    if (!c.engine)
      s.engine = [](updates::Provider, std::string,
                    updates::EventFunc) -> Result<std::shared_ptr<updates::Engine>> {
        return unexpected(plainError("no engine"));
      };
    // The notice is written to stderr, so it is captured to be searched.
    testing::internal::CaptureStderr();
    auto controller = setUpUpdates(*app_, s);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(controller) << c.name;
    EXPECT_FALSE(app_->Updates) << c.name;
    EXPECT_NE(log.find("自动更新暂时不可用，当前版本仍可使用。"), std::string::npos) << c.name << ": " << log;
    EXPECT_TRUE(update().isNull());
  }
}

// The real provider and the embedded public key are enough to build the Linux engine. Before any
// download it reports an empty downloaded path.
TEST(LinuxEngineForTheShell, BuildsOverTheEmbeddedKey) {
  auto provider = updates::NewProvider();
  ASSERT_TRUE(provider) << provider.error().Message;
  auto key = updates::PublicKey();
  ASSERT_TRUE(key);
  auto engine = linuxEngine(std::move(*provider), *key, {});
  ASSERT_TRUE(engine);
  EXPECT_TRUE(*engine);
  EXPECT_EQ((*engine)->DownloadedPath(), "");
}

}  // namespace
}  // namespace vorlane::shell
