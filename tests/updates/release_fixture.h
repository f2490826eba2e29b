#pragma once
// Test releases: a throw-away Ed25519 signer, signed feeds and artifacts, and a loopback web server
// that publishes them.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/server.h"
#include "core/json.h"
#include "support/temp_dir.h"

namespace vorlane::updates::test {

using vorlane::test::TempDir;

// A fresh key pair for one test; the private half never leaves the process.
class Signer {
 public:
  Signer();
  // The 32 raw public key bytes.
  const std::string& publicKey() const { return publicKey_; }
  std::string publicPem() const;
  std::string sign(std::string_view message) const;

 private:
  std::shared_ptr<void> key_;  // EVP_PKEY
  std::string publicKey_;
};

// An artifact entry for the bytes: digest and a signature over the raw digest.
json::Value artifact(const Signer& signer, std::string_view platform, std::string_view arch,
                     std::string_view fileName, std::string_view bytes);
// A feed document of schema 1 on the "preview" channel.
json::Value feed(std::string_view version, json::Array artifacts);
// The envelope text around the payload, signed by the signer.
std::string envelope(const Signer& signer, std::string_view payload);

// Polls until the condition holds or the time is up; the condition's last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Points TMPDIR at a test directory for the object's life.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& dir);
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> old_;
};

inline constexpr std::string_view kFeedPath = "/landing/releases/update.json";

// Serves fixed answers or handlers by path on 127.0.0.1; counts the requests per path.
class ReleaseServer {
 public:
  using Route = std::function<void(http::Request&, http::ResponseWriter&)>;

  ReleaseServer();
  ~ReleaseServer();

  void route(const std::string& path, Route handler);
  // A plain answer with a Content-Length.
  void answer(const std::string& path, std::string body, int status = 200);
  // A chunked answer without Content-Length.
  void stream(const std::string& path, std::string body);

  std::string url(std::string_view path) const;
  std::string feedURL() const { return url(kFeedPath); }
  int hits(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace vorlane::updates::test
