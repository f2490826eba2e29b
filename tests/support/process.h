#pragma once
// Starting helper programs from tests: run one to its end with its output captured, or keep one
// running in the background and stop it again by its process id.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::test {

// A program of that name on PATH (or the path itself when it contains a slash); empty when missing.
std::string findProgram(const std::string& name);

struct RunResult {
  // The exit status; -1 when the program did not end in time (it is then killed) or could not start.
  int status = -1;
  std::string output;  // standard output
};

// Runs the program with these arguments, writes `input` to its standard input, and waits at most
// `timeout` for it to end. `env` (NAME=VALUE entries) replaces the environment when given. Its
// standard error goes to ours unless `quiet`.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = {},
                     const std::optional<std::vector<std::string>>& env = std::nullopt,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20), bool quiet = false);

// Ends a process this test program started: SIGTERM, then SIGKILL after a grace period; reaps it
// when it is our child.
void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace vorlane::test
