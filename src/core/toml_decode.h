#pragma once
// The TOML decoder (toml++ 3.3), wrapped so that no text can drive it into undefined behaviour.
// Include this header instead of <toml++/toml.h> so every translation unit sees the same definitions.
//
// Two faults of the library are reachable from a file's content:
// - Its parser guards internal states with assertions that malformed input reaches (for example the
//   header "[[\"): a debug build aborts, an optimised clang build turns them into assumptions. With the
//   assertions switched off the parser takes its ordinary error path.
// - Asking whether a non-ASCII character is white space reaches __builtin_unreachable for most of
//   U+00A1..U+0499, U+2C5E..U+3057 and U+FB26..U+FF1F, on valid documents too (a multi-line string
//   whose line-ending backslash is followed by "ö"). TOML allows non-ASCII characters only inside
//   strings and comments, and there every character is allowed; "~" is allowed in exactly the same
//   places. So the decoder is given the text with each well-formed non-ASCII character replaced by
//   "~": the document is valid exactly when the original is, and ill-formed UTF-8 is refused before.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.h"

#ifdef NDEBUG
#define VORLANE_TOML_HAD_NDEBUG
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) static_assert(true)
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>
#ifdef VORLANE_TOML_HAD_NDEBUG
#define NDEBUG
#undef VORLANE_TOML_HAD_NDEBUG
#endif

namespace vorlane::toml {

// The text the decoder is given: a leading byte order mark kept, every other non-ASCII character
// replaced by "~"; nothing when the text is not well-formed UTF-8.
inline std::optional<std::string> decoderText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    out += text.substr(0, 3);
    i = 3;
  }
  while (i < text.size()) {
    std::size_t n = utf8::sequenceLength(text, i);
    if (n == 0) return std::nullopt;
    out += n == 1 ? text[i] : '~';
    i += n;
  }
  return out;
}

// The decoded document, with "~" standing for each non-ASCII character of its strings and keys;
// nothing when the text is not TOML.
inline std::optional<::toml::table> decodeDocument(std::string_view text) {
  auto safe = decoderText(text);
  if (!safe) return std::nullopt;
  try {
    return ::toml::parse(*safe);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorlane::toml
