/*
 * Checks how desktop entry files are found on Linux: which application folders the XDG variables
 * give, how a name-to-file index is built from .desktop files across those folders, and how a
 * file's path becomes a desktop file id.
 */
#include "tools/desktop_files.h"

#include <gtest/gtest.h>

#include "tools/fake_system.h"

namespace vorlane::tools {
namespace {

TEST(ApplicationDirectories, XdgFoldersWithDefaults) {
  Environment env;
  env.platform = "linux";
  env.home = "/home/u";
  EXPECT_EQ(applicationDirectories(env),
            (std::vector<std::string>{"/home/u/.local/share/applications", "/usr/local/share/applications",
                                      "/usr/share/applications"}));
  env.xdgDataHome = "/data/home";
  // The relative entry and the empty piece between the colons are both dropped, leaving two
  // absolute folders.
  env.xdgDataDirs = "/opt/share:relative/share::/usr/share";
  EXPECT_EQ(applicationDirectories(env),
            (std::vector<std::string>{"/data/home/applications", "/opt/share/applications",
                                      "/usr/share/applications"}));
  env.xdgDataHome = "relative";  // not absolute: ignored
  EXPECT_EQ(applicationDirectories(env)[0], "/home/u/.local/share/applications");
}

TEST(IndexDesktopEntries, MatchesNameOfStartableEntries) {
  test::FakeSystem s;
  const std::string user = s.folder("user/applications"), system = s.folder("system/applications");
  s.desktopEntry("system/applications/goose.desktop", "Goose");
  s.desktopEntry("user/applications/goose-nightly.desktop", "Goose");  // earlier folder wins
  s.desktopEntry("system/applications/kimi.desktop", "Kimi Code");
  s.desktopEntry("user/applications/kimi.desktop", "Kimi Code", "Hidden=true\n");  // hides the system copy
  s.desktopEntry("system/applications/vendor/hermes.desktop", "Hermes\\sDesktop");
  s.desktopEntry("system/applications/link.desktop", "Factory", "Type=Link\n");
  s.file("system/applications/notes.txt", "[Desktop Entry]\nName=Crush\n");
  s.file("system/applications/qwen.desktop",
         "# comment\n[Desktop Entry]\nName[zh_CN]=千问\nName = Qwen Code\n"
         "[Desktop Action new]\nName=Qwen Code Desktop\n");
  s.file("system/applications/late.desktop",
         "[Desktop Action x]\nName=OpenClaw\n[Desktop Entry]\nName=OpenClaw Hub\n");
  s.link("system/applications/claude.desktop", s.desktopEntry("elsewhere/claude.desktop", "Claude"));

  // Names map to the file in the earliest folder. A hidden user copy drops kimi altogether, and
  // Type=Link entries and non-.desktop files are skipped. An escaped \s reads as a space, and only
  // Name in the [Desktop Entry] group counts, even when another group comes first. Localised
  // Name[..] keys are ignored and spaces around = are trimmed. A symlink is indexed under the
  // link's own path, and the missing folder is ignored.
  auto index = indexDesktopEntries({user, system, s.path("missing/applications")});
  std::map<std::string, std::string, std::less<>> expected = {
      {"Goose", user + "/goose-nightly.desktop"}, {"Hermes Desktop", system + "/vendor/hermes.desktop"},
      {"Qwen Code", system + "/qwen.desktop"},    {"OpenClaw Hub", system + "/late.desktop"},
      {"Claude", system + "/claude.desktop"},
  };
  EXPECT_EQ(index, expected);
}

TEST(DesktopFileId, PathBelowApplicationsFolder) {
  // Subfolders below applications are joined with '-'; a path outside any applications folder
  // keeps only its file name.
  EXPECT_EQ(desktopFileId("/usr/share/applications/kde4/goose.desktop"), "kde4-goose.desktop");
  EXPECT_EQ(desktopFileId("/home/u/.local/share/applications/codex.desktop"), "codex.desktop");
  EXPECT_EQ(desktopFileId("/opt/goose.desktop"), "goose.desktop");
}

}  // namespace
}  // namespace vorlane::tools
