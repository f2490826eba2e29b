#pragma once
// A TOML expression scanner that reports byte offsets. The decoder validates a document and gives its
// data; this scanner gives what the decoder cannot: the document order of headers and key/value lines
// and the exact byte ranges of keys and values, counted in bytes from the first byte of the text (a
// leading byte order mark included), so that edits can patch the text in place.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vorlane::toml {

enum class ExpressionKind { Table, ArrayTable, KeyValue };

enum class ValueForm {
  BasicString,
  LiteralString,
  MultiLineBasicString,
  MultiLineLiteralString,
  Array,
  InlineTable,
  Other,  // integer, float, boolean, date or time
};

struct Expression {
  ExpressionKind kind = ExpressionKind::KeyValue;
  // The key parts, decoded: quotes removed and escapes resolved.
  std::vector<std::string> key;
  // First byte of the line the expression stands on (after a byte order mark on the first line).
  std::size_t lineStart = 0;
  // First byte of the first key part (of its opening quote when quoted).
  std::size_t keyStart = 0;
  // Key/value lines only: the value's exact text, from its first to just after its last byte.
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;
  ValueForm form = ValueForm::Other;

  bool isHeader() const { return kind != ExpressionKind::KeyValue; }
  bool holdsString() const {
    return form == ValueForm::BasicString || form == ValueForm::LiteralString ||
           form == ValueForm::MultiLineBasicString || form == ValueForm::MultiLineLiteralString;
  }
};

// 3 when the text starts with a UTF-8 byte order mark, else 0.
std::size_t byteOrderMarkLength(std::string_view text);

// The top-level expressions of the document in order. Values (arrays and inline tables included) are
// skipped whole, so keys inside inline tables are not reported. Fails with a plain error naming the
// offset when the text is not TOML as far as the scanner looks; it does not check everything the
// decoder checks (number and date syntax, duplicate keys, control characters).
Result<std::vector<Expression>> scanExpressions(std::string_view text);

}  // namespace vorlane::toml
