#pragma once
// UTF-8 checking shared by the JSON reader, the encoder and the gateway's body re-encoding.
#include <cstddef>
#include <string_view>

namespace vorlane::utf8 {

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the bytes there are
// not valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF included).
std::size_t sequenceLength(std::string_view s, std::size_t i);

}  // namespace vorlane::utf8
