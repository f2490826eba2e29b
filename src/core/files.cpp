/*
 * Implements the program's file primitives on POSIX calls. Writes go through writeAtomically. It
 * creates the parent directories and opens a fresh exclusive temporary in the same directory. It
 * writes the temporary fully, optionally syncs it, then renames it over the target.
 * removeStaleTemporaries recognises the same temporary names to clean up after interrupted writes,
 * and every failure is reported through systemError in one message form.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/crypto.h"

namespace vorlane::files {

Error systemError(std::string_view op, const std::string& path, int err) {
  // The first letter of strerror's text is lowered so the reason reads inside the sentence, e.g.
  // "open /x: no such file or directory".
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return plainError(std::string(op) + " " + path + ": " + reason);
}

std::string join(std::string_view a, std::string_view b) {
  // An empty base returns b unchanged; otherwise exactly one slash separates the parts, e.g.
  // join("a/", "/b") is "a/b".
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string dirName(const std::string& path) {
  // A bare name lives in "."; a file directly under the root has "/" as its directory; "a/b/c"
  // gives "a/b".
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status makeDirectories(const std::string& dir) {
  // Recursion stops at the empty, current or root directory; an existing directory also ends it,
  // while an existing non-directory fails with ENOTDIR.
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected(systemError("mkdir", dir, ENOTDIR));
  }
  VORLANE_CHECK(makeDirectories(dirName(dir)));
  // EEXIST is accepted because another process may create the directory between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(systemError("mkdir", dir, errno));
  return {};
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".vorlane-";
constexpr std::size_t kTemporaryDigits = 16;

bool isTemporaryName(std::string_view name) {
  // Only the exact length and lowercase hex digits match, so other files that share the prefix are
  // left alone.
  if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits || !name.starts_with(kTemporaryPrefix))
    return false;
  for (char c : name.substr(kTemporaryPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string temporaryName() {
  // Takes the first 16 of randomToken's 64 lowercase hex digits, giving exactly the form
  // isTemporaryName accepts.
  return std::string(kTemporaryPrefix) + crypto::randomToken().substr(0, kTemporaryDigits);
}

void removeStaleTemporaries(const std::string& dir, std::chrono::seconds age) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const auto cutoff = std::chrono::system_clock::now() - age;
  while (const dirent* entry = ::readdir(d)) {
    if (!isTemporaryName(entry->d_name)) continue;
    struct stat st;
    // Links are not followed, so only regular files are removed, never a symbolic link or
    // directory with a matching name.
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtime) >= cutoff) continue;
    ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

namespace {

Status writeAtomically(const std::string& path, std::string_view bytes, bool sync) {
  std::string dir = dirName(path);
  VORLANE_CHECK(makeDirectories(dir));
  std::string temp;
  int fd = -1;
  // O_EXCL makes a name clash fail with EEXIST, which is retried with a new name up to ten times;
  // any other open error returns at once.
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    temp = join(dir, temporaryName());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return unexpected(systemError("open", temp, errno));
  }
  if (fd < 0) return unexpected(systemError("open", temp, EEXIST));
  // Closes the descriptor if still open and removes the temporary, so a failed write leaves
  // neither a partial file nor an open descriptor.
  auto cleanup = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(std::move(e));
  };
  // The umask may have narrowed the mode; set it exactly.
  if (::fchmod(fd, 0600) != 0) return cleanup(systemError("chmod", temp, errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(systemError("write", temp, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename so a crash cannot leave an empty file under the real name.
  if (sync && ::fsync(fd) != 0) return cleanup(systemError("sync", temp, errno));
  // fd is cleared before close, so cleanup does not close the descriptor a second time if close
  // fails.
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return cleanup(systemError("close", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return cleanup(systemError("rename", temp, errno));
  return {};
}

}  // namespace

Status atomicWrite(const std::string& path, std::string_view bytes) {
  return writeAtomically(path, bytes, true);
}

Status atomicWriteUnsynced(const std::string& path, std::string_view bytes) {
  return writeAtomically(path, bytes, false);
}

Result<std::optional<std::string>> readOptional(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty optional, not an error; an existing empty file gives an empty
    // string.
    if (errno == ENOENT) return std::optional<std::string>();
    return unexpected(systemError("open", path, errno));
  }
  std::string out;
  // Reads in 64 KiB chunks until read returns 0 at end of file, retrying on EINTR.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(systemError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

}  // namespace vorlane::files
