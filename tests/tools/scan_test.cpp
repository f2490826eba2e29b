/*
 * Checks that adoptScan takes installation state and the stored launch mode from a fresh scan
 * while keeping what only the running app knows: Connected, Busy and each tool's note. The fresh
 * scan runs after a program, an application bundle and a launch-mode file have appeared in the
 * fake system.
 */
#include "tools/scan.h"

#include <gtest/gtest.h>

#include "tools/detect.h"
#include "tools/fake_system.h"
#include "tools/launch_target.h"
#include "tools/note.h"

namespace vorlane::tools {
namespace {

TEST(AdoptScan, KeepsWhatTheAppKnowsAndSeesTheNewInstallation) {
  test::FakeSystem system;
  const std::string data = system.folder("data");
  std::vector<Tool> current = Tools(system.env());
  for (Tool& tool : current)
    if (tool.ID == "kimi") tool.Connected = true;
  setNote(current, "kimi", "progress", "正在准备…");
  setNote(current, "pi", "error", "请先安装这个工具。");

  // Installed since the last scan, and a stored preference for its desktop application.
  system.program("path/kimi");
  system.folder("root/Applications/Kimi Code.app");
  system.file("data/kimi-launch-mode", "desktop");

  adoptScan(current, Tools(system.env()), data);
  ASSERT_EQ(current.size(), 17u);
  // Indexes 3 and 11 rely on the fixed order of the 17 detected tools.
  const Tool& kimi = current[3];
  ASSERT_EQ(kimi.ID, "kimi");
  EXPECT_TRUE(kimi.Installed);
  EXPECT_EQ(kimi.LaunchMode, "desktop");
  // Expected once the desktop mode is stored and the bundle exists, even though the tool was not
  // installed at the first scan.
  EXPECT_TRUE(kimi.OpenOnly);
  EXPECT_TRUE(kimi.Connected);
  EXPECT_TRUE(kimi.Busy);
  EXPECT_EQ(kimi.Note, (ToolNote{"progress", "正在准备…"}));
  const Tool& pi = current[11];
  ASSERT_EQ(pi.ID, "pi");
  EXPECT_FALSE(pi.Busy);
  EXPECT_EQ(pi.Note, (ToolNote{"error", "请先安装这个工具。"}));
  EXPECT_FALSE(current[0].Note);
}

}  // namespace
}  // namespace vorlane::tools
