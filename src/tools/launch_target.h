#pragma once
// The launch target of a tool that is both a command-line program and a desktop application: the
// default chosen from what is installed, and the user's stored choice, one small file per tool in the
// data directory ("<id>-launch-mode", holding exactly "desktop" or "cli").
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tools/tool.h"

namespace vorlane::tools {

// Makes the tool's choice of this mode current: LaunchMode, Exe, Installed, OpenOnly and Download.
// An empty mode picks the default: the managed desktop application or else the command-line program,
// unless only the other one is installed. A mode that matches no choice exactly changes nothing, and so
// does a tool without a desktop application. Takes no lock: the caller owns the tool.
void selectTarget(Tool& tool, std::string_view mode);

// The preference file of a tool.
std::string launchPreferencePath(const std::string& data, std::string_view id);

// Applies each stored preference, exactly as stored, to the tools that have a desktop application. A
// missing or unreadable file means no preference. Reads files: the App holds `mu` when the list is its
// own (the rescan), and nothing when the list is not yet shared (start-up).
void applyLaunchPreferences(std::vector<Tool>& tools, const std::string& data);

// The action "setLaunchMode": refuses an id without a desktop application or a mode other than
// "desktop" and "cli" ("无效的打开方式。"), and a tool or mode that is not installed
// ("尚未检测到这个版本，请先安装并重新检测。"); otherwise stores the mode and makes it current. A failed
// write is reported unchanged and leaves the tool as it was. The App holds `mu` for the whole call, so
// the stored preference and the list never disagree.
[[nodiscard]] Status setLaunchMode(std::vector<Tool>& tools, const std::string& data, std::string_view id,
                                   std::string_view mode);

}  // namespace vorlane::tools
