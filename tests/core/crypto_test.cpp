/*
 * Checks the crypto helpers against fixed values and against keys made on the spot with OpenSSL:
 * hex SHA-256, random tokens, base64 in both directions, equality of strings, Ed25519 signature
 * checks and reading a public key from PEM. Each test stands alone and shares no state.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <set>
#include <vector>

namespace vorlane::crypto {
namespace {

TEST(Crypto, HashIsLowercaseSha256Hex) {
  // The well-known SHA-256 digests of "" and "abc" pin both the algorithm and the lowercase hex
  // form.
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, RandomTokensAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = randomToken();
    // 64 hex characters means 32 random bytes, and 50 draws that are all distinct rule out a fixed
    // or repeating source.
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Crypto, Base64RoundTripsAndRejectsMalformed) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                std::string("\0\xff\x10", 3)}) {
    auto back = base64Decode(base64Encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  // These fail for a length that is not a multiple of four, a trailing newline, too much padding,
  // non-zero bits under the padding and characters outside the alphabet.
  for (const char* bad : {"Zm9", "Zm8", "Zm9v\n", "Z===", "Zm9=", "Zh==", "!!!!"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // Strings of different lengths compare unequal rather than matching on a prefix; two empty
  // strings are equal.
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(Crypto, Ed25519VerifiesOnlyTheSignedMessage) {
  // The unique_ptrs release the contexts and the key with OpenSSL's own free functions on every
  // path, including an early return from a failed ASSERT.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  unsigned char pub[32];
  // Ed25519 public keys are 32 bytes and signatures 64; the length variables are in-out, so they
  // must start at the buffer size.
  size_t len = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), pub, &len), 1);
  std::string message = "release payload";
  unsigned char sig[64];
  size_t sigLen = 64;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(md.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  std::string publicKey(reinterpret_cast<char*>(pub), 32), signature(reinterpret_cast<char*>(sig), 64);
  EXPECT_TRUE(ed25519Verify(publicKey, message, signature));
  // A changed message, a flipped lowest bit in the signature's first byte and a key missing its
  // first byte must each fail to verify.
  EXPECT_FALSE(ed25519Verify(publicKey, message + "!", signature));
  signature[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(publicKey, message, signature));
  EXPECT_FALSE(ed25519Verify(publicKey.substr(1), message, signature));
}

TEST(Crypto, PublicKeyFromPem) {
  const char* pem =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAojgoym60EnmndK2AkbDAgdWRdLGubfXfKHxGHEBmpzc=\n-----END "
      "PUBLIC KEY-----\n";
  // The PEM wraps a raw key, so the result is its 32 bytes; text that is not PEM fails.
  auto key = ed25519PublicKeyFromPem(pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_FALSE(ed25519PublicKeyFromPem("not a key"));
}

}  // namespace
}  // namespace vorlane::crypto
