// The program in its development web mode, started as a user would start it.
#include <gtest/gtest.h>

#include <thread>

#include "core/http/client.h"
#include "core/json.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace vorlane {
namespace {

struct Started {
  std::unique_ptr<test::Child> process;
  std::string base;
};

// Environment for a development-mode run: the flag set to exactly "1", the home and data paths
// redirected into the temp directory, and the service origin on a .invalid host. HOME and an empty
// XDG_CONFIG_HOME put any default config lookup under realhome, which ServesPageTokenAndState
// expects never to be created.
std::map<std::string, std::string> devEnv(const test::TempDir& dir) {
  return {{"VORLANE_DEVELOPMENT", "1"},
          {"VORLANE_TEST_HOME", dir.file("home")},
          {"VORLANE_TEST_DATA", dir.file("data")},
          {"VORLANE_SERVICE_ORIGIN", "https://service.invalid"},
          {"HOME", dir.file("realhome")},
          {"XDG_CONFIG_HOME", ""}};
}

// Sends one request with a 10-second timeout and returns the transport Result. Any HTTP answer, a
// 403 included, counts as success; only a failed exchange is an error. startWeb relies on this
// difference to tell when the server is up.
Result<http::ClientResponse> fetch(const std::string& url, std::string method = "GET",
                                   std::optional<std::string> body = std::nullopt,
                                   http::Headers headers = {}) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.headers = headers;
  req.timeout = std::chrono::seconds(10);
  return http::perform(req);
}

// Picks a free loopback port, launches the binary with -web on it, then polls the bootstrap script
// every 50 ms, up to 100 times (about 5 seconds), until any answer arrives. It returns even if the
// server never answered, so the test's own first fetch reports the failure along with the child's
// stderr.
Started startWeb(const test::TempDir& dir) {
  int port = test::freePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  auto p = std::make_unique<test::Child>(std::vector<std::string>{test::binPath("vorlane"), "-web", address},
                                         devEnv(dir));
  std::string base = "http://" + address;
  for (int i = 0; i < 100; ++i) {
    if (fetch(base + "/desktop-bootstrap.js")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {std::move(p), base};
}

TEST(WebMode, ServesPageTokenAndState) {
  test::TempDir dir;
  Started web = startWeb(dir);
  // The query string does not change the answer; the token script is still served.
  auto token = fetch(web.base + "/desktop-bootstrap.js?x=1");
  ASSERT_TRUE(token) << token.error().Message << web.process->stderrText();
  EXPECT_EQ(token->status, 200);
  const std::string prefix = "window.__VORLANE_DESKTOP__={token:\"";
  ASSERT_EQ(token->body.rfind(prefix, 0), 0u) << token->body;
  // The token is taken as the 64 characters after the prefix. The next check then requires the
  // body to be exactly prefix, token and the closing `"};`, which proves the token is 64
  // characters long with nothing after it.
  std::string csrf = token->body.substr(prefix.size(), 64);
  EXPECT_EQ(token->body, prefix + csrf + "\"};");
  EXPECT_EQ(token->headers.value("Cache-Control"), "no-store");

  auto page = fetch(web.base + "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<title>沃岚</title>"), std::string::npos);
  EXPECT_EQ(page->body.find("vorlane-shell"), std::string::npos);  // no shell runtime in web mode

  http::Headers h;
  // The token from the bootstrap script goes in X-Vorlane-Desktop, and the action endpoint takes a
  // POST whose JSON body names the action.
  h.set("X-Vorlane-Desktop", csrf);
  auto state = fetch(web.base + "/desktop-api/action", "POST", R"({"action":"state"})", h);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  auto v = json::parse(state->body);
  ASSERT_TRUE(v) << state->body;
  EXPECT_TRUE((*v)["ok"].boolean());
  EXPECT_EQ((*v)["data"]["connection"].string(), "signed-out");
  EXPECT_EQ((*v)["data"]["tools"].items().size(), 17u);
  EXPECT_TRUE((*v)["data"]["update"].isNull());

  // Without the POST and the header, the action endpoint answers 403, which still arrives as a
  // successful fetch.
  auto refused = fetch(web.base + "/desktop-api/action", "GET");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // The data directory is the test's, never the real one.
  EXPECT_TRUE(dir.exists("data/device.json"));
  EXPECT_FALSE(dir.exists("realhome/.config"));
}

TEST(WebMode, RefusesWithoutDevelopmentFlagOrOffLoopback) {
  struct Case {
    std::string development, address, message;
  } cases[] = {
      {"", "127.0.0.1:1", "界面验证模式需要开发标记"},
      {"true", "127.0.0.1:1", "界面验证模式需要开发标记"},
      {"01", "127.0.0.1:1", "界面验证模式需要开发标记"},
      {"1", "localhost:8080", "验证模式仅支持本机回环地址"},
      {"1", "[::1]:8080", "验证模式仅支持本机回环地址"},
      {"1", "127.0.0.1", "验证模式仅支持本机回环地址"},
      {"1", "0.0.0.0:8080", "验证模式仅支持本机回环地址"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto env = devEnv(dir);
    env["VORLANE_DEVELOPMENT"] = c.development;
    env["XDG_CONFIG_HOME"] = dir.file("config");  // without the flag the data directory is the real one
    test::Child p({test::binPath("vorlane"), "-web", c.address}, env);
    auto status = p.wait();
    ASSERT_TRUE(status) << c.address;
    EXPECT_EQ(*status, 1) << c.address;
    std::string err = p.stderrText();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.address << ": " << err;
    // The fatal line carries a date and time prefix.
    EXPECT_TRUE(err.size() > 20 && err[4] == '/' && err[13] == ':') << err;
  }
}

// A corrupt device.json stops startup with exit 1 and a fixed message, and the file is left byte
// for byte as it was. An unknown flag exits 2 instead, with usage text that mentions -web.
TEST(WebMode, StartupFailuresAreFatal) {
  test::TempDir dir;
  dir.write("data/device.json", "{not json");
  test::Child p({test::binPath("vorlane"), "-web", "127.0.0.1:1"}, devEnv(dir));
  ASSERT_EQ(p.wait(), 1);
  EXPECT_NE(p.stderrText().find("未能启动沃岚：设备设置暂时无法读取，请联系支持。"), std::string::npos);
  EXPECT_EQ(dir.read("data/device.json"), "{not json");

  test::Child unknown({test::binPath("vorlane"), "-bogus"}, devEnv(dir));
  ASSERT_EQ(unknown.wait(), 2);
  EXPECT_NE(unknown.stderrText().find("-web"), std::string::npos);
}

}  // namespace
}  // namespace vorlane
