#include "config/created_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "config/locations.h"
#include "core/files.h"
#include "core/json.h"

namespace vorlane::config {

namespace {

std::string listPath(const std::string& data, const std::string& tool) {
  return files::join(files::join(files::join(data, "backups"), "folders"), tool + ".json");
}

std::vector<std::string> readList(const std::string& path) {
  std::vector<std::string> out;
  auto bytes = files::readOptional(path);
  if (!bytes || !*bytes) return out;
  auto list = json::parse(**bytes);
  if (!list || !list->isArray()) return out;
  for (const auto& item : list->items())
    if (item.isString()) out.push_back(item.string());
  return out;
}

// Below the home directory, not the home itself; both in clean form.
bool within(const std::string& home, const std::string& path) {
  return path != home && pathInside(home, path);
}

// Whether the folder and every folder above it up to the home directory is a real folder, not a link.
bool realFolders(const std::string& root, const std::string& folder) {
  for (std::string at = folder; within(root, at); at = files::dirName(at)) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> missingFolders(const std::string& home, const std::string& file) {
  const std::string root = cleanPath(home);
  std::vector<std::string> out;
  for (std::string at = files::dirName(cleanPath(file)); within(root, at); at = files::dirName(at)) {
    struct stat st;
    if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) break;
    out.push_back(at);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status recordCreatedFolders(const std::string& data, const std::string& tool,
                            const std::vector<std::string>& folders) {
  if (folders.empty()) return {};
  const std::string path = listPath(data, tool);
  std::vector<std::string> list = readList(path);
  bool added = false;
  for (const auto& folder : folders) {
    if (std::find(list.begin(), list.end(), folder) != list.end()) continue;
    list.push_back(folder);
    added = true;
  }
  if (!added) return {};
  json::Array items;
  for (auto& folder : list) items.emplace_back(std::move(folder));
  return files::atomicWrite(path, json::encode(json::Value(std::move(items))));
}

void removeCreatedFolders(const std::string& home, const std::string& data, const std::string& tool) {
  const std::string path = listPath(data, tool);
  std::vector<std::string> list = readList(path);
  // A folder's path is longer than its parent's, so the longest go first.
  std::sort(list.begin(), list.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const std::string root = cleanPath(home);
  for (const auto& folder : list) {
    if (cleanPath(folder) != folder || !within(root, folder) || !realFolders(root, folder)) continue;
    ::rmdir(folder.c_str());  // fails, and keeps the folder, unless it is empty
  }
  ::unlink(path.c_str());
}

}  // namespace vorlane::config
