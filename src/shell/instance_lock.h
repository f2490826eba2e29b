#pragma once
// Single instance where there is no session bus to hold the application's name: a lock file in the
// data directory, and a socket beside it through which a second start asks the first to show its
// window.
#include <memory>
#include <string>

#include "core/result.h"

namespace vorlane::shell {

class InstanceLock {
 public:
  // Takes the lock in the directory (created when missing). The lock when this process is the first;
  // nullptr when another process holds it (that process has then been asked to show its window,
  // where its socket could be reached).
  [[nodiscard]] static Result<std::unique_ptr<InstanceLock>> acquire(const std::string& dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The listening socket to watch for show requests; -1 when there is none (the directory's path is
  // too long for a socket address).
  int listenFd() const { return listen_; }
  // Accepts every pending request; true when there was at least one.
  bool takeRequests();

 private:
  InstanceLock(int lock, int listen, std::string socketPath);
  int lock_ = -1;
  int listen_ = -1;
  std::string socketPath_;
};

}  // namespace vorlane::shell
