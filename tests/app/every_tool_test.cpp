// Every tool that has a command-line program, end to end through the action endpoint as the page drives
// it: sign in, "open" the tool with a launcher that runs a fake of its program, which reads the tool's
// own configuration the way the tool does and sends one model request through the gateway to the
// development service; "localUsage" shows the call; "disconnect" puts back every file the tool had
// and the gateway refuses the old local token.
//
// The fakes are one Python program (fake_tools/fake_tool.py), so the tools' files are read by parsers
// that have nothing in common with our own editors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/app.h"
#include "core/http/client.h"
#include "core/json.h"
#include "support/devservice.h"
#include "support/fake_http.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "tools/catalog.h"

namespace vorlane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kModel = "deepseek-v4.1-flash-1017";
const std::string kGreeting = "你好，我是沃岚测试模型。";
const std::string kPrompt = "Say hello to the Vorlane test.";
// Every variable through which a tool (or the fake) could find its files elsewhere.
const char* const kToolVariables[] = {
    "CLAUDE_CONFIG_DIR",    "CODEX_HOME",          "KIMI_CODE_HOME",        "KIMI_SHARE_DIR",
    "CODEBUDDY_CONFIG_DIR", "MINIMAX_DATA_DIR",    "OPENCODE_CONFIG_DIR",   "MIMOCODE_HOME",
    "DEVECO_CONFIG_DIR",    "PI_CODING_AGENT_DIR", "FACTORY_HOME_OVERRIDE", "OPENCLAW_CONFIG_PATH",
    "OPENCLAW_STATE_DIR",   "HERMES_HOME",         "XDG_CONFIG_HOME",       "XDG_DATA_HOME",
};
// Tool detection searches PATH first; a real tool installed on this machine must not stand in.
const char* const kSearchPath = "/usr/bin:/bin";

struct ToolCase {
  std::string id;
  std::string exe;  // the program's name in ~/.local/bin
  // Variables set for both Vorlane and the tool; "~/" stands for the test home.
  std::vector<std::pair<std::string, std::string>> env;
  // The tool's own files before Vorlane, relative to the home directory.
  std::vector<std::pair<std::string, std::string>> files;
  std::string shape;   // the API the tool speaks: "messages", "chat" or "responses"
  std::string target;  // the path and query it requests, which the service receives as they are
};

const std::vector<ToolCase>& toolCases() {
  static const std::vector<ToolCase> cases = {
      {"dsh",
       "dsh",
       {},
       {{".dsh/config.yaml", "# Harness installation\nversion: 3\ntelemetry: false\n"},
        {".dsh/profiles/work/cordis.patch.yml",
         "# work profile\n- id: editor-theme\n  config:\n    theme: dark\n"},
        {".dsh/settings.yaml", R"(# my Harness settings
language: zh-CN   # interface language
llm-pi-ai:
  providers:
    deepseek:
      displayName: DeepSeek
      api: openai-completions
      apiKeyEnv: DEEPSEEK_API_KEY
      baseURL: https://api.deepseek.example/v1
      models:
        - id: deepseek-chat
agent-default-model:
  provider: deepseek
  model: deepseek-chat
)"},
        {".dsh/.credentials.yaml", "version: 1\nrefs:\n  DEEPSEEK_API_KEY: sk-user-own\n"}},
       "chat",
       "/v1/chat/completions"},
      {"qwen",
       "qwen",
       {},
       {{".qwen/settings.json", R"({
  // Qwen Code settings
  "general": {"vimMode": true},
  "modelProviders": {
    "openai": [
      {"id": "qwen3-coder-plus", "name": "DashScope", "baseUrl": "https://dashscope.example/v1", "envKey": "DASHSCOPE_API_KEY"}
    ]
  },
  "security": {"auth": {"selectedType": "qwen-oauth"}},
  /* the model I use */
  "model": {"name": "qwen3-coder-plus"}
}
)"}},
       "chat",
       "/v1/chat/completions"},
      {"kimi",
       "kimi",
       {},
       {{".kimi/config.toml", R"(# Kimi Code, the layout from before ".kimi-code"
default_model = "kimi-k2"  # the model I use

[models.kimi-k2]
provider = "moonshot"
model = "kimi-k2-0905-preview"
max_context_size = 262144

[providers.moonshot]
type = "kimi"
base_url = "https://api.moonshot.example/v1"
api_key = "sk-user-own"

[loop_control]
max_steps_per_run = 100
)"}},
       "chat",
       "/v1/chat/completions"},
      {"codebuddy",
       "cbc",
       {},
       {{".codebuddy/models.json", R"({
  "models": [
    {"id": "my-model", "name": "Mine", "vendor": "acme", "apiKey": "sk-user-own",
     "url": "https://llm.example/v1/chat/completions", "supportsToolCall": true}
  ],
  "availableModels": ["my-model"]
}
)"},
        {".codebuddy/settings.json", "{\n  \"model\": \"my-model\",\n  \"theme\": \"dark\"\n}\n"}},
       "chat",
       "/v1/chat/completions"},
      {"minimax",
       "mcode",
       {},
       {{".minimax/config.yaml", R"(# MiniMax Code
theme: dark
custom_provider:
  mine:
    name: Mine
    kind: custom
    enabled: true
    api: openai-completions
    options:
      apiKey: sk-user-own
      baseURL: https://llm.example/v1
    models:
      my-model:
        name: My model
defaultModel: custom_provider:mine/my-model   # what I use
)"}},
       "messages",
       "/v1/messages"},
      {"mimocode",
       "mimo",
       {{"MIMOCODE_HOME", "~/mimo"}},
       {{"mimo/config/mimocode.jsonc", R"({
  // MiMo Code
  "theme": "tokyonight",
  "provider": {
    "mine": {
      "npm": "@ai-sdk/openai-compatible",
      "options": {"baseURL": "https://llm.example/v1", "apiKey": "{env:MINE_KEY}"},
      "models": {"my-model": {}},
    },
  },
  "model": "mine/my-model",
}
)"}},
       "chat",
       "/v1/chat/completions"},
      {"deveco",
       "deveco",
       {},
       {{".config/deveco/deveco.json", "{\n  \"theme\": \"system\",\n  \"autoupdate\": false\n}\n"}},
       "chat",
       "/v1/chat/completions"},
      {"codex",
       "codex",
       {{"CODEX_HOME", "~/codex-home"}},
       {{"codex-home/config.toml", R"(# Codex settings
model = "gpt-5-codex" # my usual model
approval_policy = "on-request"

[model_providers.azure]
name = "Azure"
base_url = "https://azure.example/openai"
env_key = "AZURE_OPENAI_API_KEY"

[mcp_servers.docs]
command = "docs-server"
args = ["--stdio"]
)"}},
       "responses",
       "/v1/responses"},
      {"claude",
       "claude",
       {{"CLAUDE_CONFIG_DIR", "~/claude-config"}},
       {{"claude-config/settings.json", R"--({
  "permissions": {"allow": ["Bash(npm test:*)"]},
  "env": {"DISABLE_TELEMETRY": "1", "ANTHROPIC_API_KEY": "sk-ant-user-own", "ANTHROPIC_MODEL": "claude-opus-4-1"},
  "includeCoAuthoredBy": false
}
)--"}},
       "messages",
       "/v1/messages?beta=true"},
      {"opencode",
       "opencode",
       {{"XDG_CONFIG_HOME", "~/xdg"}},
       {{"xdg/opencode/opencode.jsonc", R"({
  "$schema": "https://opencode.ai/config.json",
  // my providers
  "provider": {
    "mine": {
      "npm": "@ai-sdk/openai-compatible",
      "options": {"baseURL": "https://llm.example/v1", "apiKey": "{env:MINE_KEY}"},
      "models": {"my-model": {"name": "My model"}},
    },
  },
  "model": "mine/my-model", /* the default */
  "autoupdate": false,
}
)"}},
       "chat",
       "/v1/chat/completions"},
      {"pi",
       "pi",
       {},
       {{".pi/agent/settings.json", R"({
  "theme": "dark",
  "defaultProvider": "ollama",
  "defaultModel": "qwen3:8b",
  "enabledModels": ["ollama/*"]
}
)"},
        {".pi/agent/models.json", R"({
  "providers": {
    "ollama": {"baseUrl": "http://localhost:11434/v1", "api": "openai-completions", "apiKey": "ollama",
               "models": [{"id": "qwen3:8b"}]}
  }
}
)"}},
       "chat",
       "/v1/chat/completions"},
      {"crush",
       "crush",
       {{"XDG_CONFIG_HOME", "~/cfg"}, {"XDG_DATA_HOME", "~/share"}},
       {{"cfg/crush/crush.json", R"({
  "$schema": "https://charm.land/crush.json",
  "options": {"debug": false},
  "providers": {
    "deepseek": {"type": "openai-compat", "base_url": "https://api.deepseek.example/v1",
                 "api_key": "$DEEPSEEK_API_KEY", "models": [{"id": "deepseek-chat", "name": "DeepSeek"}]}
  }
}
)"},
        {"share/crush/crush.json", R"({
  "models": {"large": {"provider": "deepseek", "model": "deepseek-chat"}},
  "recent_models": {"large": [{"provider": "deepseek", "model": "deepseek-chat"}]}
}
)"}},
       "chat",
       "/v1/chat/completions"},
      {"goose",
       "goose",
       {},
       {{".config/goose/config.yaml", R"(# Goose
GOOSE_PROVIDER: openai
GOOSE_MODEL: gpt-4o   # default model
extensions:
  developer:
    enabled: true
    type: builtin
)"},
        {".config/goose/custom_providers/custom_mine.json",
         R"({"name": "mine", "engine": "openai", "base_url": "https://llm.example/v1", "api_key_env": "MINE_KEY", "models": [{"name": "my-model"}]})"
         "\n"}},
       "chat",
       "/v1/chat/completions"},
      {"droid",
       "droid",
       {{"FACTORY_HOME_OVERRIDE", "~/factory"}},
       {{"factory/.factory/settings.json", R"({
  // Factory CLI settings
  "model": "claude-sonnet-4-5",
  "customModels": [
    {"id": "custom:mine-0", "model": "my-model", "displayName": "Mine", "baseUrl": "https://llm.example/v1",
     "apiKey": "sk-user-own", "provider": "generic-chat-completion-api"}
  ],
  "sessionDefaultSettings": {"model": "custom:mine-0", "reasoningEffort": "low"},
  "enableCompletionBell": false
}
)"}},
       "chat",
       "/v1/chat/completions"},
      {"openclaw",
       "openclaw",
       {{"OPENCLAW_STATE_DIR", "~/claw"}},
       {{"claw/openclaw.json", R"({
  // OpenClaw
  "gateway": {"mode": "local", "port": 18789},
  "agents": {"defaults": {"model": "anthropic/claude-opus-4-1", "workspace": "~/work"}},
}
)"}},
       "chat",
       "/v1/chat/completions"},
      {"hermes",
       "hermes",
       {},
       {{".hermes/config.yaml", R"(# Hermes Agent
model:
  default: anthropic/claude-opus-4   # through OpenRouter
  provider: openrouter
  temperature: 0.2
providers:
  openrouter:
    base_url: https://openrouter.example/api/v1
    api_key: sk-or-user-own
terminal:
  backend: local
)"}},
       "chat",
       "/v1/chat/completions"},
  };
  return cases;
}

std::string fakeToolScript() {
  if (const char* source = std::getenv("VORLANE_SOURCE_DIR"); source && *source)
    return std::string(source) + "/tests/app/fake_tools/fake_tool.py";
  return (fs::path(__FILE__).parent_path() / "fake_tools" / "fake_tool.py").string();
}

// Sets variables for the length of a test and puts the previous values back afterwards.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void PrintTo(const ToolCase& c, std::ostream* out) {
  *out << c.id;
}

// Each tool once with its own settings from before, once in a home where it has none yet.
class EveryTool : public ::testing::TestWithParam<std::tuple<ToolCase, bool>> {
 protected:
  const ToolCase& tool() const { return std::get<0>(GetParam()); }
  bool ownSettings() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    ASSERT_EQ(service_.error(), "");
    const ToolCase& c = tool();
    home_ = dir_.file("home");
    for (const char* name : kToolVariables) env_.set(name, std::nullopt);
    env_.set("PATH", kSearchPath);
    for (const auto& [name, value] : c.env) {
      std::string expanded = value.starts_with("~/") ? home_ + value.substr(1) : value;
      env_.set(name, expanded);
      toolEnv_.push_back(name + "=" + expanded);
    }
    if (ownSettings())
      for (const auto& [path, content] : c.files) dir_.write("home/" + path, content);
    dir_.write("home/.local/bin/" + c.exe,
               "#!/bin/sh\nexec python3 '" + fakeToolScript() + "' " + c.id + " \"$@\"\n", 0755);

    Options options;
    options.vault = std::make_shared<MemoryVault>();
    auto app = App::New(home_, dir_.file("data"), service_.origin(), true, options);
    ASSERT_TRUE(app) << app.error().Message;
    app_ = *app;
    // Instead of a terminal: the program detection found, run to its end with one prompt.
    app_->Launch = [this](const tools::Tool& tool, const std::string& home, const std::string&) -> Status {
      launched_ = tool.Exe;
      std::vector<std::string> env{"HOME=" + home, std::string("PATH=") + kSearchPath, "LANG=C.UTF-8"};
      env.insert(env.end(), toolEnv_.begin(), toolEnv_.end());
      test::RunResult run = test::runProgram({tool.Exe, kPrompt}, "", env, 20s);
      toolOutput_ = run.output;
      if (run.status != 0)
        return unexpected(plainError(tool.ID + " exited with " + std::to_string(run.status)));
      return {};
    };
  }
  void TearDown() override {
    if (app_) app_->Close();
  }

  // One action as the page sends it: the envelope's data, or its error message.
  Result<json::Value> action(std::string_view name, json::Value payload = json::Value::object()) {
    json::Value body = json::Value::object();
    body.set("action", name);
    body.set("payload", std::move(payload));
    test::FakeRequest req("POST", "/desktop-api/action", json::encode(body));
    req.mutableHeaders().set("X-Vorlane-Desktop", app_->CSRF);
    test::FakeResponse res;
    app_->API(req, res);
    auto envelope = json::parse(res.body);
    if (!envelope) return unexpected(plainError("not an envelope: " + res.body));
    if (!(*envelope)["ok"].boolean()) return unexpected(fail((*envelope)["error"]["message"].text()));
    return (*envelope)["data"];
  }

  static json::Value toolRow(const json::Value& state, const std::string& id) {
    for (const auto& t : state["tools"].items())
      if (t["id"].text() == id) return t;
    return {};
  }

  // Every file below the home directory with its bytes.
  // Every file by its content, and every folder (its path ending in "/") as an empty entry.
  std::map<std::string, std::string> homeFiles() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      std::string relative = fs::relative(entry.path(), home_).string();
      if (entry.is_directory())
        files[relative + "/"] = "";
      else
        files[relative] = dir_.read("home/" + relative);
    }
    return files;
  }

  std::string token(const std::string& id) {
    std::lock_guard lock(app_->mu);
    return app_->device.Tokens[id];
  }

  // The model requests the development service received on a path and query.
  std::vector<json::Value> serviceCalls(const std::string& target) {
    std::vector<json::Value> calls;
    const json::Value log = service_.requests();
    for (const auto& r : log.items()) {
      std::string query = r["query"].text();
      if (r["method"].text() == "POST" && r["path"].text() + (query.empty() ? "" : "?" + query) == target)
        calls.push_back(r);
    }
    return calls;
  }

  // This year's usage rows of one tool (the year, so that midnight cannot split them), once the
  // gateway has recorded its call.
  std::vector<json::Value> usageRows(const std::string& id) {
    json::Value payload = json::Value::object();
    payload.set("action", "year");
    payload.set("amount", 0);
    std::vector<json::Value> rows;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < deadline;) {
      auto report = action("localUsage", payload);
      EXPECT_TRUE(report) << report.error().Message;
      if (!report) break;
      rows.clear();
      for (const auto& row : (*report)["rows"].items())
        if (row["tool"].text() == id) rows.push_back(row);
      if (!rows.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    return rows;
  }

  // Method, path and query of every request the service received (their headers carry keys).
  std::string requestLines() {
    std::string lines;
    const json::Value log = service_.requests();
    for (const auto& r : log.items())
      lines += "\n  " + r["method"].text() + " " + r["path"].text() + "?" + r["query"].text();
    return lines;
  }

  http::ClientResponse gatewayCall(const std::string& path, const std::string& localToken) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(app_->gatewayPort()) + path;
    req.headers.set("Authorization", "Bearer " + localToken);
    req.headers.set("Content-Type", "application/json");
    req.body = R"({"model":")" + kModel + R"(","messages":[],"input":"hi","max_tokens":1})";
    auto res = http::perform(req);
    EXPECT_TRUE(res) << res.error().Message;
    return res ? *res : http::ClientResponse{};
  }

  test::DevService service_;
  test::TempDir dir_;
  ScopedEnvironment env_;
  std::string home_;
  std::vector<std::string> toolEnv_;
  std::shared_ptr<App> app_;
  std::string launched_, toolOutput_;
};

TEST_P(EveryTool, OpenSendsThroughTheGatewayAndDisconnectPutsEverythingBack) {
  const ToolCase& c = tool();
  const std::map<std::string, std::string> before = homeFiles();

  // The development service's demo account of the native kind.
  json::Value account = json::Value::object();
  account.set("phone", "13800000002");
  account.set("password", "vorlane-demo");
  auto signedIn = action("login", account);
  ASSERT_TRUE(signedIn) << signedIn.error().Message;

  json::Value which = json::Value::object();
  which.set("id", c.id);
  auto opened = action("open", which);
  ASSERT_TRUE(opened) << opened.error().Message << "\nthe tool printed: " << toolOutput_;
  EXPECT_EQ(launched_, home_ + "/.local/bin/" + c.exe);
  json::Value row = toolRow(*opened, c.id);
  EXPECT_TRUE(row["connected"].boolean());
  EXPECT_EQ(row["note"]["text"].text(), "已打开，开始一个新任务吧。");

  // What the tool itself saw.
  auto said = json::parse(toolOutput_);
  ASSERT_TRUE(said) << toolOutput_;
  EXPECT_EQ((*said)["shape"].text(), c.shape);
  EXPECT_EQ((*said)["target"].text(), c.target);
  EXPECT_EQ((*said)["status"].text(), "200");
  EXPECT_TRUE((*said)["text"].text().starts_with(kGreeting)) << (*said)["text"].text();

  // What reached the service: one call, with the route's key instead of the local token.
  const std::string localToken = token(c.id);
  std::vector<json::Value> calls = serviceCalls(c.target);
  ASSERT_EQ(calls.size(), 1u) << "the service received: " << requestLines();
  std::string key = calls[0]["Authorization"].text();
  EXPECT_TRUE(key.starts_with("Bearer ") && key.size() > 7) << "no service key";
  EXPECT_EQ(key.find(localToken), std::string::npos) << "the local token reached the service";
  auto forwarded = json::parse(calls[0]["body"].text());
  ASSERT_TRUE(forwarded);
  EXPECT_EQ((*forwarded)["model"].text(), kModel);

  // The usage sheet shows exactly that call, under the tool and the model.
  std::vector<json::Value> usage = usageRows(c.id);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["model"].text(), kModel);
  EXPECT_EQ(usage[0]["calls"].int64(), 1);
  EXPECT_EQ(usage[0]["missing"].int64(), 0);
  EXPECT_GT(usage[0]["tokens"].int64().value_or(0), 0);

  auto disconnected = action("disconnect", which);
  ASSERT_TRUE(disconnected) << disconnected.error().Message;
  row = toolRow(*disconnected, c.id);
  EXPECT_FALSE(row["connected"].boolean());
  EXPECT_EQ(row["note"]["text"].text(), "已恢复原来的设置。");
  EXPECT_FALSE(app_->managed(c.id));

  // Byte for byte what the tool had, and nothing more.
  const std::map<std::string, std::string> after = homeFiles();
  for (const auto& [path, content] : before) {
    auto found = after.find(path);
    if (found == after.end())
      ADD_FAILURE() << path << " is gone";
    else
      EXPECT_EQ(found->second, content) << path << " differs";
  }
  for (const auto& [path, content] : after) EXPECT_TRUE(before.count(path)) << path << " was left behind";

  EXPECT_NE(token(c.id), localToken);
  std::string gatewayPath = c.target.substr(0, c.target.find('?'));
  http::ClientResponse refused = gatewayCall(gatewayPath, localToken);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("请通过沃岚客户端打开工具。"), std::string::npos) << refused.body;
}

INSTANTIATE_TEST_SUITE_P(CommandLineTools, EveryTool,
                         ::testing::Combine(::testing::ValuesIn(toolCases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<ToolCase, bool>>& info) {
                           return std::get<0>(info.param).id +
                                  (std::get<1>(info.param) ? "_OwnSettings" : "_FreshHome");
                         });

// A tool that gains a command-line program needs its row above, and its reader in the fake.
TEST(EveryToolTable, CoversEveryCommandLineToolOfTheCatalogue) {
  std::set<std::string> expected, covered;
  for (const auto& entry : tools::toolCatalog())
    if (!entry.executables.empty()) expected.insert(entry.id);
  for (const auto& c : toolCases()) {
    covered.insert(c.id);
    const tools::CatalogEntry* entry = tools::findCatalogEntry(c.id);
    ASSERT_NE(entry, nullptr) << c.id;
    EXPECT_NE(std::find(entry->executables.begin(), entry->executables.end(), c.exe),
              entry->executables.end())
        << c.id << " has no program named " << c.exe;
  }
  EXPECT_EQ(covered, expected);
}

}  // namespace
}  // namespace vorlane::app
