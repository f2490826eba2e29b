/*
 * Tests how selectTarget picks between a tool's desktop application and its command line. It also
 * covers how applyLaunchPreferences reapplies choices stored as "<id>-launch-mode" files in the
 * data folder, and how setLaunchMode checks, stores and applies a new choice. The tools come from
 * catalog rows through detected(), so the expected results follow from which IDs have a desktop
 * entry. Choosing a target sets LaunchMode, Exe, Installed, OpenOnly and Download together.
 * Refusals and failed writes must leave the tool list equal to what it was.
 */
#include "tools/launch_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "tools/catalog.h"
#include "tools/fake_system.h"

namespace vorlane::tools {
namespace {

// A tool as detection leaves it before a target is chosen.
Tool detected(const std::string& id, bool desktop, bool cli) {
  // The row is used without a check, so only catalog IDs may be passed.
  const CatalogEntry* row = findCatalogEntry(id);
  Tool tool;
  tool.ID = id;
  tool.Name = row->name;
  tool.Subtitle = row->subtitle;
  tool.More = row->more;
  tool.Download = row->download;
  // Exe and Installed first describe the command line alone, and selectTarget replaces them from
  // the chosen Choice.
  tool.Exe = cli ? "/bin/" + id : "";
  tool.Installed = cli;
  // Only IDs with a desktop entry get Choices. Index 0 is the desktop application and index 1 the
  // command line, each with a found flag and a path that is empty when it is missing.
  if (findDesktopEntry(id))
    tool.Choices = {{"desktop", desktop, desktop ? "/Applications/" + id + ".app" : ""},
                    {"cli", cli, tool.Exe}};
  return tool;
}

struct TargetCase {
  std::string id;
  bool desktop, cli;
  std::string mode;
  // installed and openOnly are the values expected after selection, not the detection inputs.
  bool installed, openOnly;
};

// With both targets present, unmanaged tools default to the command line and managed ones to the
// desktop application. When only one target is present it is chosen. With nothing installed the
// catalog default is kept and Installed stays false.
TEST(SelectTarget, DefaultsFromWhatIsInstalled) {
  const std::vector<TargetCase> cases = {
      {"kimi", true, true, "cli", true, false},          // unmanaged: the command line first
      {"codex", true, true, "desktop", true, false},     // managed: the desktop application first
      {"goose", false, true, "cli", true, false},        // managed, desktop missing
      {"hermes", true, false, "desktop", true, false},   // managed, only desktop
      {"kimi", true, false, "desktop", true, true},      // unmanaged, only desktop: started only
      {"droid", true, false, "desktop", true, true},     //
      {"claude", true, false, "desktop", true, false},   // Claude's desktop application is configured
      {"codex", false, false, "desktop", false, false},  // nothing installed: the default stays
      {"qwen", false, false, "cli", false, false},       //
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.id + " desktop=" + std::to_string(c.desktop) + " cli=" + std::to_string(c.cli));
    Tool tool = detected(c.id, c.desktop, c.cli);
    selectTarget(tool, "");
    EXPECT_EQ(tool.LaunchMode, c.mode);
    EXPECT_EQ(tool.Installed, c.installed);
    EXPECT_EQ(tool.OpenOnly, c.openOnly);
    const bool desktop = c.mode == "desktop";
    // Exe comes from the chosen Choice. Download comes from the desktop entry when the desktop is
    // chosen, and from the catalog row otherwise.
    EXPECT_EQ(tool.Exe, desktop ? tool.Choices[0].path : tool.Choices[1].path);
    EXPECT_EQ(tool.Download, desktop ? findDesktopEntry(c.id)->download : findCatalogEntry(c.id)->download);
  }
}

TEST(SelectTarget, ExactModeOrNothing) {
  Tool kimi = detected("kimi", true, true);
  selectTarget(kimi, "");
  const Tool before = kimi;
  // A mode must equal "desktop" or "cli" exactly. Differences in case, spaces, a line end or an
  // unknown word all leave the tool equal to its earlier state.
  for (const char* mode : {"cli\n", "Desktop", " desktop", "web"}) {
    selectTarget(kimi, mode);
    EXPECT_EQ(kimi, before) << mode;
  }
  selectTarget(kimi, "desktop");
  EXPECT_EQ(kimi.LaunchMode, "desktop");
  // kimi's desktop application is marked OpenOnly, and choosing the command line again clears the
  // flag.
  EXPECT_TRUE(kimi.OpenOnly);
  selectTarget(kimi, "cli");
  EXPECT_FALSE(kimi.OpenOnly);
  EXPECT_EQ(kimi.Exe, "/bin/kimi");

  // pi has no desktop entry, so neither an explicit mode nor the default changes anything.
  Tool pi = detected("pi", false, true);  // no desktop application: never touched
  const Tool piBefore = pi;
  selectTarget(pi, "cli");
  selectTarget(pi, "");
  EXPECT_EQ(pi, piBefore);
}

TEST(ApplyLaunchPreferences, StoredChoicesAsStored) {
  test::FakeSystem s;
  const std::string data = s.folder("data");
  s.file("data/kimi-launch-mode", "desktop");
  // File contents are compared without trimming, so "cli\n" is no stored choice, and codex keeps
  // its desktop default.
  s.file("data/codex-launch-mode", "cli\n");    // trailing line end: matches nothing
  s.file("data/goose-launch-mode", "desktop");  // application uninstalled since
  s.file("data/pi-launch-mode", "desktop");     // no desktop application: ignored
  s.folder("data/qwen-launch-mode");            // unreadable: no preference

  std::vector<Tool> tools = {detected("kimi", true, true),   detected("codex", true, true),
                             detected("goose", false, true), detected("pi", false, true),
                             detected("qwen", true, true),   detected("droid", true, true)};
  for (Tool& tool : tools) selectTarget(tool, "");
  // The "stale" values show that a missing preference file or an unreadable one (qwen's is a
  // folder) leads to the default being chosen again, not to the tool being skipped.
  tools[4].LaunchMode = "stale";  // what a missing or unreadable preference resets
  tools[5].LaunchMode = "stale";
  const Tool pi = tools[3];

  applyLaunchPreferences(tools, data);
  EXPECT_EQ(tools[0].LaunchMode, "desktop");
  EXPECT_TRUE(tools[0].OpenOnly);
  EXPECT_EQ(tools[1].LaunchMode, "desktop");
  // The stored desktop choice is applied even though goose's application is missing, so it reads
  // as not installed and offers the desktop download.
  EXPECT_EQ(tools[2].LaunchMode, "desktop");
  EXPECT_FALSE(tools[2].Installed);
  EXPECT_EQ(tools[2].Download, findDesktopEntry("goose")->download);
  EXPECT_EQ(tools[3], pi);
  EXPECT_EQ(tools[4].LaunchMode, "cli");
  EXPECT_EQ(tools[5].LaunchMode, "cli");
}

// An unknown ID, a path-like ID, an unknown mode, or desktop for a tool without one gives the
// invalid message. A valid choice whose target is not detected gives the second message. That
// includes codex, which is valid but absent from the list.
TEST(SetLaunchMode, RefusesUnknownAndUninstalledTargetsWithoutWriting) {
  test::FakeSystem s;
  const std::string data = s.folder("data");
  std::vector<Tool> tools = {detected("goose", false, true), detected("pi", false, true),
                             detected("kimi", true, false)};
  for (Tool& tool : tools) selectTarget(tool, "");
  const std::vector<Tool> before = tools;

  struct Refusal {
    std::string id, mode, message;
  };
  const std::string invalid = "无效的打开方式。", missing = "尚未检测到这个版本，请先安装并重新检测。";
  for (const Refusal& r : std::vector<Refusal>{{"pi", "desktop", invalid},
                                               {"kimi", "web", invalid},
                                               {"kimi", "", invalid},
                                               {"kimi", "cli\n", invalid},
                                               {"nope", "cli", invalid},
                                               {"../kimi", "cli", invalid},
                                               {"goose", "desktop", missing},
                                               {"kimi", "cli", missing},
                                               {"codex", "desktop", missing}}) {  // not in the list
    auto result = setLaunchMode(tools, data, r.id, r.mode);
    ASSERT_FALSE(result) << r.id << " " << r.mode;
    EXPECT_EQ(result.error().Message, r.message) << r.id << " " << r.mode;
    EXPECT_EQ(result.error().Status, 400);
  }
  // No refusal changes a tool or writes a file.
  EXPECT_EQ(tools, before);
  EXPECT_TRUE(s.dir().list("data").empty());
}

TEST(SetLaunchMode, StoresTheModeAndAppliesIt) {
  test::FakeSystem s;
  // The data folder does not exist yet, and setLaunchMode creates it.
  const std::string data = s.path("data");  // created by the write
  std::vector<Tool> tools = {detected("kimi", true, true)};
  selectTarget(tools[0], "");
  ASSERT_EQ(tools[0].LaunchMode, "cli");

  ASSERT_TRUE(setLaunchMode(tools, data, "kimi", "desktop"));
  // The mode is stored with no line end, which is the exact form applyLaunchPreferences accepts,
  // and the file is readable by its owner only.
  EXPECT_EQ(s.dir().read("data/kimi-launch-mode"), "desktop");
  struct stat st;
  ASSERT_EQ(::stat(s.path("data/kimi-launch-mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tools[0].LaunchMode, "desktop");
  EXPECT_TRUE(tools[0].OpenOnly);

  // What was stored is what the next scan applies.
  std::vector<Tool> fresh = {detected("kimi", true, true)};
  selectTarget(fresh[0], "");
  applyLaunchPreferences(fresh, data);
  EXPECT_EQ(fresh, tools);

  ASSERT_TRUE(setLaunchMode(tools, data, "kimi", "cli"));
  EXPECT_EQ(s.dir().read("data/kimi-launch-mode"), "cli");
  EXPECT_EQ(tools[0].LaunchMode, "cli");
}

TEST(SetLaunchMode, FailedWriteLeavesTheToolAlone) {
  test::FakeSystem s;
  // Because data is a regular file, the write must fail. The tool is still unchanged afterwards,
  // so it is only updated after a successful write.
  const std::string data = s.file("data");  // a file where the folder should be
  std::vector<Tool> tools = {detected("codex", true, true)};
  selectTarget(tools[0], "");
  const std::vector<Tool> before = tools;
  auto result = setLaunchMode(tools, data, "codex", "cli");
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().userFacing());
  EXPECT_EQ(tools, before);
}

}  // namespace
}  // namespace vorlane::tools
