// The App's tool operations against the development service, with a fake command-line tool in the
// temporary home and a recording launch hook instead of a terminal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/http/client.h"
#include "core/json.h"
#include "support/devservice.h"
#include "support/temp_dir.h"

namespace vorlane::app {
namespace {

using namespace std::chrono_literals;

// The user's own settings, which tests compare byte for byte after a failed launch or a
// Disconnect. "KEEP" marks a user entry that Open must carry over into the file it writes.
const std::string kOwnSettings = "{\n    \"model\": \"mine\",\n  \"env\": {\"KEEP\": \"1\"}\n}\n";

class ToolOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(service_.error(), "");
    Options options;
    options.vault = std::make_shared<MemoryVault>();
    auto app = App::New(dir_.file("home"), dir_.file("data"), service_.origin(), true, options);
    ASSERT_TRUE(app) << app.error().Message;
    app_ = *app;
    // Replaces the terminal launch. It records each tool ID under a mutex, since Open can call it
    // from another thread, and fails when launchFails_ is set.
    app_->Launch = [this](const tools::Tool& tool, const std::string&, const std::string&) -> Status {
      std::lock_guard lock(launchedMu_);
      launched_.push_back(tool.ID);
      if (launchFails_) return unexpected(plainError("terminal missing"));
      return {};
    };
  }
  void TearDown() override {
    if (app_) app_->Close();
  }

  // A tool counts as installed in these tests once an executable script exists at this path in the
  // temp home.
  void installClaude() { dir_.write("home/.local/bin/claude", "#!/bin/sh\nexit 0\n", 0755); }
  void signIn() {
    auto done = app_->login("13800000001", "vorlane-demo", false);
    ASSERT_TRUE(done) << done.error().Message;
  }
  // Finds the tool's row in the state's "tools" list by id and returns a null Value if there is
  // none, which the unknown-tool case relies on.
  json::Value row(const std::string& id) {
    json::Value state = app_->State();
    for (const auto& t : state["tools"].items())
      if (t["id"].text() == id) return t;
    return {};
  }
  std::vector<std::string> launched() {
    std::lock_guard lock(launchedMu_);
    return launched_;
  }
  std::string token(const std::string& id) {
    // Device tokens are read under the App's mutex, as with other App state.
    std::lock_guard lock(app_->mu);
    return app_->device.Tokens[id];
  }
  // One request through the loopback gateway with a tool's local token.
  http::ClientResponse throughGateway(const std::string& localToken) {
    http::ClientRequest req;
    req.method = "POST";
    // The gateway listens on loopback at the App's gatewayPort. On a transport failure the helper
    // records a failure and returns an empty response.
    req.url = "http://127.0.0.1:" + std::to_string(app_->gatewayPort()) + "/v1/messages";
    req.headers.set("x-api-key", localToken);
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"model":"m","max_tokens":1,"messages":[]})";
    auto res = http::perform(req);
    EXPECT_TRUE(res) << res.error().Message;
    return res ? *res : http::ClientResponse{};
  }

  test::DevService service_;
  test::TempDir dir_;
  std::shared_ptr<App> app_;
  std::mutex launchedMu_;
  std::vector<std::string> launched_;
  bool launchFails_ = false;
};

TEST_F(ToolOperations, OpenRefusals) {
  struct Case {
    std::string name, id;
    bool signedIn, installed;
    std::string message;
    bool noteOnRow;
  } cases[] = {
      {"unknown tool", "no-such-tool", true, true, "找不到这个工具。", false},
      {"signed out", "claude", false, true, "请先登录沃岚。", true},
      {"not installed", "claude", true, false, "请先安装这个工具。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signedIn) signIn();
    if (c.installed) installClaude();
    auto opened = app_->Open(c.id);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message, c.message);
    json::Value claude = row("claude");
    if (c.noteOnRow) {
      EXPECT_EQ(claude["note"]["type"].text(), "error");
      EXPECT_EQ(claude["note"]["text"].text(), c.message);
    } else {
      EXPECT_TRUE(claude["note"].isNull());
      EXPECT_TRUE(row(c.id).isNull());
    }
    EXPECT_FALSE(claude["busy"].boolean());
    EXPECT_FALSE(claude["connected"].boolean());
    EXPECT_TRUE(launched().empty());
    // Each refusal happens before anything is launched or written to the tool's settings file.
    EXPECT_FALSE(dir_.exists("home/.claude/settings.json"));

    // Logout also succeeds when the case never signed in, and it clears the row note. With the
    // script removed as well, each case starts from the same state.
    ASSERT_TRUE(app_->Logout());
    ::unlink(dir_.file("home/.local/bin/claude").c_str());
  }
}

TEST_F(ToolOperations, OpenConfiguresAndLaunches) {
  installClaude();
  signIn();
  dir_.write("home/.claude/settings.json", kOwnSettings);
  ASSERT_TRUE(app_->Open("claude"));

  EXPECT_EQ(launched(), std::vector<std::string>{"claude"});
  json::Value claude = row("claude");
  EXPECT_TRUE(claude["connected"].boolean());
  EXPECT_FALSE(claude["busy"].boolean());
  EXPECT_EQ(claude["note"]["type"].text(), "success");
  EXPECT_EQ(claude["note"]["text"].text(), "已打开，开始一个新任务吧。");
  std::string settings = dir_.read("home/.claude/settings.json");
  // Open writes the gateway's loopback address and the tool's local token into the settings while
  // keeping the user's "KEEP" entry.
  EXPECT_NE(settings.find("127.0.0.1:" + std::to_string(app_->gatewayPort())), std::string::npos) << settings;
  EXPECT_NE(settings.find(token("claude")), std::string::npos);
  EXPECT_NE(settings.find("KEEP"), std::string::npos);
  EXPECT_TRUE(app_->managed("claude"));
}

TEST_F(ToolOperations, LaunchFailureRestoresTheToolsFile) {
  installClaude();
  signIn();
  dir_.write("home/.claude/settings.json", kOwnSettings);
  launchFails_ = true;
  auto opened = app_->Open("claude");
  ASSERT_FALSE(opened);
  // A launch is attempted once. When it fails, the settings file is restored exactly and the tool
  // is left unmanaged with an error note.
  EXPECT_EQ(opened.error().Message, "工具未能打开，已尝试恢复原设置。请重试。");
  EXPECT_EQ(launched(), std::vector<std::string>{"claude"});
  EXPECT_EQ(dir_.read("home/.claude/settings.json"), kOwnSettings);
  json::Value claude = row("claude");
  EXPECT_FALSE(claude["connected"].boolean());
  EXPECT_FALSE(claude["busy"].boolean());
  EXPECT_EQ(claude["note"]["type"].text(), "error");
  EXPECT_EQ(claude["note"]["text"].text(), "工具未能打开，已尝试恢复原设置。请重试。");
  EXPECT_FALSE(app_->managed("claude"));
}

TEST_F(ToolOperations, DisconnectRenewsTheTokenAndTheGatewayRefusesTheOldOne) {
  installClaude();
  signIn();
  std::string old = token("claude");
  // Known to the gateway before: it gets past the token check.
  EXPECT_EQ(throughGateway(old).body.find("请通过沃岚客户端打开工具。"), std::string::npos);

  ASSERT_TRUE(app_->Disconnect("claude"));
  json::Value claude = row("claude");
  EXPECT_EQ(claude["note"]["type"].text(), "success");
  EXPECT_EQ(claude["note"]["text"].text(), "已恢复原来的设置。");
  EXPECT_FALSE(claude["connected"].boolean());

  std::string renewed = token("claude");
  EXPECT_NE(renewed, old);
  // The renewed token is 64 characters long and is saved to data/device.json under Tokens, so it
  // survives a restart.
  EXPECT_EQ(renewed.size(), 64u);
  auto record = json::parse(dir_.read("data/device.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["Tokens"]["claude"].text(), renewed);

  http::ClientResponse refused = throughGateway(old);
  // After Disconnect the old token gets 401 with the refusal message, while the renewed one
  // passes.
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("请通过沃岚客户端打开工具。"), std::string::npos) << refused.body;
  EXPECT_EQ(throughGateway(renewed).body.find("请通过沃岚客户端打开工具。"), std::string::npos);
}

TEST_F(ToolOperations, DisconnectAfterOpenPutsTheFileBack) {
  installClaude();
  signIn();
  dir_.write("home/.claude/settings.json", kOwnSettings);
  ASSERT_TRUE(app_->Open("claude"));
  ASSERT_NE(dir_.read("home/.claude/settings.json"), kOwnSettings);
  ASSERT_TRUE(app_->Disconnect("claude"));
  EXPECT_EQ(dir_.read("home/.claude/settings.json"), kOwnSettings);
  EXPECT_FALSE(row("claude")["connected"].boolean());
  EXPECT_FALSE(app_->managed("claude"));

  // Disconnect of an unknown tool fails with the same message Open uses.
  auto unknown = app_->Disconnect("no-such-tool");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message, "找不到这个工具。");
}

TEST_F(ToolOperations, ExternalOpensOnlyHttpsPages) {
  std::vector<std::string> opened;
  // Records requested URLs instead of opening a browser.
  app_->OpenURL = [&](const std::string& url) -> Status {
    opened.push_back(url);
    return {};
  };
  // The development origin is plain http, so the service's own pages are refused too.
  for (std::string action : {"account", "support", "forgot", "register", "nonsense", ""}) {
    auto done = app_->External(action, "claude");
    ASSERT_FALSE(done) << action;
    EXPECT_EQ(done.error().Message, "无法打开这个页面。") << action;
  }
  auto missing = app_->External("install", "no-such-tool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "无法打开这个页面。");
  EXPECT_TRUE(opened.empty());

  // Only "install" for a known tool opens a page, and the URL opened is exactly the tool's
  // Download URL, which must be https.
  ASSERT_TRUE(app_->External("install", "claude"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("https://")) << opened[0];
  std::lock_guard lock(app_->mu);
  for (const auto& t : app_->tools)
    if (t.ID == "claude") {
      EXPECT_EQ(opened[0], t.Download);
    }
}

// A refresh that ends the session while Open is configuring the tool: Open restores the tool's file
// and asks to open again, and a sign-out started meanwhile waits for Open to finish.
TEST_F(ToolOperations, SessionEndingWhileOpenIsConfiguring) {
  installClaude();
  signIn();
  dir_.write("home/.claude/settings.json", kOwnSettings);

  std::mutex m;
  std::condition_variable cv;
  bool configured = false, proceed = false;
  // Wraps the real configuration step. After it has written the file, the wrapper signals
  // `configured` and blocks until `proceed`, which holds Open in the middle of its work.
  auto configure = app_->configureTarget;
  app_->configureTarget = [&](const tools::Tool& tool, const service::Session& route, int64_t port,
                              const std::string& token) {
    Status done = configure(tool, route, port, token);
    std::unique_lock lock(m);
    configured = true;
    cv.notify_all();
    cv.wait(lock, [&] { return proceed; });
    return done;
  };

  std::atomic<bool> logoutDone{false};
  std::optional<Status> opened;
  std::thread opener([&] { opened = app_->Open("claude"); });
  {
    std::unique_lock lock(m);
    // Waits up to 5 s for Open to reach the paused point.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return configured; }));
  }
  EXPECT_NE(dir_.read("home/.claude/settings.json"), kOwnSettings);

  service_.fault("GET", "/v1/auth/me", 401, json::Value(), 1);
  // The 401 ends the session while Open is paused.
  ASSERT_FALSE(app_->Refresh());
  EXPECT_EQ(app_->State()["connection"].text(), "signed-out");

  std::thread leaver([&] {
    EXPECT_TRUE(app_->Logout());
    logoutDone = true;
  });
  // Sleeps 100 ms, then checks that Logout has still not returned, which shows it is waiting for
  // Open.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(logoutDone) << "sign-out finished while Open was still running";
  {
    std::lock_guard lock(m);
    proceed = true;
  }
  cv.notify_all();
  opener.join();
  leaver.join();

  ASSERT_TRUE(opened.has_value());
  ASSERT_FALSE(*opened);
  // Once Open resumes, it sees that the session changed, restores the user's file, launches
  // nothing and asks for a new open.
  EXPECT_EQ(opened->error().Message, "登录状态已变化，请重新打开。");
  EXPECT_TRUE(launched().empty());
  EXPECT_EQ(dir_.read("home/.claude/settings.json"), kOwnSettings);
  json::Value claude = row("claude");
  EXPECT_FALSE(claude["connected"].boolean());
  EXPECT_FALSE(claude["busy"].boolean());
  // The sign-out's clean-up ran after Open left its note.
  EXPECT_TRUE(claude["note"].isNull()) << json::encode(claude["note"]);
  EXPECT_FALSE(app_->managed("claude"));
}

}  // namespace
}  // namespace vorlane::app
