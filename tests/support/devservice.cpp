/*
 * Starts the development service for a test suite and talks to its control API. devServicePath
 * decides which binary to run. The constructor starts it on a kernel-chosen loopback port and
 * builds the origin from its first stdout line. Any start failure is kept in error_ rather than
 * thrown. control sends requests under /_control/, and requestsTo and fault are built on top of
 * it.
 */
#include "support/devservice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/http/client.h"
#include "support/process.h"

namespace vorlane::test {

// Order: VORLANE_DEVSERVICE if set and non-empty, then the binary in VORLANE_BIN_DIR if it is
// found there, then the binary next to the running test executable, and finally the bare name.
std::string devServicePath() {
  if (const char* explicitPath = std::getenv("VORLANE_DEVSERVICE"); explicitPath && *explicitPath)
    return explicitPath;
  if (const char* bin = std::getenv("VORLANE_BIN_DIR"); bin && *bin) {
    std::string candidate = std::string(bin) + "/vorlane-devservice";
    if (!findProgram(candidate).empty()) return candidate;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return (self.parent_path() / "vorlane-devservice").string();
  return "vorlane-devservice";
}

DevService::DevService() {
  std::string program = devServicePath();
  if (findProgram(program).empty()) {
    error_ = "the development service is missing at " + program +
             " (build the vorlane-devservice target, or set VORLANE_DEVSERVICE)";
    return;
  }
  // Port 0 lets each run get its own port, so concurrent test processes do not collide.
  std::string args[] = {program, "--listen", "127.0.0.1:0"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_t pid = ::fork();
  // PR_SET_PDEATHSIG sends the service SIGTERM if the test process dies without stopping it. Only
  // stdout is redirected, so the service's stderr still reaches the test output.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    error_ = "fork failed";
    return;
  }
  pid_ = pid;

  // The first line announces the bound port.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Only the first line is kept; if no newline arrived, find returns npos and the whole text is
  // kept.
  line = line.substr(0, line.find('\n'));
  constexpr std::string_view kPrefix = "listening on ";
  if (line.rfind(kPrefix, 0) != 0) {
    error_ = "the development service did not start: \"" + line + "\"";
    return;
  }
  origin_ = "http://" + line.substr(kPrefix.size());
}

DevService::~DevService() {
  stopProcess(pid_);
}

// The body is sent as JSON only when it is not null. A transport error, a non-200 status or an
// unparseable answer adds a non-fatal failure and returns a null Value. Otherwise the answer's
// "data" member is returned.
json::Value DevService::control(std::string_view method, std::string_view path, const json::Value& body) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = origin_ + "/_control/" + std::string(path);
  if (!body.isNull()) {
    req.body = json::encode(body);
    req.headers.set("Content-Type", "application/json");
  }
  auto res = http::perform(req);
  if (!res) {
    ADD_FAILURE() << "control " << path << ": " << res.error().Message;
    return {};
  }
  auto decoded = json::parse(res->body);
  if (res->status != 200 || !decoded) {
    ADD_FAILURE() << "control " << path << ": status " << res->status << " " << res->body;
    return {};
  }
  return (*decoded)["data"];
}

// Keeps only the recorded requests whose path matches exactly, in the order requests() lists them.
json::Value DevService::requestsTo(std::string_view path) {
  json::Value out = json::Value::array();
  json::Value all = requests();
  for (const auto& r : all.items())
    if (r["path"].text() == path) out.push(r);
  return out;
}

// Sends a fault rule for a method and path, with the status to answer and how many times to apply
// it. The body is left out when it is null.
void DevService::fault(std::string_view method, std::string_view path, int status, const json::Value& body,
                       int times) {
  json::Value rule = json::Value::object();
  rule.set("method", method);
  rule.set("path", path);
  rule.set("status", status);
  if (!body.isNull()) rule.set("body", body);
  rule.set("times", times);
  control("POST", "faults", rule);
}

}  // namespace vorlane::test
