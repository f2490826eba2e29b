/*
 * Keeps one instance per data directory without a session bus. An exclusive flock on a file marks
 * the holder, and a Unix socket beside it carries show requests. acquire either takes the lock and
 * listens, or finds it held, connects once and returns nullptr. The holder calls takeRequests
 * whenever the socket is readable.
 */
#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"

namespace vorlane::shell {

namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

bool socketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, so longer paths are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Asks the running instance to show its window. An unreachable one is left alone: the lock says it
// runs, and a second window is never the answer.
void askToShow(const std::string& path) {
  sockaddr_un address;
  if (!socketAddress(path, address)) return;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The connection itself is the request.
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
}

// Listens on the socket path, replacing a socket left behind by an instance that died.
int listenOn(const std::string& path) {
  sockaddr_un address;
  if (!socketAddress(path, address)) return -1;
  // Non-blocking, so takeRequests can drain the queue without stalling the main loop.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

InstanceLock::InstanceLock(int lock, int listen, std::string socketPath)
    : lock_(lock), listen_(listen), socketPath_(std::move(socketPath)) {}

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const std::string& dir) {
  VORLANE_CHECK(files::makeDirectories(dir));
  std::string lockPath = files::join(dir, kLockName);
  std::string socketPath = files::join(dir, kSocketName);
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(files::systemError("open", lockPath, errno));
  // EWOULDBLOCK means another process holds the lock; any other failure is an error.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return unexpected(files::systemError("lock", lockPath, err));
    askToShow(socketPath);
    return std::unique_ptr<InstanceLock>();
  }
  // A failed listen still yields the lock, only with no show requests received.
  int listen = listenOn(socketPath);
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, listen, listen >= 0 ? socketPath : ""));
}

InstanceLock::~InstanceLock() {
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(socketPath_.c_str());
  }
  if (lock_ >= 0) ::close(lock_);
}

// Returns true if at least one connection was waiting. EINTR retries; any other accept failure,
// such as an empty queue, ends the loop.
bool InstanceLock::takeRequests() {
  bool any = false;
  if (listen_ < 0) return false;
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return any;
    }
    any = true;
    ::close(fd);
  }
}

}  // namespace vorlane::shell
