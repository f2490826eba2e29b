/*
 * Implements the Linux update engine on top of a Provider. Check stores the release the provider
 * reports. DownloadAndInstall streams that release into a new mode-0700 directory under the
 * temporary directory, then reads the file back from disk and keeps it only when its sha256 digest
 * equals the release's digest and the Ed25519 signature over that digest verifies with the
 * configured key. Restart copies the staged file beside the target, hashing the copy again against
 * the stored digest, renames it over the target and then execs it. The state shared between these
 * calls (found_, staged_, stagedDigest_, installed_) is guarded by mu_, and the calls must run in
 * the order Check, DownloadAndInstall, Restart.
 */
#include "updates/linux_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "core/crypto.h"
#include "core/files.h"

namespace vorlane::updates {

namespace fs = std::filesystem;

namespace {

// Owns one POSIX descriptor and closes it on destruction, with -1 meaning none. It cannot be
// copied, so each number is closed by one owner only.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    int fd = fd_;
    // fd_ is cleared before closing, so the destructor never closes this number a second time,
    // even when close fails.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Incremental SHA-256 through an OpenSSL digest context. If allocating or initialising the context
// fails, ctx_ stays null and update and finish then report failure instead of using it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool update(std::string_view bytes) {
    return ctx_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  // Returns the raw digest bytes (32 for SHA-256), not hex. This is the same form that
  // stagedDigest_ and the release's verification digest hold, so they compare directly.
  std::optional<std::string> finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(digest), length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Loops because write may accept fewer bytes than asked. For example, 65536 bytes taken as 40000
// and then 25536 need two passes. An interrupted call (EINTR) is retried, and any other error
// stops with the path in the message.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(files::systemError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads the file from its start, feeding every byte to `each`.
template <class Fn>
Result<void> readAll(int fd, const std::string& path, Fn each) {
  std::string buffer(65536, '\0');
  off_t offset = 0;
  while (true) {
    // pread uses an explicit offset, so reading starts at byte 0 whatever the descriptor's file
    // position is, for example right after DownloadAndInstall wrote the file through the same
    // descriptor. A zero-length read ends the loop, and an error from the callback ends it early.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(files::systemError("read", path, errno));
    }
    if (n == 0) return {};
    VORLANE_CHECK(each(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    offset += n;
  }
}

// Digest of the whole file as raw bytes. A read or digest failure becomes an error rather than a
// partial hash.
Result<std::string> hashFile(int fd, const std::string& path) {
  Sha256 sha;
  VORLANE_CHECK(readAll(fd, path, [&](std::string_view chunk) -> Result<void> {
    if (!sha.update(chunk)) return unexpected(plainError("sha256 failed"));
    return {};
  }));
  auto digest = sha.finish();
  if (!digest) return unexpected(plainError("sha256 failed"));
  return *digest;
}

// True only for a single path component: not empty, not . or .., and without a slash. Joining such
// a name to a directory therefore stays inside that directory.
bool plainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Error verificationFailed() {
  return plainError("update verification failed");
}

}  // namespace

// /proc/self/cmdline holds the arguments separated by NUL bytes, normally with a trailing NUL.
// Splitting on each NUL turns "app\0--x\0" into {"app", "--x"} with no empty last entry. An
// unreadable file gives an empty list, which Restart replaces with the target alone.
std::vector<std::string> processArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<void> execProgram(const std::string& program, const std::vector<std::string>& arguments) {
  // With no arguments, the program path alone becomes argv[0].
  std::vector<std::string> args = arguments.empty() ? std::vector<std::string>{program} : arguments;
  std::vector<char*> argv;
  // argv points into the local copy args, which lives until execv, so the pointers stay valid. The
  // array ends with the null pointer that execv requires.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Listeners and connections of this process must not live on in the new one: the gateway's port
  // would stay taken by a descriptor nobody serves.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Descriptors are only marked close-on-exec, not closed, so if execv fails this process still
    // holds them. When close_range fails, each entry above 2 is marked by hand. The directory's
    // own descriptor is skipped, and entries such as . and .. become 0 through atoi and fail the >
    // 2 test.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      int own = ::dirfd(dir);
      while (dirent* entry = ::readdir(dir)) {
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
      }
      ::closedir(dir);
    }
  }
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure, so reaching this line means errno holds its cause.
  return unexpected(files::systemError("exec", program, errno));
}

LinuxEngine::LinuxEngine(std::shared_ptr<const Provider> provider, LinuxEngineOptions options)
    : provider_(std::move(provider)), options_(std::move(options)) {}

// The network call runs without mu_ held. Its answer, including "no newer release", then replaces
// found_ under the lock.
Result<std::optional<Release>> LinuxEngine::Check(std::stop_token cancel) {
  VORLANE_TRY(
      std::optional<Release> found,
      provider_->Check(std::move(cancel), CheckRequest{options_.version, options_.platform, options_.arch}));
  std::lock_guard lock(mu_);
  found_ = found;
  return found;
}

// The caller must hold mu_. Removes the whole staging directory (the parent of staged_), not just
// the file, ignores removal errors and forgets the digest. Does nothing when nothing is staged.
void LinuxEngine::discardStageLocked() {
  if (staged_.empty()) return;
  std::error_code ec;
  fs::remove_all(fs::path(staged_).parent_path(), ec);
  staged_.clear();
  stagedDigest_.clear();
}

Result<void> LinuxEngine::DownloadAndInstall(std::stop_token cancel) {
  std::optional<Release> found;
  {
    std::lock_guard lock(mu_);
    found = found_;
    // Any earlier stage is removed and installed_ is reset before the new download. A failure
    // below therefore leaves nothing staged, and Restart then reports "no staged release".
    discardStageLocked();
    installed_ = false;
  }
  if (!found) return unexpected(plainError("no release to download"));
  const Release& release = *found;
  // The file name becomes a path below the staging directory.
  if (!plainFileName(release.FileName)) return unexpected(plainError("invalid update artifact"));

  // A directory of our own (mode 0700), so nobody else can swap the file between download and install.
  std::string dir = (fs::path(temporaryDirectory()) / (std::string(kStagingPrefix) + "XXXXXX")).string();
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is passed.
  if (!::mkdtemp(dir.data())) return unexpected(files::systemError("mkdir", dir, errno));
  // Every failure after mkdtemp returns through abandon, which removes the staging directory with
  // all its contents.
  auto abandon = [&](Error e) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return unexpected(std::move(e));
  };

  std::string path = dir + "/" + release.FileName;
  // O_EXCL makes open fail if the name already exists. Mode 0700 leaves the staged executable
  // usable only by its owner. The descriptor is opened read-write because the hash is later read
  // through it.
  Descriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!file.valid()) return abandon(files::systemError("open", path, errno));

  // Reports every byte as taken, since writeAll either writes them all or fails.
  auto sink = [&](std::string_view bytes) -> Result<std::size_t> {
    VORLANE_CHECK(writeAll(file.get(), bytes, path));
    return bytes.size();
  };
  auto progress = [&](int64_t written, int64_t total) {
    if (!options_.emit) return;
    json::Value data = json::Value::object();
    data.set("written", written);
    data.set("total", total);
    options_.emit(kDownloadProgressEvent, data);
  };
  if (auto got = provider_->Download(cancel, release, sink, progress); !got)
    return abandon(std::move(got).error());

  if (options_.emit) options_.emit(kVerifyingEvent, json::Value());
  // The file is synced before hashing so the checked bytes are the ones on disk, and the hash is
  // read back through the same descriptor.
  if (::fsync(file.get()) != 0) return abandon(files::systemError("sync", path, errno));
  auto digest = hashFile(file.get(), path);
  if (!digest) return abandon(std::move(digest).error());
  const auto& v = release.Verification;
  // Every condition must hold: a verification block naming sha256 and ed25519, the file's digest
  // equal to the release's raw digest, and the signature over that digest valid for
  // options_.publicKey.
  if (!v || v->DigestAlgorithm != "sha256" || v->SignatureAlgorithm != "ed25519" || *digest != v->Digest ||
      !crypto::ed25519Verify(options_.publicKey, *digest, v->Signature)) {
    return abandon(verificationFailed());
  }
  // An error from close also counts as a failed download.
  if (!file.close()) return abandon(files::systemError("close", path, errno));

  // The stage is recorded only after verification and close have succeeded.
  std::lock_guard lock(mu_);
  staged_ = path;
  stagedDigest_ = *digest;
  return {};
}

std::string LinuxEngine::DownloadedPath() {
  std::lock_guard lock(mu_);
  return staged_;
}

// The caller must hold mu_. target must be an existing regular file, and its mode is carried over
// to the replacement.
Result<void> LinuxEngine::replaceLocked(const std::string& target, std::stop_token cancel) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return unexpected(files::systemError("stat", target, errno));
  if (!S_ISREG(st.st_mode)) return unexpected(plainError("not a regular file: " + target));

  Descriptor in(::open(staged_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return unexpected(files::systemError("open", staged_, errno));

  // The new file is written beside the target (the temporary folder may be another file system) and
  // renamed over it, so the target is never half written.
  std::string temp = (fs::path(target).parent_path() / ".vorlane-update-XXXXXX").string();
  // mkostemp fills in the X's and creates the file exclusively with O_CLOEXEC, so the exec never
  // inherits the copy's descriptor.
  Descriptor out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out.valid()) return unexpected(files::systemError("open", temp, errno));
  // On any failure the partial copy is closed and unlinked, and the target is left untouched.
  auto abandon = [&](Error e) {
    out.close();
    ::unlink(temp.c_str());
    return unexpected(std::move(e));
  };

  // Hashed again on the way, so exactly the verified bytes are installed.
  Sha256 sha;
  auto copied = readAll(in.get(), staged_, [&](std::string_view chunk) -> Result<void> {
    if (!sha.update(chunk)) return unexpected(plainError("sha256 failed"));
    return writeAll(out.get(), chunk, temp);
  });
  if (!copied) return abandon(std::move(copied).error());
  // Comparing with stagedDigest_ catches a staged file that changed after it was verified.
  if (sha.finish() != stagedDigest_) return abandon(verificationFailed());
  // & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
  // 0100755 becomes 0755.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return abandon(files::systemError("chmod", temp, errno));
  if (::fsync(out.get()) != 0) return abandon(files::systemError("sync", temp, errno));
  if (!out.close()) return abandon(files::systemError("close", temp, errno));
  // Cancellation is checked for the last time here, because after the rename the target is already
  // replaced.
  if (cancel.stop_requested()) return abandon(plainError("update restart cancelled"));
  // rename within one directory swaps the name in a single step, so the target path always names
  // either the old file or the complete new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(files::systemError("rename", temp, errno));

  // fsync on the directory makes the rename durable. A failure here is ignored, because the rename
  // has already taken effect.
  Descriptor folder(::open(fs::path(target).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
  // installed_ is set before the stage is removed, so a retried Restart skips the copy and only
  // execs the target again.
  installed_ = true;
  discardStageLocked();
  return {};
}

Result<void> LinuxEngine::Restart(std::stop_token cancel) {
  std::string target;
  {
    std::lock_guard lock(mu_);
    // Restart needs either a staged file or an earlier replacement whose exec failed.
    if (staged_.empty() && !installed_) return unexpected(plainError("no staged release"));
    // The target is resolved and replaced while mu_ is held, so DownloadAndInstall cannot discard
    // the stage in the middle of the copy.
    auto located = options_.target ? options_.target() : runningExecutable();
    if (!located) return unexpected(std::move(located).error());
    target = *located;
    if (!installed_) VORLANE_CHECK(replaceLocked(target, cancel));
  }
  // Quitting meanwhile wins: the new version starts with the next launch.
  if (cancel.stop_requested()) return unexpected(plainError("update restart cancelled"));
  // Explicit arguments take precedence over this process's own. If the chosen list is empty, the
  // target alone is used.
  std::vector<std::string> arguments = options_.arguments ? *options_.arguments : processArguments();
  if (arguments.empty()) arguments.push_back(target);
  // Either exec returns only on failure. installed_ stays true then, so a retry only execs again.
  return options_.exec ? options_.exec(target, arguments) : execProgram(target, arguments);
}

}  // namespace vorlane::updates
