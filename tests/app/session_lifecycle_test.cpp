// The App's session lifecycle against the development service: sign-in, sign-out racing a sign-in,
// refresh outcomes, maintenance, the authorize gate and resuming a stored session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "core/json.h"
#include "gateway/usage_store.h"
#include "service/account.h"
#include "service/native_api.h"
#include "service/session.h"
#include "support/devservice.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace vorlane::app {
namespace {

using namespace std::chrono_literals;

// Both seeded accounts on the development service sign in with this password. The first test shows
// that kLegacyPhone yields a stored session in legacy mode and kNativePhone one in native mode.
constexpr std::string_view kPassword = "vorlane-demo";
const std::string kLegacyPhone = "13800000001";
const std::string kNativePhone = "13800000002";

class SessionLifecycle : public ::testing::Test {
 protected:
  // Every case talks to the development service, so a non-empty startup error stops the test
  // before an App is built against it.
  void SetUp() override {
    ASSERT_EQ(service_.error(), "");
    vault_ = std::make_shared<MemoryVault>();
    app_ = makeApp(dir_, vault_);
    ASSERT_TRUE(app_);
  }
  void TearDown() override {
    // The check covers a SetUp that failed before an App existed. Close also joins background
    // saves, so vault checks made after it see the final contents.
    if (app_) app_->Close();
  }

  // Builds an App on the dir's "home" and "data" paths, aimed at the service origin, with the
  // vault injected as its session store. On failure it records a non-fatal failure and returns
  // nullptr, so callers must still ASSERT on the pointer.
  std::shared_ptr<App> makeApp(const test::TempDir& dir, std::shared_ptr<MemoryVault> vault) {
    Options options;
    options.vault = std::move(vault);
    auto app = App::New(dir.file("home"), dir.file("data"), service_.origin(), true, options);
    EXPECT_TRUE(app) << app.error().Message;
    return app ? *app : nullptr;
  }

  // The ASSERT here only returns from this helper, as usual in gtest, so a failed sign-in shows as
  // a failure while the calling test keeps running.
  void signIn(const std::string& phone = kLegacyPhone) {
    auto done = app_->login(phone, std::string(kPassword), false);
    ASSERT_TRUE(done) << done.error().Message;
  }

  // The session is kept in the vault under the device ID. A missing entry gives nullopt rather
  // than an empty string, so "deleted" and "stored empty" stay distinct.
  std::optional<std::string> stored() {
    auto items = vault_->items();
    auto it = items.find(app_->device.ID);
    if (it == items.end()) return std::nullopt;
    return it->second;
  }

  // The delete after an expired refresh runs in the background.
  bool storedGoneSoon() {
    // Checks for up to 200 × 10 ms, about two seconds, then reports that the entry is still there.
    for (int i = 0; i < 200; ++i) {
      if (!stored()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::DevService service_;
  test::TempDir dir_;
  std::shared_ptr<MemoryVault> vault_;
  std::shared_ptr<App> app_;
};

// Each case uses its own temp dir, vault and App, so the two account kinds cannot see each other's
// stored session or the fixture's App.
TEST_F(SessionLifecycle, SignInConnectsAndStoresBothAccountKinds) {
  struct Case {
    std::string phone;
    std::string_view mode;
  } cases[] = {{kLegacyPhone, service::kModeLegacy}, {kNativePhone, service::kModeNative}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    test::TempDir dir;
    auto vault = std::make_shared<MemoryVault>();
    auto app = makeApp(dir, vault);
    ASSERT_TRUE(app);
    auto done = app->login(c.phone, std::string(kPassword), false);
    ASSERT_TRUE(done) << done.error().Message;

    json::Value state = app->State();
    EXPECT_EQ(state["connection"].text(), "connected");
    EXPECT_EQ(state["error"].text(), "");
    EXPECT_EQ(state["user"]["phone"].text(), c.phone);
    // The balance has to come back as a JSON number; encoding it into the failure message shows
    // what arrived instead.
    EXPECT_TRUE(state["balance"].isNumber()) << json::encode(state["balance"]);

    auto items = vault->items();
    ASSERT_EQ(items.count(app->device.ID), 1u);
    // The vault entry must decode as a Session that records the service origin, the mode matching
    // the account kind and a non-empty token.
    auto session = service::Session::decode(items[app->device.ID]);
    ASSERT_TRUE(session) << session.error().Message;
    EXPECT_EQ(session->Origin, service_.origin());
    EXPECT_EQ(session->Mode, c.mode);
    EXPECT_FALSE(session->Token.empty());
    // TearDown only closes app_, so each per-case App is closed here.
    app->Close();
  }
}

TEST_F(SessionLifecycle, SignOutDuringSlowSignInCancelsIt) {
  json::Value hold = json::Value::object();
  hold.set("method", "POST");
  hold.set("path", "/v1/auth/login");
  // The fault makes the service hold the next login POST for 600 ms, exactly once.
  hold.set("delayMs", 600);
  hold.set("times", 1);
  service_.control("POST", "faults", hold);

  std::optional<Status> signedIn;
  // The login runs on its own thread. The loop below polls every 5 ms, for up to a second, until
  // the service has logged the request, so the sign-out surely lands while the login is held.
  std::thread signer([&] { signedIn = app_->login(kLegacyPhone, std::string(kPassword), false); });
  // The service logs the request before holding it.
  for (int i = 0; i < 200 && service_.requestsTo("/v1/auth/login").items().empty(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(service_.requestsTo("/v1/auth/login").items().empty());

  // Logout must succeed while the login is still pending. The login must then come back cancelled,
  // with the state signed out and nothing left in the vault, so no late save follows.
  std::thread leaver([&] { EXPECT_TRUE(app_->Logout()); });
  signer.join();
  leaver.join();

  ASSERT_TRUE(signedIn.has_value());
  ASSERT_FALSE(*signedIn);
  EXPECT_EQ(signedIn->error().Message, "此次登录已取消。");
  EXPECT_EQ(app_->State()["connection"].text(), "signed-out");
  EXPECT_TRUE(app_->State()["user"].isNull());
  EXPECT_TRUE(vault_->items().empty());
}

TEST_F(SessionLifecycle, RefreshOutcomes) {
  struct Case {
    int status;
    std::string connection, error;
    bool keptSession;
  } cases[] = {
      {401, "signed-out", "登录已过期，请重新登录。", false},
      {403, "signed-out", "登录已过期，请重新登录。", false},
      {500, "offline", "沃岚暂时没有完成请求，请稍后重试。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case signs in again because the previous one ended with Logout.
    signIn();
    std::string before = *stored();
    // Makes GET /v1/auth/me answer with c.status, so the Refresh below fails with it. 401 and 403
    // end the session; 500 keeps it but marks the App offline.
    service_.fault("GET", "/v1/auth/me", c.status, json::Value(), 1);

    auto refreshed = app_->Refresh();
    ASSERT_FALSE(refreshed);
    json::Value state = app_->State();
    EXPECT_EQ(state["connection"].text(), c.connection);
    EXPECT_EQ(state["error"].text(), c.error);
    EXPECT_EQ(state["user"].isNull(), !c.keptSession);
    if (c.keptSession) {
      // Nothing may delete it in the background either.
      std::this_thread::sleep_for(50ms);
      // The 50 ms sleep gives any background delete time to run before the stored text is compared
      // with the copy taken before the refresh.
      EXPECT_EQ(stored(), before);
      EXPECT_TRUE(app_->authorize());
      // The session field is shared with background work, so it is read under the App's mutex.
      std::lock_guard lock(app_->mu);
      EXPECT_TRUE(app_->session.has_value());
    } else {
      // The stored entry must disappear, though not necessarily at once, and after that authorize
      // refuses with status 401.
      EXPECT_TRUE(storedGoneSoon());
      auto gate = app_->authorize();
      ASSERT_FALSE(gate);
      EXPECT_EQ(gate.error().Status, 401);
    }
    ASSERT_TRUE(app_->Logout());
  }
}

TEST_F(SessionLifecycle, MaintenanceThroughTheHealthCheck) {
  signIn();
  service_.control("POST", "maintenance", json::sortedObject({{"on", true}}));
  // CheckService still succeeds when it finds maintenance. The result shows up in the state as
  // offline plus the maintenance flag and message, and authorize refuses with the maintenance
  // message and status.
  ASSERT_TRUE(app_->CheckService());
  json::Value state = app_->State();
  EXPECT_EQ(state["connection"].text(), "offline");
  EXPECT_TRUE(state["maintenance"].boolean());
  EXPECT_EQ(state["error"].text(), service::kMaintenanceMessage);
  auto gate = app_->authorize();
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().Message, service::kMaintenanceMessage);
  EXPECT_EQ(gate.error().Status, service::kMaintenanceStatus);

  // While maintenance lasts the poll does not try to refresh.
  service_.clearRequests();
  // Requests were cleared just before, so any /v1/auth/me request seen now would have come from
  // this Poll.
  app_->Poll();
  EXPECT_TRUE(service_.requestsTo("/v1/auth/me").items().empty());

  service_.control("POST", "maintenance", json::sortedObject({{"on", false}}));
  ASSERT_TRUE(app_->CheckService());
  state = app_->State();
  EXPECT_FALSE(state["maintenance"].boolean());
  EXPECT_EQ(state["error"].text(), "");
  // Once maintenance has ended, the health check clears the flag and the error, and the next Poll
  // brings the connection back to connected.
  app_->Poll();
  EXPECT_EQ(app_->State()["connection"].text(), "connected");
  EXPECT_TRUE(app_->authorize());
}

TEST_F(SessionLifecycle, ActionFailingWithMaintenanceShowsItInTheState) {
  service_.control("POST", "maintenance", json::sortedObject({{"on", true}}));
  // No sign-in is needed. The action request is sent straight to the API handler, carrying the
  // App's CSRF value in the X-Vorlane-Desktop header.
  test::FakeRequest req("POST", "/desktop-api/action",
                        R"({"action":"requestCode","payload":{"phone":")" + kLegacyPhone + R"("}})");
  req.mutableHeaders().set("X-Vorlane-Desktop", app_->CSRF);
  test::FakeResponse res;
  app_->API(req, res);
  // The expected body is the error envelope with "error" before "ok" and a trailing newline. The
  // failed action must also set the maintenance flag and message in the state.
  EXPECT_EQ(res.body,
            "{\"error\":{\"message\":\"" + std::string(service::kMaintenanceMessage) + "\"},\"ok\":false}\n");
  json::Value state = app_->State();
  EXPECT_TRUE(state["maintenance"].boolean());
  EXPECT_EQ(state["error"].text(), service::kMaintenanceMessage);
}

TEST_F(SessionLifecycle, AuthorizeAsksTheServiceOnlyWhenConfirmationIsOld) {
  auto now = std::chrono::steady_clock::now();
  // The lambda holds `now` by reference, so advancing it below moves the App's clock with no real
  // waiting.
  app_->Now = [&now] { return now; };
  signIn();
  service_.clearRequests();

  struct Step {
    std::chrono::milliseconds later;
    size_t refreshes;  // calls to the service so far
  } steps[] = {{0ms, 0}, {30s, 0}, {1ms, 1}, {0ms, 1}, {30s, 1}, {30001ms, 2}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.later.count());
    now += step.later;
    ASSERT_TRUE(app_->authorize());
    EXPECT_EQ(service_.requestsTo("/v1/auth/me").items().size(), step.refreshes);
  }
}

TEST_F(SessionLifecycle, SignOutDuringSlowRefreshWins) {
  signIn();
  json::Value hold = json::Value::object();
  hold.set("method", "GET");
  hold.set("path", "/v1/auth/me");
  hold.set("delayMs", 600);
  hold.set("times", 1);
  // Requests are cleared first so the wait loop below can only see the refresh's own request, not
  // the sign-in's.
  service_.clearRequests();
  service_.control("POST", "faults", hold);

  std::optional<Status> refreshed;
  std::thread refresher([&] { refreshed = app_->Refresh(); });
  for (int i = 0; i < 200 && service_.requestsTo("/v1/auth/me").items().empty(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(service_.requestsTo("/v1/auth/me").items().empty());
  // Logout runs while the refresh is held. The refresh must then fail with the "changed" message
  // and must not bring the user back.
  ASSERT_TRUE(app_->Logout());
  refresher.join();

  ASSERT_TRUE(refreshed.has_value());
  ASSERT_FALSE(*refreshed);
  EXPECT_EQ(refreshed->error().Message, "登录状态已变化。");
  json::Value state = app_->State();
  EXPECT_EQ(state["connection"].text(), "signed-out");
  EXPECT_TRUE(state["user"].isNull());
  app_->Close();  // joins any background save the refresh could have started
  EXPECT_TRUE(vault_->items().empty());
}

TEST_F(SessionLifecycle, UnreachableServiceLeavesTheSessionOffline) {
  signIn();
  // The signed-in session is reused, but with its origin pointed at an address that nothing
  // answers.
  std::string text = *stored();
  auto session = service::Session::decode(text);
  ASSERT_TRUE(session);
  // Nothing listens on port 1 of the loopback address.
  const std::string dead = "http://127.0.0.1:1";
  session->Origin = dead;

  test::TempDir dir;
  auto vault = std::make_shared<MemoryVault>();
  Options options;
  options.vault = vault;
  // The new App uses the same unreachable origin, because Resume only takes a session from its own
  // origin (see the last origin test below).
  auto app = App::New(dir.file("home"), dir.file("data"), dead, true, options);
  ASSERT_TRUE(app) << app.error().Message;
  // The session is seeded through the App's own Store under its device ID before Resume reads it.
  ASSERT_TRUE((*app)->Store->Set((*app)->device.ID, session->encode()));
  (*app)->Resume();
  json::Value state = (*app)->State();
  EXPECT_EQ(state["connection"].text(), "offline");
  EXPECT_EQ(state["error"].text(), service::kUnreachableMessage);
  EXPECT_FALSE(state["user"].isNull());
  // On Resume the user stays in the state, marked offline with the unreachable message, and
  // CheckService fails as well.
  EXPECT_FALSE((*app)->CheckService());
  (*app)->Close();
  // The stored session waits for the service to come back.
  EXPECT_EQ(vault->items().size(), 1u);
}

TEST_F(SessionLifecycle, HealthCheckFallsBackToTheStatusPath) {
  signIn();
  // /v1/health now answers 404, so the health check has to learn about maintenance from
  // /api/status instead, both when it turns on and when it turns off.
  service_.fault("GET", "/v1/health", 404, json::Value(), 0);
  service_.control("POST", "maintenance", json::sortedObject({{"on", true}}));
  ASSERT_TRUE(app_->CheckService());
  EXPECT_TRUE(app_->State()["maintenance"].boolean());
  EXPECT_FALSE(service_.requestsTo("/api/status").items().empty());

  service_.control("POST", "maintenance", json::sortedObject({{"on", false}}));
  ASSERT_TRUE(app_->CheckService());
  EXPECT_FALSE(app_->State()["maintenance"].boolean());
}

TEST_F(SessionLifecycle, KeychainFailuresOnlyCostTheNextResume) {
  // While the vault fails, sign-in, refresh and sign-out must all still succeed. Only the stored
  // copy is lost.
  vault_->setFailing(true);
  signIn();
  EXPECT_EQ(app_->State()["connection"].text(), "connected");
  ASSERT_TRUE(app_->Refresh());
  ASSERT_TRUE(app_->Logout());
  EXPECT_EQ(app_->State()["connection"].text(), "signed-out");

  // Nothing was stored, so a restart starts signed out.
  vault_->setFailing(false);
  EXPECT_TRUE(vault_->items().empty());
  // The vault works again but holds nothing, so Resume starts signed out.
  app_->Resume();
  EXPECT_EQ(app_->State()["connection"].text(), "signed-out");
}

TEST_F(SessionLifecycle, ResumeTakesOnlyASessionOfItsOwnOrigin) {
  signIn();
  std::string text = *stored();
  auto other = service::Session::decode(text);
  ASSERT_TRUE(other);
  // The copy stays identical to the stored session except for its origin.
  other->Origin = "https://elsewhere.example";
  std::string foreign = other->encode();

  struct Case {
    std::string name, text, connection;
  } cases[] = {{"own origin", text, "connected"}, {"other origin", foreign, "signed-out"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto vault = std::make_shared<MemoryVault>();
    auto app = makeApp(dir, vault);
    ASSERT_TRUE(app);
    ASSERT_TRUE(vault->Set(app->device.ID, c.text));
    app->Resume();
    EXPECT_EQ(app->State()["connection"].text(), c.connection);
    app->Close();  // joins the background save
    // In both cases the vault text is unchanged after Close: the foreign session is neither
    // deleted nor rewritten, and the own session is saved back identically.
    EXPECT_EQ(vault->items()[app->device.ID], c.text);
  }
}

TEST_F(SessionLifecycle, LargeNumericUserIdKeepsTheAccountHashAcrossStorage) {
  // Thirty digits is more than a 64-bit integer or a double holds exactly. The ID is passed to the
  // service as a number built from the digit string.
  const std::string id = "123456789012345678901234567890";
  service_.control("POST", "users",
                   json::sortedObject({{"phone", kLegacyPhone}, {"id", json::Value::number(id)}}));
  signIn();
  service::Session live;
  {
    std::lock_guard lock(app_->mu);
    live = *app_->session;
  }
  // The account key must keep every digit, both live and after a decode, encode and decode round
  // trip, and the account hash must match and be non-empty.
  EXPECT_EQ(gateway::accountKey(live), id);
  auto decoded = service::Session::decode(*stored());
  ASSERT_TRUE(decoded);
  auto again = service::Session::decode(decoded->encode());
  ASSERT_TRUE(again);
  EXPECT_EQ(gateway::accountKey(*again), id);
  EXPECT_EQ(gateway::accountHash(*again), gateway::accountHash(live));
  EXPECT_FALSE(gateway::accountHash(live).empty());
}

}  // namespace
}  // namespace vorlane::app
