/*
 * Works out where each catalogue tool is installed. Tools walks the catalogue in order. Each
 * command-line name is looked up on the absolute entries of the search path, then all names are
 * tried in the cliDirectories folders, with one extra bundle lookup on darwin. Tools with no
 * executable names are looked up as application bundles on darwin, or in an XDG index built at
 * most once per call elsewhere. Tools that also have a desktop application get both launch choices
 * recorded before selectTarget runs. All lookups stat the file system afresh, so nothing carries
 * over between calls.
 */
#include "tools/detect.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/files.h"
#include "tools/catalog.h"
#include "tools/desktop_files.h"
#include "tools/launch_target.h"

namespace vorlane::tools {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// PARENT/*/SUFFIX for every entry of PARENT where that path exists, in descending order of the entry's
// name (not of the whole path, where "/" would sort after "." and upset the order).
std::vector<std::string> versionFolders(const std::string& parent, std::string_view suffix) {
  // The leaf name is kept beside the path so the sort below compares names only.
  std::vector<std::pair<std::string, std::string>> found;
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string candidate = files::join(files::join(parent, name), suffix);
    struct stat st;
    // lstat does not follow the final component, so a suffix that is itself a symbolic link, even
    // a dangling one, is still listed.
    if (::lstat(candidate.c_str(), &st) == 0) found.emplace_back(std::move(name), std::move(candidate));
  }
  ::closedir(dir);
  // Descending order compares characters, not version numbers: "v9.0.0" comes before "v20.1.0"
  // because '9' > '2'.
  std::sort(found.begin(), found.end(), std::greater<>());
  std::vector<std::string> paths;
  for (auto& [name, path] : found) paths.push_back(std::move(path));
  return paths;
}

std::string_view trimmed(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  auto first = s.find_first_not_of(space);
  // Returns empty for an all-whitespace input, which is how an Exe of only spaces counts as not
  // installed.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

std::vector<std::string> cliDirectories(const std::string& home, const std::string& root) {
  std::vector<std::string> dirs;
  // Every home-relative folder is listed on every platform. The list order sets priority, and
  // folders that do not exist simply produce no match.
  for (const char* relative :
       {".local/bin", ".volta/bin", ".bun/bin", ".npm-global/bin", ".cargo/bin", ".opencode/bin",
        ".codebuddy/bin", ".factory/bin", "go/bin", "AppData/Roaming/npm", "AppData/Local/codebuddy/bin"})
    dirs.push_back(files::join(home, relative));
  // The fixed system folders come after all home folders and before the version-manager folders.
  dirs.push_back(files::join(root, "opt/homebrew/bin"));
  dirs.push_back(files::join(root, "usr/local/bin"));
  for (std::string& dir : versionFolders(files::join(home, ".nvm/versions/node"), "bin"))
    dirs.push_back(std::move(dir));
  for (std::string& dir :
       versionFolders(files::join(home, ".local/share/fnm/node-versions"), "installation/bin"))
    dirs.push_back(std::move(dir));
  return dirs;
}

std::string findCLI(const std::vector<std::string>& names, const std::vector<std::string>& dirs,
                    std::string_view platform) {
  const bool windows = platform == "windows";
  for (const std::string& name : names) {
    std::vector<std::string> candidates;
    if (windows) {
      // The extension candidates come before the bare name, so on windows "x.exe" wins over a
      // plain "x" in the same folder.
      for (const char* ext : {".exe", ".cmd", ".bat", ".ps1"}) candidates.push_back(name + ext);
    }
    candidates.push_back(name);
    for (const std::string& dir : dirs) {
      if (dir.empty()) continue;
      for (const std::string& candidate : candidates) {
        std::string path = files::join(dir, candidate);
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Any of the three execute bits is enough, whether or not it applies to the current user.
        if (!windows && (st.st_mode & 0111) == 0) continue;
        return path;
      }
    }
  }
  return "";
}

std::string lookPath(std::string_view name, std::string_view searchPath, std::string_view platform) {
  // A relative entry (".", or an empty one) would start whatever lies in the application's working
  // folder under a tool's name; only absolute folders count.
  std::vector<std::string> dirs;
  for (std::string& dir : searchPathDirectories(searchPath, platform)) {
    // Besides a leading '/', windows also accepts a leading backslash or a drive letter followed
    // by a separator: "C:\bin" and "C:/bin" count, "C:bin" does not.
    bool absolute = !dir.empty() && dir.front() == '/';
    if (platform == "windows")
      absolute = absolute || dir.starts_with("\\") ||
                 (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/'));
    if (absolute) dirs.push_back(std::move(dir));
  }
  return findCLI({std::string(name)}, dirs, platform);
}

std::string desktopToolPath(std::string_view name, const std::string& home, const std::string& root) {
  std::string bundle = std::string(name) + ".app";
  // ROOT is checked first, so a system-wide bundle wins over one in HOME.
  for (const std::string& dir : {files::join(root, "Applications"), files::join(home, "Applications")}) {
    std::string path = files::join(dir, bundle);
    if (isDirectory(path)) return path;
  }
  return "";
}

std::vector<Tool> Tools(const Environment& env) {
  const bool darwin = env.platform == "darwin";
  const bool windows = env.platform == "windows";
  const std::vector<std::string> extraDirs = cliDirectories(env.home, env.root);

  // The XDG entries are read once per scan, and only when a lookup needs them.
  std::optional<std::map<std::string, std::string, std::less<>>> xdgIndex;
  // Chooses the lookup by platform. The XDG index is built on the first non-darwin, non-windows
  // call and reused for every later tool in this scan.
  auto desktopPath = [&](std::string_view name) -> std::string {
    if (darwin) return desktopToolPath(name, env.home, env.root);
    if (windows) return "";
    if (!xdgIndex) xdgIndex = indexDesktopEntries(applicationDirectories(env));
    auto it = xdgIndex->find(name);
    return it == xdgIndex->end() ? "" : it->second;
  };

  std::vector<Tool> tools;
  tools.reserve(toolCatalog().size());
  for (const CatalogEntry& row : toolCatalog()) {
    Tool tool;
    tool.ID = row.id;
    tool.Name = row.name;
    tool.Subtitle = row.subtitle;
    tool.More = row.more;
    tool.Download = row.download;

    if (!row.executables.empty()) {
      for (const std::string& name : row.executables) {
        // Each name is tried across the whole search path first. A later name found on PATH
        // therefore beats an earlier name that exists only in the extra folders.
        tool.Exe = lookPath(name, env.searchPath, env.platform);
        if (!tool.Exe.empty()) break;
      }
      // findCLI tries every extra folder for the first name before moving on to the next name.
      if (tool.Exe.empty()) tool.Exe = findCLI(row.executables, extraDirs, env.platform);
      // The Codex desktop application carries its own command-line tool.
      if (tool.Exe.empty() && row.id == "codex" && darwin) {
        const char* inside = "Codex.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS";
        for (const std::string& apps :
             {files::join(env.root, "Applications"), files::join(env.home, "Applications")}) {
          tool.Exe = findCLI({"codex"}, {files::join(apps, inside)}, env.platform);
          if (!tool.Exe.empty()) break;
        }
      }
    } else if (darwin) {
      // Uses the display name as the bundle name. Unlike desktopToolPath, exists accepts any file
      // type here.
      std::string bundle = row.name + ".app";
      for (const std::string& apps :
           {files::join(env.root, "Applications"), files::join(env.home, "Applications")}) {
        std::string path = files::join(apps, bundle);
        if (exists(path)) {
          tool.Exe = path;
          break;
        }
      }
    } else {
      // On windows this yields empty, so such a tool is reported as not installed.
      tool.Exe = desktopPath(row.name);
    }
    tool.Installed = !trimmed(tool.Exe).empty();

    // Only tools listed in the desktop table get launch choices; for the rest, Choices stays empty
    // and selectTarget is not called.
    if (const DesktopEntry* entry = findDesktopEntry(row.id)) {
      std::string desktop;
      for (const std::string& name : entry->names) {
        desktop = desktopPath(name);
        if (!desktop.empty()) break;
      }
      // The desktop choice comes first, then the command-line one. Each records whether it was
      // found and its path, and both are in place before selectTarget runs.
      tool.Choices = {LaunchChoice{std::string(kModeDesktop), !desktop.empty(), desktop},
                      LaunchChoice{std::string(kModeCLI), tool.Installed, tool.Exe}};
      selectTarget(tool, "");
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

std::vector<Tool> Tools(const std::string& home) {
  return Tools(hostEnvironment(home));
}

}  // namespace vorlane::tools
