/*
 * Finds desktop applications through XDG entries. applicationDirectories turns an Environment into
 * an ordered list of application folders. indexDesktopEntries walks each folder, reads the main
 * group of every .desktop file and maps its Name= to the file's path. desktopFileId derives from a
 * path the id a launcher takes. Folder order decides outcomes: earlier folders shadow later ones
 * by file id and win ties on Name=.
 */
#include "tools/desktop_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "core/files.h"

namespace vorlane::tools {

namespace fs = std::filesystem;

std::vector<std::string> applicationDirectories(const Environment& env) {
  std::vector<std::string> dirs;
  std::string dataHome = env.xdgDataHome;
  // An empty or relative XDG_DATA_HOME (for example "data") is replaced, giving
  // HOME/.local/share/applications.
  if (dataHome.empty() || dataHome.front() != '/') dataHome = files::join(env.home, ".local/share");
  dirs.push_back(files::join(dataHome, "applications"));

  std::vector<std::string> dataDirs;
  // Splitting as "linux" always uses ':', whatever env.platform says.
  for (const std::string& dir : searchPathDirectories(env.xdgDataDirs, "linux"))
    if (!dir.empty() && dir.front() == '/') dataDirs.push_back(dir);
  // The defaults apply only when the variable is empty. If it is set but every entry is relative
  // (for example "share"), dataDirs stays empty and only the data-home folder is searched.
  if (env.xdgDataDirs.empty())
    dataDirs = {files::join(env.root, "usr/local/share"), files::join(env.root, "usr/share")};
  for (const std::string& dir : dataDirs) dirs.push_back(files::join(dir, "applications"));
  return dirs;
}

namespace {

// Strips spaces and tabs from both ends, and '\r' only from the end, so files with CRLF line
// endings parse like LF ones.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The escapes a desktop entry's string values may carry.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that is the last character is kept as a plain character.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps its backslash; for example "\;" stays "\;".
      default:
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

// The Name= of an application entry, or empty when the file is not one that can be started.
std::string applicationName(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "";
  std::string line, name, type;
  bool inMain = false, hidden = false, seenName = false;
  while (std::getline(in, line)) {
    std::string_view view = trim(line);
    if (view.empty() || view.front() == '#') continue;
    if (view.front() == '[') {
      // Reaching any group header after the main group ends the scan, so keys in later groups
      // never override the main group.
      if (inMain) break;  // only the main group describes the application
      inMain = view == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(view.substr(0, eq));
    std::string_view value = trim(view.substr(eq + 1));
    // Only the first plain Name= counts. Localised keys such as "Name[de]" have a different key,
    // so they never match.
    if (key == "Name" && !seenName) {
      name = unescape(value);
      seenName = true;
    } else if (key == "Type") {
      type = value;
    } else if (key == "Hidden") {
      hidden = value == "true";
    }
  }
  // A missing Type= does not exclude the entry; only an explicit non-Application type, or
  // Hidden=true, does.
  if (hidden || (!type.empty() && type != "Application")) return "";
  return name;
}

}  // namespace

std::map<std::string, std::string, std::less<>> indexDesktopEntries(const std::vector<std::string>& dirs) {
  std::map<std::string, std::string, std::less<>> index;
  std::set<std::string> seenIds;
  for (const std::string& dir : dirs) {
    // File id and path of every entry in this folder, in id order so the outcome does not depend on
    // the order the file system lists them in.
    std::vector<std::pair<std::string, std::string>> entries;
    std::error_code ec;
    // Uses the error_code form, so a missing or unreadable folder sets ec and the loop does not
    // run, rather than throwing.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != ".desktop") continue;
      std::error_code typeError;
      if (!fs::is_regular_file(path, typeError)) continue;
      // The file id is the path relative to the folder, with '/' turned into '-'; for example
      // kde/foo.desktop becomes "kde-foo.desktop".
      std::string relative = path.lexically_relative(dir).string();
      std::replace(relative.begin(), relative.end(), '/', '-');
      entries.emplace_back(std::move(relative), path.string());
    }
    std::sort(entries.begin(), entries.end());
    for (auto& [id, path] : entries) {
      // Once an id is claimed by an earlier folder, later files with that id are skipped even when
      // the earlier entry was hidden or not an application. This is how a user's hidden copy
      // suppresses the system one.
      if (!seenIds.insert(id).second) continue;
      std::string name = applicationName(path);
      // try_emplace keeps the first path seen for a Name; later duplicates are ignored.
      if (!name.empty()) index.try_emplace(std::move(name), std::move(path));
    }
  }
  return index;
}

std::string desktopFileId(std::string_view path) {
  constexpr std::string_view marker = "/applications/";
  std::string id;
  // rfind takes the last "/applications/" in the path: "/usr/share/applications/kde/x.desktop"
  // gives "kde-x.desktop". A path without the marker yields its bare file name.
  auto at = path.rfind(marker);
  if (at != std::string_view::npos) {
    id = path.substr(at + marker.size());
  } else {
    auto slash = path.rfind('/');
    id = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

}  // namespace vorlane::tools
