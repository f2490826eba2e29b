#pragma once
// The signed release feed: the one release source of the update engine. The feed and every release
// file's digest are signed with Ed25519; the verifying key is built into the program.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vorlane::updates {

// The PEM text of the update signing key, laid into the program at build time.
std::string_view embeddedUpdateKeyPem();

inline constexpr std::string_view kDefaultFeedURL = "https://vorlane.top/landing/releases/update.json";
// Release files are capped at 128 MiB.
inline constexpr int64_t kMaxArtifactSize = 134217728;

// The 32-byte Ed25519 public key of the embedded PEM text.
[[nodiscard]] Result<std::string> PublicKey();
// The same for any PEM text (the first PEM block must be an Ed25519 SubjectPublicKeyInfo).
[[nodiscard]] Result<std::string> publicKeyFromPem(std::string_view pem);

// Whether the candidate version is newer than the current one. Both must be three dot-separated
// decimal numbers without leading zeros, each at most nine digits.
[[nodiscard]] Result<bool> newer(std::string_view candidate, std::string_view current);

// The release file name for a platform and architecture, or nothing when that pair cannot be updated.
std::optional<std::string> artifactFileName(std::string_view platform, std::string_view arch,
                                            std::string_view version);

// What the engine asks for: the running version and the system it runs on ("linux", "amd64", ...).
struct CheckRequest {
  std::string Version;
  std::string Platform;
  std::string Arch;
};

struct ReleaseVerification {
  std::string DigestAlgorithm;     // "sha256"
  std::string Digest;              // the 32 raw digest bytes
  std::string SignatureAlgorithm;  // "ed25519"
  std::string Signature;           // the signature bytes, over the raw digest
};

// The release a check found: the feed's facts, the one file that fits the running system, and the
// data to verify that file with.
struct Release {
  std::string Version;
  std::string Channel;
  std::string Notes;
  std::string PublishedAt;
  std::string FileName;
  int64_t Size = 0;
  std::string Platform;
  std::string Arch;
  std::optional<ReleaseVerification> Verification;
  // "url": where the file is downloaded from.
  std::map<std::string, std::string> Metadata;
};

// Takes bytes and answers how many it took; fewer than given is a short write.
using ByteSink = std::function<Result<std::size_t>(std::string_view bytes)>;
// Called with the bytes written so far and the total.
using ProgressFunc = std::function<void(int64_t written, int64_t total)>;

class Provider {
 public:
  // `key` is the 32-byte Ed25519 public key; the feed URL is fixed for the provider's life.
  explicit Provider(std::string key, std::string feedURL = std::string(kDefaultFeedURL));

  // The name the engine knows this release source by.
  std::string Name() const { return "vorlane"; }
  const std::string& feedURL() const { return feedURL_; }

  // Fetches and verifies the feed; nothing when the feed's release is not newer than the running one.
  [[nodiscard]] Result<std::optional<Release>> Check(std::stop_token cancel,
                                                     const CheckRequest& request) const;

  // Streams the release file to the sink in chunks of at most 64 KiB. The bytes are not hashed here:
  // the engine verifies them.
  [[nodiscard]] Result<void> Download(std::stop_token cancel, const Release& release, const ByteSink& sink,
                                      const ProgressFunc& progress = {}) const;

 private:
  std::string key_;
  std::string feedURL_;
};

// A provider over the embedded key and the default feed.
[[nodiscard]] Result<Provider> NewProvider();

}  // namespace vorlane::updates
