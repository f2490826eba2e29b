// Every tool connected from a golden "before" home: the files written must equal the golden "after"
// tree byte for byte, read back in their formats, come out the same on a second connection, and go
// back to the "before" tree on restore. VORLANE_UPDATE_GOLDEN=1 rewrites the "after" trees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "config/configure.h"
#include "support/temp_dir.h"
#include "tool_fixture.h"

namespace vorlane::config {
namespace {

using namespace testing;

// One parameter row; any field left out takes its default, so most rows run on "linux" with no
// launch mode.
struct GoldenCase {
  const char* name;  // directory below golden/tools holding "before" and "after"
  const char* tool;
  // Passed to environment(); a value starting with "$HOME" is taken relative to the temporary
  // home.
  std::map<std::string, std::string> env;
  // Copied into tool.LaunchMode; the empty string is the default mode, and "desktop" is the only
  // other value the rows use.
  const char* launchMode = "";
  const char* platform = "linux";
  // Pi appends its "vorlane/*" entry again on every connection.
  bool reconnectChanges = false;
};

// Each name must be a folder under golden/tools; a missing "before" or "after" acts as an empty
// tree, because snapshot returns an empty map for a directory that does not exist.
const GoldenCase kCases[] = {
    {"claude-empty", "claude", {}},
    {"claude-existing", "claude", {}},
    {"claude-config-dir", "claude", {{"CLAUDE_CONFIG_DIR", "$HOME/profiles/claude"}}},
    {"claude-desktop-empty", "claude", {}, "desktop", "darwin"},
    {"claude-desktop-existing", "claude", {}, "desktop", "darwin"},
    {"claude-desktop-linux", "claude", {{"XDG_CONFIG_HOME", "$HOME/xdg"}}, "desktop", "linux"},
    {"codex-empty", "codex", {}},
    {"codex-existing", "codex", {}},
    {"kimi-empty", "kimi", {}},
    {"kimi-existing", "kimi", {}},
    {"kimi-older", "kimi", {}},
    {"codebuddy-empty", "codebuddy", {}},
    {"codebuddy-existing", "codebuddy", {}},
    {"minimax-empty", "minimax", {}},
    {"minimax-existing", "minimax", {}},
    {"opencode-empty", "opencode", {}},
    {"opencode-existing", "opencode", {}},
    {"mimocode-home", "mimocode", {{"MIMOCODE_HOME", "~/.mimo"}}},
    {"deveco-both", "deveco", {}},
    {"pi-empty", "pi", {}},
    {"pi-existing", "pi", {}, "", "linux", true},
    {"crush-empty", "crush", {}},
    {"crush-existing", "crush", {}},
    {"crush-one-file", "crush", {{"XDG_CONFIG_HOME", "$HOME/xdg"}, {"XDG_DATA_HOME", "$HOME/xdg"}}},
    {"goose-empty", "goose", {}},
    {"goose-existing", "goose", {}},
    {"droid-empty", "droid", {}},
    {"droid-existing", "droid", {}},
    {"openclaw-empty", "openclaw", {}},
    {"openclaw-string-model", "openclaw", {}},
    {"openclaw-object-model", "openclaw", {}},
    {"hermes-empty", "hermes", {}},
    {"hermes-existing", "hermes", {}},
    {"qwen-empty", "qwen", {}},
    {"qwen-existing", "qwen", {}},
    {"workbuddy-empty", "workbuddy", {}},
    {"workbuddy-list", "workbuddy", {}},
    {"workbuddy-object", "workbuddy", {}},
    {"dsh-empty", "dsh", {}},
    {"dsh-profiles", "dsh", {}},
};

class ToolGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ToolGolden, ConnectsReconnectsAndRestores) {
  const GoldenCase& c = GetParam();
  const std::string dir = goldenDir() + "/" + c.name;
  test::TempDir home, data;
  // Each run gets its own temporary home and data directories, and the home starts as a copy of
  // the "before" tree.
  copyTree(dir + "/before", home.path());
  const auto before = snapshot(home.path());
  // These two values are the baseline that Restore must bring the home back to.
  const auto foldersBefore = folders(home.path());
  Files files{home.path(), data.path()};
  Environment env = environment(home.path(), c.env);
  tools::Tool tool;
  tool.ID = c.tool;
  tool.LaunchMode = c.launchMode;

  // Both connections run with the same arguments, so any difference in the second result can only
  // come from the files now on disk.
  auto connect = [&] { return configureTarget(files, tool, route(), kPort, kToken, c.platform, env); };
  auto first = connect();
  ASSERT_TRUE(first) << first.error().Message;
  const auto after = snapshot(home.path());

  // Only the exact value "1" rewrites the goldens; the comparison below then passes by
  // construction, and any other value leaves them as they are.
  if (const char* update = std::getenv("VORLANE_UPDATE_GOLDEN"); update && std::string(update) == "1")
    writeTree(dir + "/after", after);
  EXPECT_EQ(after, snapshot(dir + "/after"));

  for (const auto& [rel, text] : after) {
    // Files copied from "before" and left byte for byte the same are not decoded, so a broken
    // fixture in "before" does not fail the test; only new or changed files must read back.
    if (before.count(rel) && before.at(rel) == text) continue;
    EXPECT_EQ(decodeProblem(rel, text), "") << rel;
  }

  auto second = connect();
  ASSERT_TRUE(second) << second.error().Message;
  // For rows with reconnectChanges, the second connection only has to succeed.
  if (!c.reconnectChanges) {
    EXPECT_EQ(snapshot(home.path()), after) << "a second connection changed files";
  }

  auto kept = files.Restore(c.tool);
  ASSERT_TRUE(kept) << kept.error().Message;
  // Restore must succeed and answer false; after it the home must match "before" in both files and
  // folders.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(snapshot(home.path()), before);
  EXPECT_EQ(folders(home.path()), foldersBefore) << "folders made for the tool's files stayed";
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolGolden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                           // Test names may not contain '-', so a name such as "x-empty" runs as
                           // "x_empty".
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// Each of the seventeen tools has at least one golden case.
TEST(ToolGolden, CoversEveryTool) {
  // This list is kept by hand: a new tool id needs an entry here and a row in kCases, and the
  // check only asks that each id appears as some row's tool.
  const char* ids[] = {"workbuddy", "dsh",    "qwen",  "kimi",     "codebuddy", "minimax",
                       "mimocode",  "deveco", "codex", "claude",   "opencode",  "pi",
                       "crush",     "goose",  "droid", "openclaw", "hermes"};
  for (const char* id : ids) {
    bool found = false;
    // Each id is a linear scan over every row, and found stays true once a row matches.
    for (const auto& c : kCases) found = found || std::string(c.tool) == id;
    EXPECT_TRUE(found) << id;
  }
}

}  // namespace
}  // namespace vorlane::config
