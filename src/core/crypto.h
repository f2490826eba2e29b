#pragma once
// Fingerprints, random tokens, Base64 and signature checks.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vorlane::crypto {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string hash(std::string_view text);
// SHA-256 of the bytes, 32 raw bytes.
std::string sha256Raw(std::string_view bytes);

// 32 bytes from the operating system's random source as 64 lowercase hexadecimal digits. The process
// ends when the random source fails: nothing sound can go on without it.
std::string randomToken();

std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view hex);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; white space is not accepted.
std::optional<std::string> base64Decode(std::string_view text);

// Compares two secrets without letting the time taken depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// An Ed25519 public key from a PEM "PUBLIC KEY" block: its 32 raw bytes.
Result<std::string> ed25519PublicKeyFromPem(std::string_view pem);
// Verifies an Ed25519 signature (64 bytes) over the message with a 32-byte public key.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace vorlane::crypto
