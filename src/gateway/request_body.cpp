/*
 * Parses a tool's JSON request body into a flat index over its text and writes it back with the
 * model member replaced. Parser records every value as a Node, a kind plus a byte range, in
 * nodes_. Array items go to kids_ and object members to members_, and each container points at its
 * own contiguous run by first and count. Children wait in the items_ and pairs_ stacks and are
 * copied out only when their container closes, so runs never interleave. Strings the encoder would
 * write unchanged stay slices of the text, others are decoded once by json::parse, and encode
 * walks the tree copying the slices and quoting the decoded strings again.
 */
#include "gateway/request_body.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/json.h"
#include "core/utf8.h"

namespace vorlane::gateway {

namespace {

// The same nesting limit as the program's JSON parser, so both accept the same documents.
constexpr int kMaxDepth = 1000;

// Bytes a string may hold that the encoder writes back unchanged: printable ASCII except the quote,
// the backslash and the three characters it escapes for HTML.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Length of the valid UTF-8 sequence at s[i] (i < s.size(), s[i] >= 0x80), 0 when not valid or when
// it is U+2028 or U+2029, which are valid but written as escapes.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const std::size_t n = utf8::sequenceLength(s, i);
  // E2 80 A8 and E2 80 A9 are the UTF-8 encodings of U+2028 and U+2029.
  if (n == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 0;
  return n;
}

// The first byte at or after i that is not a plain byte. Looks at 8 bytes at a time: long runs of
// plain text are what request bodies are made of.
std::size_t skipPlain(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // hasZero is the usual word-at-a-time test: nonzero exactly when some byte of v is zero; XOR
  // with a repeated character turns bytes equal to it into zero bytes.
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Bytes below 0x20 or from 0x80 up, or one of the five special characters.
    const std::uint64_t special = ((w - kOnes * 0x20) | w) & kHigh;
    if (special | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | hasZero(w ^ (kOnes * '<')) |
        hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'))) {
      break;
    }
    i += 8;
  }
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

class RequestBody::Parser {
 public:
  Parser(RequestBody& body, std::string_view text) : b_(body), s_(text) {}

  Result<std::uint32_t> value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return error();
    // depth counts the enclosing containers; input nested deeper than kMaxDepth is refused, which
    // also bounds the recursion.
    if (depth > kMaxDepth) return error();
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return literal("true", Kind::True);
      case 'f':
        return literal("false", Kind::False);
      case 'n':
        return literal("null", Kind::Null);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return error();
    }
  }

 private:
  static tl::unexpected<Error> error() { return unexpected(plainError("invalid JSON")); }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // begin and end are byte offsets into the text; containers set their end again when they close.
  // They fit in 32 bits because parse refuses texts of UINT32_MAX bytes or more.
  std::uint32_t add(Kind kind, std::size_t begin) {
    Node n;
    n.kind = kind;
    n.begin = static_cast<std::uint32_t>(begin);
    n.end = static_cast<std::uint32_t>(pos_);
    b_.nodes_.push_back(n);
    return static_cast<std::uint32_t>(b_.nodes_.size() - 1);
  }

  Result<std::uint32_t> literal(std::string_view word, Kind kind) {
    // Only the exact lowercase word matches; a cut-off word such as "tru" at the end of the text
    // fails because substr gives fewer bytes.
    if (s_.substr(pos_, word.size()) != word) return error();
    const std::size_t begin = pos_;
    pos_ += word.size();
    return add(kind, begin);
  }

  // Follows the JSON grammar without converting anything: no leading zeros ("01" stops after the 0
  // and the caller then fails on the 1), and a digit is required after '.' and after the
  // exponent's sign.
  Result<std::uint32_t> number() {
    const std::size_t begin = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return error();
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return error();
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return error();
      while (digit()) ++pos_;
    }
    return add(Kind::Number, begin);
  }

  Result<std::uint32_t> string() {
    const std::size_t begin = pos_++;
    // plain stays true only without escapes, '<', '>', '&', invalid UTF-8, U+2028 and U+2029, that
    // is, when the encoder would write these exact bytes.
    bool plain = true;
    while (true) {
      pos_ = skipPlain(s_, pos_);
      if (pos_ >= s_.size()) return error();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return error();
      if (c == '\\') {
        plain = false;
        // A backslash as the last byte of the text has nothing to escape.
        if (++pos_ >= s_.size()) return error();
        const char e = s_[pos_++];
        if (e == 'u') {
          if (pos_ + 4 > s_.size()) return error();
          for (int k = 0; k < 4; ++k) {
            if (!isHex(s_[pos_++])) return error();
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
                   e != 't') {
          return error();
        }
        continue;
      }
      if (c < 0x80) {  // '<', '>' or '&'
        plain = false;
        ++pos_;
        continue;
      }
      // Invalid UTF-8 does not fail here: it marks the string for decoding and moves on one byte,
      // leaving the verdict to json::parse.
      const std::size_t n = utf8Length(s_, pos_);
      if (n == 0) {
        plain = false;
        ++pos_;
      } else {
        pos_ += n;
      }
    }
    ++pos_;  // closing quote
    const std::uint32_t node = add(Kind::String, begin);
    if (!plain) {
      // Rare: decoded by the program's own parser so the result is exactly what it would give.
      auto decoded = json::parse(s_.substr(begin, pos_ - begin));
      if (!decoded || !decoded->isString()) return error();
      // stringContent reads decoded_ through this index and uses the slice of the text only when
      // the index is negative.
      b_.decoded_.push_back(decoded->string());
      b_.nodes_[node].plain = false;
      b_.nodes_[node].decoded = static_cast<std::int32_t>(b_.decoded_.size() - 1);
    }
    return node;
  }

  Result<std::uint32_t> array(int depth) {
    // Each container is added before its children, which keeps the outermost value at index 0,
    // where parse, model and encode look for the root.
    const std::uint32_t node = add(Kind::Array, pos_++);
    // This array's items are the entries of the shared items_ stack past base; nested arrays push
    // their own and trim back to their base when they close.
    const std::size_t base = items_.size();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
    } else {
      while (true) {
        VORLANE_TRY(std::uint32_t item, value(depth + 1));
        items_.push_back(item);
        skipSpace();
        if (pos_ >= s_.size()) return error();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] != ']') return error();
        ++pos_;
        break;
      }
    }
    Node& n = b_.nodes_[node];
    n.first = static_cast<std::uint32_t>(b_.kids_.size());
    n.count = static_cast<std::uint32_t>(items_.size() - base);
    n.end = static_cast<std::uint32_t>(pos_);
    b_.kids_.insert(b_.kids_.end(), items_.begin() + static_cast<std::ptrdiff_t>(base), items_.end());
    items_.resize(base);
    return node;
  }

  Result<std::uint32_t> object(int depth) {
    const std::uint32_t node = add(Kind::Object, pos_++);
    const std::size_t base = pairs_.size();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
    } else {
      while (true) {
        skipSpace();
        // Every member must start with a string key, so a trailing comma is refused: {"a":1,}
        // fails here.
        if (pos_ >= s_.size() || s_[pos_] != '"') return error();
        VORLANE_TRY(std::uint32_t key, string());
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') return error();
        ++pos_;
        VORLANE_TRY(std::uint32_t item, value(depth + 1));
        pairs_.emplace_back(key, item);
        skipSpace();
        if (pos_ >= s_.size()) return error();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] != '}') return error();
        ++pos_;
        break;
      }
    }
    // Members as a map: sorted by name, the last of equal names kept.
    auto& members = b_.members_;
    const std::size_t first = members.size();
    members.insert(members.end(), pairs_.begin() + static_cast<std::ptrdiff_t>(base), pairs_.end());
    pairs_.resize(base);
    auto begin = members.begin() + static_cast<std::ptrdiff_t>(first);
    auto byName = [this](const auto& a, const auto& b) {
      return b_.stringContent(a.first) < b_.stringContent(b.first);
    };
    if (members.size() - first <= 16) {
      // Most objects are small and often already in order: an insertion sort, stable and without
      // the buffer stable_sort allocates.
      for (auto it = begin; it != members.end(); ++it) {
        // Swaps only while strictly less, so members with the same name keep their source order.
        for (auto back = it; back != begin && byName(*back, *(back - 1)); --back)
          std::iter_swap(back, back - 1);
      }
    } else {
      std::stable_sort(begin, members.end(), byName);
    }
    std::size_t kept = first;
    // After the stable sort, equal names sit together in source order, and an entry is kept only
    // when the next one has a different name: a:1, b:2, a:3 sorts to a:1, a:3, b:2 and keeps a:3
    // and b:2.
    for (std::size_t i = first; i < members.size(); ++i) {
      if (i + 1 < members.size() &&
          b_.stringContent(members[i + 1].first) == b_.stringContent(members[i].first)) {
        continue;
      }
      members[kept++] = members[i];
    }
    // Dropping duplicates shrinks the shared vector, so the next object's run starts right after
    // this one.
    members.resize(kept);
    Node& n = b_.nodes_[node];
    n.first = static_cast<std::uint32_t>(first);
    n.count = static_cast<std::uint32_t>(kept - first);
    n.end = static_cast<std::uint32_t>(pos_);
    return node;
  }

  RequestBody& b_;
  std::string_view s_;
  std::size_t pos_ = 0;
  // Children of the containers being read, innermost last.
  std::vector<std::uint32_t> items_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
};

Result<RequestBody> RequestBody::parse(std::string_view text) {
  RequestBody body;
  // Node offsets are 32-bit, so larger texts are refused.
  if (text.size() >= UINT32_MAX) return unexpected(plainError("JSON too large"));
  body.text_ = text;
  // Room for more tokens than the bodies tools send hold (about one per 11 bytes in chat messages),
  // so the vectors never grow and copy. Untouched room costs only address space.
  body.nodes_.reserve(text.size() / 4 + 8);
  body.kids_.reserve(text.size() / 16 + 8);
  body.members_.reserve(text.size() / 8 + 8);
  Parser parser(body, text);
  VORLANE_TRY(std::uint32_t root, parser.value(0));
  // The top level must be an object, because model and encode read nodes_[0] as the root's
  // members.
  if (body.nodes_[root].kind != Kind::Object) return unexpected(plainError("not a JSON object"));
  return body;
}

std::string_view RequestBody::stringContent(std::uint32_t node) const {
  const Node& n = nodes_[node];
  if (n.decoded >= 0) return decoded_[static_cast<std::size_t>(n.decoded)];
  // A plain string's content is the slice between its quotes: a node with begin 10 and end 15
  // gives the 3 bytes from offset 11.
  return text_.substr(n.begin + 1, n.end - n.begin - 2);
}

std::string RequestBody::model() const {
  const Node& root = nodes_[0];
  // The root holds at most one member per name, so the first match is the only one.
  for (std::uint32_t i = 0; i < root.count; ++i) {
    const auto& [key, value] = members_[root.first + i];
    if (stringContent(key) != "model") continue;
    const Node& v = nodes_[value];
    switch (v.kind) {
      case Kind::String:
        return std::string(stringContent(value));
      case Kind::Number:
      case Kind::True:
      case Kind::False:
        // Numbers and booleans come back as their source text: a value of 5 gives "5".
        return std::string(text_.substr(v.begin, v.end - v.begin));
      default:
        return {};
    }
  }
  return {};
}

void RequestBody::encodeString(std::string& out, std::uint32_t node) const {
  const Node& n = nodes_[node];
  // Plain strings are copied quotes and all; the others are quoted again from their decoded
  // content, which may differ in bytes from the source.
  if (n.plain) {
    out.append(text_.substr(n.begin, n.end - n.begin));
  } else {
    out += json::quote(decoded_[static_cast<std::size_t>(n.decoded)]);
  }
}

void RequestBody::encodeNode(std::string& out, std::uint32_t node) const {
  const Node& n = nodes_[node];
  switch (n.kind) {
    case Kind::String:
      encodeString(out, node);
      return;
    case Kind::Array:
      out += '[';
      for (std::uint32_t i = 0; i < n.count; ++i) {
        if (i) out += ',';
        encodeNode(out, kids_[n.first + i]);
      }
      out += ']';
      return;
    case Kind::Object:
      out += '{';
      for (std::uint32_t i = 0; i < n.count; ++i) {
        if (i) out += ',';
        const auto& [key, value] = members_[n.first + i];
        encodeString(out, key);
        out += ':';
        encodeNode(out, value);
      }
      out += '}';
      return;
    default:
      // Numbers, booleans and null are copied from the text as they were written.
      out.append(text_.substr(n.begin, n.end - n.begin));
      return;
  }
}

std::string RequestBody::encode(std::string_view model) const {
  constexpr std::string_view kModel = "model";
  std::string out;
  out.reserve(nodes_[0].end - nodes_[0].begin + model.size() + 16);
  const Node& root = nodes_[0];
  bool placed = false;
  auto placeModel = [&] {
    out += "\"model\":";
    out += json::quote(model);
    placed = true;
  };
  out += '{';
  for (std::uint32_t i = 0; i < root.count; ++i) {
    const auto& [key, value] = members_[root.first + i];
    const std::string_view name = stringContent(key);
    if (i) out += ',';
    // Members are sorted by name, so the new model member goes before the first name not less than
    // "model": {"a","model","z"} and {"a","z"} both give a, model, z.
    if (!placed && name >= kModel) {
      placeModel();
      // The old model value is dropped; the comma before it was already written for the new one.
      if (name == kModel) continue;
      out += ',';
    }
    encodeString(out, key);
    out += ':';
    encodeNode(out, value);
  }
  // No member sorted at or after "model": it goes last, after a comma when other members came
  // before it.
  if (!placed) {
    if (root.count) out += ',';
    placeModel();
  }
  out += '}';
  return out;
}

}  // namespace vorlane::gateway
