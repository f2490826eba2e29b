#pragma once
// The update engine of the Linux build: the release is the executable itself. It is downloaded
// through the release feed into a private staging directory in the temporary folder, checked
// against the signed digest, and on restart copied beside the installed executable, renamed over it
// (keeping its mode) and executed with the arguments this process was started with.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "updates/engine.h"
#include "updates/provider.h"

namespace vorlane::updates {

struct LinuxEngineOptions {
  // The running version, e.g. "0.1.17".
  std::string version;
  std::string platform = "linux";
  std::string arch = "amd64";
  // The 32-byte Ed25519 key that release files are verified with.
  std::string publicKey;
  // Receives the progress and verifying events; may be empty.
  EventFunc emit;
  // The installed executable that a restart replaces; by default the running executable.
  std::function<Result<std::string>()> target;
  // Replaces the process with the program; returns only on failure. By default execv, with every
  // descriptor but the standard streams closed in the new program.
  std::function<Result<void>(const std::string& program, const std::vector<std::string>& arguments)> exec;
  // The arguments to restart with, the program name first; by default those of this process.
  std::optional<std::vector<std::string>> arguments;
};

class LinuxEngine final : public Engine {
 public:
  LinuxEngine(std::shared_ptr<const Provider> provider, LinuxEngineOptions options);

  [[nodiscard]] Result<std::optional<Release>> Check(std::stop_token cancel) override;
  [[nodiscard]] Result<void> DownloadAndInstall(std::stop_token cancel) override;
  std::string DownloadedPath() override;
  [[nodiscard]] Result<void> Restart(std::stop_token cancel) override;

 private:
  void discardStageLocked();
  Result<void> replaceLocked(const std::string& target, std::stop_token cancel);

  std::shared_ptr<const Provider> provider_;
  LinuxEngineOptions options_;

  std::mutex mu_;
  std::optional<Release> found_;
  // The verified file in its staging directory, and the digest it was verified with.
  std::string staged_;
  std::string stagedDigest_;
  // The installed executable was replaced, but starting it failed: a retry only starts it again.
  bool installed_ = false;
};

// Executes the program in place of this process with every inherited descriptor above the standard
// streams closed; returns only on failure.
[[nodiscard]] Result<void> execProgram(const std::string& program, const std::vector<std::string>& arguments);

// The arguments this process was started with, the program name first.
std::vector<std::string> processArguments();

}  // namespace vorlane::updates
