#pragma once
// What detection and launching look at outside the program: the platform, the home directory, the
// search path, the system root and the XDG data folders. The running program takes them from the
// process; tests point every one of them into a temporary tree, so no test sees the real machine.
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::tools {

// The platform this build runs on: "darwin", "windows" or "linux".
std::string_view hostPlatform();

struct Environment {
  std::string platform;    // "darwin", "windows", "linux" (any other name is treated like "linux")
  std::string home;        // the user's home directory
  std::string searchPath;  // the process's PATH
  // Directory under which the fixed system paths are looked up ("/Applications", "/opt/homebrew/bin",
  // "/usr/local/bin" and the default XDG data folders).
  std::string root = "/";
  std::string xdgDataHome;  // $XDG_DATA_HOME; empty means HOME/.local/share
  std::string xdgDataDirs;  // $XDG_DATA_DIRS; empty means /usr/local/share:/usr/share below root
};

// The running process's environment for this home directory.
Environment hostEnvironment(std::string home);

// The directories of a search path, in order: ";" separates them on "windows", ":" elsewhere.
std::vector<std::string> searchPathDirectories(std::string_view searchPath, std::string_view platform);

}  // namespace vorlane::tools
