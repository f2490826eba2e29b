#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "config/created_folders.h"
#include "config/locations.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"

namespace vorlane::config {

namespace {

constexpr const char* kOutsideHome = "配置位置不在当前用户目录中。";
constexpr const char* kSpecialLocation = "配置文件使用了特殊位置，请联系支持协助接入。";
constexpr const char* kUnsupportedFile = "配置文件格式暂不支持。";
constexpr const char* kBackupUnreadable = "备份暂时无法读取，已保留原设置。";
constexpr const char* kChangedBeforeApply = "工具刚刚更新了配置，请重试。";
constexpr const char* kChangingDuringApply = "配置正在变化，请稍后重试。";

using Content = std::optional<std::string>;

// True when the backup file can give the text back byte for byte: it is stored as a JSON string.
bool storable(const std::string& text) {
  auto back = json::parse(json::quote(text));
  return back && back->isString() && back->string() == text;
}

Result<std::string> backupFile(const std::string& data, const std::string& tool) {
  if (tool.empty() || tool.find('/') != std::string::npos || tool.front() == '.')
    return unexpected(plainError("invalid tool id for a backup: " + tool));
  return files::join(files::join(data, "backups"), tool + ".json");
}

// Writes the bytes next to the file under a temporary name, fully, so that putting them in place later is
// a single rename.
Result<std::string> stage(const std::string& file, std::string_view bytes) {
  std::string temp = files::join(files::dirName(file), files::temporaryName());
  VORLANE_CHECK(files::atomicWrite(temp, bytes));
  return temp;
}

struct Swap {
  bool written = false;
  Content seen;  // the content found at the last check
};

// Puts `bytes` in place of the file (deletes it when absent), provided that the file still satisfies
// `ours` at the last moment. The new content is staged first so that only a rename separates the check
// from the write: a tool that writes the file before that check never loses its write.
Result<Swap> swapIf(const Files& roots, const std::string& file, const Content& bytes,
                    const std::function<bool(const Content&)>& ours) {
  std::string target = cleanPath(file);
  Content temp;
  if (bytes) {
    VORLANE_TRY(temp, stage(target, *bytes));
  }
  auto drop = [&] {
    if (temp) ::unlink(temp->c_str());
  };
  auto seen = roots.Read(target);
  if (!seen) {
    drop();
    return unexpected(std::move(seen).error());
  }
  if (!ours(*seen)) {
    drop();
    return Swap{false, std::move(*seen)};
  }
  if (temp) {
    if (::rename(temp->c_str(), target.c_str()) != 0) {
      int err = errno;
      drop();
      return unexpected(files::systemError("rename", *temp, err));
    }
  } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    return unexpected(files::systemError("remove", target, errno));
  }
  // The folder was just checked on the way in; what an earlier run cut short there goes now.
  files::removeStaleTemporaries(files::dirName(target));
  return Swap{true, std::move(*seen)};
}

const backup* findRecord(const std::vector<backup>& records, const std::string& file) {
  for (const auto& r : records)
    if (r.File == file) return &r;
  return nullptr;
}

void rollback(const Files& roots, const std::string& tool, const std::vector<const Edit*>& written,
              const Content& priorBackup, const std::string& backupPath) {
  for (const Edit* edit : written) {
    // Only a file that still holds this transaction's bytes is put back; a newer write wins.
    (void)swapIf(roots, edit->File, edit->Before,
                 [&](const Content& seen) { return seen && *seen == edit->After; });
  }
  if (priorBackup) {
    (void)files::atomicWrite(backupPath, *priorBackup);
  } else {
    ::unlink(backupPath.c_str());
    removeCreatedFolders(roots.Home, roots.Data, tool);
  }
}

}  // namespace

std::string Files::backupPath(const std::string& tool) const {
  return files::join(files::join(Data, "backups"), tool + ".json");
}

Result<Content> Files::Read(const std::string& path) const {
  std::string home = cleanPath(Home);
  std::string target = cleanPath(path);
  if (!pathInside(home, target)) return unexpected(fail(kOutsideHome));
  // The file and every directory up to the home directory must be real entries, not links.
  for (std::string at = target; at != home;) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return unexpected(files::systemError("lstat", at, errno));
    } else if (S_ISLNK(st.st_mode)) {
      return unexpected(fail(kSpecialLocation));
    }
    std::string parent = files::dirName(at);
    if (parent == at) break;
    at = std::move(parent);
  }
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return Content();
    return unexpected(files::systemError("stat", target, errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxToolFileSize)
    return unexpected(fail(kUnsupportedFile));
  int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Content();
    return unexpected(files::systemError("open", target, errno));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(files::systemError("read", target, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may have grown since it was looked at.
    if (out.size() > kMaxToolFileSize) {
      ::close(fd);
      return unexpected(fail(kUnsupportedFile));
    }
  }
  ::close(fd);
  return Content(std::move(out));
}

Status Files::Apply(const std::string& tool, const std::vector<Edit>& edits) const {
  VORLANE_TRY(std::string path, backupFile(Data, tool));
  VORLANE_TRY(Content prior, files::readOptional(path));
  std::vector<backup> stored;
  if (prior) {
    auto decoded = decodeBackups(*prior);
    if (!decoded) return unexpected(fail(kBackupUnreadable));
    stored = std::move(*decoded);
  }

  // First check: nothing is written unless every file still holds what the plan was made from.
  std::vector<backup> fresh;
  for (const auto& edit : edits) {
    if (findRecord(fresh, edit.File))
      return unexpected(plainError("one transaction edits a file twice: " + edit.File));
    VORLANE_TRY(Content current, Read(edit.File));
    if (current != edit.Before) return unexpected(fail(kChangedBeforeApply));
    const backup* old = findRecord(stored, edit.File);
    backup record{edit.File, old ? old->Before : edit.Before, crypto::hash(edit.After)};
    if (!old && record.Before && !storable(*record.Before)) return unexpected(fail(kUnsupportedFile));
    fresh.push_back(std::move(record));
  }

  // The records of this transaction first, then the other files' records. While the files are being
  // written, the previous fingerprint of a file edited again stays in the list as well: a file that
  // still holds the previous transaction's bytes when the process dies must still count as ours.
  std::vector<backup> final = fresh;
  std::vector<backup> during = fresh;
  for (const auto& r : stored) {
    const backup* now = findRecord(fresh, r.File);
    if (!now) {
      final.push_back(r);
      during.push_back(r);
    } else if (r.Hash != now->Hash && !std::any_of(during.begin(), during.end(), [&](const backup& d) {
                 return d.File == r.File && d.Hash == r.Hash;
               })) {
      during.push_back(r);
    }
  }
  // Folders about to be created on the way to new files are listed first, so a restore can take them
  // away again.
  std::vector<std::string> created;
  for (const auto& edit : edits)
    for (auto& folder : missingFolders(Home, edit.File)) created.push_back(std::move(folder));
  VORLANE_CHECK(recordCreatedFolders(Data, tool, created));

  bool compactAfter = during.size() != final.size();
  VORLANE_CHECK(files::atomicWrite(path, encodeBackups(compactAfter ? during : final)));
  files::removeStaleTemporaries(files::dirName(path));

  // Second check and write, file by file.
  std::vector<const Edit*> written;
  for (const auto& edit : edits) {
    auto swap =
        swapIf(*this, edit.File, edit.After, [&](const Content& seen) { return seen == edit.Before; });
    if (!swap) {
      rollback(*this, tool, written, prior, path);
      return unexpected(std::move(swap).error());
    }
    if (!swap->written) {
      rollback(*this, tool, written, prior, path);
      return unexpected(fail(kChangingDuringApply));
    }
    written.push_back(&edit);
  }
  // Every file is in place. Should this last write fail, the longer list still describes them soundly.
  if (compactAfter) (void)files::atomicWrite(path, encodeBackups(final));
  return {};
}

Result<bool> Files::Restore(const std::string& tool) const {
  VORLANE_TRY(std::string path, backupFile(Data, tool));
  VORLANE_TRY(Content bytes, files::readOptional(path));
  if (!bytes) {
    removeCreatedFolders(Home, Data, tool);
    return false;
  }
  VORLANE_TRY(std::vector<backup> records, decodeBackups(*bytes));

  // A file can have more than one record only when a transaction was cut short; each fingerprint of it
  // is one of ours.
  struct Group {
    std::string file;
    Content before;
    std::vector<std::string> hashes;
  };
  std::vector<Group> groups;
  for (auto& r : records) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.file == r.File; });
    if (it == groups.end()) {
      groups.push_back(Group{r.File, r.Before, {r.Hash}});
    } else {
      it->hashes.push_back(r.Hash);
    }
  }

  bool kept = false;
  for (const auto& g : groups) {
    auto settled = [&](const Content& c) { return c == g.before; };
    auto ours = [&](const Content& c) {
      return c && std::find(g.hashes.begin(), g.hashes.end(), crypto::hash(*c)) != g.hashes.end();
    };
    VORLANE_TRY(Content current, Read(g.file));
    if (settled(current)) continue;
    if (!ours(current)) {
      kept = true;
      continue;
    }
    // At the last check the bytes just fingerprinted are recognised by comparison, so no hashing
    // lengthens the moment between that check and the rename.
    VORLANE_TRY(Swap swap,
                swapIf(*this, g.file, g.before, [&](const Content& c) { return c == current || ours(c); }));
    if (!swap.written && !settled(swap.seen)) kept = true;
  }
  if (kept) return true;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return unexpected(files::systemError("remove", path, errno));
  removeCreatedFolders(Home, Data, tool);
  return false;
}

std::string encodeBackups(const std::vector<backup>& records) {
  json::Array items;
  items.reserve(records.size());
  for (const auto& r : records) {
    json::Object o;
    o.push_back({"File", r.File});
    o.push_back({"Before", r.Before ? json::Value(*r.Before) : json::Value()});
    o.push_back({"Hash", r.Hash});
    items.emplace_back(std::move(o));
  }
  return json::encode(json::Value(std::move(items)));
}

Result<std::vector<backup>> decodeBackups(std::string_view text) {
  VORLANE_TRY(json::Value doc, json::parse(text));
  std::vector<backup> out;
  if (doc.isNull()) return out;
  if (!doc.isArray()) return unexpected(plainError("backup file is not a list"));
  for (const auto& item : doc.items()) {
    const json::Value* file = item.find("File");
    const json::Value* hash = item.find("Hash");
    const json::Value* before = item.find("Before");
    if (!item.isObject() || !file || !file->isString() || file->string().empty() || !hash ||
        !hash->isString() || (before && !before->isNull() && !before->isString()))
      return unexpected(plainError("backup record is malformed"));
    backup r{file->string(), std::nullopt, hash->string()};
    if (before && before->isString()) r.Before = before->string();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vorlane::config
