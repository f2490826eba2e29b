/*
 * Runs a test program as a child process with its output captured. The constructor forks,
 * redirects the child's stdout and stderr into pipes, applies environment changes and execs. The
 * parent keeps non-blocking read ends that drain() empties into buffers. firstLine, wait and the
 * text getters all drain before they answer. wait reaps the child and caches its status, and the
 * destructor ends the child before closing the pipes.
 */
#include "support/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorlane::test {

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  int out[2], err[2];
  // O_CLOEXEC keeps pipe ends out of any program the child execs, and dup2 gives fds 1 and 2
  // copies without that flag, so only those survive exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // These changes happen after fork, so they affect only the child's environment.
    for (const auto& [k, v] : env) {
      if (v.empty())
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> args;
    // `argv` is this constructor's own copy, so its buffers stay valid up to execv.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // After a failed exec this message goes into the captured stderr, and exit code 127 reports
    // the failure through wait.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends were closed above, so reading reaches end of file once the child and its
  // descendants exit.
  out_ = out[0];
  err_ = err[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  terminate();
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Waits up to 50 ms only when `block` is set. Each ready pipe is then read until read returns 0 or
// fails; non-blocking mode makes an empty pipe fail instead of hang. POLLHUP is included so output
// left after the child exits is still read.
void Child::drain(bool block) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, block ? 50 : 0) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    while (true) {
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) break;
      (i == 0 ? outBuf_ : errBuf_).append(buf, static_cast<std::size_t>(n));
    }
  }
}

// The line stays in outBuf_, so stdoutText still returns it. The loop stops early once the process
// has exited without writing a newline.
std::optional<std::string> Child::firstLine(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    drain(true);
    auto nl = outBuf_.find('\n');
    if (nl != std::string::npos) return outBuf_.substr(0, nl);
    if (wait(std::chrono::milliseconds(0))) return std::nullopt;
  }
  return std::nullopt;
}

// The do-while runs at least once, so a zero timeout still makes one non-blocking reap attempt. A
// signal death is reported as 128 plus the signal number, for example 143 for SIGTERM. The status
// is cached because a child can be reaped only once.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    if (status_) break;
    drain(timeout.count() > 0);
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  } while (std::chrono::steady_clock::now() < until);
  drain(false);
  return status_;
}

std::string Child::stderrText() {
  drain(false);
  return errBuf_;
}

std::string Child::stdoutText() {
  drain(false);
  return outBuf_;
}

// Nothing is sent when the child never started or was already reaped. Otherwise SIGKILL follows if
// SIGTERM has not ended it within 3 s.
void Child::terminate() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(3));
  }
}

std::string binPath(const std::string& name) {
  const char* dir = std::getenv("VORLANE_BIN_DIR");
  // Without VORLANE_BIN_DIR, the path is relative to the current directory.
  return std::string(dir ? dir : ".") + "/" + name;
}

// Binding port 0 on loopback makes the kernel pick a free port, which is read back and released.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vorlane::test
