/*
 * Splits a TOML text into its expressions (table headers, array-table headers and key/value lines)
 * with byte offsets, without building a document. Scanner makes one pass from just after any byte
 * order mark: run hands each line to header or keyValue and then requires endOfLine. Keys are
 * decoded into their parts, while values are only stepped over and classed by their form, which
 * yields valueStart and valueEnd for in-place patches. Any syntax the scanner does not follow ends
 * the scan with a plain internal error naming the byte offset. The only state the helpers share is
 * pos_, which every one of them advances.
 */
#include "core/toml_scan.h"

#include <cstdint>

namespace vorlane::toml {
namespace {

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as one to four bytes; escape has already refused surrogates and values
// above 0x10FFFF. For example U+00E9 gives 0xC3 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Holds only a view, so the text must outlive the scanner; bom_ is where scanning starts and the
// lowest line start it reports.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text), bom_(byteOrderMarkLength(text)) {}

  // Comment-only and empty lines are consumed without producing an expression, and every
  // expression must be followed by the end of its line, so two expressions on one line fail.
  Result<std::vector<Expression>> run() {
    std::vector<Expression> out;
    pos_ = bom_;
    while (true) {
      skipSpace();
      if (atEnd()) break;
      char c = s_[pos_];
      if (c == '#' || c == '\n' || c == '\r') {
        VORLANE_CHECK(endOfLine());
        continue;
      }
      Expression e;
      // Callers cut whole tables from this offset up to the next header's lineStart.
      e.lineStart = lineStartOf(pos_);
      if (c == '[') {
        VORLANE_CHECK(header(e));
      } else {
        VORLANE_CHECK(keyValue(e));
      }
      out.push_back(std::move(e));
      VORLANE_CHECK(endOfLine());
    }
    return out;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  bool at(std::string_view token) const { return s_.substr(pos_, token.size()) == token; }

  Error error(std::string_view what) const {
    return plainError("toml scan: " + std::string(what) + " at byte " + std::to_string(pos_));
  }

  void skipSpace() {
    while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }

  std::size_t lineStartOf(std::size_t at) const {
    // Searches back from the byte before `at`; the result is clamped to bom_, so with a byte order
    // mark a key at offset 3 gets 3 rather than 0.
    std::size_t nl = s_.rfind('\n', at == 0 ? 0 : at - 1);
    std::size_t start = (nl == std::string_view::npos || at == 0) ? 0 : nl + 1;
    return start < bom_ ? bom_ : start;
  }

  // After an expression: optional white space and comment, then a line break or the end of the text.
  Status endOfLine() {
    skipSpace();
    // A comment runs up to "\n" or "\r\n"; a lone carriage return inside it is taken as comment
    // text.
    if (!atEnd() && s_[pos_] == '#') {
      while (!atEnd() && s_[pos_] != '\n' && !at("\r\n")) ++pos_;
    }
    if (atEnd()) return {};
    if (s_[pos_] == '\n') {
      ++pos_;
      return {};
    }
    if (at("\r\n")) {
      pos_ += 2;
      return {};
    }
    // A lone carriage return or any other leftover character is refused.
    return unexpected(error("expected the end of the line"));
  }

  Status header(Expression& e) {
    // "[[" is tested first so an array-table header is not read as a table whose key begins with
    // "[".
    e.kind = at("[[") ? ExpressionKind::ArrayTable : ExpressionKind::Table;
    pos_ += e.kind == ExpressionKind::ArrayTable ? 2 : 1;
    skipSpace();
    e.keyStart = pos_;
    // key() stops after the white space that follows the key, so the closing bracket can be tested
    // at once.
    VORLANE_CHECK(key(e.key));
    if (e.kind == ExpressionKind::ArrayTable) {
      if (!at("]]")) return unexpected(error("expected ]]"));
      pos_ += 2;
    } else {
      if (!at("]")) return unexpected(error("expected ]"));
      pos_ += 1;
    }
    return {};
  }

  Status keyValue(Expression& e) {
    e.kind = ExpressionKind::KeyValue;
    e.keyStart = pos_;
    VORLANE_CHECK(key(e.key));
    if (!at("=")) return unexpected(error("expected ="));
    ++pos_;
    skipSpace();
    // The span covers only the value's own bytes, leaving out white space and any trailing
    // comment, so replacing it keeps the rest of the line.
    e.valueStart = pos_;
    VORLANE_CHECK(value(e.form));
    e.valueEnd = pos_;
    return {};
  }

  // A dotted key; leaves the position after the white space that follows it.
  Status key(std::vector<std::string>& parts) {
    // Each part is read, then a dot asks for another; `a . "b.c"` gives the two parts a and b.c.
    while (true) {
      skipSpace();
      std::string part;
      if (atEnd()) return unexpected(error("expected a key"));
      char c = s_[pos_];
      if (c == '"') {
        VORLANE_CHECK(basicString(&part));
      } else if (c == '\'') {
        VORLANE_CHECK(literalString(&part));
      } else {
        std::size_t start = pos_;
        while (!atEnd() && isBareKeyChar(s_[pos_])) ++pos_;
        // A bare key needs at least one character, so "=" or "." at this point is refused.
        if (pos_ == start) return unexpected(error("expected a key"));
        part.assign(s_.substr(start, pos_ - start));
      }
      parts.push_back(std::move(part));
      skipSpace();
      if (!at(".")) return {};
      ++pos_;
    }
  }

  Status value(ValueForm& form) {
    if (atEnd()) return unexpected(error("expected a value"));
    // Triple quotes are tested before single ones so """ is not read as an empty string followed
    // by a quote.
    if (at("\"\"\"")) {
      form = ValueForm::MultiLineBasicString;
      return multiLineString('"');
    }
    if (at("'''")) {
      form = ValueForm::MultiLineLiteralString;
      return multiLineString('\'');
    }
    char c = s_[pos_];
    if (c == '"') {
      form = ValueForm::BasicString;
      return basicString(nullptr);
    }
    if (c == '\'') {
      form = ValueForm::LiteralString;
      return literalString(nullptr);
    }
    if (c == '[' || c == '{') {
      form = c == '[' ? ValueForm::Array : ValueForm::InlineTable;
      return compound();
    }
    form = ValueForm::Other;
    return bareValue();
  }

  // A number, boolean, date or time: everything up to a delimiter. A full date may be followed by a
  // space and a time, the one place where such a value holds a space.
  Status bareValue() {
    std::size_t start = pos_;
    auto take = [&] {
      while (!atEnd()) {
        char c = s_[pos_];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' || c == '#' ||
            c == '[' || c == '{' || c == '"' || c == '\'' || c == '=')
          break;
        ++pos_;
      }
    };
    take();
    if (pos_ == start) return unexpected(error("expected a value"));
    std::string_view token = s_.substr(start, pos_ - start);
    // A ten-byte token shaped dddd-dd-dd may be followed by a space and a digit, and then the time
    // after the space joins the same value.
    bool fullDate = token.size() == 10 && token[4] == '-' && token[7] == '-';
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) fullDate = fullDate && isDigit(token[i]);
    if (fullDate && pos_ + 1 < s_.size() && s_[pos_] == ' ' && isDigit(s_[pos_ + 1])) {
      ++pos_;
      take();
    }
    return {};
  }

  // A single-line basic string; decodes it into out when given.
  Status basicString(std::string* out) {
    ++pos_;
    while (true) {
      if (atEnd()) return unexpected(error("unterminated string"));
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\n' || c == '\r') return unexpected(error("line break in a string"));
      if (c == '\\') {
        VORLANE_CHECK(escape(out));
        continue;
      }
      if (out) *out += c;
      ++pos_;
    }
  }

  Status escape(std::string* out) {
    ++pos_;
    if (atEnd()) return unexpected(error("unterminated escape"));
    char c = s_[pos_++];
    char plain = 0;
    switch (c) {
      case 'b':
        plain = '\b';
        break;
      case 't':
        plain = '\t';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'r':
        plain = '\r';
        break;
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case 'u':
      case 'U': {
        int digits = c == 'u' ? 4 : 8;
        if (s_.size() - pos_ < static_cast<std::size_t>(digits)) return unexpected(error("short \\u escape"));
        uint32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
          int d = hexDigit(s_[pos_ + i]);
          if (d < 0) return unexpected(error("bad \\u escape"));
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        // Surrogates and values past 0x10FFFF are refused, which keeps appendUtf8 within the range
        // it encodes.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return unexpected(error("escape out of range"));
        pos_ += digits;
        if (out) appendUtf8(*out, cp);
        return {};
      }
      default:
        return unexpected(error("unknown escape"));
    }
    if (out) *out += plain;
    return {};
  }

  // No escapes exist in literal strings, so the bytes between the quotes are the decoded text.
  Status literalString(std::string* out) {
    std::size_t start = ++pos_;
    while (true) {
      if (atEnd()) return unexpected(error("unterminated string"));
      char c = s_[pos_];
      if (c == '\'') break;
      if (c == '\n' || c == '\r') return unexpected(error("line break in a string"));
      ++pos_;
    }
    if (out) out->assign(s_.substr(start, pos_ - start));
    ++pos_;
    return {};
  }

  // """...""" or '''...'''. Up to two quotes may stand right before the closing three, so a run of
  // three to five quotes ends the string.
  Status multiLineString(char quote) {
    pos_ += 3;
    while (true) {
      if (atEnd()) return unexpected(error("unterminated multi-line string"));
      char c = s_[pos_];
      // Skipping two bytes means an escaped quote or backslash can never start the closing run.
      if (quote == '"' && c == '\\') {
        pos_ += 2;  // the escaped character (a quote, a backslash or line-ending white space)
        continue;
      }
      if (c != quote) {
        ++pos_;
        continue;
      }
      // A run of one or two quotes is content; three to five close the string, the extra quotes
      // being content, so """" ends with one quote inside.
      std::size_t run = 0;
      while (pos_ + run < s_.size() && s_[pos_ + run] == quote) ++run;
      pos_ += run;
      if (run >= 3) {
        if (run > 5) return unexpected(error("too many quotes"));
        return {};
      }
    }
  }

  // An array or inline table, skipped whole: brackets are matched while strings and comments (which
  // may hold brackets) are stepped over.
  Status compound() {
    // A stack of expected closers makes each bracket match its own kind, so "[{]" is refused.
    std::vector<char> closers;
    while (true) {
      if (atEnd()) return unexpected(error("unterminated array or inline table"));
      char c = s_[pos_];
      if (at("\"\"\"") || at("'''")) {
        // c is the quote character here, since the test above found three of them at pos_.
        VORLANE_CHECK(multiLineString(c));
      } else if (c == '"') {
        VORLANE_CHECK(basicString(nullptr));
      } else if (c == '\'') {
        VORLANE_CHECK(literalString(nullptr));
      } else if (c == '#') {
        while (!atEnd() && s_[pos_] != '\n') ++pos_;
      } else if (c == '[' || c == '{') {
        closers.push_back(c == '[' ? ']' : '}');
        ++pos_;
      } else if (c == ']' || c == '}') {
        if (closers.empty() || closers.back() != c) return unexpected(error("unbalanced brackets"));
        closers.pop_back();
        ++pos_;
        if (closers.empty()) return {};
      } else {
        ++pos_;
      }
    }
  }

  // The position every helper reads and advances; errors report it as the byte offset.
  std::string_view s_;
  std::size_t bom_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

std::size_t byteOrderMarkLength(std::string_view text) {
  return text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
}

// A new Scanner for each call, so no position carries over between texts.
Result<std::vector<Expression>> scanExpressions(std::string_view text) {
  return Scanner(text).run();
}

}  // namespace vorlane::toml
