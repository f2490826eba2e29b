/*
 * Provides the helpers the provider tests build on: an Ed25519 Signer, builders for artifact rows,
 * feeds and signed envelopes, a polling helper, a TMPDIR override and a loopback HTTP server.
 * Artifact rows sign the raw SHA-256 digest but carry it as hex. Envelopes sign the exact payload
 * bytes and carry both payload and signature as Base64. ReleaseServer looks up a route per path
 * under a mutex, counts every request, and answers paths without a route with 404.
 */
#include "updates/release_fixture.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/crypto.h"

namespace vorlane::updates::test {

namespace {
// key_ holds the EVP_PKEY as a shared_ptr<void>. This only casts it back.
EVP_PKEY* pkey(const std::shared_ptr<void>& key) {
  return static_cast<EVP_PKEY*>(key.get());
}
}  // namespace

Signer::Signer() {
  EVP_PKEY* made = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!made) throw std::runtime_error("cannot make an Ed25519 key");
  // The deleter casts back to EVP_PKEY so the key is freed with the matching OpenSSL call.
  key_ = std::shared_ptr<void>(made, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  // Ed25519 raw public keys are 32 bytes, and len is updated to the length actually written.
  if (EVP_PKEY_get_raw_public_key(made, raw, &len) != 1) throw std::runtime_error("no public key");
  publicKey_.assign(reinterpret_cast<char*>(raw), len);
}

std::string Signer::publicPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Writes the SubjectPublicKeyInfo PEM form that publicKeyFromPem accepts in the PemVariants
  // test.
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), pkey(key_)) != 1) throw std::runtime_error("cannot write PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string Signer::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 is a one-shot signature with no separate digest, so the digest argument is null and
  // the whole message goes to a single EVP_DigestSign call, producing 64 bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey(key_)) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  return std::string(reinterpret_cast<char*>(sig), len);
}

json::Value artifact(const Signer& signer, std::string_view platform, std::string_view arch,
                     std::string_view fileName, std::string_view bytes) {
  std::string digest = crypto::sha256Raw(bytes);
  json::Value a = json::Value::object();
  a.set("platform", platform);
  a.set("arch", arch);
  a.set("filename", fileName);
  // size is the byte length, sha256 is the hex of the raw digest, and the signature covers the raw
  // digest, not the hex.
  a.set("size", static_cast<long long>(bytes.size()));
  a.set("sha256", crypto::hexEncode(digest));
  a.set("signature", crypto::base64Encode(signer.sign(digest)));
  return a;
}

// These defaults are what DescribesTheNewerRelease expects. The Rejections cases change schema,
// channel and publishedAt away from them.
json::Value feed(std::string_view version, json::Array artifacts) {
  json::Value f = json::Value::object();
  f.set("schema", 1);
  f.set("version", version);
  f.set("channel", "preview");
  f.set("notes", "修复若干问题");
  f.set("publishedAt", "2025-03-01T08:00:00Z");
  f.set("artifacts", json::Value(std::move(artifacts)));
  return f;
}

std::string envelope(const Signer& signer, std::string_view payload) {
  json::Value e = json::Value::object();
  // Capitalised keys, while MemberNamesIgnoreCase shows other spellings are accepted too.
  e.set("Payload", crypto::base64Encode(payload));
  e.set("Signature", crypto::base64Encode(signer.sign(payload)));
  return json::encode(e);
}

// Polls every 2 ms until the deadline, then checks once more so a condition that turns true at the
// last moment still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

ScopedTmpdir::ScopedTmpdir(const std::string& dir) {
  // Remembers any previous TMPDIR so the destructor can restore it, or unset it if there was none.
  if (const char* old = std::getenv("TMPDIR")) old_ = old;
  ::setenv("TMPDIR", dir.c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
  if (old_) {
    ::setenv("TMPDIR", old_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

ReleaseServer::ReleaseServer() {
  // Port 0 lets the OS choose a free port, which url() later reads back.
  auto listened = http::Server::listen("127.0.0.1:0", [this](http::Request& req, http::ResponseWriter& res) {
    Route handler;
    {
      // Every request is counted, even to paths without a route. The handler is copied under the
      // lock and run outside it, so a handler that blocks cannot stall other requests or route()
      // calls.
      std::lock_guard lock(mu_);
      ++hits_[req.path()];
      auto it = routes_.find(req.path());
      if (it != routes_.end()) handler = it->second;
    }
    // One request per connection, so no idle connection outlives the test.
    res.headers().set("Connection", "close");
    if (!handler) {
      res.setStatus(404);
      return;
    }
    handler(req, res);
  });
  if (!listened) throw std::runtime_error("cannot listen: " + listened.error().Message);
  server_ = std::move(*listened);
  server_->start();
}

ReleaseServer::~ReleaseServer() {
  server_->close();
}

// Replaces any earlier route for the path, so tests can re-serve one path with new behaviour.
void ReleaseServer::route(const std::string& path, Route handler) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(handler);
}

void ReleaseServer::answer(const std::string& path, std::string body, int status) {
  route(path, [body = std::move(body), status](http::Request&, http::ResponseWriter& res) {
    res.setStatus(status);
    res.write(body);
  });
}

void ReleaseServer::stream(const std::string& path, std::string body) {
  route(path, [body = std::move(body)](http::Request&, http::ResponseWriter& res) {
    // Flushing before the write sends the response head first, so the body goes out without a
    // declared length.
    res.flush();
    res.write(body);
  });
}

std::string ReleaseServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
}

// A path never requested reports 0.
int ReleaseServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace vorlane::updates::test
