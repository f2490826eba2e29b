/*
 * Fetches and checks release information for the update engine. Check downloads a signed JSON
 * envelope from the feed address and verifies its Ed25519 signature with the provider's key. It
 * then parses the payload, compares versions, picks the single asset for the requested platform
 * and architecture, checks that asset's name, size and signed digest, and builds a Release whose
 * download address sits next to the feed. Download accepts only such a Release: it rebuilds the
 * expected address from the feed, refuses any other, and streams the body to the caller's sink in
 * 64 KiB pieces while checking status, Content-Length and the exact byte count.
 */
#include "updates/provider.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/http/client.h"
#include "core/json.h"

namespace vorlane::updates {

namespace {

// Limits: the feed body is cut at 128 KiB, file bytes reach the sink in 64 KiB pieces, and the
// feed request may take 20 seconds while the file request may take 600.
constexpr std::size_t kMaxFeedBytes = 131072;
constexpr std::size_t kChunkBytes = 65536;
constexpr std::chrono::seconds kFeedTimeout{20};
constexpr std::chrono::seconds kClientTimeout{600};

Error failure(std::string message) {
  return plainError(std::move(message));
}

// The parts of an absolute URL that the feed and file addresses are compared by.
struct Url {
  std::string scheme;  // lowercase
  std::string userinfo;
  // Set whenever an @ appears in the authority, even with empty userinfo as in "//@host", so
  // Download can refuse any credentials.
  bool hasUserinfo = false;
  std::string host;  // with the port, as written
  std::string path;
  std::string query;
  std::string fragment;
};

Result<Url> parseUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return unexpected(failure("parse \"" + std::string(text) + "\": " + std::string(why)));
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ') return bad("invalid character in URL");
  }
  Url u;
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad("missing protocol scheme");
  // The scheme must start with a letter, and its later characters may also be digits, +, - or a
  // dot.
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return bad("invalid protocol scheme");
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return bad("missing host");
  rest.remove_prefix(2);
  // The fragment is split off before the query, so a ? after # stays part of the fragment.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    u.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // rfind takes the last @ before the first slash, so an @ inside the userinfo stays in userinfo.
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.hasUserinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // Only an empty authority is refused. The host is not checked further, and an empty path is
  // allowed.
  if (authority.empty()) return bad("missing host");
  u.host = std::string(authority);
  return u;
}

// The path of a release file: the feed's directory joined with the file name, cleaned.
std::string filePath(const Url& feed, std::string_view fileName) {
  // dir is everything before the last slash of the feed path, or empty when the path has none. For
  // example, "/rel/feed.json" with "Vorlane-1.2.3-linux-x64" joins to
  // "/rel/Vorlane-1.2.3-linux-x64", and lexically_normal also folds any "." and ".." segments.
  std::string dir = feed.path.substr(0, feed.path.rfind('/') == std::string::npos ? 0 : feed.path.rfind('/'));
  std::string joined = dir + "/" + std::string(fileName);
  return std::filesystem::path(joined).lexically_normal().generic_string();
}

// True only for one path component: not empty, not . or .., and without a slash.
bool plainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Reading of the feed's records: member names without regard to case, unknown members ignored,
// and a member of the wrong kind is a malformed document.
bool readString(const json::Value& object, std::string_view key, std::string& out) {
  // A missing or null member leaves out unchanged and counts as success. Only a present value that
  // is not a string fails.
  const json::Value* v = object.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->string();
  return true;
}

bool readInt(const json::Value& object, std::string_view key, int64_t& out) {
  const json::Value* v = object.find(key);
  // Same rule as readString: missing or null succeeds, and a present value for which int64() gives
  // nothing fails.
  if (!v || v->isNull()) return true;
  auto n = v->int64();
  if (!n) return false;
  out = *n;
  return true;
}

// True only if count characters exist from at onward and all of them are digits. A range past the
// end gives false instead of reading out of bounds.
bool digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return false;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "2025-01-31T08:00:00Z", "2025-01-31T08:00:00.5+08:00".
bool rfc3339(std::string_view s) {
  // The fixed shape YYYY-MM-DDTHH:MM:SS is checked position by position, with at least 20
  // characters required so that some zone follows.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  auto num = [&](std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
  // Month must be 1–12 and day 1–31 whatever the month, hour at most 23, minute at most 59, and
  // second at most 60.
  if (num(5) < 1 || num(5) > 12 || num(8) < 1 || num(8) > 31 || num(11) > 23 || num(14) > 59 || num(17) > 60)
    return false;
  std::size_t i = 19;
  // An optional fraction needs at least one digit. The rest must then be exactly Z or z, or a
  // ±HH:MM offset whose digits are not range-checked. In "08:00:00.5+08:00", the fraction is "5"
  // and the zone is "+08:00".
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
         digits(zone, 4, 2);
}

// One file entry of the feed as read. Members absent from the JSON keep their defaults: empty
// text, and size 0.
struct Asset {
  std::string platform;
  std::string arch;
  std::string filename;
  int64_t size = 0;
  std::string sha256;
  std::string signature;
};

// The signed payload's fields. schema stays 0 when absent, and Check rejects that because it
// requires 1.
struct Feed {
  int64_t schema = 0;
  std::string version;
  std::string channel;
  std::string notes;
  std::string publishedAt;
  std::vector<Asset> artifacts;
};

// Any JSON error, a top-level value that is neither object nor null, or a member of the wrong kind
// rejects the whole feed. So does a publishedAt that is present but not RFC 3339, or artifacts
// that is not an array of objects or nulls.
std::optional<Feed> parseFeed(std::string_view payload) {
  auto doc = json::parse(payload);
  if (!doc || !(doc->isObject() || doc->isNull())) return std::nullopt;
  Feed feed;
  if (!readInt(*doc, "schema", feed.schema) || !readString(*doc, "version", feed.version) ||
      !readString(*doc, "channel", feed.channel) || !readString(*doc, "notes", feed.notes) ||
      !readString(*doc, "publishedAt", feed.publishedAt)) {
    return std::nullopt;
  }
  if (doc->find("publishedAt") && !doc->find("publishedAt")->isNull() && !rfc3339(feed.publishedAt))
    return std::nullopt;
  if (const json::Value* list = doc->find("artifacts"); list && !list->isNull()) {
    if (!list->isArray()) return std::nullopt;
    for (const json::Value& item : list->items()) {
      if (!(item.isObject() || item.isNull())) return std::nullopt;
      Asset a;
      if (!readString(item, "platform", a.platform) || !readString(item, "arch", a.arch) ||
          !readString(item, "filename", a.filename) || !readInt(item, "size", a.size) ||
          !readString(item, "sha256", a.sha256) || !readString(item, "signature", a.signature)) {
        return std::nullopt;
      }
      feed.artifacts.push_back(std::move(a));
    }
  }
  return feed;
}

// Accepts only 1 to 18 ASCII digits, which stay below 10^18 and cannot overflow uint64. Anything
// else, including a missing header, counts as unknown.
std::optional<uint64_t> contentLength(const http::Headers& headers) {
  auto text = headers.get("Content-Length");
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Deleter so the buffers returned by PEM_read_bio are released with OPENSSL_free.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

}  // namespace

// Reads the first PEM block and requires its bytes to be exactly one DER SubjectPublicKeyInfo of
// type Ed25519. Returns the raw 32-byte key, the form that ed25519Verify receives in Check.
Result<std::string> publicKeyFromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return unexpected(failure("invalid embedded update key"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    // Failed parses leave entries in the thread's error queue that later TLS calls would misread.
    ERR_clear_error();
    return unexpected(failure("invalid embedded update key"));
  }
  // Ownership is taken right after the read succeeds, so every later return frees all three
  // buffers.
  std::unique_ptr<char, OpenSslFree> nameOwner(name);
  std::unique_ptr<char, OpenSslFree> headerOwner(header);
  std::unique_ptr<unsigned char, OpenSslFree> dataOwner(data);

  const unsigned char* cursor = data;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &cursor, length),
                                                          EVP_PKEY_free);
  // cursor != data + length rejects trailing bytes after the key structure.
  if (!key || cursor != data + length) {
    ERR_clear_error();
    return unexpected(failure("invalid public key: not a SubjectPublicKeyInfo structure"));
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return unexpected(failure("invalid embedded update key type"));
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != sizeof raw)
    return unexpected(failure("invalid embedded update key type"));
  return std::string(reinterpret_cast<char*>(raw), len);
}

Result<std::string> PublicKey() {
  return publicKeyFromPem(embeddedUpdateKeyPem());
}

// A Provider is returned only when the embedded key reads as a valid Ed25519 key.
Result<Provider> NewProvider() {
  VORLANE_TRY(std::string key, PublicKey());
  return Provider(std::move(key));
}

// Both versions must be exactly MAJOR.MINOR.PATCH, using plain decimal numbers of at most 9 digits
// with no leading zeros. Anything else, such as "1.2", "01.2.3" or "1.2.3-rc1", is an error rather
// than "not newer". The arrays compare element by element, so "1.10.0" is newer than "1.9.7".
Result<bool> newer(std::string_view candidate, std::string_view current) {
  auto parse = [](std::string_view v) -> std::optional<std::array<uint64_t, 3>> {
    std::array<uint64_t, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
      std::size_t end = i < 2 ? v.find('.') : v.size();
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view part = v.substr(0, end);
      if (part.empty() || part.size() > 9 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
      uint64_t n = 0;
      for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      parts[i] = n;
      v = i < 2 ? v.substr(end + 1) : std::string_view();
    }
    return parts;
  };
  auto a = parse(candidate);
  auto b = parse(current);
  if (!a || !b) return unexpected(failure("invalid release version"));
  return *a > *b;
}

// Only three platform and architecture pairs have a name, and any other pair gives nothing. For
// example, linux with amd64 at 1.2.3 gives "Vorlane-1.2.3-linux-x64".
std::optional<std::string> artifactFileName(std::string_view platform, std::string_view arch,
                                            std::string_view version) {
  std::string suffix;
  if (platform == "darwin" && arch == "arm64") {
    suffix = "-mac-arm64.zip";
  } else if (platform == "windows" && arch == "amd64") {
    suffix = "-windows-x64.exe";
  } else if (platform == "linux" && arch == "amd64") {
    suffix = "-linux-x64";
  } else {
    return std::nullopt;
  }
  return "Vorlane-" + std::string(version) + suffix;
}

Provider::Provider(std::string key, std::string feedURL)
    : key_(std::move(key)), feedURL_(std::move(feedURL)) {}

Result<std::optional<Release>> Provider::Check(std::stop_token cancel, const CheckRequest& request) const {
  http::ClientRequest get;
  get.url = feedURL_;
  get.timeout = kFeedTimeout;
  get.cancel = std::move(cancel);
  // A longer body is cut at the cap; what is left then fails to parse.
  get.maxBody = kMaxFeedBytes;
  VORLANE_TRY(http::ClientResponse answer, http::perform(get));
  // Any status other than 200 fails.
  if (answer.status != 200) return unexpected(failure("release feed HTTP " + std::to_string(answer.status)));

  // The envelope carries base64 Payload and Signature. The signature covers the decoded payload
  // bytes, and the payload is parsed only after it verifies.
  auto envelope = json::parse(answer.body);
  std::string payload64, signature64;
  if (!envelope || !(envelope->isObject() || envelope->isNull()) ||
      !readString(*envelope, "Payload", payload64) || !readString(*envelope, "Signature", signature64)) {
    return unexpected(failure("invalid signed release feed"));
  }
  auto payload = crypto::base64Decode(payload64);
  auto signature = crypto::base64Decode(signature64);
  if (!payload || !signature || !crypto::ed25519Verify(key_, *payload, *signature))
    return unexpected(failure("release feed signature rejected"));

  auto feed = parseFeed(*payload);
  // Only schema 1 of the preview channel is accepted.
  if (!feed || feed->schema != 1 || feed->channel != "preview")
    return unexpected(failure("unsupported release feed"));

  VORLANE_TRY(bool isNewer, newer(feed->version, request.Version));
  // A version that is not newer is a success with no release, not an error.
  if (!isNewer) return std::optional<Release>();

  const Asset* asset = nullptr;
  // Exactly one artifact may match the platform and architecture. Two matches fail instead of one
  // being chosen.
  for (const Asset& a : feed->artifacts) {
    if (a.platform != request.Platform || a.arch != request.Arch) continue;
    if (asset) return unexpected(failure("duplicate platform release"));
    asset = &a;
  }
  if (!asset) return unexpected(failure("no compatible update"));

  auto expected = artifactFileName(request.Platform, request.Arch, feed->version);
  // The artifact's name must equal the one derived from platform, arch and feed version, and its
  // size must lie between 1 and kMaxArtifactSize.
  if (!expected || asset->filename != *expected || asset->size < 1 || asset->size > kMaxArtifactSize)
    return unexpected(failure("invalid update artifact"));

  // sha256 is hex for a 32-byte digest, and the artifact signature covers those raw digest bytes
  // rather than the file. The engine later hashes the downloaded file and compares the two.
  auto digest = crypto::hexDecode(asset->sha256);
  auto artifactSignature = crypto::base64Decode(asset->signature);
  if (!digest || !artifactSignature || digest->size() != 32 ||
      !crypto::ed25519Verify(key_, *digest, *artifactSignature)) {
    return unexpected(failure("artifact signature rejected"));
  }

  VORLANE_TRY(Url feedUrl, parseUrl(feedURL_));
  Release release;
  release.Version = feed->version;
  release.Channel = feed->channel;
  release.Notes = feed->notes;
  release.PublishedAt = feed->publishedAt;
  release.FileName = asset->filename;
  release.Size = asset->size;
  release.Platform = request.Platform;
  release.Arch = request.Arch;
  release.Verification =
      ReleaseVerification{"sha256", std::move(*digest), "ed25519", std::move(*artifactSignature)};
  // The download address uses only the feed's scheme, host and directory, dropping any userinfo,
  // query and fragment of the feed URL.
  release.Metadata["url"] = feedUrl.scheme + "://" + feedUrl.host + filePath(feedUrl, asset->filename);
  return std::optional<Release>(std::move(release));
}

Result<void> Provider::Download(std::stop_token cancel, const Release& release, const ByteSink& sink,
                                const ProgressFunc& progress) const {
  if (!release.Verification || release.Verification->SignatureAlgorithm != "ed25519" || release.Size < 1 ||
      release.Size > kMaxArtifactSize) {
    return unexpected(failure("unverified release"));
  }
  auto urlText = release.Metadata.find("url");
  VORLANE_TRY(Url fileUrl,
              parseUrl(urlText == release.Metadata.end() ? std::string_view() : urlText->second));
  VORLANE_TRY(Url feedUrl, parseUrl(feedURL_));
  // Only the file beside the feed may be fetched, whatever the description says.
  if (fileUrl.scheme != feedUrl.scheme || fileUrl.host != feedUrl.host || fileUrl.hasUserinfo ||
      !fileUrl.query.empty() || !fileUrl.fragment.empty() || !plainFileName(release.FileName) ||
      fileUrl.path != filePath(feedUrl, release.FileName)) {
    return unexpected(failure("invalid artifact URL"));
  }

  // Size is known to be at least 1 here, so the cast keeps its value.
  const uint64_t size = static_cast<uint64_t>(release.Size);
  std::optional<Error> stopped;  // why this side ended the transfer
  uint64_t received = 0;
  int64_t written = 0;
  // pending buffers received bytes until a full 64 KiB piece is ready. Only the final remainder
  // reaches the sink in a smaller piece.
  std::string pending;
  pending.reserve(kChunkBytes);

  // Hands the first `n` pending bytes to the sink.
  auto flush = [&](std::size_t n) -> bool {
    auto took = sink(std::string_view(pending).substr(0, n));
    if (!took) {
      stopped = std::move(took).error();
      return false;
    }
    // A sink that reports fewer bytes than offered ends the download. pending is trimmed only
    // after a successful hand-off.
    if (*took < n) {
      stopped = failure("short write");
      return false;
    }
    written += static_cast<int64_t>(n);
    pending.erase(0, n);
    if (progress) progress(written, release.Size);
    return true;
  };

  http::ClientRequest get;
  get.url = fileUrl.scheme + "://" + fileUrl.host + fileUrl.path;
  get.timeout = kClientTimeout;
  get.cancel = std::move(cancel);
  // A status other than 200, or a Content-Length that differs from the expected size, marks the
  // transfer as stopped. A missing or zero length is accepted, and the byte count is checked at
  // the end instead.
  get.onHeaders = [&](int status, const http::Headers& headers) {
    if (status != 200) {
      stopped = failure("artifact HTTP " + std::to_string(status));
      return;
    }
    if (auto length = contentLength(headers); length && *length > 0 && *length != size)
      stopped = failure("artifact size mismatch");
  };
  get.onData = [&](std::string_view chunk) {
    // Returning false ends the transfer, and stopped holds the reason.
    if (stopped) return false;
    // Bytes beyond release.Size are refused before buffering, so at most Size bytes reach the
    // sink. For example, with Size 100000 and 65536 already received, a 40000-byte chunk would
    // make 105536 and stops the transfer.
    if (received + chunk.size() > size) {
      stopped = failure("artifact too large");
      return false;
    }
    received += chunk.size();
    pending.append(chunk);
    // For example, 150000 pending bytes are flushed as two 65536-byte pieces, leaving 18928 for
    // later.
    while (pending.size() >= kChunkBytes) {
      if (!flush(kChunkBytes)) return false;
    }
    return true;
  };

  auto answer = http::perform(get);
  // A reason set on this side takes precedence over whatever perform reports for the ended
  // transfer.
  if (stopped) return unexpected(std::move(*stopped));
  if (!answer) return unexpected(std::move(answer).error());
  if (answer->status != 200) return unexpected(failure("artifact HTTP " + std::to_string(answer->status)));
  // The last partial piece is flushed only after a complete 200 response.
  if (!pending.empty() && !flush(pending.size())) return unexpected(std::move(*stopped));
  // written must equal the expected size exactly, so a short body sent without Content-Length
  // fails here.
  if (static_cast<uint64_t>(written) != size) return unexpected(failure("incomplete update download"));
  return {};
}

}  // namespace vorlane::updates
