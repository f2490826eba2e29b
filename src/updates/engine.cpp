#include "updates/engine.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace vorlane::updates {

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::string(dir) : std::string("/tmp");
}

Result<std::string> runningExecutable() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return unexpected(plainError("cannot find the running executable"));
  std::string exe(buffer, static_cast<std::size_t>(n));
  // Once the file was replaced the link names the old one as deleted; the path is still the same.
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  if (exe.ends_with(kDeleted) && !std::filesystem::exists(exe, ec)) exe.resize(exe.size() - kDeleted.size());
  std::filesystem::path resolved = std::filesystem::weakly_canonical(exe, ec);
  if (ec) return unexpected(plainError("resolve " + exe + ": " + ec.message()));
  return resolved.string();
}

}  // namespace vorlane::updates
