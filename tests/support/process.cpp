/*
 * Locates helper programs on PATH and runs them as children through fork and exec, with pipes for
 * standard input and output. runProgram writes the whole input first, then polls the output pipe
 * in short steps while asking waitpid whether the child has ended, and drains what is left once it
 * has. stopProcess escalates from SIGTERM to SIGKILL and also handles processes that are not our
 * children, such as daemons that forked away.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace vorlane::test {

namespace {

// The returned pointers point into `strings`, so that vector must outlive them and keep its size;
// the trailing null ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string findProgram(const std::string& name) {
  // A name with a slash is checked as a path and not searched: "./tool" comes back unchanged only
  // if it is an executable regular file.
  if (name.find('/') != std::string::npos) return executable(name) ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // Using <= also visits the piece after a trailing colon; empty pieces, as in "a::b", are skipped
  // rather than taken as the current folder.
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(start, colon - start);
    if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
    start = colon + 1;
  }
  return "";
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& input,
                     const std::optional<std::vector<std::string>>& env, std::chrono::milliseconds timeout,
                     bool quiet) {
  RunResult result;
  std::string program = findProgram(argv.at(0));
  if (program.empty()) return result;
  std::vector<std::string> args = argv, envs = env.value_or(std::vector<std::string>{});
  std::vector<char*> argp = pointers(args), envp = pointers(envs);

  int in[2], out[2];
  // Both pipes are close-on-exec; dup2 onto 0 and 1 in the child makes copies without that flag,
  // so only the standard streams reach the new program.
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    }
    if (env) {
      ::execve(program.c_str(), argp.data(), envp.data());
    } else {
      ::execv(program.c_str(), argp.data());
    }
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return result;
  }
  // Writing to a child that has already exited would otherwise raise SIGPIPE and end the test
  // program; this setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  if (!input.empty()) {
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(in[1]);

  // The output pipe may stay open after the program ends (a daemon it forked inherits it), so the
  // program's end, not the end of its output, finishes the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool ended = false;
  char buf[4096];
  while (!ended) {
    pollfd p{out[0], POLLIN, 0};
    // The 20 ms poll bounds each turn of the loop, so the child's end and the deadline are checked
    // regularly even when no output arrives.
    if (::poll(&p, 1, 20) > 0) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) result.output.append(buf, static_cast<std::size_t>(n));
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) ended = true;
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ::close(out[0]);
      return result;
    }
  }
  // Whatever the program wrote before it ended is still in the pipe.
  int flags = ::fcntl(out[0], F_GETFL);
  ::fcntl(out[0], F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    result.output.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // A child ended by a signal reports -1, the same as a timeout or a failed start.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void stopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  if (::kill(pid, SIGTERM) != 0) return;
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return;
    // Not our child: it is gone once signal 0 fails.
    if (done < 0 && errno == ECHILD && ::kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace vorlane::test
