#pragma once
// Fatal messages and the few log lines: standard error with a date and time prefix.
#include <string_view>

namespace vorlane::app {

void logLine(std::string_view message);
[[noreturn]] void fatal(std::string_view message);

}  // namespace vorlane::app
