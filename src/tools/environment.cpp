/*
 * Gathers what detection looks at outside the program: the platform, taken from compile-time
 * macros, and PATH plus the two XDG variables from the process. It also splits search-path
 * strings. root is not read from the process and keeps its "/" default.
 */
#include "tools/environment.h"

#include <cstdlib>

namespace vorlane::tools {

std::string_view hostPlatform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

namespace {
std::string getenvOr(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable becomes an empty string, so callers cannot tell it apart from one set to
  // empty.
  return value ? value : "";
}
}  // namespace

Environment hostEnvironment(std::string home) {
  Environment env;
  env.platform = std::string(hostPlatform());
  env.home = std::move(home);
  env.searchPath = getenvOr("PATH");
  env.xdgDataHome = getenvOr("XDG_DATA_HOME");
  env.xdgDataDirs = getenvOr("XDG_DATA_DIRS");
  return env;
}

std::vector<std::string> searchPathDirectories(std::string_view searchPath, std::string_view platform) {
  const char separator = platform == "windows" ? ';' : ':';
  std::vector<std::string> dirs;
  std::size_t start = 0;
  // Using <= keeps empty fields: "a:" gives {"a", ""}, "a::b" gives {"a", "", "b"}, and "" gives
  // {""}.
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(separator, start);
    if (end == std::string_view::npos) end = searchPath.size();
    dirs.emplace_back(searchPath.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

}  // namespace vorlane::tools
