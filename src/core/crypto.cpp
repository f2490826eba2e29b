/*
 * Wraps OpenSSL hashing and Ed25519 verification and the kernel's getrandom, and implements hex
 * and Base64 by hand. The functions are independent and keep no state. hash and randomToken both
 * pass raw bytes through hexEncode. The decoders return nothing, never partial output, on
 * malformed input.
 */
#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vorlane::crypto {

std::string sha256Raw(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string hash(std::string_view text) {
  return hexEncode(sha256Raw(text));
}

std::string randomToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop keeps filling from where it stopped;
  // EINTR is retried, and any other failure aborts the process.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return hexEncode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first, so the byte 0xA5 becomes "a5".
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  // Odd lengths are rejected before pairs are read, so hex[i + 1] is always in range; upper and
  // lower case letters both decode.
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {
const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Full three-byte groups become four characters; the condition i + 2 < size leaves a tail of one
  // or two bytes for the padded block below.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three characters and "=", e.g. "M"
  // encodes to "TQ==" and "Ma" to "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding is honoured only in the final quartet; an '=' anywhere earlier is read through value
    // as -1 and rejected.
    bool last = i + 4 == text.size();
    int a = value(text[i]), b = value(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int c = pad == 2 ? 0 : value(text[i + 2]);
    int d = pad >= 1 ? 0 : value(text[i + 3]);
    if (c < 0 || d < 0) return std::nullopt;
    unsigned v = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
    // Padding must not hide set bits, or two texts would decode to the same bytes.
    if ((pad == 2 && (v & 0xFFFF)) || (pad == 1 && (v & 0xFF))) return std::nullopt;
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // A length difference returns at once, so only the content comparison is independent of where
  // the bytes differ; XOR collects every mismatch without branching.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<std::string> ed25519PublicKeyFromPem(std::string_view pem) {
  // The BIO reads the caller's buffer, and both OpenSSL objects are freed by unique_ptr on every
  // return path.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return unexpected(plainError("cannot read key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return unexpected(plainError("invalid public key"));
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return unexpected(plainError("not an Ed25519 key"));
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  // A raw Ed25519 public key is 32 bytes; any other reported length is treated as invalid.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &len) != 1 || len != 32)
    return unexpected(plainError("invalid public key"));
  return std::string(reinterpret_cast<char*>(raw), len);
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Wrong key or signature lengths return false before OpenSSL is touched.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 is verified in one shot over the whole message, which is why the digest argument to
  // the init call is null.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace vorlane::crypto
