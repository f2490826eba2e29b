/*
 * Chooses and remembers whether a tool that has a desktop application is started as that
 * application or as its command-line program. selectTarget copies one LaunchChoice into the tool's
 * current fields. applyLaunchPreferences feeds it each stored preference file after a scan.
 * setLaunchMode checks the requested mode and writes the file before it calls selectTarget.
 */
#include "tools/launch_target.h"

#include "core/files.h"
#include "tools/catalog.h"

namespace vorlane::tools {

void selectTarget(Tool& tool, std::string_view mode) {
  const DesktopEntry* entry = findDesktopEntry(tool.ID);
  if (!entry) return;
  // With no mode, the loop walks the choices in order, keeping the last installed one and stopping
  // at the preferred one. For example, with choices desktop then cli, a managed entry (so desktop
  // is preferred) and only cli installed, the result is cli. With nothing installed, the preferred
  // mode is kept.
  if (mode.empty()) {
    const std::string_view preferred = entry->managed ? kModeDesktop : kModeCLI;
    std::string_view lastInstalled;
    for (const LaunchChoice& choice : tool.Choices) {
      if (!choice.Installed) continue;
      lastInstalled = choice.Mode;
      if (choice.Mode == preferred) break;
    }
    mode = lastInstalled.empty() ? preferred : lastInstalled;
  }
  const LaunchChoice* chosen = nullptr;
  for (const LaunchChoice& choice : tool.Choices)
    if (choice.Mode == mode) {
      chosen = &choice;
      break;
    }
  if (!chosen) return;
  // Copied before the assignments: `mode` may point into the choice.
  const LaunchChoice choice = *chosen;
  tool.LaunchMode = choice.Mode;
  tool.Exe = choice.path;
  tool.Installed = choice.Installed;
  const bool desktop = choice.Mode == kModeDesktop;
  // Claude's desktop application gets a configuration of its own, so it is not merely started.
  tool.OpenOnly = desktop && !entry->managed && tool.ID != "claude";
  if (desktop) {
    // A desktop target takes its download page from the desktop entry, and a command-line target
    // from its catalog row. Without a catalog row, Download keeps its previous value.
    tool.Download = entry->download;
  } else if (const CatalogEntry* row = findCatalogEntry(tool.ID)) {
    tool.Download = row->download;
  }
}

std::string launchPreferencePath(const std::string& data, std::string_view id) {
  return files::join(data, std::string(id) + "-launch-mode");
}

void applyLaunchPreferences(std::vector<Tool>& tools, const std::string& data) {
  for (Tool& tool : tools) {
    if (!findDesktopEntry(tool.ID)) continue;
    auto stored = files::readOptional(launchPreferencePath(data, tool.ID));
    // A missing or unreadable file passes an empty mode, which picks the default. So does an empty
    // file.
    selectTarget(tool, stored && *stored ? std::string_view(**stored) : std::string_view());
  }
}

Status setLaunchMode(std::vector<Tool>& tools, const std::string& data, std::string_view id,
                     std::string_view mode) {
  if (!findDesktopEntry(id) || (mode != kModeDesktop && mode != kModeCLI))
    return unexpected(fail("无效的打开方式。"));
  Tool* tool = nullptr;
  for (Tool& candidate : tools)
    if (candidate.ID == id) {
      tool = &candidate;
      break;
    }
  bool installed = false;
  if (tool)
    for (const LaunchChoice& choice : tool->Choices)
      if (choice.Mode == mode && choice.Installed) installed = true;
  // An id that is absent from the list also ends here, because installed stays false, so the later
  // *tool is never null.
  if (!installed) return unexpected(fail("尚未检测到这个版本，请先安装并重新检测。"));
  VORLANE_CHECK(files::atomicWrite(launchPreferencePath(data, id), mode));
  selectTarget(*tool, mode);
  return {};
}

}  // namespace vorlane::tools
