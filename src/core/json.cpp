/*
 * Reads and writes JSON text and implements Value's out-of-line members. Parser is a recursive
 * descent over a borrowed view with one moving offset: value() looks at the first significant byte
 * and hands off to object, array, string, literal or number, passing a depth that grows by one per
 * container. Numbers are checked against the grammar but stored as their exact text. parse() then
 * demands only white space after the value, while parseFirst() reports where it stopped. Encoding
 * mirrors this: encodeTo recurses on kind() and sends every string and key through encodeString.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/decimal.h"
#include "core/utf8.h"

namespace vorlane::json {

namespace {

// Shared empties that the lenient const accessors return by reference on a kind mismatch, so a
// wrong-kind read neither allocates nor throws; they live for the whole program.
const std::string kEmptyString;
const Array kEmptyArray;
const Object kEmptyObject;
const Value kNull;

// Deep documents are refused rather than risking the stack of a connection thread.
constexpr int kMaxDepth = 1000;

// Folds only A-Z. Bytes of 0x80 and above must match exactly, so "Model" equals "model" but
// non-ASCII letters that differ in case do not.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Writes a code point as one to four UTF-8 bytes. For example 0xE9 gives 0xC3 0xA9 (0xC0|3,
// 0x80|0x29). Callers pass values up to 0x10FFFF; string() turns lone surrogates into U+FFFD
// before they get here.
void appendUtf8(std::string& out, unsigned cp) {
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

// Holds a view, not a copy, so the text must outlive the parser. pos_ only moves forward, except
// for the one rewind in surrogate handling.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // End of input is tested before depth, so truncated input reports the truncation. The top value
  // has depth 0 and each element or member value one more, so the check fails once a value would
  // sit at depth 1001, before its container is opened.
  Result<Value> value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return error("unexpected end of JSON input");
    if (depth > kMaxDepth) return error("JSON nested too deeply");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"': {
        VORLANE_TRY(std::string str, string());
        return Value(std::move(str));
      }
      case 't':
        return literal("true", Value(true));
      case 'f':
        return literal("false", Value(false));
      case 'n':
        return literal("null", Value());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return error("invalid character in JSON");
    }
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  std::size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= s_.size(); }

 private:
  // The offset is pos_ at the moment of failure, which for bad escapes and hex digits is already
  // past the offending byte.
  tl::unexpected<Error> error(const char* what) const {
    return unexpected(plainError(std::string(what) + " at offset " + std::to_string(pos_)));
  }

  // Tells truncation from a wrong word: "tr" at the end of input is an unexpected end, but "trux"
  // is an invalid literal. substr clamps at the end, so short input never reads past it.
  Result<Value> literal(std::string_view word, Value v) {
    if (s_.substr(pos_, word.size()) != word) {
      if (s_.size() - pos_ < word.size() && word.substr(0, s_.size() - pos_) == s_.substr(pos_))
        return error("unexpected end of JSON input");
      return error("invalid literal in JSON");
    }
    pos_ += word.size();
    return v;
  }

  // Only checks the grammar and keeps the text verbatim, so "-1.5e+3" stays exactly that. A
  // leading 0 takes just that digit: in "012" the number is "0", and the "1" is left for the
  // caller to reject (parse) or ignore (parseFirst).
  Result<Value> number() {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return atEnd() ? error("unexpected end of JSON input") : error("invalid number in JSON");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return atEnd() ? error("unexpected end of JSON input") : error("invalid number in JSON");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return atEnd() ? error("unexpected end of JSON input") : error("invalid number in JSON");
      while (digit()) ++pos_;
    }
    return Value::number(std::string(s_.substr(start, pos_ - start)));
  }

  // Reads four hex digits, most significant first, so "00e9" gives 0xE9. It fails on a short tail
  // or any non-hex digit.
  Result<unsigned> hex4() {
    if (pos_ + 4 > s_.size()) return error("unexpected end of JSON input");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        return error("invalid escape in JSON string");
    }
    return v;
  }

  // Entered with pos_ on the opening quote; it returns with pos_ past the closing one. Raw bytes
  // below 0x20 are rejected. Escapes are decoded, lone surrogates become U+FFFD, and each byte
  // that does not start a valid sequence becomes U+FFFD.
  Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return error("unexpected end of JSON input");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return error("invalid control character in JSON string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return error("unexpected end of JSON input");
        char e = s_[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            VORLANE_TRY(unsigned cp, hex4());
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate counts only together with the low one that follows it.
              if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                VORLANE_TRY(unsigned low, hex4());
                if (low >= 0xDC00 && low < 0xE000) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else {
                  pos_ = save;
                  cp = 0xFFFD;
                }
              } else {
                cp = 0xFFFD;
              }
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = 0xFFFD;
            }
            appendUtf8(out, cp);
            break;
          }
          default:
            return error("invalid escape in JSON string");
        }
        continue;
      }
      std::size_t n = utf8::sequenceLength(s_, pos_);
      if (n == 0) {
        // A multi-byte lead byte that is the very last byte of the text counts as truncation, so a
        // stream cut mid-character reports an unexpected end instead of a replacement character.
        if (c >= 0xC2 && c <= 0xF4 && pos_ + 1 >= s_.size()) return error("unexpected end of JSON input");
        appendUtf8(out, 0xFFFD);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Entered on "[". The empty case is handled first because value() would reject "]". A trailing
  // comma, as in "[1,]", therefore fails inside value().
  Result<Value> array(int depth) {
    ++pos_;
    Array items;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      VORLANE_TRY(Value item, value(depth + 1));
      items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return Value(std::move(items));
      }
      return error("invalid character after array element");
    }
  }

  // Entered on "{". Duplicate keys are all kept in source order: find() then sees the last of them
  // and findExact() the first.
  Result<Value> object(int depth) {
    ++pos_;
    Object members;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return error("unexpected end of JSON input");
      if (s_[pos_] != '"') return error("invalid character looking for object key");
      VORLANE_TRY(std::string key, string());
      skipSpace();
      if (pos_ >= s_.size()) return error("unexpected end of JSON input");
      if (s_[pos_] != ':') return error("invalid character after object key");
      ++pos_;
      VORLANE_TRY(Value v, value(depth + 1));
      members.push_back(Member{std::move(key), std::move(v)});
      skipSpace();
      if (pos_ >= s_.size()) return error("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return Value(std::move(members));
      }
      return error("invalid character after object member");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

void encodeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8::sequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

}  // namespace

// Stores the formatted text, so equality compares what encode() would print, and NaN or infinity
// end up as "0".
Value::Value(double d) : v_(Number{formatDouble(d)}) {}

bool Value::boolean() const {
  return isBool() && std::get<bool>(v_);
}
const std::string& Value::string() const {
  return isString() ? std::get<std::string>(v_) : kEmptyString;
}
const std::string& Value::numberText() const {
  return isNumber() ? std::get<Number>(v_).text : kEmptyString;
}
const Array& Value::items() const {
  return isArray() ? std::get<Array>(v_) : kEmptyArray;
}
const Object& Value::members() const {
  return isObject() ? std::get<Object>(v_) : kEmptyObject;
}
// The mutable accessors replace a value of any other kind with an empty container, discarding its
// content, so items() on a string leaves an empty array.
Array& Value::items() {
  if (!isArray()) v_ = Array{};
  return std::get<Array>(v_);
}
Object& Value::members() {
  if (!isObject()) v_ = Object{};
  return std::get<Object>(v_);
}

// Scans every member rather than stopping at the first match, so the last case-insensitive match
// wins.
const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const Value* found = nullptr;
  for (const auto& m : std::get<Object>(v_))
    if (asciiEqualFold(m.key, key)) found = &m.value;
  return found;
}

// Stops at the first exact match. With duplicate keys this can differ from find(), which answers
// the last one.
const Value* Value::findExact(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const auto& m : std::get<Object>(v_))
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::findExact(std::string_view key) {
  if (!isObject()) return nullptr;
  for (auto& m : std::get<Object>(v_))
    if (m.key == key) return &m.value;
  return nullptr;
}

const Value& Value::operator[](std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : kNull;
}

std::string Value::text() const {
  switch (kind()) {
    case Kind::String:
      return string();
    case Kind::Number:
      return numberText();
    case Kind::Bool:
      return boolean() ? "true" : "false";
    default:
      return {};
  }
}

// from_chars must use up the whole text, so "1.0", "1e3" and "9223372036854775808" (one past the
// maximum) all answer nullopt.
std::optional<int64_t> Value::int64() const {
  if (!isNumber()) return std::nullopt;
  const std::string& t = numberText();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::toDouble() const {
  if (!isNumber()) return std::nullopt;
  return decimal::toDouble(numberText());
}

// Only the first member with this exact name is replaced; any later duplicates stay as they were.
Value& Value::set(std::string_view key, Value value) {
  auto& ms = members();
  for (auto& m : ms) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  ms.push_back(Member{std::string(key), std::move(value)});
  return ms.back().value;
}

Value& Value::push(Value value) {
  auto& a = items();
  a.push_back(std::move(value));
  return a.back();
}

void Value::erase(std::string_view key) {
  if (!isObject()) return;
  auto& ms = std::get<Object>(v_);
  ms.erase(std::remove_if(ms.begin(), ms.end(), [&](const Member& m) { return m.key == key; }), ms.end());
}

// Numbers compare by text and objects by member order, so 1 and 1.0 differ, as do {"a":1,"b":2}
// and {"b":2,"a":1}.
bool Value::operator==(const Value& other) const {
  return v_ == other.v_;
}

// The sort is stable and compares keys bytewise, so duplicate keys keep their relative order.
Value sortedObject(Object members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  return Value(std::move(members));
}

Result<Value> parse(std::string_view text) {
  Parser p(text);
  VORLANE_TRY(Value v, p.value(0));
  p.skipSpace();
  // This message carries no offset, unlike the parser's own errors.
  if (!p.atEnd()) return unexpected(plainError("invalid character after top-level JSON value"));
  return v;
}

// The count includes leading white space but not trailing: for " 1 2" the value is 1 and consumed
// is 2.
Result<Prefix> parseFirst(std::string_view text) {
  Parser p(text);
  VORLANE_TRY(Value v, p.value(0));
  return Prefix{std::move(v), p.pos()};
}

bool valid(std::string_view text) {
  return parse(text).has_value();
}

void encodeTo(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      out += "null";
      break;
    case Kind::Bool:
      out += value.boolean() ? "true" : "false";
      break;
    case Kind::Number:
      // A number built from empty text would otherwise vanish from the output and leave invalid
      // JSON, so it is written as 0.
      out += value.numberText().empty() ? "0" : value.numberText();
      break;
    case Kind::String:
      encodeString(out, value.string());
      break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out += ',';
        first = false;
        encodeTo(out, item);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : value.members()) {
        if (!first) out += ',';
        first = false;
        encodeString(out, m.key);
        out += ':';
        encodeTo(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

std::string encode(const Value& value) {
  std::string out;
  encodeTo(out, value);
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  encodeString(out, text);
  return out;
}

// Non-finite values become "0", and negative zero keeps its sign. to_chars without a precision
// gives the shortest digits that round-trip, e.g. 123.5 gives "123.5" and 1e21 gives "1e+21".
std::string formatDouble(double d) {
  if (!std::isfinite(d)) return "0";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(d);
  // Plain notation between 1e-6 and 1e21, exponent notation outside, as JavaScript prints numbers.
  auto fmt = (a < 1e-6 || a >= 1e21) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, fmt);
  if (ec != std::errc()) return "0";
  std::string s(buf, end);
  if (fmt == std::chars_format::scientific) {
    // to_chars writes "1e-07"; keep the exponent without leading zeros.
    auto e = s.find('e');
    if (e != std::string::npos) {
      std::string mant = s.substr(0, e), exp = s.substr(e + 1);
      // Scientific to_chars always writes a sign and at least two exponent digits, so exp[0] is
      // the sign; 1e-7 goes from "1e-07" to "1e-7".
      char sign = exp[0];
      std::string digits = exp.substr(1);
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      s = mant + "e" + (sign == '-' ? "-" : "+") + digits;
    }
  }
  return s;
}

}  // namespace vorlane::json
