/*
 * Exercises the update provider against a local HTTP server: reading keys from PEM, comparing
 * versions, naming artifacts per platform, checking the signed feed and downloading an artifact.
 * ProviderCheck builds a Signer, a ReleaseServer and a Provider pinned to that signer's raw public
 * key and the server's feed URL. Tests publish a signed envelope at the feed path and then call
 * check(). ProviderDownload builds the Release a successful check would describe and passes
 * Download a sink that records bytes, progress and the largest write. The table-driven tests
 * change one input per case and assert the exact error message.
 */
#include "updates/provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "updates/release_fixture.h"

namespace vorlane::updates {
namespace {

using test::ReleaseServer;
using test::Signer;

// Expected linux/amd64 name at version 0.2.0. kFilePath is the only folder the download URL checks
// accept, as the "another folder" case shows.
const std::string kFile = "Vorlane-0.2.0-linux-x64";
const std::string kFilePath = "/landing/releases/" + kFile;

// Produces a well-formed PEM public key of the wrong algorithm, so the type check can be told
// apart from a parse failure.
std::string x25519Pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                          EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key.get());
  char* data = nullptr;
  // BIO_get_mem_data returns the length and points data into the BIO's own buffer, so the bytes
  // are copied into the string before bio frees it.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The built-in key must decode to a raw 32-byte Ed25519 key.
TEST(UpdateKey, EmbeddedKeyIsAnEd25519Key) {
  auto key = PublicKey();
  ASSERT_TRUE(key) << key.error().Message;
  EXPECT_EQ(key->size(), 32u);
  auto provider = NewProvider();
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->feedURL(), "https://vorlane.top/landing/releases/update.json");
  EXPECT_EQ(provider->Name(), "vorlane");
}

// A Signer's own PEM must round-trip to exactly the raw key the Provider is given elsewhere.
TEST(UpdateKey, PemVariants) {
  Signer signer;
  auto own = publicKeyFromPem(signer.publicPem());
  ASSERT_TRUE(own) << own.error().Message;
  EXPECT_EQ(*own, signer.publicKey());

  struct Case {
    std::string name;
    std::string pem;
    std::string error;  // empty: any error other than the two named ones
  };
  const std::vector<Case> cases = {
      {"no PEM block", "not a key", "invalid embedded update key"},
      {"empty", "", "invalid embedded update key"},
      {"another key type", x25519Pem(), "invalid embedded update key type"},
      {"garbage inside the block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", ""},
  };
  // The last case has valid PEM armour around an undecodable body, so it must fail with some third
  // message rather than either of the two named ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = publicKeyFromPem(c.pem);
    ASSERT_FALSE(key);
    if (c.error.empty()) {
      EXPECT_NE(key.error().Message, "invalid embedded update key");
      EXPECT_NE(key.error().Message, "invalid embedded update key type");
    } else {
      EXPECT_EQ(key.error().Message, c.error);
    }
  }
}

// These cases are where text order and numeric order disagree. For "0.1.9" against "0.1.17", the
// character '9' sorts above '1', but 9 < 17, so the result must be false.
TEST(Newer, ComparesNumbersNotText) {
  struct Case {
    std::string candidate, current;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"0.1.18", "0.1.17", true}, {"0.1.17", "0.1.17", false},      {"0.1.9", "0.1.17", false},
      {"0.1.17", "0.1.9", true},  {"1.0.0", "0.99.99", true},       {"0.2.0", "0.1.99", true},
      {"0.1.16", "0.2.0", false}, {"999999999.0.0", "1.2.3", true},
  };
  for (const auto& c : cases) {
    auto got = newer(c.candidate, c.current);
    ASSERT_TRUE(got) << c.candidate << " " << c.current;
    EXPECT_EQ(*got, c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(Newer, RejectsMalformedVersions) {
  // Rejected are leading zeros, counts of parts other than three, whitespace, prefixes and signs,
  // suffixes, and the ten-digit "1234567890", while nine digits pass in the test above.
  for (std::string bad : {"1.02.3", "1.2", "1.2.3.4", "01.2.3", "1.2.3 ", "v1.2.3", "1234567890.0.0", "",
                          "1..3", "-1.2.3", "+1.2.3", "1.2.x", "1.2.3-beta"}) {
    // Each bad value is tried both as candidate and as the running version, so validation covers
    // both arguments.
    for (auto [candidate, current] :
         {std::pair{bad, std::string("0.1.17")}, std::pair{std::string("0.1.17"), bad}}) {
      auto got = newer(candidate, current);
      ASSERT_FALSE(got) << "'" << candidate << "' vs '" << current << "'";
      EXPECT_EQ(got.error().Message, "invalid release version");
    }
  }
}

// Only the three listed pairs have a name. Any other pair yields nullopt, including a known OS
// with another arch.
TEST(ArtifactFileName, FixedPerPlatform) {
  EXPECT_EQ(artifactFileName("darwin", "arm64", "1.2.3"), "Vorlane-1.2.3-mac-arm64.zip");
  EXPECT_EQ(artifactFileName("windows", "amd64", "1.2.3"), "Vorlane-1.2.3-windows-x64.exe");
  EXPECT_EQ(artifactFileName("linux", "amd64", "1.2.3"), "Vorlane-1.2.3-linux-x64");
  EXPECT_EQ(artifactFileName("linux", "arm64", "1.2.3"), std::nullopt);
  EXPECT_EQ(artifactFileName("darwin", "amd64", "1.2.3"), std::nullopt);
  EXPECT_EQ(artifactFileName("freebsd", "amd64", "1.2.3"), std::nullopt);
}

class ProviderCheck : public ::testing::Test {
 protected:
  // Content shared by every linuxArtifact row, so each row's size, digest and signature describe
  // these bytes.
  const std::string bytes = "#!/bin/sh\necho 0.2.0\n";
  Signer signer;
  ReleaseServer server;
  // Declared after signer and server so both exist before the Provider is built from their key and
  // URL.
  Provider provider{signer.publicKey(), server.feedURL()};

  // The version goes into the file name as well, because a row whose file name names another
  // version is rejected.
  json::Value linuxArtifact(std::string version = "0.2.0") {
    return test::artifact(signer, "linux", "amd64", "Vorlane-" + version + "-linux-x64", bytes);
  }
  void publish(const json::Value& feed) {
    server.answer(std::string(test::kFeedPath), test::envelope(signer, json::encode(feed)));
  }
  // Defaults describe a linux/amd64 client on 0.1.17, older than the 0.2.0 feeds most tests
  // publish. A default stop_token can never be stopped.
  Result<std::optional<Release>> check(std::string running = "0.1.17", std::string platform = "linux",
                                       std::string arch = "amd64") {
    return provider.Check(std::stop_token(), CheckRequest{running, platform, arch});
  }
};

TEST_F(ProviderCheck, DescribesTheNewerRelease) {
  json::Value f = test::feed(
      "0.2.0",
      {test::artifact(signer, "darwin", "arm64", "Vorlane-0.2.0-mac-arm64.zip", "mac"), linuxArtifact()});
  publish(f);
  auto got = check();
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_TRUE(got->has_value());
  const Release& r = **got;
  EXPECT_EQ(r.Version, "0.2.0");
  EXPECT_EQ(r.Channel, "preview");
  EXPECT_EQ(r.Notes, "修复若干问题");
  EXPECT_EQ(r.PublishedAt, "2025-03-01T08:00:00Z");
  EXPECT_EQ(r.FileName, kFile);
  EXPECT_EQ(r.Size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(r.Platform, "linux");
  EXPECT_EQ(r.Arch, "amd64");
  ASSERT_TRUE(r.Verification);
  EXPECT_EQ(r.Verification->DigestAlgorithm, "sha256");
  // Digest holds the raw SHA-256 bytes, not the hex text from the feed row. Signature is decoded
  // Base64, so it verifies directly over Digest.
  EXPECT_EQ(r.Verification->Digest, crypto::sha256Raw(bytes));
  EXPECT_EQ(r.Verification->SignatureAlgorithm, "ed25519");
  EXPECT_TRUE(crypto::ed25519Verify(signer.publicKey(), r.Verification->Digest, r.Verification->Signature));
  // The download URL points at the feed's own server under the releases folder, followed by the
  // file name.
  EXPECT_EQ(r.Metadata, (std::map<std::string, std::string>{{"url", server.url(kFilePath)}}));

  // The macOS row of the same feed.
  auto mac = check("0.1.17", "darwin", "arm64");
  ASSERT_TRUE(mac && mac->has_value());
  EXPECT_EQ((*mac)->FileName, "Vorlane-0.2.0-mac-arm64.zip");
}

// Upper-cases every artifact member name, spells the envelope's signature key in capitals and adds
// an unknown feed member. The check must still succeed, so member names match without regard to
// case and unknown members are ignored.
TEST_F(ProviderCheck, MemberNamesIgnoreCase) {
  json::Value a = linuxArtifact();
  json::Value shouting = json::Value::object();
  for (const auto& m : a.members()) {
    std::string key = m.key;
    for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    shouting.set(key, m.value);
  }
  json::Value f = test::feed("0.2.0", {shouting});
  f.set("unknown", "ignored");
  std::string payload = json::encode(f);
  json::Value e = json::Value::object();
  e.set("payload", crypto::base64Encode(payload));
  e.set("SIGNATURE", crypto::base64Encode(signer.sign(payload)));
  server.answer(std::string(test::kFeedPath), json::encode(e));
  auto got = check();
  ASSERT_TRUE(got) << got.error().Message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->FileName, kFile);
}

// An equal or older feed version is a successful result with no value, not an error.
TEST_F(ProviderCheck, NoUpdateWhenNotNewer) {
  for (std::string version : {"0.1.17", "0.1.9", "0.0.99"}) {
    publish(test::feed(version, {linuxArtifact(version)}));
    auto got = check();
    ASSERT_TRUE(got) << version << ": " << got.error().Message;
    EXPECT_FALSE(got->has_value()) << version;
  }
}

// Each case changes one thing of a good feed and names the failure.
TEST_F(ProviderCheck, Rejections) {
  using Mutate = std::function<void(json::Value & feed)>;
  struct Case {
    std::string name;
    Mutate feed;                                                  // change the feed document
    std::function<std::string(const std::string& payload)> wrap;  // make the served body
    std::string error;
  };
  // The default wrap: a correctly signed envelope around the encoded feed.
  auto signedBody = [&](const std::string& payload) { return test::envelope(signer, payload); };
  // Replaces one member of the first artifact row. Each case's feed starts with exactly one row,
  // from linuxArtifact.
  auto setArtifact = [](std::string key, json::Value v) {
    return [key, v](json::Value& f) { f.findExact("artifacts")->items()[0].set(key, v); };
  };
  // These cases fall into envelope errors, feed schema errors, version errors, platform selection
  // and artifact row checks. The 128 MiB case uses 134217728 + 1 bytes. The 31-byte digest drops
  // two hex characters from 64. Signing the hex text instead of the raw digest is rejected, so
  // artifact signatures must cover the raw digest bytes.
  const std::vector<Case> cases = {
      {"payload changed after signing",
       {},
       [&](const std::string& p) {
         // Signs the true payload, then swaps in a changed one under the old signature.
         std::string body = signedBody(p);
         auto env = *json::parse(body);
         std::string changed = p;
         // XOR with 1 flips the lowest bit of the middle byte, keeping the length. The expected
         // error shows the signature is checked before the payload is parsed.
         changed[changed.size() / 2] ^= 1;
         env.set("Payload", crypto::base64Encode(changed));
         return json::encode(env);
       },
       "release feed signature rejected"},
      {"signed by another key",
       {},
       [&](const std::string& p) { return test::envelope(Signer(), p); },
       "release feed signature rejected"},
      {"signature not Base64",
       {},
       [&](const std::string& p) {
         // Keeps a valid payload but makes the signature undecodable. This is reported as a
         // rejected signature, not as a malformed envelope.
         auto env = *json::parse(signedBody(p));
         env.set("Signature", "%%%");
         return json::encode(env);
       },
       "release feed signature rejected"},
      {"no signature",
       {},
       [&](const std::string& p) { return "{\"Payload\":\"" + crypto::base64Encode(p) + "\"}"; },
       "release feed signature rejected"},
      {"envelope not JSON",
       {},
       [](const std::string&) { return std::string("<html>"); },
       "invalid signed release feed"},
      {"envelope an array",
       {},
       [](const std::string&) { return std::string("[]"); },
       "invalid signed release feed"},
      {"payload a number",
       {},
       [](const std::string&) { return std::string("{\"Payload\":5}"); },
       "invalid signed release feed"},
      {"feed cut at the size cap",
       {},
       [&](const std::string& p) {
         // A good envelope after a long member: only its first 131072 bytes are read.
         return "{\"notes\":\"" + std::string(131072, 'n') + "\"," + signedBody(p).substr(1);
       },
       "invalid signed release feed"},
      {"schema 2", [](json::Value& f) { f.set("schema", 2); }, signedBody, "unsupported release feed"},
      {"schema as text", [](json::Value& f) { f.set("schema", "1"); }, signedBody,
       "unsupported release feed"},
      {"channel stable", [](json::Value& f) { f.set("channel", "stable"); }, signedBody,
       "unsupported release feed"},
      {"channel in capitals", [](json::Value& f) { f.set("channel", "Preview"); }, signedBody,
       "unsupported release feed"},
      {"publication time malformed", [](json::Value& f) { f.set("publishedAt", "yesterday"); }, signedBody,
       "unsupported release feed"},
      {"artifacts not a list", [](json::Value& f) { f.set("artifacts", "none"); }, signedBody,
       "unsupported release feed"},
      {"size as text", setArtifact("size", "21"), signedBody, "unsupported release feed"},
      {"payload not JSON",
       {},
       [&](const std::string&) { return signedBody("schema: 1"); },
       "unsupported release feed"},
      {"version with a leading zero", [](json::Value& f) { f.set("version", "1.02.3"); }, signedBody,
       "invalid release version"},
      {"version of two numbers", [](json::Value& f) { f.set("version", "1.2"); }, signedBody,
       "invalid release version"},
      {"two artifacts for the platform",
       [&](json::Value& f) { f.findExact("artifacts")->push(linuxArtifact()); }, signedBody,
       "duplicate platform release"},
      {"no artifact for the platform",
       [&](json::Value& f) {
         // Neither row matches. One has another arch, and the other spells the platform "Linux",
         // so platform values compare exactly even though member names ignore case.
         f.set("artifacts", json::Array{test::artifact(signer, "linux", "arm64", kFile, bytes),
                                        test::artifact(signer, "Linux", "amd64", kFile, bytes)});
       },
       signedBody, "no compatible update"},
      {"wrong file name", setArtifact("filename", "Vorlane-0.2.0-linux-x64.tar.gz"), signedBody,
       "invalid update artifact"},
      {"file name with a path", setArtifact("filename", "../Vorlane-0.2.0-linux-x64"), signedBody,
       "invalid update artifact"},
      {"file name of another version", setArtifact("filename", "Vorlane-0.1.99-linux-x64"), signedBody,
       "invalid update artifact"},
      {"size 0", setArtifact("size", 0), signedBody, "invalid update artifact"},
      {"size over 128 MiB", setArtifact("size", 134217729), signedBody, "invalid update artifact"},
      {"signature over the hexadecimal digest",
       setArtifact("signature", crypto::base64Encode(signer.sign(crypto::hash(bytes)))), signedBody,
       "artifact signature rejected"},
      {"digest of 31 bytes", setArtifact("sha256", crypto::hash(bytes).substr(2)), signedBody,
       "artifact signature rejected"},
      {"digest not hexadecimal", setArtifact("sha256", std::string(64, 'z')), signedBody,
       "artifact signature rejected"},
      {"artifact signature not Base64", setArtifact("signature", "not base64!"), signedBody,
       "artifact signature rejected"},
      {"digest of other bytes", setArtifact("sha256", crypto::hash("other")), signedBody,
       "artifact signature rejected"},
  };
  // Each case starts from a fresh valid feed, and answer() replaces the previous body at the feed
  // path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value f = test::feed("0.2.0", {linuxArtifact()});
    // An empty Mutate leaves the feed as built, for cases that only change the served body.
    if (c.feed) c.feed(f);
    server.answer(std::string(test::kFeedPath), c.wrap(json::encode(f)));
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.error);
  }
}

// A redirect from the feed is reported with its status, and its target must never be requested.
TEST_F(ProviderCheck, FeedStatusIsNotFollowed) {
  server.route(std::string(test::kFeedPath), [&](http::Request&, http::ResponseWriter& res) {
    res.setStatus(302);
    res.headers().set("Location", server.url("/elsewhere.json"));
  });
  server.answer("/elsewhere.json",
                test::envelope(signer, json::encode(test::feed("0.2.0", {linuxArtifact()}))));
  auto got = check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "release feed HTTP 302");
  EXPECT_EQ(server.hits("/elsewhere.json"), 0);

  // answer() replaces the redirect route at the same path.
  server.answer(std::string(test::kFeedPath), "gone", 404);
  got = check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, "release feed HTTP 404");
}

TEST_F(ProviderCheck, UnreachableFeedIsAnError) {
  // Connecting to port 1 on loopback is expected to fail. Such a transport failure must not be
  // flagged as user facing.
  Provider nowhere(signer.publicKey(), "http://127.0.0.1:1/landing/releases/update.json");
  auto got = nowhere.Check(std::stop_token(), CheckRequest{"0.1.17", "linux", "amd64"});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().userFacing());
}

class ProviderDownload : public ProviderCheck {
 protected:
  // Builds what a successful check would return for content: its size, the raw digest signed by
  // the fixture's signer, and a URL on the fixture server.
  Release release(std::string_view content) {
    Release r;
    r.Version = "0.2.0";
    r.FileName = kFile;
    r.Size = static_cast<int64_t>(content.size());
    r.Platform = "linux";
    r.Arch = "amd64";
    r.Verification = ReleaseVerification{"sha256", crypto::sha256Raw(content), "ed25519",
                                         signer.sign(crypto::sha256Raw(content))};
    r.Metadata["url"] = server.url(kFilePath);
    return r;
  }

  struct Outcome {
    Result<void> result;
    std::string received;
    std::vector<std::pair<int64_t, int64_t>> progress;
    std::size_t largestWrite = 0;
  };
  Outcome download(const Release& r, std::stop_token cancel = {}) {
    Outcome out;
    // Accepts every buffer whole, recording the bytes and the largest single write.
    ByteSink sink = [&](std::string_view b) -> Result<std::size_t> {
      out.received += b;
      out.largestWrite = std::max(out.largestWrite, b.size());
      return b.size();
    };
    out.result =
        provider.Download(cancel, r, sink, [&](int64_t w, int64_t t) { out.progress.emplace_back(w, t); });
    return out;
  }
};

TEST_F(ProviderDownload, StreamsInChunksWithProgress) {
  std::string content;
  // About 300000 bytes of distinct numbers, so misordered or repeated chunks would change the
  // received text.
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  const int64_t size = static_cast<int64_t>(content.size());
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    // stream() flushes before writing, so the body has no declared length. answer() lets the
    // length be declared.
    if (chunked) {
      server.stream(kFilePath, content);
    } else {
      server.answer(kFilePath, content);
    }
    Outcome out = download(release(content));
    ASSERT_TRUE(out.result) << out.result.error().Message;
    EXPECT_EQ(out.received, content);
    // With writes capped at 65536 bytes, 300000 bytes take at least five writes (300000 / 65536 ≈
    // 4.6), which matches the minimum progress count below.
    EXPECT_LE(out.largestWrite, 65536u);
    ASSERT_GE(out.progress.size(), 5u);
    for (std::size_t i = 1; i < out.progress.size(); ++i)
      EXPECT_GT(out.progress[i].first, out.progress[i - 1].first);
    // The last report equals (size, size). The total is known even for the streamed body, since it
    // comes from the Release's Size.
    EXPECT_EQ(out.progress.back(), std::make_pair(size, size));
  }
}

TEST_F(ProviderDownload, RefusesReleasesItCannotTrust) {
  const std::string content = "new program";
  server.answer(kFilePath, content);
  struct Case {
    std::string name;
    std::function<void(Release&)> change;
    std::string error;
  };
  // The URL must match the feed server's scheme, host and port, sit in the releases folder and end
  // in FileName. It must carry no user information, query or fragment.
  const std::vector<Case> cases = {
      {"no verification data", [](Release& r) { r.Verification.reset(); }, "unverified release"},
      {"other signature algorithm", [](Release& r) { r.Verification->SignatureAlgorithm = "rsa"; },
       "unverified release"},
      {"size 0", [](Release& r) { r.Size = 0; }, "unverified release"},
      {"size over 128 MiB", [](Release& r) { r.Size = 134217729; }, "unverified release"},
      {"another host", [](Release& r) { r.Metadata["url"] = "http://127.0.0.2:1" + kFilePath; },
       "invalid artifact URL"},
      {"another port", [&](Release& r) { r.Metadata["url"] = "http://127.0.0.1:1" + kFilePath; },
       "invalid artifact URL"},
      {"another scheme", [&](Release& r) { r.Metadata["url"] = "https" + server.url(kFilePath).substr(4); },
       "invalid artifact URL"},
      {"user information",
       [&](Release& r) { r.Metadata["url"] = "http://user@" + server.url(kFilePath).substr(7); },
       "invalid artifact URL"},
      {"a query", [&](Release& r) { r.Metadata["url"] = server.url(kFilePath) + "?x=1"; },
       "invalid artifact URL"},
      {"a fragment", [&](Release& r) { r.Metadata["url"] = server.url(kFilePath) + "#top"; },
       "invalid artifact URL"},
      {"another folder", [&](Release& r) { r.Metadata["url"] = server.url("/landing/" + kFile); },
       "invalid artifact URL"},
      {"another file name than described", [&](Release& r) { r.FileName = "Vorlane-0.2.1-linux-x64"; },
       "invalid artifact URL"},
      {"a file name with a path",
       [&](Release& r) {
         // The file name carries a path, and the URL resolves to that same path, yet the request
         // is still refused.
         r.FileName = "../" + kFile;
         r.Metadata["url"] = server.url("/landing/" + kFile);
       },
       "invalid artifact URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r = release(content);
    c.change(r);
    Outcome out = download(r);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().Message, c.error);
    EXPECT_TRUE(out.received.empty());
  }
  // Every refusal happens before any request reaches the server.
  EXPECT_EQ(server.hits(kFilePath), 0);

  // Without a url entry the download fails, with no message asserted.
  Release noUrl = release(content);
  noUrl.Metadata.clear();
  EXPECT_FALSE(download(noUrl).result);
}

TEST_F(ProviderDownload, ServerMisbehaviour) {
  const std::string content(100000, 'v');
  struct Case {
    std::string name;
    ReleaseServer::Route serve;
    std::string error;
  };
  // Without a flush, the server declares the 5000-byte length, which differs from Size and is
  // rejected. After a flush nothing is declared, so one byte over or under is caught while
  // reading.
  const std::vector<Case> cases = {
      {"not found",
       [](http::Request&, http::ResponseWriter& res) {
         res.setStatus(404);
         res.write("missing");
       },
       "artifact HTTP 404"},
      {"redirect",
       [&](http::Request&, http::ResponseWriter& res) {
         res.setStatus(302);
         res.headers().set("Location", server.url("/other"));
       },
       "artifact HTTP 302"},
      {"declared length differs",
       [&](http::Request&, http::ResponseWriter& res) { res.write(content.substr(0, 5000)); },
       "artifact size mismatch"},
      {"one byte more",
       [&](http::Request&, http::ResponseWriter& res) {
         res.flush();
         res.write(content + "v");
       },
       "artifact too large"},
      {"ends early",
       [&](http::Request&, http::ResponseWriter& res) {
         res.flush();
         res.write(content.substr(0, content.size() - 1));
       },
       "incomplete update download"},
      {"empty body", [](http::Request&, http::ResponseWriter& res) { res.flush(); },
       "incomplete update download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route(kFilePath, c.serve);
    Outcome out = download(release(content));
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().Message, c.error);
    // At most the release size reaches the sink, even when the server sends one byte more.
    EXPECT_LE(out.received.size(), content.size());
  }
}

TEST_F(ProviderDownload, SinkFailures) {
  // 70000 bytes exceed one 65536-byte write, but both sinks fail on the first write.
  const std::string content(70000, 's');
  server.answer(kFilePath, content);
  struct Case {
    std::string name;
    ByteSink sink;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short write", [](std::string_view b) -> Result<std::size_t> { return b.size() - 1; }, "short write"},
      {"write error",
       [](std::string_view) -> Result<std::size_t> { return unexpected(plainError("disk full")); },
       "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int progressCalls = 0;
    auto got = provider.Download({}, release(content), c.sink, [&](int64_t, int64_t) { ++progressCalls; });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.error);
    // Progress is reported only after a write succeeds in full, so a failing first write means no
    // progress calls.
    EXPECT_EQ(progressCalls, 0);
  }
}

TEST_F(ProviderDownload, StopsWhenCancelled) {
  const std::string content(200000, 'c');
  std::stop_source stop;
  // Sends 1000 bytes, then blocks the handler until the client disconnects or 10 seconds pass.
  server.route(kFilePath, [&](http::Request& req, http::ResponseWriter& res) {
    res.flush();
    res.write(content.substr(0, 1000));
    res.flush();
    // Hold the rest back until the client leaves.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so the wait ends only when the request's disconnect token
    // fires or on the timeout.
    cv.wait_for(lock, req.disconnected(), std::chrono::seconds(10), [] { return false; });
  });
  // Requests stop after 100 ms, while the download is blocked on the held-back body. The jthread
  // joins at scope end.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome out = download(release(content), stop.get_token());
  ASSERT_FALSE(out.result);
  // Well under the handler's 10-second hold, showing cancellation interrupts a blocked read
  // instead of waiting for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vorlane::updates
