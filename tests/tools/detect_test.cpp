/*
 * Runs tool detection against a fake file system in a temporary directory and checks, per
 * platform, which executable or application each tool resolves to, its launch mode, and its
 * desktop and cli choices. A table of cases drives one parameterised test. Further tests pin the
 * fresh tool list, the order of command-line folders, findCLI searching by name before folder,
 * lookPath skipping relative PATH entries, and the rule that only directories count as .app
 * bundles.
 */
#include "tools/detect.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "tools/catalog.h"
#include "tools/fake_system.h"

namespace vorlane::tools {
namespace {

using test::FakeSystem;

// Looks a tool up by id. A missing id records a failure but keeps the test going by returning a
// shared empty Tool, so later expectations fail on its empty fields instead of crashing.
const Tool& byId(const std::vector<Tool>& tools, const std::string& id) {
  for (const Tool& tool : tools)
    if (tool.ID == id) return tool;
  static Tool none;
  ADD_FAILURE() << "no tool " << id;
  return none;
}

// The command-line program nested inside the Codex application bundle; the darwin cases expect it
// as the cli choice when only the bundle is installed.
constexpr const char* kCodexInside =
    "Codex.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex";

// One detection scenario: setup creates files in the fake system, and the remaining fields give
// the tool's expected path, mode and, when choices is set, both launch choices.
struct DetectCase {
  std::string name;
  std::string platform;
  std::function<void(const FakeSystem&)> setup;
  std::string id;
  // Paths relative to the temporary directory; empty for "not found".
  std::string exe;
  std::string mode;                                                           // expected LaunchMode
  // When set, the test requires exactly two choices, desktop then cli, each installed only when
  // its path is non-empty; a pair of empty strings expects both to be uninstalled.
  std::optional<std::pair<std::string, std::string>> choices = std::nullopt;  // desktop path, cli path
};

const std::vector<DetectCase> kDetectCases = {
    {"NotInstalledAnywhere", "darwin", [](const FakeSystem&) {}, "claude", "", "cli", {{"", ""}}},
    {"SearchPathFirst", "darwin",
     [](const FakeSystem& s) {
       // The copy in path2 is expected over the one in home/.local/bin, so search-path folders
       // come before the fixed home folders.
       s.program("home/.local/bin/claude");
       s.program("path2/claude");
     },
     "claude", "path2/claude", "cli"},
    {"FirstSearchPathFolderWins", "darwin",
     [](const FakeSystem& s) {
       // Of the two search-path copies, path/crush is expected. Like pi and workbuddy, crush has
       // no desktop entry, and its expected launch mode is empty.
       s.program("path/crush");
       s.program("path2/crush");
     },
     "crush", "path/crush", ""},
    {"NvmHighestVersionFolderWins", "darwin",
     [](const FakeSystem& s) {
       // v20.1 is expected over v20, and the newer-looking v21 folder lacks the tool. So version
       // folders are tried in descending name order, and only a folder holding the program counts.
       s.program("home/.nvm/versions/node/v20/bin/qwen");
       s.program("home/.nvm/versions/node/v20.1/bin/qwen");
       s.folder("home/.nvm/versions/node/v21/bin");  // newer, but without the tool
     },
     "qwen", "home/.nvm/versions/node/v20.1/bin/qwen", "cli"},
    {"FnmVersionFolder", "darwin",
     [](const FakeSystem& s) {
       s.program("home/.local/share/fnm/node-versions/v22.3.0/installation/bin/opencode");
     },
     "opencode", "home/.local/share/fnm/node-versions/v22.3.0/installation/bin/opencode", "cli"},
    {"NvmBeforeFnm", "darwin",
     [](const FakeSystem& s) {
       // The nvm v18 copy beats the fnm v24 one because nvm folders come before fnm folders
       // whatever their versions.
       s.program("home/.local/share/fnm/node-versions/v24/installation/bin/pi");
       s.program("home/.nvm/versions/node/v18/bin/pi");
     },
     "pi", "home/.nvm/versions/node/v18/bin/pi", ""},
    {"SystemFoldersBelowRoot", "darwin",
     [](const FakeSystem& s) { s.program("root/opt/homebrew/bin/goose"); }, "goose",
     "root/opt/homebrew/bin/goose", "cli"},
    {"NoExecuteBitIsNoMatch", "darwin",
     [](const FakeSystem& s) {
       // 0644 has no execute bit, so neither copy is found.
       s.program("path/kimi", 0644);
       s.program("home/.cargo/bin/kimi", 0644);
     },
     "kimi", "", "cli"},
    {"AnyExecuteBitCounts", "darwin",
     [](const FakeSystem& s) {
       // 0601 sets only the others' execute bit, and that alone is expected to make the file
       // count.
       s.program("path/kimi", 0644);
       s.program("home/.bun/bin/kimi", 0601);
     },
     "kimi", "home/.bun/bin/kimi", "cli"},
    {"SymlinkToExecutableCounts", "darwin",
     [](const FakeSystem& s) { s.link("path/droid", s.program("elsewhere/droid-1.2")); }, "droid",
     "path/droid", "cli"},
    {"SymlinkToPlainFileOrNowhereIsNoMatch", "darwin",
     [](const FakeSystem& s) {
       // A link to a non-executable file and a dangling link are both expected to be skipped.
       s.link("path/droid", s.program("elsewhere/droid-notes", 0644));
       s.link("path2/droid", s.path("elsewhere/missing"));
     },
     "droid", "", "cli"},
    {"DirectoryOfTheNameIsNoMatch", "darwin", [](const FakeSystem& s) { s.folder("path/hermes"); }, "hermes",
     "", "desktop"},
    {"CodebuddyThroughSecondNameOnly", "darwin",
     [](const FakeSystem& s) { s.program("home/.local/bin/cbc"); }, "codebuddy", "home/.local/bin/cbc",
     "cli"},
    {"CodebuddyFirstNameInAnyFolderBeatsSecond", "darwin",
     [](const FakeSystem& s) {
       // codebuddy in a later folder beats cbc in an earlier one, because each name is searched
       // through every folder before the next name is tried.
       s.program("home/.local/bin/cbc");
       s.program("root/usr/local/bin/codebuddy");
     },
     "codebuddy", "root/usr/local/bin/codebuddy", "cli"},
    {"CodexOnlyAsDesktopApplication",
     "darwin",
     [](const FakeSystem& s) { s.program(std::string("root/Applications/") + kCodexInside); },
     "codex",
     "root/Applications/Codex.app",
     "desktop",
     {{"root/Applications/Codex.app", std::string("root/Applications/") + kCodexInside}}},
    {"CodexDesktopInHomeApplications",
     "darwin",
     [](const FakeSystem& s) { s.program(std::string("home/Applications/") + kCodexInside); },
     "codex",
     "home/Applications/Codex.app",
     "desktop",
     {{"home/Applications/Codex.app", std::string("home/Applications/") + kCodexInside}}},
    {"CodexBundledCLIOnlyOnDarwin",
     "linux",
     [](const FakeSystem& s) { s.program(std::string("root/Applications/") + kCodexInside); },
     "codex",
     "",
     "desktop",
     {{"", ""}}},
    {"PlainFileNamedLikeBundleIsNoApplication",
     "darwin",
     [](const FakeSystem& s) {
       // A plain file named Codex.app is not a bundle, so the desktop choice stays empty and the
       // PATH copy becomes the launch target.
       s.file("root/Applications/Codex.app", "not a bundle");
       s.program("path/codex");
     },
     "codex",
     "path/codex",
     "cli",
     {{"", "path/codex"}}},
    {"HermesByThirdName",
     "darwin",
     [](const FakeSystem& s) { s.folder("home/Applications/Hermes.app"); },
     "hermes",
     "home/Applications/Hermes.app",
     "desktop",
     {{"home/Applications/Hermes.app", ""}}},
    {"SystemApplicationsBeforeHome", "darwin",
     [](const FakeSystem& s) {
       // Both bundles exist, and the one under the root Applications folder is expected.
       s.folder("home/Applications/Goose.app");
       s.folder("root/Applications/Goose.app");
     },
     "goose", "root/Applications/Goose.app", "desktop"},
    {"WorkBuddyBundleInHome", "darwin",
     [](const FakeSystem& s) { s.folder("home/Applications/WorkBuddy.app"); }, "workbuddy",
     "home/Applications/WorkBuddy.app", ""},
    {"WorkBuddyBundleAnyEntryCounts", "darwin",
     [](const FakeSystem& s) { s.file("root/Applications/WorkBuddy.app"); }, "workbuddy",
     "root/Applications/WorkBuddy.app", ""},
    {"WindowsCandidatesInOrder", "windows",
     [](const FakeSystem& s) {
       // On windows every file is 0644 and still found, so execute bits play no part there.
       // claude.exe is expected over claude.cmd and the bare name, whatever order the files are
       // created in.
       s.program("path/claude.cmd", 0644);
       s.program("path/claude.exe", 0644);
       s.program("path/claude", 0644);
     },
     "claude", "path/claude.exe", "cli"},
    {"WindowsScriptAndBareName", "windows",
     [](const FakeSystem& s) {
       // The bare name in the first folder wins over kimi.ps1 in the second.
       s.program("path/kimi", 0644);
       s.program("path2/kimi.ps1", 0644);
     },
     "kimi", "path/kimi", "cli"},
    {"WindowsExtraFolders", "windows",
     [](const FakeSystem& s) { s.program("home/AppData/Roaming/npm/qwen.cmd", 0644); }, "qwen",
     "home/AppData/Roaming/npm/qwen.cmd", "cli"},
    {"WindowsHasNoBundles", "windows",
     [](const FakeSystem& s) { s.folder("home/Applications/WorkBuddy.app"); }, "workbuddy", "", ""},
    {"LinuxDesktopEntryByName",
     "linux",
     [](const FakeSystem& s) {
       // On linux the desktop choice comes from the entry named Kimi Code Desktop, while kimi's
       // launch mode stays cli.
       s.desktopEntry("root/usr/share/applications/kimi-desktop.desktop", "Kimi Code Desktop");
       s.program("path/kimi");
     },
     "kimi",
     "path/kimi",
     "cli",
     {{"root/usr/share/applications/kimi-desktop.desktop", "path/kimi"}}},
    {"LinuxManagedDesktopEntryPreferred", "linux",
     [](const FakeSystem& s) {
       // opencode's desktop entry is managed, so its entry file is expected as Exe with mode
       // desktop even though a cli copy exists.
       s.desktopEntry("home/.local/share/applications/ai.opencode.desktop", "OpenCode");
       s.program("path/opencode");
     },
     "opencode", "home/.local/share/applications/ai.opencode.desktop", "desktop"},
    {"LinuxWorkBuddyEntry", "linux",
     [](const FakeSystem& s) {
       s.desktopEntry("root/usr/local/share/applications/workbuddy.desktop", "WorkBuddy");
     },
     "workbuddy", "root/usr/local/share/applications/workbuddy.desktop", ""},
    {"LinuxBundlesMeanNothing", "linux", [](const FakeSystem& s) { s.folder("root/Applications/Goose.app"); },
     "goose", "", "desktop"},
};

// Gives each parameter its case name in gtest output instead of a byte dump.
void PrintTo(const DetectCase& c, std::ostream* os) {
  *os << c.name;
}

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, FindsTool) {
  const DetectCase& c = GetParam();
  FakeSystem system;
  c.setup(system);
  // Case paths are relative to the fake system; an empty one stays empty, so not-found
  // expectations compare against "".
  auto rel = [&](const std::string& relative) { return relative.empty() ? "" : system.path(relative); };

  // The environment is built for the case's platform, so the same files can be found on darwin and
  // not on linux, as with the bundled codex program.
  std::vector<Tool> tools = Tools(system.env(c.platform));
  const Tool& tool = byId(tools, c.id);
  EXPECT_EQ(tool.Exe, rel(c.exe));
  // Installed is expected true only when the case names an executable.
  EXPECT_EQ(tool.Installed, !c.exe.empty());
  EXPECT_EQ(tool.LaunchMode, c.mode);
  if (c.choices) {
    ASSERT_EQ(tool.Choices.size(), 2u);
    EXPECT_EQ(tool.Choices[0], (LaunchChoice{"desktop", !c.choices->first.empty(), rel(c.choices->first)}));
    EXPECT_EQ(tool.Choices[1], (LaunchChoice{"cli", !c.choices->second.empty(), rel(c.choices->second)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, DetectTest, ::testing::ValuesIn(kDetectCases),
                         [](const auto& info) { return info.param.name; });

TEST(Tools, FreshListFollowsTheCatalogue) {
  FakeSystem system;
  std::vector<Tool> tools = Tools(system.env());
  ASSERT_EQ(tools.size(), toolCatalog().size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const CatalogEntry& row = toolCatalog()[i];
    const Tool& tool = tools[i];
    EXPECT_EQ(tool.ID, row.id);
    EXPECT_EQ(tool.Name, row.name);
    EXPECT_EQ(tool.Subtitle, row.subtitle);
    EXPECT_EQ(tool.More, row.more);
    EXPECT_FALSE(tool.Installed);
    EXPECT_FALSE(tool.Connected);
    EXPECT_FALSE(tool.Busy);
    EXPECT_FALSE(tool.Note);
    const DesktopEntry* entry = findDesktopEntry(row.id);
    // Tools with a desktop entry get the two choices, desktop and cli; all others get none.
    EXPECT_EQ(tool.Choices.size(), entry ? 2u : 0u) << row.id;
    // Nothing installed: each stays on its default, whose page is where to install it.
    if (entry && entry->managed)
      EXPECT_EQ(tool.Download, entry->download) << row.id;
    else
      EXPECT_EQ(tool.Download, row.download) << row.id;
  }
}

TEST(CliDirectories, FixedOrderThenVersionFoldersByDescendingName) {
  FakeSystem system;
  // Names chosen so that comparing whole paths ("v20/bin" after "v20.1/bin") would give another order.
  for (const char* v : {"v20", "v20.1", "v9.0.0"})
    system.folder(std::string("home/.nvm/versions/node/") + v + "/bin");
  system.folder("home/.nvm/versions/node/empty");  // no bin folder: not listed
  system.file("home/.nvm/versions/node/notes.txt");
  system.folder("home/.local/share/fnm/node-versions/v22/installation/bin");
  const std::string h = system.path("home");

  // Version folders come after the thirteen fixed ones, nvm before fnm. nvm names sort descending
  // as strings, so v9.0.0 precedes v20.1 ("9" > "2"), and v20.1 precedes v20, a longer name with
  // the same start.
  std::vector<std::string> expected = {
      h + "/.local/bin",
      h + "/.volta/bin",
      h + "/.bun/bin",
      h + "/.npm-global/bin",
      h + "/.cargo/bin",
      h + "/.opencode/bin",
      h + "/.codebuddy/bin",
      h + "/.factory/bin",
      h + "/go/bin",
      h + "/AppData/Roaming/npm",
      h + "/AppData/Local/codebuddy/bin",
      "/opt/homebrew/bin",
      "/usr/local/bin",
      h + "/.nvm/versions/node/v9.0.0/bin",
      h + "/.nvm/versions/node/v20.1/bin",
      h + "/.nvm/versions/node/v20/bin",
      h + "/.local/share/fnm/node-versions/v22/installation/bin",
  };
  EXPECT_EQ(cliDirectories(h), expected);
  // With no version folders under this home, only the thirteen fixed folders remain.
  EXPECT_EQ(cliDirectories("/nowhere/home").size(), 13u);
  // The second argument prefixes the system folders, so index 11, /opt/homebrew/bin, moves below
  // /tmp/r.
  EXPECT_EQ(cliDirectories("/h", "/tmp/r")[11], "/tmp/r/opt/homebrew/bin");
}

TEST(FindCLI, NameOrderBeforeFolderOrderAndEmptyFoldersSkipped) {
  FakeSystem system;
  const std::string a = system.folder("a"), b = system.folder("b");
  system.program("a/second");
  system.program("b/first");
  // "first" is searched in every folder before "second", so b/first wins over a/second; the empty
  // folder entry is skipped.
  EXPECT_EQ(findCLI({"first", "second"}, {"", a, b}, "darwin"), b + "/first");
  EXPECT_EQ(findCLI({"missing"}, {a, b}, "darwin"), "");
  EXPECT_EQ(findCLI({"first"}, {}, "darwin"), "");
}

TEST(LookPath, OnlyAbsoluteFoldersOfTheSearchPath) {
  FakeSystem system;
  system.program("claude");
  system.program("rel/claude");
  const std::string previous = std::filesystem::current_path();
  // The working directory moves into the fake system so the relative entries would reach real
  // copies if they were used; it is restored below for later tests.
  std::filesystem::current_path(system.path(""));
  // The list has only relative and empty pieces, so nothing is found although ./claude and
  // rel/claude exist; windows splits on ';' instead of ':'.
  EXPECT_EQ(lookPath("claude", ".:rel::", "linux"), "");
  EXPECT_EQ(lookPath("claude", ".;rel;;", "windows"), "");
  EXPECT_EQ(lookPath("claude", ".:" + system.path("rel"), "linux"), system.path("rel/claude"));
  std::filesystem::current_path(previous);
}

TEST(DesktopToolPath, OnlyDirectoriesCount) {
  FakeSystem system;
  const std::string home = system.path("home"), root = system.path("root");
  system.file("root/Applications/Factory.app");
  // A plain file named Factory.app does not count; the home copy is found once it is a directory.
  EXPECT_EQ(desktopToolPath("Factory", home, root), "");
  system.folder("home/Applications/Factory.app");
  EXPECT_EQ(desktopToolPath("Factory", home, root), home + "/Applications/Factory.app");
  system.folder("root/Applications/Factory Desktop.app");
  EXPECT_EQ(desktopToolPath("Factory Desktop", home, root), root + "/Applications/Factory Desktop.app");
}

}  // namespace
}  // namespace vorlane::tools
