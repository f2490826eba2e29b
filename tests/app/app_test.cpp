#include "app/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.h"
#include "support/fake_http.h"
#include "support/temp_dir.h"

namespace vorlane::app {
namespace {

const std::string kOrigin = "https://service.example";

Result<std::shared_ptr<App>> start(const test::TempDir& dir) {
  Options options;
  options.vault = std::make_shared<MemoryVault>();
  return App::New(dir.file("home"), dir.file("data"), kOrigin, false, options);
}

json::Value storedDevice(const test::TempDir& dir) {
  return *json::parse(dir.read("data/device.json"));
}

TEST(AppNew, CreatesDeviceRecord) {
  test::TempDir dir;
  auto app = start(dir);
  ASSERT_TRUE(app) << app.error().Message;
  std::string text = dir.read("data/device.json");
  json::Value d = storedDevice(dir);
  ASSERT_TRUE(d.isObject());
  ASSERT_EQ(d.members().size(), 3u);
  EXPECT_EQ(d.members()[0].key, "ID");
  EXPECT_EQ(d.members()[1].key, "Port");
  EXPECT_EQ(d.members()[2].key, "Tokens");
  EXPECT_EQ(d["ID"].string().size(), 64u);
  EXPECT_EQ(*d["Port"].int64(), (*app)->gatewayPort());
  EXPECT_EQ(d["Tokens"].members().size(), catalogToolIds().size());
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);  // compact
  struct stat st;
  ASSERT_EQ(::stat(dir.file("data/device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppNew, DeviceRecordCases) {
  std::string t31(31, 'b'), t40(40, 'c');
  struct Case {
    std::string name, content, wantError;
  } cases[] = {
      {"invalid json", "{\"ID\":", "设备设置暂时无法读取，请联系支持。"},
      {"wrong member type", R"({"ID":5})", "设备设置暂时无法读取，请联系支持。"},
      {"seven character id", R"({"ID":"1234567","Port":0,"Tokens":{}})", "设备设置无效，请联系支持。"},
      {"eight character id",
       R"({"id":"12345678","port":0,"tokens":{"codex":")" + t31 + R"(","claude":")" + t40 +
           R"(","retired":"keep-me"}})",
       ""},
      {"empty id with port and tokens", R"({"ID":"","Port":1,"Tokens":{"claude":")" + t40 + R"("}})", ""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.write("data/device.json", c.content);
    auto app = start(dir);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(app) << c.name;
      EXPECT_EQ(app.error().Message, c.wantError) << c.name;
      EXPECT_EQ(dir.read("data/device.json"), c.content) << c.name << ": nothing changes on disk";
      continue;
    }
    ASSERT_TRUE(app) << c.name << ": " << app.error().Message;
    json::Value d = storedDevice(dir);
    if (c.name == "eight character id") {
      EXPECT_EQ(d["ID"].string(), "12345678");
      EXPECT_NE(d["Tokens"]["codex"].string(), t31);  // too short: replaced
      EXPECT_EQ(d["Tokens"]["codex"].string().size(), 64u);
      EXPECT_EQ(d["Tokens"]["claude"].string(), t40);  // kept
      EXPECT_EQ(d["Tokens"]["retired"].string(), "keep-me");
    } else {
      EXPECT_EQ(d["ID"].string().size(), 64u);
      EXPECT_NE(*d["Port"].int64(), 1);  // the stored port goes with the id
      EXPECT_NE(d["Tokens"]["claude"].string(), t40);
      EXPECT_EQ(d["Tokens"].find("retired"), nullptr);
    }
  }
}

TEST(AppNew, MovesOffATakenPortAndRecordsTheNewOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int taken = ntohs(addr.sin_port);

  test::TempDir dir;
  dir.write("data/device.json",
            R"({"ID":")" + std::string(64, 'a') + R"(","Port":)" + std::to_string(taken) + "}");
  auto app = start(dir);
  ASSERT_TRUE(app) << app.error().Message;
  EXPECT_NE((*app)->gatewayPort(), taken);
  EXPECT_EQ(*storedDevice(dir)["Port"].int64(), (*app)->gatewayPort());
  ::close(fd);
}

TEST(AppNew, ReusesStoredPortAfterRestart) {
  test::TempDir dir;
  uint16_t first;
  {
    auto app = start(dir);
    ASSERT_TRUE(app);
    first = (*app)->gatewayPort();
    (*app)->Close();
    (*app)->Close();  // harmless to repeat
  }
  auto again = start(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->gatewayPort(), first);
}

TEST(AppNew, RefusesBadOrigins) {
  test::TempDir dir;
  auto app = App::New(dir.file("home"), dir.file("data"), "http://service.example", false);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Message, "登录需要安全连接。");
  EXPECT_FALSE(dir.exists("data/device.json"));
}

TEST(AppState, SignedOutSnapshot) {
  test::TempDir dir;
  auto app = start(dir);
  ASSERT_TRUE(app);
  json::Value state = (*app)->State();
  EXPECT_EQ(state["tools"].items().size(), 17u);
  state.set("tools", json::Value::array());
  EXPECT_EQ(json::encode(state),
            R"({"balance":null,"connection":"signed-out","error":"","maintenance":false,"platform":"linux",)"
            R"("tools":[],"update":null,"user":null,"version":"0.1.17"})");
}

class ActionEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = start(dir_);
    ASSERT_TRUE(a);
    app_ = *a;
  }

  struct Answer {
    int status;
    std::string body;
  };
  Answer call(std::string method, std::string body, std::optional<std::string> token = std::nullopt) {
    test::FakeRequest req(method, "/desktop-api/action", body);
    req.mutableHeaders().set("X-Vorlane-Desktop", token.value_or(app_->CSRF));
    test::FakeResponse res;
    app_->API(req, res);
    EXPECT_EQ(res.sentHeaders().value("Content-Type"), "application/json");
    EXPECT_EQ(res.sentHeaders().value("Cache-Control"), "no-store");
    return {res.status(), res.body};
  }

  test::TempDir dir_;
  std::shared_ptr<App> app_;
};

TEST_F(ActionEndpoint, RefusesCallersWithoutTheToken) {
  const std::string refused = "{\"error\":{\"message\":\"请求来源无效。\"},\"ok\":false}\n";
  std::string good = app_->CSRF;
  std::string lastOff = good.substr(0, 63) + (good[63] == 'a' ? 'b' : 'a');
  struct Case {
    std::string method, token;
  } cases[] = {{"GET", good}, {"PUT", good}, {"post", good}, {"POST", lastOff}, {"POST", good.substr(0, 63)},
               {"POST", ""}};
  for (const auto& c : cases) {
    Answer a = call(c.method, R"({"action":"state"})", c.token);
    EXPECT_EQ(a.status, 403) << c.method << " " << c.token;
    EXPECT_EQ(a.body, refused);
  }
}

TEST_F(ActionEndpoint, UndecodableBodiesAre400WithEmptyBody) {
  std::string longBody = R"({"action":"state","payload":{"id":")" + std::string(70000, 'x') + "\"}}";
  for (std::string body :
       {longBody, std::string(R"({"action":"state","payload":{"amount":"5"}})"),
        std::string(R"({"action":"state","payload":{"amount":1.5}})"), std::string(R"({"action":7})"),
        std::string(R"({"action":"state","payload":[]})"), std::string("{"), std::string("")}) {
    Answer a = call("POST", body);
    EXPECT_EQ(a.status, 400) << body.substr(0, 60);
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(ActionEndpoint, AnswersTheEnvelope) {
  Answer state = call("POST", R"({"action":"state"} trailing garbage)");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, "{\"data\":" + json::encode(app_->State()) + ",\"ok\":true}\n");

  struct Case {
    std::string body, message;
  } failures[] = {
      {R"({"action":""})", "操作不存在。"},
      {R"({"payload":null})", "操作不存在。"},
      {R"({"action":"nonsense"})", "操作不存在。"},
      {R"({"action":"payment"})", "操作不存在。"},
      {R"({"action":"paymentRefund"})", "操作不存在。"},
      {R"({"action":"checkUpdate"})", "请使用正式桌面客户端检查更新。"},
      {R"({"action":"restartUpdate"})", "请使用正式桌面客户端更新。"},
  };
  for (const auto& c : failures) {
    Answer a = call("POST", c.body);
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_EQ(a.body, "{\"error\":{\"message\":\"" + c.message + "\"},\"ok\":false}\n") << c.body;
  }
}

TEST_F(ActionEndpoint, WindowActionReachesTheHookAndNeverFails) {
  EXPECT_NE(call("POST", R"({"action":"window","payload":{"action":"close"}})").body.find("\"ok\":true"),
            std::string::npos);
  std::string seen;
  app_->Window = [&](const std::string& action) { seen = action; };
  EXPECT_NE(call("POST", R"({"Action":"window","Payload":{"ACTION":"maximize"}})").body.find("\"ok\":true"),
            std::string::npos);
  EXPECT_EQ(seen, "maximize");
}

TEST_F(ActionEndpoint, ScanAndLaunchModeActions) {
  dir_.write("home/.local/bin/claude", "#!/bin/sh\n", 0755);
  auto claudeIn = [](const std::string& body) {
    auto envelope = json::parse(body);
    EXPECT_TRUE(envelope) << body;
    if (!envelope) return json::Value();
    for (const auto& tool : (*envelope)["data"]["tools"].items())
      if (tool["id"].text() == "claude") return tool;
    return json::Value();
  };
  EXPECT_FALSE(claudeIn(call("POST", R"({"action":"state"})").body)["installed"].boolean());
  EXPECT_TRUE(claudeIn(call("POST", R"({"action":"scan"})").body)["installed"].boolean());

  struct Case {
    std::string id, mode, message;
  } refusals[] = {{"claude", "bogus", "无效的打开方式。"},
                  {"crush", "cli", "无效的打开方式。"},  // no desktop application to choose instead
                  {"claude", "desktop", "尚未检测到这个版本，请先安装并重新检测。"}};
  for (const auto& c : refusals) {
    Answer a = call("POST", R"({"action":"setLaunchMode","payload":{"id":")" + c.id + R"(","action":")" +
                                c.mode + R"("}})");
    EXPECT_EQ(a.body, "{\"error\":{\"message\":\"" + c.message + "\"},\"ok\":false}\n")
        << c.id << " " << c.mode;
  }
  EXPECT_FALSE(dir_.exists("data/claude-launch-mode"));

  Answer chosen = call("POST", R"({"action":"setLaunchMode","payload":{"id":"claude","action":"cli"}})");
  EXPECT_EQ(claudeIn(chosen.body)["launchMode"].text(), "cli");
  EXPECT_EQ(dir_.read("data/claude-launch-mode"), "cli");
}

TEST_F(ActionEndpoint, UpdaterFailureKeepsItsMessage) {
  struct Failing : Updater {
    Status Check() override { return unexpected(plainError("已经是最新版本。")); }
    Status Restart() override { return {}; }
    json::Value Snapshot() override { return json::Value("status"); }
  };
  app_->Updates = std::make_shared<Failing>();
  EXPECT_EQ(call("POST", R"({"action":"checkUpdate"})").body,
            "{\"error\":{\"message\":\"已经是最新版本。\"},\"ok\":false}\n");
  EXPECT_NE(call("POST", R"({"action":"restartUpdate"})").body.find("\"update\":\"status\""),
            std::string::npos);
}

}  // namespace
}  // namespace vorlane::app
