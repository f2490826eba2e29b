#pragma once
// Detection: which tools are installed and where their executables and desktop applications lie.
// Nothing here is cached and nothing touches shared state, so any thread may call these without a lock;
// a tool installed or removed is seen at the next call.
#include <string>
#include <string_view>
#include <vector>

#include "tools/environment.h"
#include "tools/tool.h"

namespace vorlane::tools {

// A fresh tool list in catalogue order, with the default launch target chosen for every tool that has a
// desktop application. Never fails: what cannot be found is returned not installed with an empty Exe.
// Connected, Busy and Note are always empty; the caller carries them over (see adoptScan).
//
// Executables are looked up on the search path, then in cliDirectories. Desktop applications are
// bundles in ROOT/Applications and HOME/Applications on "darwin", entries of the XDG application
// folders on Linux and other Unix systems, and not looked for on "windows".
std::vector<Tool> Tools(const Environment& env);
// The same for the running process's environment.
std::vector<Tool> Tools(const std::string& home);

// Extra directories searched for command-line executables, in order; launcher scripts also put them on
// the tool's PATH. The version folders of nvm and fnm follow, highest name first. The list may name
// directories that do not exist.
std::vector<std::string> cliDirectories(const std::string& home, const std::string& root = "/");

// The first executable found, trying every directory for a name before the next name; empty when none.
// On "windows" the candidates of NAME are NAME.exe, NAME.cmd, NAME.bat, NAME.ps1 and NAME; elsewhere only
// NAME, and only a regular file (symbolic links followed) with an execute bit counts.
std::string findCLI(const std::vector<std::string>& names, const std::vector<std::string>& dirs,
                    std::string_view platform);

// The first executable of this name on a search path, as the system's own lookup finds it, except that
// relative entries of the path are not searched.
std::string lookPath(std::string_view name, std::string_view searchPath, std::string_view platform);

// NAME.app in ROOT/Applications, then in HOME/Applications, when it is a directory; else empty.
std::string desktopToolPath(std::string_view name, const std::string& home, const std::string& root = "/");

}  // namespace vorlane::tools
