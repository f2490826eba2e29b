/*
 * Tests how RouteTable picks a secret, group, model list and model for a tool through route,
 * routeForOpen, setProfile and profileOptions. World wires a FakeUpstream that records each
 * request, a temporary data directory for profile files, and a clock that only the test moves.
 * Request counts on the fake show what the table caches and for how long: the shared default key,
 * pinned keys revealed per session token, catalog lists for 300 seconds, and a missing shared key
 * for 300 seconds. ResolutionFailures builds a fresh World for each case, so one case's setup
 * cannot affect the next.
 */
#include "gateway/routes.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "fake_upstream.h"
#include "service/native_api.h"
#include "support/temp_dir.h"

namespace vorlane::gateway {
namespace {

using namespace std::chrono_literals;
using test::FakeUpstream;

// Reduces models to their IDs in order, so a whole model list can be compared with a single
// EXPECT_EQ.
std::vector<std::string> ids(const std::vector<service::Model>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.ID);
  return out;
}

// A service with the groups "default" and "fast", each with its shared key, and a route table on a
// clock the test moves.
struct World {
  // The fake's catalog and keys are set before nativeSession() is taken, and host serves that same
  // session. The table is built last from deps. Its lambdas capture this, so a World must not be
  // copied or moved after construction, or they would point at the old object.
  World() {
    setCatalog({"deepseek-v4.1-flash-1017", "qwen3-coder"});
    // The second GroupKey field is the key's status. The disabled-key test uses 2 and checks that
    // opening turns it back to 1.
    up.setGroupKey("default", FakeUpstream::GroupKey{10, 1});
    up.setKeySecret(10, "default-key");
    up.setKeyModels("default-key", {"deepseek-v4.1-flash-1017", "qwen3-coder"});
    up.setGroupKey("fast", FakeUpstream::GroupKey{20, 1});
    up.setKeySecret(20, "fast-key");
    session = up.nativeSession();
    host.session = session;
    RouteDeps deps;
    deps.account = up.account();
    deps.data = dir.path();
    deps.modelForTool = test::testModelChoice();
    // Records each reconfiguration and returns configureResult. That stays default for success
    // until a test sets a failure.
    deps.configureTarget = [this](const std::string& tool, const service::Session& route) -> Status {
      configured.emplace_back(tool, route);
      return configureResult;
    };
    // The table reads the member now, so "now += 300s" moves the table's clock without any
    // waiting.
    deps.now = [this] { return now; };
    table = std::make_unique<RouteTable>(host, std::move(deps));
  }

  // The models of the group "fast"; "default" has the flash model and "gpt-5".
  void setCatalog(const std::vector<std::string>& fast) {
    // Every listed model goes into "fast" only, except the flash model, which also joins
    // "default". The default-only extra model is always appended, so "default" never ends up
    // empty.
    json::Value models = json::Value::array();
    for (const auto& m : fast) {
      json::Value groups = json::Value::array();
      groups.push(json::Value(json::Object{{"id", "fast"}}));
      if (m == "deepseek-v4.1-flash-1017") groups.push(json::Value(json::Object{{"id", "default"}}));
      models.push(json::Value(json::Object{{"name", m}, {"groups", groups}}));
    }
    models.push(*json::parse(R"({"name":"gpt-5","groups":[{"id":"default"}]})"));
    up.setCatalog(json::Value(json::Object{
        {"models", models},
        {"groups", *json::parse(R"([{"id":"default","label":"默认"},{"id":"fast","label":"快速"}])")}}));
  }

  // The path depends on the data directory, the session and the tool, so a different session would
  // look for a different file.
  std::string profilePath(const std::string& tool = "qwen") { return profileFile(dir.path(), session, tool); }
  // ASSERT_TRUE in a void helper only returns from the helper. A failed write is still reported,
  // but the calling test carries on.
  void pin(const ToolProfile& p, const std::string& tool = "qwen") {
    ASSERT_TRUE(writeProfile(profilePath(tool), p));
  }

  FakeUpstream up;
  test::TempDir dir;
  test::FakeHost host;
  service::Session session;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, service::Session>> configured;
  Status configureResult;
  std::unique_ptr<RouteTable> table;
};

class Routes : public ::testing::Test, public World {};

// The first route loads the shared default key with one POST. A second tool an hour later reuses
// it, so the count stays at 1. After clear(), a session that already carries SharedDefault needs
// no load at all.
TEST_F(Routes, NoProfileUsesTheDefaultGroupOnceLoaded) {
  auto route = table->route({}, session, "qwen");
  ASSERT_TRUE(route) << route.error().Message;
  EXPECT_EQ(route->Secret, "default-key");
  EXPECT_EQ(route->DefaultGroup, "default");
  EXPECT_TRUE(route->SharedDefault);
  EXPECT_EQ(ids(route->Models), (std::vector<std::string>{"deepseek-v4.1-flash-1017", "qwen3-coder"}));
  EXPECT_EQ(route->Model, "deepseek-v4.1-flash-1017");

  // Every tool without a profile shares the loaded default, also much later.
  now += 1h;
  auto again = table->route({}, session, "codex");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Secret, "default-key");
  EXPECT_EQ(up.count("POST", "/vorlane-api/desktop/group-key"), 1);

  // A session that already carries the shared default needs nothing loaded.
  table->clear();
  // The route result is itself a service::Session, so it can be passed back in as the session.
  auto shared = *route;
  auto direct = table->route({}, shared, "qwen");
  ASSERT_TRUE(direct);
  EXPECT_EQ(up.count("POST", "/vorlane-api/desktop/group-key"), 1);
}

// A legacy session is used as it is: the table sends no request to the fake.
TEST_F(Routes, OlderAccountsUseTheirSessionAsIs) {
  auto legacy = up.legacySession({"m-1"});
  auto route = table->route({}, legacy, "qwen");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->Secret, "legacy-key");
  EXPECT_TRUE(up.seen().empty());
}

// The catalog count shows the cache window. At exactly +300s the list still has two models. At
// +301s it is fetched again, so there are two GETs, and the model falls back to the only one left.
// The reveal is cached per session token and repeats only for a new token.
TEST_F(Routes, PinnedGroupRevealsItsKeyOnceAndRefreshesModelsAfter300Seconds) {
  pin({"fast", "", 20, true});
  auto route = table->route({}, session, "qwen");
  ASSERT_TRUE(route) << route.error().Message;
  EXPECT_EQ(route->Secret, "fast-key");
  EXPECT_EQ(ids(route->Models), (std::vector<std::string>{"deepseek-v4.1-flash-1017", "qwen3-coder"}));
  EXPECT_EQ(route->Model, "deepseek-v4.1-flash-1017");  // the tool's choice
  EXPECT_EQ(route->PreferredModel, "");

  setCatalog({"qwen3-coder"});
  now += 300s;
  ASSERT_TRUE(table->route({}, session, "qwen"));
  EXPECT_EQ(ids(table->route({}, session, "qwen")->Models).size(), 2u);
  now += 1s;
  auto later = table->route({}, session, "qwen");
  ASSERT_TRUE(later);
  EXPECT_EQ(ids(later->Models), (std::vector<std::string>{"qwen3-coder"}));
  EXPECT_EQ(later->Model, "qwen3-coder");
  EXPECT_EQ(up.count("POST", "/vorlane-api/keys/20/reveal"), 1);
  EXPECT_EQ(up.count("GET", "/vorlane-api/catalog"), 2);
  // The gateway never asks for the group key.
  EXPECT_EQ(up.count("POST", "/vorlane-api/desktop/group-key"), 0);

  // Another sign-in (a new session token) reveals the key again.
  auto other = session;
  other.Token = "another-session-token-0099";
  ASSERT_TRUE(table->route({}, other, "qwen"));
  EXPECT_EQ(up.count("POST", "/vorlane-api/keys/20/reveal"), 2);
}

// Both profiles use key 20, so changing only the pinned model does not reveal the key again: the
// reveal count stays at 1.
TEST_F(Routes, PinnedModelMustStillBeInTheGroup) {
  pin({"fast", "qwen3-coder", 20, true});
  auto route = table->route({}, session, "qwen");
  ASSERT_TRUE(route) << route.error().Message;
  EXPECT_EQ(route->Model, "qwen3-coder");
  EXPECT_EQ(route->PreferredModel, "qwen3-coder");

  pin({"fast", "gone-model", 20, true});
  auto gone = table->route({}, session, "qwen");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message, "原默认模型已不在此分组，请选择「自动推荐」或更换默认模型。");
  // A new model is not a new key.
  EXPECT_EQ(up.count("POST", "/vorlane-api/keys/20/reveal"), 1);
}

// With allModels false, the profile's own model is the whole list. The catalog is never fetched,
// even when that model is not in it.
TEST_F(Routes, SingleModelProfileIsItsOwnModelList) {
  pin({"fast", "old-model", 20, false});
  auto route = table->route({}, session, "qwen");
  ASSERT_TRUE(route) << route.error().Message;
  EXPECT_EQ(ids(route->Models), (std::vector<std::string>{"old-model"}));
  EXPECT_EQ(route->Model, "old-model");
  EXPECT_EQ(up.count("GET", "/vorlane-api/catalog"), 0);
}

// Each case has a name, a tool, a setup that changes a fresh World, and the exact error message
// expected.
TEST_F(Routes, ResolutionFailures) {
  struct Case {
    const char* name;
    const char* tool;
    std::function<void(World&)> setup;
    std::string message;
  } cases[] = {
      {"group without models for the tool", "codex",
       [](World& t) {
         t.pin({"fast", "", 20, true}, "codex");
         t.setCatalog({"qwen3-coder"});
       },
       "这个分组没有可用于此工具的模型，请重新选择分组。"},
      {"empty key", "qwen",
       [](World& t) {
         t.up.setKeySecret(20, "");
         t.pin({"fast", "", 20, true});
       },
       "未能读取专用密钥。"},
      {"damaged profile", "qwen", [](World& t) { ASSERT_TRUE(files::atomicWrite(t.profilePath(), "{}")); },
       std::string(kProfileUnreadable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own World and table go unused here, so each case's setup starts from a clean
    // fake and directory.
    World fresh;
    c.setup(fresh);
    auto route = fresh.table->route({}, fresh.session, c.tool);
    ASSERT_FALSE(route);
    EXPECT_EQ(route.error().Message, c.message);
  }
}

// After a 404 the session's own key is used and the miss is cached. At +299s there is no new
// request. At +300s, exactly at the window, the key is asked for again. The catalog refresh above,
// by contrast, needed more than 300s.
TEST_F(Routes, MissingSharedKeysFallBackToTheOwnKeyFor300Seconds) {
  up.setGroupKey("default", std::nullopt);  // the service answers 404
  auto route = table->route({}, session, "qwen");
  ASSERT_TRUE(route) << route.error().Message;
  EXPECT_EQ(route->Secret, "own-key");
  EXPECT_FALSE(route->SharedDefault);
  now += 299s;
  ASSERT_TRUE(table->route({}, session, "qwen"));
  EXPECT_EQ(up.count("POST", "/vorlane-api/desktop/group-key"), 1);
  now += 1s;
  ASSERT_TRUE(table->route({}, session, "qwen"));
  EXPECT_EQ(up.count("POST", "/vorlane-api/desktop/group-key"), 2);

  // Opening also falls back to the own key.
  auto opened = table->routeForOpen({}, session, "qwen");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Secret, "own-key");

  // Without an own key there is nothing to fall back to.
  table->clear();
  auto keyless = session;
  keyless.Secret.clear();
  auto refused = table->route({}, keyless, "qwen");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, service::kSharedKeyUnavailable);
  EXPECT_FALSE(table->routeForOpen({}, keyless, "qwen"));
}

// With status 2, route fails and leaves the status unchanged. routeForOpen sets it to 1 and loads
// the key, and a later route is served without any request. setProfile likewise enables the
// disabled key of the "fast" group.
TEST_F(Routes, DisabledKeysAreEnabledByOpeningAndSavingButNeverByTheGateway) {
  up.setGroupKey("default", FakeUpstream::GroupKey{10, 2});
  auto route = table->route({}, session, "qwen");
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error().Message, service::kSharedKeyDisabled);
  EXPECT_EQ(up.groupKeyStatus("default"), 2);

  auto opened = table->routeForOpen({}, session, "qwen");
  ASSERT_TRUE(opened) << opened.error().Message;
  EXPECT_EQ(opened->Secret, "default-key");
  EXPECT_EQ(up.groupKeyStatus("default"), 1);
  // The gateway now reuses the default loaded by the open.
  up.clearSeen();
  ASSERT_TRUE(table->route({}, session, "qwen"));
  EXPECT_TRUE(up.seen().empty());

  up.setGroupKey("fast", FakeUpstream::GroupKey{20, 2});
  ASSERT_TRUE(table->setProfile({}, "qwen", "fast", ""));
  EXPECT_EQ(up.groupKeyStatus("fast"), 1);
}

// The profile still names key 20, but the group now has key 21. Opening uses the new secret and
// rewrites the profile, so a later route uses it as well.
TEST_F(Routes, OpeningRewritesAProfileWhoseGroupHasANewKey) {
  pin({"fast", "", 20, true});
  up.setGroupKey("fast", FakeUpstream::GroupKey{21, 1});
  up.setKeySecret(21, "new-fast-key");
  auto opened = table->routeForOpen({}, session, "qwen");
  ASSERT_TRUE(opened) << opened.error().Message;
  EXPECT_EQ(opened->Secret, "new-fast-key");
  EXPECT_EQ(*readProfile(profilePath()), (ToolProfile{"fast", "", 21, true}));
  EXPECT_EQ(table->route({}, session, "qwen")->Secret, "new-fast-key");
}

// The written JSON keeps the field order group, model, keyId, allModels. An empty group and model
// deletes the file. substr strips the temporary directory prefix and its separator, because
// dir.read and dir.exists take paths relative to that directory.
TEST_F(Routes, SetProfileWritesOrDeletesTheProfile) {
  ASSERT_TRUE(table->setProfile({}, "qwen", "fast", "qwen3-coder"));
  EXPECT_EQ(dir.read(profilePath().substr(dir.path().size() + 1)),
            R"({"group":"fast","model":"qwen3-coder","keyId":20,"allModels":true})");
  EXPECT_TRUE(configured.empty());  // the tool is not managed

  ASSERT_TRUE(table->setProfile({}, "qwen", "", ""));
  EXPECT_FALSE(dir.exists(profilePath().substr(dir.path().size() + 1)));

  struct Case {
    const char* tool;
    const char* group;
    const char* model;
    const char* message;
  } refusals[] = {
      {"nope", "fast", "", "工具不存在。"},
      {"qwen", "missing", "", "这个分组或模型已不可用，请重新选择。"},
      {"qwen", "fast", "gpt-5", "这个分组或模型已不可用，请重新选择。"},
      {"qwen", "", "qwen3-coder", "这个分组或模型已不可用，请重新选择。"},
  };
  // Every refusal must also leave no profile file behind.
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.tool) + "/" + c.group + "/" + c.model);
    auto got = table->setProfile({}, c.tool, c.group, c.model);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.message);
    EXPECT_FALSE(dir.exists(profilePath().substr(dir.path().size() + 1)));
  }

  // When the host has no session, setProfile fails and passes on the 401 status.
  host.session = unexpected(failWith("请先登录沃岚。", 401));
  auto signedOut = table->setProfile({}, "qwen", "fast", "");
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().Status, 401);
}

TEST_F(Routes, SetProfileReconfiguresAManagedToolAndPutsTheOldProfileBackOnFailure) {
  // A backup file for the tool makes it a managed tool, so setProfile calls configureTarget,
  // unlike the unmanaged case above.
  dir.write("backups/qwen.json", "{}");
  const std::string old = R"({"group":"fast","model":"","keyId":20,"allModels":true})";
  pin({"fast", "", 20, true});

  ASSERT_TRUE(table->setProfile({}, "qwen", "fast", "qwen3-coder"));
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0].first, "qwen");
  EXPECT_EQ(configured[0].second.Secret, "fast-key");
  EXPECT_EQ(configured[0].second.PreferredModel, "qwen3-coder");

  // A failed rewrite restores the old bytes...
  ASSERT_TRUE(files::atomicWrite(profilePath(), old));
  configureResult = unexpected(fail("已保留原设置。"));
  auto failed = table->setProfile({}, "qwen", "default", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message, "已保留原设置。");
  EXPECT_EQ(dir.read(profilePath().substr(dir.path().size() + 1)), old);
  // ...and when the automatic choice fails to apply, the deleted profile comes back too.
  ASSERT_FALSE(table->setProfile({}, "qwen", "", ""));
  EXPECT_EQ(dir.read(profilePath().substr(dir.path().size() + 1)), old);
  // ...and a profile that did not exist before is removed again.
  std::remove(profilePath().c_str());
  ASSERT_FALSE(table->setProfile({}, "qwen", "fast", ""));
  EXPECT_FALSE(dir.exists(profilePath().substr(dir.path().size() + 1)));
}

// The options JSON lists each group's label and models. autoHint joins the default group's label
// with the model it would choose. Once that model leaves the default group, the hint changes. A
// profile with allModels false is reported as legacy, and an unreadable file gives
// kProfileUnreadable.
TEST_F(Routes, ProfileOptionsReportGroupsHintAndProfile) {
  auto options = table->profileOptions({}, "qwen");
  ASSERT_TRUE(options) << options.error().Message;
  EXPECT_EQ(json::encode(*options),
            R"({"autoHint":"默认 · deepseek-v4.1-flash-1017","group":"","groups":[)"
            R"({"id":"default","label":"默认","models":["deepseek-v4.1-flash-1017","gpt-5"]},)"
            R"({"id":"fast","label":"快速","models":["deepseek-v4.1-flash-1017","qwen3-coder"]}],)"
            R"("legacy":false,"model":""})");

  pin({"fast", "qwen3-coder", 20, false});
  setCatalog({"qwen3-coder"});  // the hint's model left the default group
  options = table->profileOptions({}, "qwen");
  ASSERT_TRUE(options);
  EXPECT_EQ((*options)["autoHint"].string(), "使用默认分组");
  EXPECT_EQ((*options)["group"].string(), "fast");
  EXPECT_EQ((*options)["model"].string(), "qwen3-coder");
  EXPECT_TRUE((*options)["legacy"].boolean());

  EXPECT_EQ(table->profileOptions({}, "nope").error().Message, "工具不存在。");
  ASSERT_TRUE(files::atomicWrite(profilePath(), "{}"));
  EXPECT_EQ(table->profileOptions({}, "qwen").error().Message, kProfileUnreadable);
}

}  // namespace
}  // namespace vorlane::gateway
