#pragma once
// A long-running child process for integration tests: started with extra environment, its output
// captured, ended (SIGTERM, then SIGKILL) when the object goes away.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::test {

class Child {
 public:
  // Starts argv[0] (a path) with the current environment plus `env` (an empty value unsets).
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits for the first line of standard output (without its line end); nothing on timeout or exit.
  std::optional<std::string> firstLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end; its exit status, or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything written so far (after wait: all of it).
  std::string stderrText();
  std::string stdoutText();
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  void drain(bool block);
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<int> status_;
};

// The build directory of the test binaries (VORLANE_BIN_DIR) joined with a file name.
std::string binPath(const std::string& name);
// A free loopback port at the time of asking.
int freePort();

}  // namespace vorlane::test
