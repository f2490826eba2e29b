/*
 * Tests the functions that decide where each tool keeps its configuration, from a home directory
 * and an environment built by the fixture's environment(). Table rows pair variable settings with
 * expected paths written with $HOME, which expand() replaces by the test home. They cover how an
 * override variable is cleaned up or rejected, each tool's directory rule, the choice between an
 * older and a newer layout, shared or separate config and data files, which file name is
 * preferred, and the desktop support folder per platform.
 */
#include "config/locations.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/temp_dir.h"
#include "tool_fixture.h"

namespace vorlane::config {
namespace {

using testing::environment;

// Replaces only a leading "$HOME", whose five characters are cut off: "$HOME/.x" with home /tmp/h
// becomes /tmp/h/.x; an empty expectation stays empty.
std::string expand(const std::string& home, const std::string& path) {
  return path.starts_with("$HOME") ? home + path.substr(5) : path;
}

// A blank value falls back to the default below the home; a value is trimmed and its doubled
// slashes, "." and ".." are resolved; "~" and "~/" or "~\" expand to the home; a relative path or
// "~other" falls back to the default.
TEST(ConfigDir, ValuesOfTheVariable) {
  const std::string home = "/home/u";
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"", "/home/u/.codex"},
      {"   ", "/home/u/.codex"},
      {"/srv/codex", "/srv/codex"},
      {"/srv//codex/./x/../", "/srv/codex"},
      {"  /srv/codex  ", "/srv/codex"},
      {"~", "/home/u"},
      {"~/work/codex", "/home/u/work/codex"},
      {"~\\work", "/home/u/work"},
      {"relative/dir", "/home/u/.codex"},
      {"~other/codex", "/home/u/.codex"},
  };
  for (const auto& c : cases) {
    auto env = environment(home, {{"CODEX_HOME", c.value}});
    EXPECT_EQ(configDir(home, env, "CODEX_HOME", ".codex"), c.want) << "'" << c.value << "'";
  }
  // An empty variable name gives the default directory below the home.
  EXPECT_EQ(configDir(home, environment(home, {}), "", ".x"), "/home/u/.x");
}

// Where each tool's files are, with and without its variables.
TEST(ToolDirectory, Table) {
  // An empty expectation means the tool has no directory. An override that is set but relative
  // falls back to that tool's own default, not to a path built from the override.
  struct Case {
    const char* tool;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {"claude", {}, "$HOME/.claude"},
      {"claude", {{"CLAUDE_CONFIG_DIR", "~/c"}}, "$HOME/c"},
      {"codex", {{"CODEX_HOME", "$HOME/cx"}}, "$HOME/cx"},
      {"codex", {{"CODEX_HOME", "cx"}}, "$HOME/.codex"},
      {"codebuddy", {{"CODEBUDDY_CONFIG_DIR", "$HOME/cb"}}, "$HOME/cb"},
      {"minimax", {}, "$HOME/.minimax"},
      {"minimax", {{"MINIMAX_DATA_DIR", "~/mm"}}, "$HOME/mm"},
      {"opencode", {}, "$HOME/.config/opencode"},
      {"opencode", {{"XDG_CONFIG_HOME", "$HOME/xdg"}}, "$HOME/xdg/opencode"},
      {"opencode", {{"OPENCODE_CONFIG_DIR", "~/oc"}}, "$HOME/oc"},
      // Set but relative: the default below the home directory, not below the configuration base.
      {"opencode",
       {{"OPENCODE_CONFIG_DIR", "oc"}, {"XDG_CONFIG_HOME", "$HOME/xdg"}},
       "$HOME/.config/opencode"},
      {"deveco", {{"DEVECO_CONFIG_DIR", "dv"}, {"XDG_CONFIG_HOME", "$HOME/xdg"}}, "$HOME/.config/deveco"},
      {"deveco", {{"XDG_CONFIG_HOME", "$HOME/xdg"}}, "$HOME/xdg/deveco"},
      {"mimocode", {}, "$HOME/.config/mimocode"},
      {"mimocode", {{"MIMOCODE_HOME", "~/m"}}, "$HOME/m/config"},
      {"mimocode", {{"MIMOCODE_HOME", "m"}}, "$HOME/.mimocode/config"},
      {"pi", {}, "$HOME/.pi/agent"},
      {"pi", {{"PI_CODING_AGENT_DIR", "$HOME/pa"}}, "$HOME/pa"},
      {"goose", {{"XDG_CONFIG_HOME", "$HOME/xdg"}}, "$HOME/xdg/goose"},
      {"droid", {}, "$HOME/.factory"},
      {"droid", {{"FACTORY_HOME_OVERRIDE", "$HOME/f"}}, "$HOME/f/.factory"},
      {"hermes", {{"HERMES_HOME", "~"}}, "$HOME"},
      {"qwen", {{"XDG_CONFIG_HOME", "$HOME/xdg"}}, "$HOME/.qwen"},
      {"workbuddy", {}, "$HOME/.workbuddy"},
      {"dsh", {}, "$HOME/.dsh"},
      {"kimi", {}, "$HOME/.kimi-code"},
      {"cursor", {}, ""},
  };
  // A real temporary home is used because some rules look at which directories exist, as the
  // layout test below shows.
  test::TempDir home;
  for (const auto& c : cases) {
    EXPECT_EQ(toolDirectory(c.tool, home.path(), environment(home.path(), c.env)),
              expand(home.path(), c.want))
        << c.tool;
  }
}

// An absolute newer variable wins; a set but relative one still gives the newer default even when
// the older directory exists; otherwise an existing newer directory beats the older variable,
// which beats an existing older directory. Older is true only when the older layout is chosen.
TEST(KimiDirectory, Layouts) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> dirs;  // made below the home directory first
    const char* want;
    bool older;
  } cases[] = {
      {"nothing: newer layout", {}, {}, "$HOME/.kimi-code", false},
      {"newer variable wins",
       {{"KIMI_CODE_HOME", "~/k"}, {"KIMI_SHARE_DIR", "~/s"}},
       {".kimi"},
       "$HOME/k",
       false},
      {"newer variable relative", {{"KIMI_CODE_HOME", "k"}}, {".kimi"}, "$HOME/.kimi-code", false},
      {"newer directory beats the older variable",
       {{"KIMI_SHARE_DIR", "~/s"}},
       {".kimi-code"},
       "$HOME/.kimi-code",
       false},
      {"older variable", {{"KIMI_SHARE_DIR", "~/s"}}, {}, "$HOME/s", true},
      {"older directory", {}, {".kimi"}, "$HOME/.kimi", true},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    // Each directory is created by writing an empty keep file inside it.
    for (const auto& d : c.dirs) home.write(d + "/keep", "");
    KimiLocation got = kimiDirectory(home.path(), environment(home.path(), c.env));
    EXPECT_EQ(got.Directory, expand(home.path(), c.want)) << c.name;
    EXPECT_EQ(got.Older, c.older) << c.name;
  }
}

// Without variables the config file lies under .config and the data file under .local/share; when
// both bases name the same directory the two paths coincide.
TEST(CrushConfigPaths, SeparateOrShared) {
  const std::string home = "/home/u";
  auto two = crushConfigPaths(home, environment(home, {}), configBase(home, environment(home, {})));
  EXPECT_EQ(two.Config, "/home/u/.config/crush/crush.json");
  EXPECT_EQ(two.Data, "/home/u/.local/share/crush/crush.json");
  // The trailing slash on the data base must not stop the two paths from comparing equal.
  auto env = environment(home, {{"XDG_CONFIG_HOME", "/x"}, {"XDG_DATA_HOME", "/x/"}});
  auto one = crushConfigPaths(home, env, configBase(home, env));
  EXPECT_EQ(one.Config, "/x/crush/crush.json");
  EXPECT_EQ(one.Config, one.Data);
}

TEST(OpenCodeFamilyFile, PrefersAnExistingJsonc) {
  test::TempDir dir;
  // Without any file the .json name is chosen; the .jsonc name wins only once that file exists,
  // even next to an existing .json.
  EXPECT_EQ(openCodeFamilyFile("opencode", dir.path()), dir.file("opencode.json"));
  dir.write("opencode.json", "{}");
  EXPECT_EQ(openCodeFamilyFile("opencode", dir.path()), dir.file("opencode.json"));
  dir.write("opencode.jsonc", "{}");
  EXPECT_EQ(openCodeFamilyFile("opencode", dir.path()), dir.file("opencode.jsonc"));
}

// The path variable is used only when it is an absolute path; otherwise the file goes in the state
// directory.
TEST(OpenClawFile, PathVariableOnlyWhenAbsolute) {
  const std::string home = "/home/u";
  EXPECT_EQ(openClawFile(home, environment(home, {})), "/home/u/.openclaw/openclaw.json");
  EXPECT_EQ(openClawFile(home, environment(home, {{"OPENCLAW_CONFIG_PATH", "/home/u/oc.json"}})),
            "/home/u/oc.json");
  // Not trimmed: a leading space makes it relative, and the state directory decides.
  EXPECT_EQ(openClawFile(home, environment(home, {{"OPENCLAW_CONFIG_PATH", " /home/u/oc.json"},
                                                  {"OPENCLAW_STATE_DIR", "~/state"}})),
            "/home/u/state/openclaw.json");
}

TEST(DesktopSupportDirectory, ByPlatform) {
  const std::string home = "/home/u";
  auto env = environment(home, {{"XDG_CONFIG_HOME", "/home/u/xdg"}});
  // On darwin and windows the XDG variable is ignored; on linux it is used, with .config below the
  // home when it is unset.
  EXPECT_EQ(desktopSupportDirectory(home, env, "darwin"), "/home/u/Library/Application Support");
  EXPECT_EQ(desktopSupportDirectory(home, env, "windows"), "/home/u/AppData/Roaming");
  EXPECT_EQ(desktopSupportDirectory(home, env, "linux"), "/home/u/xdg");
  EXPECT_EQ(desktopSupportDirectory(home, environment(home, {}), "linux"), "/home/u/.config");
}

}  // namespace
}  // namespace vorlane::config
