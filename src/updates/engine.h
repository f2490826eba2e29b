#pragma once
// The update engine as the controller drives it: find a release, download and stage it, restart into
// it. A platform implements it; the engine reports download progress and verification as events.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "updates/provider.h"

namespace vorlane::updates {

// Engine events. Progress data: {"written": bytes so far, "total": bytes of the file}; verifying: null.
inline constexpr std::string_view kDownloadProgressEvent = "vorlane:update-progress";
inline constexpr std::string_view kVerifyingEvent = "vorlane:update-verifying";

// Staging directories are made directly in the temporary directory with names starting so.
inline constexpr std::string_view kStagingPrefix = "vorlane-stage";

using EventFunc = std::function<void(std::string_view name, const json::Value& data)>;

// The system's temporary directory: TMPDIR, or "/tmp" when that is empty.
std::string temporaryDirectory();
// The running executable's path with symbolic links resolved.
[[nodiscard]] Result<std::string> runningExecutable();

class Engine {
 public:
  virtual ~Engine() = default;
  // The newer release, or nothing when the running version is current.
  [[nodiscard]] virtual Result<std::optional<Release>> Check(std::stop_token cancel) = 0;
  // Downloads, verifies and stages the release found by the last Check.
  [[nodiscard]] virtual Result<void> DownloadAndInstall(std::stop_token cancel) = 0;
  // The staged file's path, or empty text.
  virtual std::string DownloadedPath() = 0;
  // Replaces the installed application with the staged one and starts it; returns only on failure
  // (or, where the platform restarts through a helper, once the helper has taken over).
  [[nodiscard]] virtual Result<void> Restart(std::stop_token cancel) = 0;
};

}  // namespace vorlane::updates
