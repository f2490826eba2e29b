// The entry points: the target choice, the Claude desktop model menu and the behaviours that only show
// over more than one connection.
#include "config/configure.h"

#include <gtest/gtest.h>

#include "config/claude_desktop.h"
#include "core/json.h"
#include "core/json_edit.h"
#include "support/temp_dir.h"
#include "tool_fixture.h"

namespace vorlane::config {
namespace {

using namespace testing;

// This is the path, relative to home, where the desktop target writes its entry; the snapshots
// below are keyed by such paths.
const char* kDesktopEntry =
    "Library/Application Support/Claude-3p/configLibrary/"
    "461cbdb6-4128-4ff8-9915-520d420a2ec3.json";

// Only ID and LaunchMode are set, the two fields these tests use to pick the target.
tools::Tool claude(const char* mode) {
  tools::Tool t;
  t.ID = "claude";
  t.LaunchMode = mode;
  return t;
}

// Claude's two targets share one backup: connecting both ways and restoring once puts every file back.
TEST(ConfigureTarget, ClaudeTargetsTouchTheirOwnFilesAndShareOneBackup) {
  test::TempDir home, data;
  // Only the cli settings file exists beforehand, so the snapshots show what each target adds or
  // changes.
  home.write(".claude/settings.json", "{\"theme\":\"dark\"}\n");
  const auto before = snapshot(home.path());
  Files files{home.path(), data.path()};
  auto env = environment(home.path(), {});

  // With the "darwin" platform argument, the desktop entry goes under the Library path in
  // kDesktopEntry, and settings.json is left alone.
  ASSERT_TRUE(configureTarget(files, claude("desktop"), route(), kPort, kToken, "darwin", env));
  auto desktop = snapshot(home.path());
  EXPECT_EQ(desktop.at(".claude/settings.json"), before.at(".claude/settings.json"));
  EXPECT_EQ(desktop.size(), 5u);
  EXPECT_TRUE(desktop.count(kDesktopEntry));

  // Connecting the cli target afterwards changes settings.json but leaves the desktop entry as the
  // first connection wrote it.
  ASSERT_TRUE(configureTarget(files, claude("cli"), route(), kPort, kToken, "darwin", env));
  auto both = snapshot(home.path());
  EXPECT_NE(both.at(".claude/settings.json"), before.at(".claude/settings.json"));
  EXPECT_EQ(both.at(kDesktopEntry), desktop.at(kDesktopEntry));

  // A single Restore under the tool id undoes both connections, bringing the home back to its
  // first snapshot.
  auto kept = files.Restore("claude");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(snapshot(home.path()), before);
}

TEST(ConfigureTarget, OtherToolsIgnoreTheirLaunchMode) {
  test::TempDir home, data;
  tools::Tool codex;
  codex.ID = "codex";
  codex.LaunchMode = "desktop";
  // A desktop launch mode on this tool still yields only the one config file.
  ASSERT_TRUE(configureTarget(Files{home.path(), data.path()}, codex, route(), kPort, kToken, "darwin",
                              environment(home.path(), {})));
  auto files = snapshot(home.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.count(".codex/config.toml"));
}

TEST(DesktopModelMenu, ChosenModelFirstOnceAndAtMost200) {
  service::Session s;
  // There are 250 plain models, the chosen one at the end, and an empty id inserted at index 3.
  // The empty id is dropped, the chosen model goes first, and the cap is 200, so the last entry is
  // model-198 (1 chosen + model-0 to model-198).
  for (int i = 0; i < 250; ++i) s.Models.push_back({"model-" + std::to_string(i), "", false});
  // No Model is set on this session, so the true third field is what puts this entry first.
  s.Models.push_back({"claude-sonnet-4", "", true});
  s.Models.insert(s.Models.begin() + 3, {"", "", false});
  auto menu = desktopModelMenu(s);
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->size(), 200u);
  EXPECT_EQ((*menu)[0]["labelOverride"].string(), "claude-sonnet-4");
  EXPECT_EQ((*menu)[0]["name"].string(), desktopModelName("claude-sonnet-4"));
  EXPECT_EQ((*menu)[1]["labelOverride"].string(), "model-0");
  EXPECT_EQ((*menu)[199]["labelOverride"].string(), "model-198");

  service::Session small;
  // Here Model picks b and the duplicate a collapses, giving b then a, each once.
  small.Models = {{"a", "", false}, {"b", "", false}, {"a", "", false}};
  small.Model = "b";
  auto twice = desktopModelMenu(small);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_EQ((*twice)[0]["labelOverride"].string(), "b");
  EXPECT_EQ((*twice)[1]["labelOverride"].string(), "a");

  // An empty session yields an error rather than an empty menu.
  EXPECT_FALSE(desktopModelMenu(service::Session{}));
}

TEST(DesktopModelName, IsTheHashPrefix) {
  // sha256("claude-sonnet-4-5") begins f2b3b47fd9a71add89.
  EXPECT_EQ(desktopModelName("claude-sonnet-4-5"), "anthropic/vorlane-f2b3b47fd9a71add89");
}

// Pi's entry is appended on every connection, never searched for.
TEST(Reconnect, PiAppendsItsEntryAgain) {
  test::TempDir home, data;
  // The file already lists the wildcard once; each of the two connections appends another, giving
  // three.
  home.write(".pi/agent/settings.json", R"({"enabledModels": ["vorlane/*"]})");
  Files files{home.path(), data.path()};
  auto env = environment(home.path(), {});
  ASSERT_TRUE(Configure(files, "pi", kPort, kToken, route(), env));
  ASSERT_TRUE(Configure(files, "pi", kPort, kToken, route(), env));
  auto doc = json::jsonObject(home.read(".pi/agent/settings.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::encode((*doc)["enabledModels"]), R"(["vorlane/*","vorlane/*","vorlane/*"])");
}

// A new route replaces what the previous connection wrote, in every tool that lists models.
TEST(Reconnect, NewRouteReplacesEarlierEntries) {
  // Each of these tool ids keeps a model list. Each is connected twice, the second time with other
  // models and a new token.
  const char* tools[] = {"droid", "codebuddy", "qwen", "workbuddy", "kimi",
                         "codex", "hermes",    "dsh",  "crush"};
  for (const char* id : tools) {
    test::TempDir home, data;
    Files files{home.path(), data.path()};
    auto env = environment(home.path(), {});
    ASSERT_TRUE(Configure(files, id, kPort, kToken, route(), env)) << id;
    service::Session next = route();
    next.Models = {{"gpt-5.1-codex", "GPT", false}, {"kimi-k2-0905", "Kimi", true}};
    next.Model = "kimi-k2-0905";
    ASSERT_TRUE(Configure(files, id, kPort, "new-token", next, env)) << id;
    // Every file under home is checked for the first route's model and token. decodeProblem
    // returning an empty string means the file still decodes.
    for (const auto& [rel, text] : snapshot(home.path())) {
      // CodeBuddy keeps the ids of its "availableModels" list after the route's own, ours included.
      if (std::string(id) != "codebuddy") {
        EXPECT_EQ(text.find("qwen3-coder-plus"), std::string::npos) << id << " " << rel;
      }
      EXPECT_EQ(text.find(kToken), std::string::npos) << id << " " << rel;
      EXPECT_EQ(decodeProblem(rel, text), "") << id << " " << rel;
    }
  }
}

TEST(WorkBuddy, RouteModelOutsideTheListLeavesPlainNames) {
  test::TempDir home, data;
  service::Session s = route();
  // The route's model is not in its model list, so the models file must not contain the
  // searched-for text.
  s.Model = "not-offered";
  ASSERT_TRUE(Configure(Files{home.path(), data.path()}, "workbuddy", kPort, kToken, s,
                        environment(home.path(), {})));
  EXPECT_EQ(home.read(".workbuddy/models.json").find("推荐"), std::string::npos);
}

// Several items with our id: the last one is the one changed; items without an id are left alone.
TEST(Harness, LastItemWithTheIdIsChanged) {
  test::TempDir home, data;
  // Two items share the id, one is a bare string and one has a different id. Only the last
  // matching item is rewritten, so model: second disappears while model: first and the bare string
  // stay.
  home.write(".dsh/profiles/desktop/cordis.patch.yml",
             "- id: agent-default-model\n  config: {model: first}\n- plain\n- id: agent-default-model\n"
             "  config: {model: second}\n- {id: llm-pi-ai}\n");
  ASSERT_TRUE(Configure(Files{home.path(), data.path()}, "dsh", kPort, kToken, route(),
                        environment(home.path(), {})));
  std::string text = home.read(".dsh/profiles/desktop/cordis.patch.yml");
  EXPECT_NE(text.find("model: first"), std::string::npos) << text;
  EXPECT_EQ(text.find("model: second"), std::string::npos) << text;
  EXPECT_NE(text.find("- plain"), std::string::npos) << text;
  EXPECT_EQ(decodeProblem("x.yml", text), "");
}

TEST(Configure, UnknownToolIsRefusedByBothEntries) {
  test::TempDir home, data;
  Files files{home.path(), data.path()};
  // Both entry points share one signature, so they are looped over as function pointers.
  for (auto fn : {&Configure, &configureCodingTool}) {
    auto r = fn(files, "nope", kPort, kToken, route(), processEnvironment());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, "找不到这个工具。");
  }
  // The three special tools are not coding tools.
  auto r = configureCodingTool(files, "qwen", kPort, kToken, route(), processEnvironment());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "找不到这个工具。");
}

}  // namespace
}  // namespace vorlane::config
