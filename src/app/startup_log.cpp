#include "app/startup_log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace vorlane::app {

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void fatal(std::string_view message) {
  logLine(message);
  std::fflush(stdout);
  // Background tasks may be running (a poll of the service, say); the exit handlers of the libraries
  // would tear down state under them, so the process ends without running them.
  std::_Exit(1);
}

}  // namespace vorlane::app
