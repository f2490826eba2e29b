// Inputs a tool's rules refuse: each answers its exact message and leaves the home directory and the
// backup records exactly as they were.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "config/configure.h"
#include "support/temp_dir.h"
#include "tool_fixture.h"

namespace vorlane::config {
namespace {

using namespace testing;

// Messages shared by several rows. They are compared as exact strings, so any change in wording
// has to be made here as well.
const char* kOutsideHome = "配置位置不在当前用户目录中。";
const char* kStructure = "工具的配置结构暂不支持，已保留原设置。";
const char* kFormat = "工具的配置格式暂不支持，已保留原文件。";

// One refusal row: its files go into a fresh home, its message is compared exactly, and the fields
// after message have defaults, so most rows give only the first four.
struct RefusalCase {
  const char* name;
  const char* tool;
  std::map<std::string, std::string> files;  // relative to the home directory
  const char* message;
  // Same form as in environment(); an absolute path such as "/tmp/vorlane-elsewhere" points
  // outside the temporary home.
  std::map<std::string, std::string> env = {};
  const char* launchMode = "";
  // Changes the route before connecting.
  void (*adjust)(service::Session&) = nullptr;
};

// The rows cover files that do not decode, files whose shape a tool's rules reject, routes whose
// models do not fit, paths outside the home and an unknown tool id.
const RefusalCase kCases[] = {
    {"OpenClaw including other files",
     "openclaw",
     {{".openclaw/openclaw.json", R"({"$include": ["./agents.json5"], "gateway": {}})"}},
     "OpenClaw 使用了分离配置，请先在工具内合并后再连接。"},
    {"OpenClaw model holding a number",
     "openclaw",
     {{".openclaw/openclaw.json", R"({"agents": {"defaults": {"model": 3}}})"}},
     kStructure},
    {"Codex with an active profile that names its own model",
     "codex",
     {{".codex/config.toml",
       "profile = \"work\"\nmodel = \"o3\"\n\n[profiles.work]\nmodel_provider = \"azure\"\n"}},
     "此配置格式暂不支持自动连接，已保留原设置。"},
    {"Kimi older layout with only its JSON settings",
     "kimi",
     {{".kimi/config.json", "{}"}},
     "请先打开一次 Kimi Code 完成配置升级，再回来连接。"},
    {"Kimi older layout with an empty TOML file beside its JSON",
     "kimi",
     {{".kimi/config.json", "{}"}, {".kimi/config.toml", ""}},
     "请先打开一次 Kimi Code 完成配置升级，再回来连接。"},
    {"MiniMax with a chosen model holding a slash",
     "minimax",
     {{".minimax/config.yaml", "a: 1\n"}},
     "当前推荐模型不适合 MiniMax Code，请先使用千问或 Kimi Code。",
     {},
     "",
     [](service::Session& s) { s.Model = "zai/glm-4.6"; }},
    {"WorkBuddy file that does not decode",
     "workbuddy",
     {{".workbuddy/models.json", "[{\"id\": "}},
     "WorkBuddy 配置格式暂不支持。"},
    {"WorkBuddy object without a models list",
     "workbuddy",
     {{".workbuddy/models.json", R"({"models": {"id": "x"}})"}},
     "此版本的 WorkBuddy 暂不支持自动接入。"},
    {"WorkBuddy string",
     "workbuddy",
     {{".workbuddy/models.json", "\"models\""}},
     "此版本的 WorkBuddy 暂不支持自动接入。"},
    {"Qwen providers not a list",
     "qwen",
     {{".qwen/settings.json", R"({"modelProviders": {"openai": {"id": "x"}}})"}},
     "此版本的千问配置暂不支持自动接入。"},
    {"Qwen providers null",
     "qwen",
     {{".qwen/settings.json", R"({"modelProviders": {"openai": null}})"}},
     "此版本的千问配置暂不支持自动接入。"},
    {"Qwen settings not JSON", "qwen", {{".qwen/settings.json", "{\"a\": "}}, kFormat},
    {"Harness with a configuration but no profiles",
     "dsh",
     {{".dsh/config.yaml", "a: 1\n"}},
     "此版本的 DeepSeek Harness 较旧，请先升级。"},
    {"Harness patch file that is a mapping",
     "dsh",
     {{".dsh/profiles/work/cordis.patch.yml", "id: llm-pi-ai\n"}},
     "Harness 配置格式暂不支持。"},
    {"Harness patch file with only comments",
     "dsh",
     {{".dsh/profiles/desktop/cordis.patch.yml", "# nothing yet\n"}},
     "Harness 配置格式暂不支持。"},
    {"Harness settings that are a list",
     "dsh",
     {{".dsh/settings.yaml", "- a\n"}},
     "Harness 用户设置格式暂不支持。"},
    {"Harness credentials of version 2",
     "dsh",
     {{".dsh/.credentials.yaml", "version: 2\n"}},
     "Harness 凭据格式暂不支持。"},
    {"Harness credentials with a quoted version",
     "dsh",
     {{".dsh/.credentials.yaml", "version: '1'\n"}},
     "Harness 凭据格式暂不支持。"},
    {"Harness credentials holding only comments",
     "dsh",
     {{".dsh/.credentials.yaml", "# empty\n"}},
     "Harness 凭据格式暂不支持。"},
    {"Harness provider path through a scalar",
     "dsh",
     {{".dsh/settings.yaml", "llm-pi-ai: off\n"}},
     kStructure},
    {"Claude desktop entries of a wrong kind",
     "claude",
     {{"Library/Application Support/Claude-3p/configLibrary/_meta.json", R"({"entries": {"id": "x"}})"}},
     "Claude 桌面配置列表格式异常，已保留原文件。",
     {},
     "desktop"},
    {"Claude desktop settings with comments",
     "claude",
     {{"Library/Application Support/Claude/claude_desktop_config.json", "{} // mine\n"}},
     "工具配置不是有效的 JSON，已保留原设置。",
     {},
     "desktop"},
    {"Claude Code settings with comments",
     "claude",
     {{".claude/settings.json", "{\n  // mine\n  \"theme\": \"dark\"\n}\n"}},
     "工具配置不是有效的 JSON，已保留原设置。"},
    {"Claude Code env holding a string",
     "claude",
     {{".claude/settings.json", R"({"env": "x"})"}},
     kStructure},
    {"Codex model holding a number",
     "codex",
     {{".codex/config.toml", "model = 5\n"}},
     "此配置格式暂不支持自动连接，已保留原设置。"},
    {"Codex TOML that does not decode",
     "codex",
     {{".codex/config.toml", "model = \n"}},
     "工具的 TOML 配置无法读取，已保留原设置。"},
    {"Codex without a model of its family",
     "codex",
     {},
     "账号暂时没有适合 Codex 的模型。可以先使用千问或 Kimi Code。",
     {},
     "",
     [](service::Session& s) {
       // The new list still holds the route's chosen model as its first id, so this row expects a
       // refusal for lacking a fitting model, not for a missing chosen one.
       s.Models = {{"qwen3-coder-plus", "Qwen", false}, {"kimi-k2", "Kimi", false}};
     }},
    {"route without models",
     "droid",
     {},
     "账号暂时没有可用的模型，请刷新账户后重试。",
     {},
     "",
     [](service::Session& s) { s.Models.clear(); }},
    {"Hermes providers list",
     "hermes",
     {{".hermes/config.yaml", "providers:\n  - openrouter\n"}},
     kStructure},
    {"Hermes providers with nothing after the colon",
     "hermes",
     {{".hermes/config.yaml", "providers:\nmodel: {}\n"}},
     kStructure},
    {"Goose configuration that is a list",
     "goose",
     {{".config/goose/config.yaml", "- a\n"}},
     "工具配置格式暂不支持，已保留原设置。"},
    {"Crush data file broken, configuration file fine",
     "crush",
     {{".config/crush/crush.json", "{}"}, {".local/share/crush/crush.json", "{\"models\": "}},
     kFormat},
    {"CodeBuddy models file holding a list", "codebuddy", {{".codebuddy/models.json", "[]"}}, kFormat},
    {"tool directory variable outside the home",
     "codex",
     {},
     kOutsideHome,
     {{"CODEX_HOME", "/tmp/vorlane-elsewhere"}}},
    {"OpenClaw configuration path outside the home",
     "openclaw",
     {},
     kOutsideHome,
     {{"OPENCLAW_CONFIG_PATH", "/etc/openclaw.json"}}},
    {"unknown tool", "cursor", {}, "找不到这个工具。"},
};

class ToolRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ToolRefusal, AnswersItsMessageAndWritesNothing) {
  const RefusalCase& c = GetParam();
  test::TempDir home, data;
  // Rows with no files leave the home empty, so their refusal has to come from the route, the
  // environment or the tool id.
  for (const auto& [rel, content] : c.files) home.write(rel, content);
  // Taken after the row's files are written, so the check below asks that the failed call added,
  // changed and removed nothing.
  const auto before = snapshot(home.path());
  service::Session session = route();
  // adjust works on a fresh copy from route(), so one row's change never carries into another row.
  if (c.adjust) c.adjust(session);
  tools::Tool tool;
  tool.ID = c.tool;
  tool.LaunchMode = c.launchMode;

  // Every row runs with the platform "darwin", while the golden cases default to "linux".
  auto result = configureTarget(Files{home.path(), data.path()}, tool, session, kPort, kToken, "darwin",
                                environment(home.path(), c.env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message, c.message);
  // Every refusal in the table is expected to answer status 400.
  EXPECT_EQ(result.error().Status, 400);
  EXPECT_EQ(snapshot(home.path()), before);
  // An empty data directory shows that no backup was recorded before the refusal.
  EXPECT_TRUE(snapshot(data.path()).empty()) << "a backup was recorded";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolRefusal, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                           std::string name;
                           // Row names are free text with spaces and other marks, so each
                           // non-alphanumeric byte becomes '_', and "unknown tool" runs as
                           // "unknown_tool"; the cast to unsigned char keeps isalnum defined for
                           // bytes above 127.
                           for (char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// A directory reached through a symbolic link is refused while planning: the first of Crush's two
// files is fine, the second lies behind a link, and neither is written.
TEST(ToolRefusal, LinkedDirectoryStopsTheWholeTool) {
  // elsewhere is the link's target; it staying empty shows that nothing was written through the
  // link.
  test::TempDir home, data, elsewhere;
  // The first file is a valid empty object, so the refusal cannot come from its content.
  home.write(".config/crush/crush.json", "{}");
  // The link sits at ".local" rather than at the file, so every path below it leads out of the
  // home.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), home.file(".local").c_str()), 0);
  const auto before = snapshot(home.path());
  // This test calls Configure by tool id, without a platform argument, where the table rows call
  // configureTarget.
  auto result = Configure(Files{home.path(), data.path()}, "crush", kPort, kToken, route(),
                          environment(home.path(), {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message, "配置文件使用了特殊位置，请联系支持协助接入。");
  // snapshot does not descend through the ".local" link, so this compares only files that are
  // really inside the home; elsewhere is checked on its own below.
  EXPECT_EQ(snapshot(home.path()), before);
  EXPECT_TRUE(snapshot(elsewhere.path()).empty());
  EXPECT_TRUE(snapshot(data.path()).empty());
}

}  // namespace
}  // namespace vorlane::config
