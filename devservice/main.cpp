// vorlane-devservice --listen 127.0.0.1:PORT [--fast]
// Serves the development service on a loopback address until SIGINT or SIGTERM. The first line on
// standard output is "listening on HOST:PORT" with the port actually bound (port 0 picks a free one).
// --fast starts with model answers in fast mode, as benchmarks want their upstream (a reset through the
// control API returns to the usual answers).
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "core/http/server.h"
#include "devservice/service.h"

namespace {

using vorlane::devservice::kDemoCode;
using vorlane::devservice::kDemoPassword;
using vorlane::devservice::kLegacyPhone;
using vorlane::devservice::kNativePhone;

// Splits "HOST:PORT" or "[V6]:PORT"; the host must be a loopback address literal.
bool loopbackListen(const std::string& address, std::string& host) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  for (char c : address.substr(colon + 1))
    if (c < '0' || c > '9') return false;
  host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

int usage() {
  std::cerr << "usage: vorlane-devservice --listen 127.0.0.1:PORT [--fast]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  bool fast = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (arg.rfind("--listen=", 0) == 0) {
      listen = arg.substr(9);
    } else if (arg == "--fast") {
      fast = true;
    } else {
      return usage();
    }
  }
  std::string host;
  if (!loopbackListen(listen, host)) {
    std::cerr << "vorlane-devservice: refusing to listen on " << listen
              << ": only loopback addresses are allowed\n";
    return 2;
  }

  // The signals are taken by sigwait below; block them before any thread starts so none gets them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vorlane::devservice::State state;
  if (fast) vorlane::devservice::useFastAnswers(state);
  auto server = vorlane::http::Server::listen(
      listen, vorlane::devservice::withFastAnswers(state, vorlane::devservice::makeHandler(state)));
  if (!server) {
    std::cerr << "vorlane-devservice: " << server.error().Message << "\n";
    return 1;
  }
  (*server)->start();

  std::printf("listening on %s:%u\n", host.c_str(), static_cast<unsigned>((*server)->port()));
  std::printf("demo accounts (password \"%s\", SMS code %s for both):\n", kDemoPassword.data(),
              kDemoCode.data());
  std::printf("  %s  older account kind (per-installation keys)\n", kLegacyPhone.data());
  std::printf("  %s  native account kind (group keys, native API)\n", kNativePhone.data());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stops, &received);
  (*server)->close();
  return 0;
}
