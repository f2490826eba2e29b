#include "core/yaml_edit.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace vorlane::yaml {

namespace {

constexpr const char* kUnreadable = "工具的配置格式暂不支持，已保留原文件。";
constexpr const char* kNotOneMapping = "工具配置格式暂不支持，已保留原设置。";
constexpr const char* kUnsupported = "工具的配置结构暂不支持，已保留原设置。";

constexpr std::size_t kNone = std::string_view::npos;
constexpr int kStep = 4;  // block indentation per level
// Nesting accepted from files and values; everything here recurses, so depth is bounded up front.
constexpr int kMaxDepth = 200;
// Longest implicit key YAML allows.
constexpr std::size_t kMaxKey = 1024;

}  // namespace

enum class Style { Auto, Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Block, Flow };

// One pair of a mapping, or one item of a sequence (without key).
struct Entry {
  std::unique_ptr<Node> key;
  std::unique_ptr<Node> value;
  std::vector<std::string> head;  // comment lines ("#...") and blank lines ("") before the entry
  // Source positions; kNone for entries an edit appended.
  std::size_t lead = kNone;  // "-", "?" or the key's first character (block collections)
  std::size_t end = kNone;   // end of the entry's last syntax
  // The spans the key and the value had in the source, properties included. A replaced value keeps
  // its slot, so a flow collection can be patched in place.
  std::size_t keyBegin = kNone, keyEnd = kNone, valueBegin = kNone, valueEnd = kNone;
};

struct Node::Impl {
  Kind kind = Kind::None;
  Style style = Style::Auto;  // Auto: made by an edit; written in the style of the context
  std::string text;           // scalar value or alias name
  std::string tag;            // tag as written ("!!str")
  std::string tagName;        // tag resolved ("tag:yaml.org,2002:str")
  std::string anchor;
  std::vector<Entry> entries;

  bool fromSource = false;
  // Own syntax without properties (quotes, block scalar header and brackets included); kNone for
  // nodes made by an edit and for empty values written as nothing.
  std::size_t begin = kNone, end = kNone;
  std::size_t propBegin = kNone, propEnd = kNone;
  std::size_t contentBegin = kNone;  // block scalars: the first content line
  bool indentIndicator = false;      // block scalars: the header gives the indentation
  char chomp = 0;                    // block scalars: '+', '-' or none
  bool bracketed = false;            // flow collections written with their brackets
  int column = 0;                    // block collections: column of the first entry
  bool changed = false;              // pairs appended or values replaced by an edit
  bool dirty = false;                // this node or one below it differs from the source

  std::string lineComment;  // after the node on its last line (block scalars: on the header line)
  std::string openComment;  // after ":", "-" or the properties when the node starts on a later line
  std::vector<std::string> valueHead;  // comment and blank lines between that line and the node
  std::vector<std::string> foot;       // block collections: lines kept after the last entry

  bool spanned() const { return begin != kNone; }
  bool isCollection() const { return kind == Kind::Mapping || kind == Kind::Sequence; }
};

struct Document::Impl {
  std::string text;
  std::unique_ptr<Node> root;
  std::size_t prefixEnd = 0;  // text before the root, copied as it is
  std::size_t tailStart = 0;  // from here on (the end of the first document) copied as it is
  std::string eol = "\n";
  bool layoutKnown = true;  // false when the source has a layout the writer cannot reproduce
};

Node::Node() : impl_(std::make_unique<Impl>()) {}
Node::~Node() = default;
Kind Node::kind() const {
  return impl_->kind;
}
const std::string& Node::text() const {
  return impl_->text;
}
std::size_t Node::size() const {
  return impl_->entries.size();
}
const Node* Node::key(std::size_t i) const {
  return impl_->entries.at(i).key.get();
}
const Node& Node::value(std::size_t i) const {
  return *impl_->entries.at(i).value;
}
const Node* Node::get(std::string_view key) const {
  if (impl_->kind != Kind::Mapping) return nullptr;
  for (const auto& e : impl_->entries) {
    if (e.key && e.key->kind() == Kind::Scalar && e.key->text() == key) return e.value.get();
  }
  return nullptr;
}

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Node* Document::root() {
  return impl_->root.get();
}
const Node* Document::root() const {
  return impl_->root.get();
}

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string spaces(int n) {
  return std::string(static_cast<std::size_t>(std::max(n, 0)), ' ');
}

std::size_t lineStart(std::string_view s, std::size_t pos) {
  if (pos == 0) return 0;
  std::size_t nl = s.rfind('\n', pos - 1);
  return nl == kNone ? 0 : nl + 1;
}

std::size_t bomLength(std::string_view s) {
  return s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
}

// Only blanks (or the byte-order mark) between the start of the line and pos.
bool blankBefore(std::string_view s, std::size_t pos) {
  std::size_t ls = lineStart(s, pos);
  if (ls == 0) ls = std::min(bomLength(s), pos);
  for (std::size_t i = ls; i < pos; ++i) {
    if (!isBlank(s[i])) return false;
  }
  return true;
}

int column(std::string_view s, std::size_t pos) {
  std::size_t ls = lineStart(s, pos);
  if (ls == 0) ls = std::min(bomLength(s), pos);
  return static_cast<int>(pos - ls);
}

// Splits at "\n", dropping a "\r" before it; a final line break gives no empty last piece.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == kNone ? kNone : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (nl == kNone) {
      if (!line.empty() || lines.empty()) lines.emplace_back(line);
      break;
    }
    lines.emplace_back(line);
    pos = nl + 1;
    if (pos == text.size()) break;
  }
  return lines;
}

std::size_t leadingBlanks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && isBlank(line[n])) ++n;
  return n;
}

// Decodes one UTF-8 sequence at i; returns the code point and advances i, or -1 when invalid.
int32_t decodeUtf8(std::string_view s, std::size_t& i) {
  const std::size_t len = utf8::sequenceLength(s, i);
  if (len == 0) return -1;
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  int32_t cp = static_cast<unsigned char>(s[i]) & kLeadBits[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8::sequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Characters that a plain scalar may not hold as they are.
bool needsEscape(int32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

std::string doubleQuoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    int32_t cp = decodeUtf8(s, i);
    if (cp < 0) {  // never stored: values are checked when set
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      case 0xFEFF:
        out += "\\uFEFF";
        continue;
      case 0xFFFE:
        out += "\\uFFFE";
        continue;
      case 0xFFFF:
        out += "\\uFFFF";
        continue;
      default:
        break;
    }
    if (needsEscape(cp)) {
      out += "\\x";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scalar resolution (YAML 1.2 core schema), for reading data back and comparing it.

bool allOf(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == kNone;
}

std::string_view coreType(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return "null";
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return "bool";
  }
  std::string_view u = t;
  if (u[0] == '-' || u[0] == '+') u.remove_prefix(1);
  if (allOf(u, "0123456789")) return "int";
  if (t.starts_with("0o") && allOf(t.substr(2), "01234567")) return "int";
  if (t.starts_with("0x") && allOf(t.substr(2), "0123456789abcdefABCDEF")) return "int";
  if (u == ".inf" || u == ".Inf" || u == ".INF" || t == ".nan" || t == ".NaN" || t == ".NAN") {
    return "float";
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < u.size() && u[i] >= '0' && u[i] <= '9') ++i;
    return i - from;
  };
  std::size_t whole = digits();
  std::size_t frac = 0;
  bool dot = i < u.size() && u[i] == '.';
  if (dot) {
    ++i;
    frac = digits();
  }
  if (whole == 0 && frac == 0) return "str";
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    ++i;
    if (i < u.size() && (u[i] == '-' || u[i] == '+')) ++i;
    if (digits() == 0) return "str";
  }
  return i == u.size() ? "float" : "str";
}

// What a scalar reads back as: its explicit tag, "str" for quoted and block scalars and for
// strings an edit set, else the core schema type of its plain text.
std::string resolvedType(const Node::Impl& d) {
  if (!d.tagName.empty()) return d.tagName;
  if (d.style == Style::Plain) return std::string(coreType(d.text));
  return "str";
}

// True when the string, written plain, reads back as the same string under YAML 1.2 and 1.1 and in
// the given context. Strings that other readers take for booleans, numbers or dates are quoted.
bool plainSafe(std::string_view s, bool inFlow) {
  if (s.empty() || s.size() > kMaxKey) return false;
  if (coreType(s) != "str") return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view word : {"y", "n", "yes", "no", "on", "off", "=", "<<"}) {
    if (lower == word) return false;
  }
  char first = s[0];
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`~ \t").find(first) != kNone) return false;
  if ((first >= '0' && first <= '9') || first == '+' || first == '.') return false;
  char last = s.back();
  if (last == ' ' || last == '\t' || last == ':') return false;
  if (s.find(": ") != kNone || s.find(" #") != kNone || s.find(":\t") != kNone || s.find("\t#") != kNone) {
    return false;
  }
  if (inFlow && s.find_first_of(",[]{}:") != kNone) return false;
  for (std::size_t i = 0; i < s.size();) {
    int32_t cp = decodeUtf8(s, i);
    if (cp < 0 || cp == '\t' || needsEscape(cp)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading: libyaml's event stream gives every node with its start and end marks, which is what the
// layout keeping needs. Marks count characters, so they are turned into byte offsets here.

class Event {
 public:
  Event() { std::memset(&event_, 0, sizeof event_); }  // YAML_NO_EVENT: nothing more to read
  ~Event() { yaml_event_delete(&event_); }
  Event(Event&& other) noexcept : event_(other.event_) { std::memset(&other.event_, 0, sizeof other.event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event& operator=(Event&&) = delete;

  yaml_event_t* raw() { return &event_; }
  const yaml_event_t& get() const { return event_; }
  yaml_event_type_t type() const { return event_.type; }

 private:
  yaml_event_t event_;
};

class EventSource {
 public:
  explicit EventSource(std::string_view text) : text_(text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
    // Valid UTF-8 is read as UTF-8; the parser skips a byte order mark without counting it.
    if (text.starts_with("\xEF\xBB\xBF")) byte_ = 3;
  }
  ~EventSource() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  bool ready() const { return ready_; }

  // The next event; YAML_NO_EVENT once the text turned out not to be YAML.
  Event next() {
    Event ev;
    if (ready_ && !failed_ && !yaml_parser_parse(&parser_, ev.raw())) {
      failed_ = true;
      return Event();
    }
    return ev;
  }

  // Byte offset of a mark. Marks mostly move forward, so the last answer is the starting point.
  std::size_t offset(const yaml_mark_t& mark) {
    std::size_t target = mark.index;
    while (char_ < target && byte_ < text_.size()) {
      std::size_t len = utf8::sequenceLength(text_, byte_);
      byte_ += len == 0 ? 1 : len;
      ++char_;
    }
    while (char_ > target && byte_ > 0) {
      do {
        --byte_;
      } while (byte_ > 0 && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80);
      --char_;
    }
    return byte_;
  }

 private:
  std::string_view text_;
  yaml_parser_t parser_;
  bool ready_ = false;
  bool failed_ = false;
  std::size_t char_ = 0, byte_ = 0;
};

const char* text(const yaml_char_t* s) {
  return reinterpret_cast<const char*>(s);
}

std::size_t startOf(const Node& n) {
  const auto& d = n.impl();
  return d.propBegin != kNone ? d.propBegin : d.begin;
}

class Builder {
 public:
  Builder(std::string_view text) : s_(text), events_(text) {}

  // Reads the whole stream; the first document's root lands in `root` (null without a document).
  Status run(std::unique_ptr<Node>& root) {
    if (!events_.ready()) return tl::make_unexpected(plainError("yaml parser"));
    if (next().type() != YAML_STREAM_START_EVENT) return refused();
    {
      Event start = next();
      if (start.type() == YAML_STREAM_END_EVENT) return {};
      if (start.type() != YAML_DOCUMENT_START_EVENT) return refused();
      Event first = next();
      if (first.type() != YAML_DOCUMENT_END_EVENT) {
        VORLANE_TRY(root, node(first));
        if (next().type() != YAML_DOCUMENT_END_EVENT) return refused();
      }
    }
    // The documents after the first are kept as they are, but must be readable too.
    while (true) {
      Event more = next();
      if (more.type() == YAML_STREAM_END_EVENT) return {};
      if (more.type() == YAML_NO_EVENT) return refused();
    }
  }

  bool layoutKnown() const { return layoutKnown_; }

 private:
  static tl::unexpected<Error> refused() { return tl::make_unexpected(fail(kUnreadable)); }
  Event next() { return events_.next(); }

  Result<std::unique_ptr<Node>> node(const Event& ev) {
    if (++depth_ > kMaxDepth) return refused();
    auto n = std::make_unique<Node>();
    auto& d = n->impl();
    d.fromSource = true;
    Status ok;
    const yaml_event_t& e = ev.get();
    switch (ev.type()) {
      case YAML_SCALAR_EVENT:
        properties(e, e.data.scalar.anchor, e.data.scalar.tag, d);
        scalar(e, d);
        break;
      case YAML_ALIAS_EVENT:
        alias(e, d);
        break;
      case YAML_MAPPING_START_EVENT:
        properties(e, e.data.mapping_start.anchor, e.data.mapping_start.tag, d);
        ok = collection(e, d);
        break;
      case YAML_SEQUENCE_START_EVENT:
        properties(e, e.data.sequence_start.anchor, e.data.sequence_start.tag, d);
        ok = collection(e, d);
        break;
      default:
        ok = refused();
    }
    --depth_;
    if (!ok) return tl::make_unexpected(ok.error());
    return n;
  }

  // The node's anchor and tag, which start its event in either order.
  void properties(const yaml_event_t& e, const yaml_char_t* anchor, const yaml_char_t* tag, Node::Impl& d) {
    if (!anchor && !tag) return;
    std::size_t end = events_.offset(e.end_mark);
    std::size_t at = events_.offset(e.start_mark);
    bool anchorSeen = !anchor, tagSeen = !tag;
    while (!(anchorSeen && tagSeen)) {
      if (d.propEnd != kNone) at = skipSeparation(at, end);
      if (at >= end) break;
      if (!anchorSeen && s_[at] == '&') {
        std::string_view name = text(anchor);
        if (s_.substr(at + 1, name.size()) != name) break;
        d.anchor = std::string(name);
        d.propBegin = std::min(d.propBegin, at);
        at += 1 + name.size();
        d.propEnd = at;
        anchorSeen = true;
      } else if (!tagSeen && s_[at] == '!') {
        std::size_t stop = at;
        while (stop < end && !isBlank(s_[stop]) && s_[stop] != '\n' && s_[stop] != '\r') ++stop;
        if (e.type != YAML_SCALAR_EVENT && stop == end && stop > at + 1) --stop;  // a bracket follows
        d.tag = std::string(s_.substr(at, stop - at));
        d.tagName = text(tag);
        d.propBegin = std::min(d.propBegin, at);
        at = stop;
        d.propEnd = at;
        tagSeen = true;
      } else {
        break;
      }
    }
    if (!(anchorSeen && tagSeen)) layoutKnown_ = false;
    if (d.propEnd != kNone) cursor_ = std::max(cursor_, d.propEnd);
  }

  // The first position from `at` that is not white space, a line break or a comment.
  std::size_t skipSeparation(std::size_t at, std::size_t end) const {
    while (at < end) {
      char c = s_[at];
      if (c == '#') {
        at = s_.find('\n', at);
        if (at == kNone) return end;
      } else if (!isBlank(c) && c != '\n' && c != '\r') {
        break;
      }
      ++at;
    }
    return std::min(at, end);
  }

  void scalar(const yaml_event_t& e, Node::Impl& d) {
    d.kind = Kind::Scalar;
    d.style = Style::Plain;
    d.text.assign(text(e.data.scalar.value), e.data.scalar.length);
    std::size_t en = events_.offset(e.end_mark);
    std::size_t b = d.propEnd != kNone ? skipSeparation(d.propEnd, en) : events_.offset(e.start_mark);
    switch (e.data.scalar.style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE: {
        char q = e.data.scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE ? '\'' : '"';
        d.style = q == '\'' ? Style::SingleQuoted : Style::DoubleQuoted;
        if (en < b + 2 || s_[b] != q || s_[en - 1] != q) {
          layoutKnown_ = false;
          return;
        }
        break;
      }
      case YAML_LITERAL_SCALAR_STYLE:
      case YAML_FOLDED_SCALAR_STYLE: {
        d.style = e.data.scalar.style == YAML_LITERAL_SCALAR_STYLE ? Style::Literal : Style::Folded;
        // The header comes first, then the content lines.
        std::size_t header = findHeader(b, en);
        if (header == kNone || !blockHeader(header, d)) {
          layoutKnown_ = false;
          return;
        }
        std::size_t nl = s_.find('\n', header);
        d.contentBegin = nl != kNone && nl < en ? nl + 1 : en;
        if (d.chomp != '+') {
          // Trailing blank lines are not content here: leave them to the layout around the scalar.
          std::size_t last = s_.substr(0, en).find_last_not_of(" \t\r\n");
          if (last != kNone && last >= d.contentBegin) {
            std::size_t eol = s_.find('\n', last);
            en = eol == kNone || eol >= en ? en : eol + 1;
          } else {
            en = d.contentBegin;
          }
        }
        b = header;
        break;
      }
      default:
        if (b >= en) return;  // an empty value: nothing written
        break;
    }
    d.begin = b;
    d.end = en;
    cursor_ = std::max(cursor_, en);
  }

  void alias(const yaml_event_t& e, Node::Impl& d) {
    d.kind = Kind::Alias;
    d.text = text(e.data.alias.anchor);
    std::size_t b = events_.offset(e.start_mark);
    std::size_t en = events_.offset(e.end_mark);
    if (b >= en || s_[b] != '*' || s_.substr(b + 1, en - b - 1) != d.text) {
      layoutKnown_ = false;
      return;
    }
    d.begin = b;
    d.end = en;
    cursor_ = std::max(cursor_, en);
  }

  Status collection(const yaml_event_t& e, Node::Impl& d) {
    bool mapping = e.type == YAML_MAPPING_START_EVENT;
    d.kind = mapping ? Kind::Mapping : Kind::Sequence;
    bool flow = mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                        : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
    d.style = flow ? Style::Flow : Style::Block;
    std::size_t en = events_.offset(e.end_mark);
    if (flow && en > 0 && en <= s_.size() && s_[en - 1] == (mapping ? '{' : '[')) {
      d.bracketed = true;
      d.begin = en - 1;
      cursor_ = std::max(cursor_, en);
    }
    std::set<std::pair<std::string, std::string>> keys;  // scalar keys: resolved type and text
    while (true) {
      Event ev = next();
      if (ev.type() == YAML_MAPPING_END_EVENT || ev.type() == YAML_SEQUENCE_END_EVENT) {
        if (d.bracketed) {
          en = events_.offset(ev.get().end_mark);
          if (en == 0 || en > s_.size() || s_[en - 1] != (mapping ? '}' : ']')) {
            layoutKnown_ = false;
            d.begin = kNone;
            return {};
          }
          d.end = en;
          cursor_ = std::max(cursor_, en);
        }
        break;
      }
      if (ev.type() == YAML_NO_EVENT) return refused();
      Entry entry;
      if (mapping) {
        std::size_t before = cursor_;
        VORLANE_TRY(entry.key, node(ev));
        // The tools' readers reject a mapping that holds a key twice, so no edit may pick one.
        if (entry.key->impl().kind == Kind::Scalar &&
            !keys.emplace(resolvedType(entry.key->impl()), entry.key->impl().text).second) {
          return refused();
        }
        Event valueEvent = next();
        VORLANE_TRY(entry.value, node(valueEvent));
        const auto& k = entry.key->impl();
        if (k.spanned()) {
          entry.keyBegin = startOf(*entry.key);
          entry.keyEnd = k.end;
        }
        if (!flow) {
          std::size_t question = k.spanned() ? findIndicator(before, entry.keyBegin, "?") : kNone;
          entry.lead = question != kNone ? question : entry.keyBegin;
        }
      } else {
        if (!flow) {
          entry.lead = findIndicator(cursor_, s_.size(), "-");
          if (entry.lead == kNone) {
            layoutKnown_ = false;
          } else {
            cursor_ = entry.lead + 1;
          }
        }
        VORLANE_TRY(entry.value, node(ev));
      }
      const auto& v = entry.value->impl();
      if (v.spanned()) {
        entry.valueBegin = startOf(*entry.value);
        entry.valueEnd = v.end;
        entry.end = v.end;
      } else if (v.propEnd != kNone) {
        entry.end = v.propEnd;  // properties of an empty value
      } else if (mapping) {
        entry.end = entry.keyEnd;
      } else if (!flow && entry.lead != kNone) {
        entry.end = entry.lead + 1;
      }
      d.entries.push_back(std::move(entry));
    }
    if (!d.bracketed && !d.entries.empty()) {
      // Block collections (and the single-pair mappings of flow sequences) span their entries.
      const Entry& first = d.entries.front();
      d.begin = flow ? (mapping ? first.keyBegin : first.valueBegin) : first.lead;
      d.end = d.entries.back().end;
      if (d.begin == kNone || d.end == kNone) {
        d.begin = d.end = kNone;
        if (!flow) layoutKnown_ = false;
      } else {
        d.column = column(s_, d.begin);
      }
    }
    if (!flow && d.entries.empty()) layoutKnown_ = false;
    return {};
  }

  // First occurrence of one of the characters in [from, to), stepping over white space, comments and
  // block indicators; kNone when something else comes first.
  std::size_t findIndicator(std::size_t from, std::size_t to, std::string_view wanted) const {
    for (std::size_t i = from; i < to && i < s_.size(); ++i) {
      char c = s_[i];
      if (wanted.find(c) != kNone) return i;
      if (c == '#') {
        i = s_.find('\n', i);
        if (i == kNone) return kNone;
      } else if (!isBlank(c) && c != '\n' && c != '\r' && c != ':' && c != '-' && c != '?') {
        return kNone;
      }
    }
    return kNone;
  }

  // The header ("|" or ">") of a block scalar starting in [from, to).
  std::size_t findHeader(std::size_t from, std::size_t to) const { return findIndicator(from, to, "|>"); }

  // Reads the block scalar header at `at`: indicators, then an optional comment.
  bool blockHeader(std::size_t at, Node::Impl& d) const {
    std::size_t eol = s_.find('\n', at);
    if (eol == kNone) eol = s_.size();
    std::size_t i = at + 1;
    for (; i < eol && i < at + 3; ++i) {
      char c = s_[i];
      if (c == '+' || c == '-') {
        d.chomp = c;
      } else if (c >= '1' && c <= '9') {
        d.indentIndicator = true;
      } else {
        break;
      }
    }
    std::size_t rest = i;
    while (i < eol && isBlank(s_[i])) ++i;
    std::size_t stop = eol > i && s_[eol - 1] == '\r' ? eol - 1 : eol;
    if (i < stop && s_[i] == '#' && i > rest) {
      d.lineComment = std::string(s_.substr(rest, stop - rest));
    } else if (i < stop) {
      return false;
    }
    return true;
  }

  std::string_view s_;
  EventSource events_;
  std::size_t cursor_ = 0;
  int depth_ = 0;
  bool layoutKnown_ = true;
};

// ---------------------------------------------------------------------------------------------
// Comments and blank lines: every stretch of text between two pieces of block syntax holds only
// white space, comments and indicators. A comment on the line of the syntax before it stays with
// that syntax; whole lines go with the entry that follows, except lines after the end of a nested
// collection that are indented at least as deep as it, which stay at its foot.

struct Trivia {
  enum Type { kComment, kNewline, kIndicator, kMarker } type;
  std::size_t pos;
  std::size_t end;
};

struct Line {
  int column;
  std::string text;  // empty: a blank line
};

struct Gap {
  std::string trailing;  // a comment on the line where the gap starts, with the blanks before it
  std::vector<Line> lines;
};

bool isBlockCollection(const Node::Impl& d) {
  return d.isCollection() && d.style == Style::Block && !d.entries.empty();
}

Node& lastLeaf(Node& n) {
  auto& d = n.impl();
  return isBlockCollection(d) ? lastLeaf(*d.entries.back().value) : n;
}

void endingChain(Node& n, std::vector<Node::Impl*>& out) {
  auto& d = n.impl();
  if (!isBlockCollection(d)) return;
  endingChain(*d.entries.back().value, out);
  out.push_back(&d);
}

class Attacher {
 public:
  explicit Attacher(Document::Impl& doc) : doc_(doc), s_(doc.text) {}

  Status run() {
    Node* root = doc_.root.get();
    if (!root || !root->impl().spanned()) {
      doc_.prefixEnd = doc_.tailStart = s_.size();
      return {};
    }
    auto& r = root->impl();
    std::size_t start = startOf(*root);
    std::size_t prefixEnd = blankBefore(s_, start) ? lineStart(s_, start) : start;
    doc_.prefixEnd = std::max(prefixEnd, std::min(bomLength(s_), start));
    if (r.propEnd != kNone) {
      Gap g;
      VORLANE_CHECK(gap(r.propEnd, r.begin, g, nullptr));
      r.openComment = g.trailing;
      keepLines(g, 0, isBlockCollection(r) ? r.entries.front().head : r.valueHead);
    }
    if (isBlockCollection(r)) VORLANE_CHECK(block(*root));

    std::size_t marker = kNone;
    Gap g;
    VORLANE_CHECK(gap(r.end, s_.size(), g, &marker));
    doc_.tailStart = marker == kNone ? s_.size() : lineStart(s_, marker);
    distribute(*root, g, r.foot);
    return {};
  }

 private:
  static tl::unexpected<Error> unsupported() { return tl::make_unexpected(fail(kUnsupported)); }

  // Reads [a, b); with `marker` it stops at a document marker and reports its position.
  Status gap(std::size_t a, std::size_t b, Gap& g, std::size_t* marker) {
    if (a == kNone || b == kNone || a > b) return unsupported();
    std::vector<Trivia> items;
    for (std::size_t i = a; i < b;) {
      char c = s_[i];
      bool lineFirst = i == lineStart(s_, i);
      if (marker && lineFirst && i + 3 <= s_.size() &&
          (s_.substr(i, 3) == "---" || s_.substr(i, 3) == "...") &&
          (i + 3 == s_.size() || s_[i + 3] == ' ' || s_[i + 3] == '\t' || s_[i + 3] == '\n' ||
           s_[i + 3] == '\r')) {
        *marker = i;
        break;
      }
      if (isBlank(c) || c == '\r') {
        ++i;
      } else if (c == '\n') {
        items.push_back({Trivia::kNewline, i, i + 1});
        ++i;
      } else if (c == '#') {
        std::size_t eol = s_.find('\n', i);
        if (eol == kNone || eol > b) eol = b;
        std::size_t end = eol > i && s_[eol - 1] == '\r' ? eol - 1 : eol;
        items.push_back({Trivia::kComment, i, end});
        i = eol;
      } else if (c == ':' || c == '-' || c == '?') {
        items.push_back({Trivia::kIndicator, i, i + 1});
        ++i;
      } else {
        return unsupported();
      }
    }
    bool newLine = blankBefore(s_, a);  // the gap starts on a line of its own
    bool used = false;                  // the current line holds a comment or an indicator
    for (const Trivia& t : items) {
      switch (t.type) {
        case Trivia::kIndicator:
          used = true;
          break;
        case Trivia::kComment: {
          std::string text(s_.substr(t.pos, t.end - t.pos));
          if (!newLine && g.trailing.empty()) {
            std::size_t ws = t.pos;
            std::size_t ls = lineStart(s_, t.pos);
            while (ws > ls && isBlank(s_[ws - 1])) --ws;
            g.trailing = std::string(s_.substr(ws, t.end - ws));
          } else {
            g.lines.push_back({column(s_, t.pos), std::move(text)});
          }
          used = true;
          break;
        }
        case Trivia::kNewline:
          if (newLine && !used) g.lines.push_back({0, ""});
          newLine = true;
          used = false;
          break;
        case Trivia::kMarker:
          break;
      }
    }
    return {};
  }

  static void keepLines(const Gap& g, std::size_t from, std::vector<std::string>& out) {
    for (std::size_t i = from; i < g.lines.size(); ++i) out.push_back(g.lines[i].text);
  }

  static void giveTrailing(Node& leaf, const std::string& comment) {
    if (comment.empty()) return;
    auto& d = leaf.impl();
    (d.spanned() ? d.lineComment : d.openComment) += comment;
  }

  // Lines after `prev`: its deepest ending collections keep the ones indented at least as deep as
  // their entries, the rest goes to `rest`.
  static void distribute(Node& prev, const Gap& g, std::vector<std::string>& rest) {
    giveTrailing(lastLeaf(prev), g.trailing);
    std::vector<Node::Impl*> chain;
    endingChain(prev, chain);
    std::size_t i = 0;
    for (Node::Impl* c : chain) {
      // Up to its last comment: blank lines after it separate what follows from the collection.
      std::size_t claim = i;
      for (std::size_t j = i; j < g.lines.size(); ++j) {
        if (g.lines[j].text.empty()) continue;
        if (g.lines[j].column < c->column) break;
        claim = j + 1;
      }
      for (; i < claim; ++i) c->foot.push_back(g.lines[i].text);
    }
    keepLines(g, i, rest);
  }

  // The stretch from the end of a key (or a "-") to its value.
  Status opening(std::size_t from, Node& value) {
    auto& d = value.impl();
    if (!d.spanned()) return {};
    Gap g;
    if (d.propBegin != kNone) {
      VORLANE_CHECK(gap(from, d.propBegin, g, nullptr));
      Gap after;
      VORLANE_CHECK(gap(d.propEnd, d.begin, after, nullptr));
      if (g.trailing.empty()) {
        g.trailing = after.trailing;
      } else if (!after.trailing.empty()) {
        g.lines.push_back({0, after.trailing.substr(leadingBlanks(after.trailing))});
      }
      g.lines.insert(g.lines.end(), after.lines.begin(), after.lines.end());
    } else {
      VORLANE_CHECK(gap(from, d.begin, g, nullptr));
    }
    d.openComment = g.trailing;
    keepLines(g, 0, isBlockCollection(d) ? d.entries.front().head : d.valueHead);
    return {};
  }

  Status block(Node& n) {
    auto& c = n.impl();
    bool sequence = c.kind == Kind::Sequence;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      Entry& e = c.entries[i];
      if (e.lead == kNone || e.end == kNone) return unsupported();
      if (i > 0) {
        Entry& prev = c.entries[i - 1];
        Gap g;
        VORLANE_CHECK(gap(prev.end, e.lead, g, nullptr));
        distribute(*prev.value, g, e.head);
      }
      std::size_t from;
      if (sequence) {
        from = e.lead + 1;
      } else {
        const auto& k = e.key->impl();
        // Nothing but blanks may separate "?" from the key: its comments would have no place.
        if (!k.spanned()) return unsupported();
        for (std::size_t j = e.lead + 1; j < e.keyBegin; ++j) {
          if (!isBlank(s_[j]) && s_[j] != '\n' && s_[j] != '\r') return unsupported();
        }
        from = k.end;
      }
      VORLANE_CHECK(opening(from, *e.value));
      if (isBlockCollection(e.value->impl())) VORLANE_CHECK(block(*e.value));
    }
    return {};
  }

  Document::Impl& doc_;
  std::string_view s_;
};

// ---------------------------------------------------------------------------------------------
// Writing

bool markDirty(Node& n) {
  auto& d = n.impl();
  bool dirty = !d.fromSource || d.changed;
  for (auto& e : d.entries) {
    if (e.key && markDirty(*e.key)) dirty = true;
    if (markDirty(*e.value)) dirty = true;
  }
  d.dirty = dirty;
  return dirty;
}

std::string properties(const Node::Impl& d) {
  std::string p = d.tag;
  if (!d.anchor.empty()) {
    if (!p.empty()) p += ' ';
    p += '&';
    p += d.anchor;
  }
  return p;
}

// A value written as nothing after its ":" or "-".
bool isEmptyValue(const Node::Impl& d) {
  return d.kind == Kind::Scalar && d.fromSource && !d.spanned();
}

// Collections written in block style when they stand in block context.
bool writesAsBlock(const Node::Impl& d) {
  return d.isCollection() && !d.entries.empty() && (d.style == Style::Block || d.style == Style::Auto);
}

class Writer {
 public:
  explicit Writer(const Document::Impl& doc) : doc_(doc), s_(doc.text), eol_(doc.eol) {}

  Result<std::string> run() {
    Node& root = *doc_.root;
    markDirty(root);
    out_ = std::string(s_.substr(0, doc_.prefixEnd));
    const auto& d = root.impl();
    std::string p = properties(d);
    if (writesAsBlock(d)) {
      if (!p.empty() || !d.openComment.empty()) line(p + d.openComment);
      block(root, 0, "");
    } else {
      std::string s;
      if (!d.openComment.empty() || !d.valueHead.empty()) {
        line(p + d.openComment);
        for (const auto& h : d.valueHead) trivia(0, h);
      } else if (!p.empty()) {
        s = p + " ";
      }
      inlineValue(s, root, -1);
      for (const auto& f : d.foot) trivia(0, f);
    }
    if (!ok_) return tl::make_unexpected(fail(kUnsupported));
    out_ += s_.substr(doc_.tailStart);
    return std::move(out_);
  }

 private:
  void line(std::string_view text) {
    out_ += text;
    out_ += eol_;
  }
  void trivia(int indent, const std::string& text) {
    if (text.empty()) {
      line("");
    } else {
      line(spaces(indent) + text);
    }
  }

  std::string source(const Node::Impl& d) const { return std::string(s_.substr(d.begin, d.end - d.begin)); }

  // Entries of a block collection at indentation n; the first line may start with `firstLead`
  // instead of the indentation (a collection inside a sequence item: "-   key: value").
  void block(const Node& n, int indent, const std::string& firstLead) {
    const auto& c = n.impl();
    bool first = true;
    for (const Entry& e : c.entries) {
      for (const auto& h : e.head) trivia(indent, h);
      std::string lead = first && !firstLead.empty() ? firstLead : spaces(indent);
      first = false;
      if (c.kind == Kind::Mapping) {
        value(lead + keyText(*e.key) + ":", indent, *e.value, false);
      } else {
        value(lead + "-", indent, *e.value, true);
      }
    }
    for (const auto& f : c.foot) trivia(indent, f);
  }

  // The value after "key:" or "-" (the text so far is `s`) of an entry at indentation n.
  void value(std::string s, int indent, const Node& v, bool item) {
    const auto& d = v.impl();
    std::string p = properties(d);
    if (isEmptyValue(d)) {
      if (!p.empty()) s += " " + p;
      line(s + d.openComment);
      return;
    }
    if (writesAsBlock(d)) {
      if (item && p.empty() && d.openComment.empty() && d.entries.front().head.empty()) {
        block(v, indent + kStep, s + "   ");
        return;
      }
      if (!p.empty()) s += " " + p;
      line(s + d.openComment);
      block(v, indent + kStep, "");
      return;
    }
    if (!d.openComment.empty() || !d.valueHead.empty()) {
      line(s + d.openComment);
      for (const auto& h : d.valueHead) trivia(indent + kStep, h);
      s = spaces(indent + kStep);
    } else {
      s += " ";
    }
    if (!p.empty()) s += p + " ";
    inlineValue(s, v, indent + kStep);
  }

  // A node that starts on the current line (text so far `s`); further lines are indented to
  // `cont` (-1: kept as they are).
  void inlineValue(const std::string& s, const Node& v, int cont) {
    const auto& d = v.impl();
    if (d.kind == Kind::Scalar && d.spanned() && (d.style == Style::Literal || d.style == Style::Folded)) {
      if (blockScalar(s, d, cont < 0 ? kStep : cont)) return;
      line(s + doubleQuoted(d.text) + d.lineComment);
      return;
    }
    std::string text = d.kind == Kind::Scalar ? scalarText(d, false) : flow(v);
    std::vector<std::string> lines = reindent(text, cont);
    lines.back() += d.lineComment;
    line(s + lines.front());
    for (std::size_t i = 1; i < lines.size(); ++i) line(lines[i]);
  }

  // Lines after the first of a multi-line flow node lose their leading blanks in the value, so they
  // can move: the least indented goes to `cont`, the others keep their distance to it.
  static std::vector<std::string> reindent(const std::string& text, int cont) {
    std::vector<std::string> lines = splitLines(text);
    if (lines.size() < 2 || cont < 0) return lines;
    std::size_t least = kNone;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::size_t lead = leadingBlanks(lines[i]);
      if (lead < lines[i].size()) least = std::min(least, lead);
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::size_t lead = leadingBlanks(lines[i]);
      if (lead == lines[i].size()) {
        lines[i].clear();
      } else {
        lines[i] = spaces(cont + static_cast<int>(lead - least)) + lines[i].substr(lead);
      }
    }
    return lines;
  }

  // A literal or folded scalar with its content moved to indentation `cont`. False when it needs an
  // indentation indicator, which the writer does not produce.
  bool blockScalar(const std::string& s, const Node::Impl& d, int cont) {
    std::vector<std::string> lines;
    if (d.contentBegin < d.end) lines = splitLines(s_.substr(d.contentBegin, d.end - d.contentBegin));
    std::size_t firstContent = kNone;
    for (std::size_t i = 0; i < lines.size() && firstContent == kNone; ++i) {
      if (lines[i].find_first_not_of(' ') != kNone) firstContent = i;
    }
    std::size_t indent = 0;
    if (firstContent != kNone) {
      indent = lines[firstContent].find_first_not_of(' ');
      if (d.indentIndicator) {
        // The value shows how many of the first content line's spaces are content.
        std::size_t valueLead = 0;
        for (const auto& v : splitLines(d.text)) {
          if (v.find_first_not_of(' ') != kNone) {
            valueLead = v.find_first_not_of(' ');
            break;
          }
        }
        if (valueLead > indent) return false;
        indent -= valueLead;
      }
      if (lines[firstContent].size() > indent && lines[firstContent][indent] == ' ') return false;
    }
    std::vector<std::string> body;
    for (const auto& l : lines) {
      bool onlySpaces = l.find_first_not_of(' ') == kNone;
      if (onlySpaces && l.size() <= indent) {
        body.emplace_back();
      } else if (l.size() < indent || l.find_first_not_of(' ') < indent) {
        return false;
      } else {
        body.push_back(spaces(cont) + l.substr(indent));
      }
    }
    std::string header = d.style == Style::Literal ? "|" : ">";
    if (d.chomp) header += d.chomp;
    line(s + header + d.lineComment);
    for (const auto& b : body) line(b);
    return true;
  }

  std::string scalarText(const Node::Impl& d, bool inFlow) const {
    if (d.fromSource) {
      if (!d.spanned()) return "";
      if (d.style == Style::Literal || d.style == Style::Folded) return doubleQuoted(d.text);
      return source(d);
    }
    if (d.style == Style::Plain) return d.text;
    return plainSafe(d.text, inFlow) ? d.text : doubleQuoted(d.text);
  }

  // A key of a block mapping: one line, as an implicit key.
  std::string keyText(const Node& k) {
    const auto& d = k.impl();
    std::string t;
    switch (d.kind) {
      case Kind::Scalar:
        t = scalarText(d, false);
        if ((d.fromSource && !d.spanned()) || d.style == Style::Literal || d.style == Style::Folded)
          ok_ = false;
        break;
      case Kind::Alias:
        t = "*" + d.text + " ";  // "*a:" would name the anchor "a:"
        break;
      case Kind::Mapping:
      case Kind::Sequence:
        if (d.style != Style::Flow) ok_ = false;
        t = flow(k);
        break;
      case Kind::None:
        ok_ = false;
        break;
    }
    if (t.find('\n') != std::string::npos || t.size() > kMaxKey) ok_ = false;
    std::string p = properties(d);
    return p.empty() ? t : p + " " + t;
  }

  std::string flowKey(const Node& k) {
    const auto& d = k.impl();
    std::string p = properties(d);
    std::string t = d.kind == Kind::Scalar ? scalarText(d, true) : flow(k);
    if (d.kind == Kind::Alias) t += ' ';
    return p.empty() ? t : p + " " + t;
  }

  std::string flowValue(const Node& v) {
    std::string p = properties(v.impl());
    std::string t = flow(v);
    return p.empty() ? t : t.empty() ? p : p + " " + t;
  }

  // A node in flow context, without its properties.
  std::string flow(const Node& n) {
    const auto& d = n.impl();
    switch (d.kind) {
      case Kind::Scalar:
        return scalarText(d, true);
      case Kind::Alias:
        return "*" + d.text;
      case Kind::None:
        ok_ = false;
        return "";
      case Kind::Mapping:
      case Kind::Sequence:
        break;
    }
    if (d.fromSource && d.style == Style::Flow && d.spanned()) {
      if (!d.dirty) return source(d);
      if (d.bracketed && spliceable(d)) return splice(d);
    }
    bool mapping = d.kind == Kind::Mapping;
    std::string out = mapping ? "{" : "[";
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
      if (i > 0) out += ", ";
      const Entry& e = d.entries[i];
      if (mapping) out += flowKey(*e.key) + ": ";
      out += flowValue(*e.value);
    }
    out += mapping ? "}" : "]";
    return out;
  }

  static bool spliceable(const Node::Impl& d) {
    for (const Entry& e : d.entries) {
      bool fromSource = e.valueBegin != kNone || e.keyBegin != kNone;
      if (!fromSource) continue;  // appended by an edit
      if (e.valueBegin == kNone || (d.kind == Kind::Mapping && e.keyBegin == kNone)) return false;
    }
    return true;
  }

  // A changed flow collection: the source text with each child put back in its slot and new pairs
  // inserted after the last old one, so comments and spacing inside the brackets survive.
  std::string splice(const Node::Impl& d) {
    std::string out(1, s_[d.begin]);
    std::size_t pos = d.begin + 1;
    bool any = false;
    for (const Entry& e : d.entries) {
      if (e.valueBegin != kNone) {
        if (d.kind == Kind::Mapping) {
          out += s_.substr(pos, e.keyBegin - pos);
          out += flowKey(*e.key);
          pos = e.keyEnd;
        }
        out += s_.substr(pos, e.valueBegin - pos);
        out += flowValue(*e.value);
        pos = e.valueEnd;
      } else {
        if (any) out += ", ";
        if (d.kind == Kind::Mapping) out += flowKey(*e.key) + ": ";
        out += flowValue(*e.value);
      }
      any = true;
    }
    out += s_.substr(pos, d.end - pos);
    return out;
  }

  const Document::Impl& doc_;
  std::string_view s_;
  std::string eol_;
  std::string out_;
  bool ok_ = true;
};

// ---------------------------------------------------------------------------------------------
// Building nodes from values

Result<std::unique_ptr<Node>> scalarNode(std::string text, Style style) {
  if (!validUtf8(text)) return tl::make_unexpected(fail(kUnsupported));
  auto n = std::make_unique<Node>();
  n->impl().kind = Kind::Scalar;
  n->impl().style = style;
  n->impl().text = std::move(text);
  return n;
}

Result<std::unique_ptr<Node>> encode(const json::Value& v, int depth) {
  if (depth > kMaxDepth) return tl::make_unexpected(fail(kUnsupported));
  switch (v.kind()) {
    case json::Kind::Null:
      return scalarNode("null", Style::Plain);
    case json::Kind::Bool:
      return scalarNode(v.boolean() ? "true" : "false", Style::Plain);
    case json::Kind::Number:
      return scalarNode(v.numberText(), Style::Plain);
    case json::Kind::String:
      return scalarNode(v.string(), Style::Auto);
    case json::Kind::Array: {
      auto n = std::make_unique<Node>();
      n->impl().kind = Kind::Sequence;
      for (const auto& item : v.items()) {
        Entry e;
        VORLANE_TRY(e.value, encode(item, depth + 1));
        n->impl().entries.push_back(std::move(e));
      }
      return n;
    }
    case json::Kind::Object: {
      std::vector<const json::Member*> members;
      for (const auto& m : v.members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      auto n = std::make_unique<Node>();
      n->impl().kind = Kind::Mapping;
      for (const json::Member* m : members) {
        Entry e;
        VORLANE_TRY(e.key, scalarNode(m->key, Style::Auto));
        VORLANE_TRY(e.value, encode(m->value, depth + 1));
        n->impl().entries.push_back(std::move(e));
      }
      return n;
    }
  }
  return tl::make_unexpected(plainError("yaml: unknown value kind"));
}

Status asMapping(Node& node) {
  auto& d = node.impl();
  if (d.kind == Kind::None) {
    d.kind = Kind::Mapping;
    d.changed = true;
  }
  if (d.kind != Kind::Mapping) return tl::make_unexpected(fail(kUnsupported));
  return {};
}

Entry* findEntry(Node& node, std::string_view key) {
  for (auto& e : node.impl().entries) {
    if (e.key && e.key->kind() == Kind::Scalar && e.key->text() == key) return &e;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Reading back

bool sameData(const Node& a, const Node& b) {
  const auto& x = a.impl();
  const auto& y = b.impl();
  if (x.kind != y.kind || x.anchor != y.anchor || x.entries.size() != y.entries.size()) return false;
  if (x.kind == Kind::Scalar) return x.text == y.text && resolvedType(x) == resolvedType(y);
  if (x.kind == Kind::Alias) return x.text == y.text;
  if (x.tagName != y.tagName) return false;
  for (std::size_t i = 0; i < x.entries.size(); ++i) {
    const Entry& e = x.entries[i];
    const Entry& f = y.entries[i];
    if ((e.key == nullptr) != (f.key == nullptr)) return false;
    if (e.key && !sameData(*e.key, *f.key)) return false;
    if (!sameData(*e.value, *f.value)) return false;
  }
  return true;
}

Result<Document> parse(std::string text) {
  // YAML is Unicode text without NUL; the byte offsets of the reader rely on valid UTF-8.
  if (!validUtf8(text) || text.find('\0') != kNone) return tl::make_unexpected(fail(kUnreadable));
  for (std::size_t i = text.find('\r'); i != kNone; i = text.find('\r', i + 1)) {
    // A lone carriage return is a line break to YAML but not to the line-based layout keeping.
    if (i + 1 >= text.size() || text[i + 1] != '\n') return tl::make_unexpected(fail(kUnreadable));
  }
  Document doc;
  auto& d = doc.impl();
  d.text = std::move(text);
  std::size_t nl = d.text.find('\n');
  if (nl != kNone && nl > 0 && d.text[nl - 1] == '\r') d.eol = "\r\n";
  Builder builder(d.text);
  VORLANE_CHECK(builder.run(d.root));
  d.layoutKnown = builder.layoutKnown();
  if (d.layoutKnown && !Attacher(d).run()) d.layoutKnown = false;
  return doc;
}

bool collectAnchors(const Node& n, std::set<std::string>& anchors, int depth) {
  if (depth > kMaxDepth * 2) return false;
  const auto& d = n.impl();
  if (d.kind == Kind::None) return false;
  if (d.kind == Kind::Alias) {
    return anchors.contains(d.text);
  }
  if (!d.anchor.empty()) anchors.insert(d.anchor);
  for (const Entry& e : d.entries) {
    if (!e.value || (d.kind == Kind::Mapping) != (e.key != nullptr)) return false;
    if (e.key && !collectAnchors(*e.key, anchors, depth + 1)) return false;
    if (!collectAnchors(*e.value, anchors, depth + 1)) return false;
  }
  return d.kind != Kind::Scalar || d.entries.empty();
}

}  // namespace

Result<Document> yamlDoc(std::string_view text, const json::Value& fallback) {
  if (text.find_first_not_of(" \t\r\n") != kNone) return parse(std::string(text));
  Document fresh;
  VORLANE_TRY(fresh.impl().root, encode(fallback, 0));
  VORLANE_TRY(std::string written, Writer(fresh.impl()).run());
  return parse(std::move(written));
}

Result<Node*> ymap(Node& node, std::string_view key) {
  VORLANE_CHECK(asMapping(node));
  if (Entry* e = findEntry(node, key)) return e->value.get();
  Entry e;
  VORLANE_TRY(e.key, scalarNode(std::string(key), Style::Auto));
  e.value = std::make_unique<Node>();
  e.value->impl().kind = Kind::Mapping;
  Node* value = e.value.get();
  node.impl().entries.push_back(std::move(e));
  node.impl().changed = true;
  return value;
}

Status yset(Node& node, std::string_view key, const json::Value& value) {
  VORLANE_CHECK(asMapping(node));
  VORLANE_TRY(std::unique_ptr<Node> encoded, encode(value, 0));
  node.impl().changed = true;
  if (Entry* e = findEntry(node, key)) {
    e->value = std::move(encoded);
    return {};
  }
  Entry e;
  VORLANE_TRY(e.key, scalarNode(std::string(key), Style::Auto));
  e.value = std::move(encoded);
  node.impl().entries.push_back(std::move(e));
  return {};
}

bool validYAMLStructure(const Document& doc) {
  const Node* root = doc.root();
  if (!root) return false;
  std::set<std::string> anchors;
  return collectAnchors(*root, anchors, 0);
}

Result<std::string> yamlText(const Document& doc) {
  const auto& d = doc.impl();
  if (!d.layoutKnown) return tl::make_unexpected(fail(kUnsupported));
  // No document, or an empty one: nothing that an edit could have changed.
  if (!d.root || isEmptyValue(d.root->impl())) return d.text;
  VORLANE_TRY(std::string out, Writer(d).run());
  // The written text must read back as the edited tree; anything else is refused, never written.
  auto again = parse(out);
  if (!again || !again->root() || !sameData(*d.root, *again->root())) {
    return tl::make_unexpected(fail(kUnsupported));
  }
  return out;
}

Result<std::string> yamlTransform(std::string_view current, const std::function<Status(Node& root)>& edit) {
  VORLANE_TRY(Document doc, yamlDoc(current, json::Value::object()));
  Node* root = doc.root();
  if (!root || root->kind() != Kind::Mapping) return tl::make_unexpected(fail(kNotOneMapping));
  VORLANE_CHECK(edit(*root));
  if (!validYAMLStructure(doc)) return tl::make_unexpected(fail(kUnsupported));
  return yamlText(doc);
}

json::Value data(const Node& node) {
  const auto& d = node.impl();
  switch (d.kind) {
    case Kind::Scalar: {
      std::string type = resolvedType(d);
      if (type == "null") return nullptr;
      if (type == "bool") return d.text[0] == 't' || d.text[0] == 'T';
      if ((type == "int" || type == "float") && json::valid(d.text)) return json::Value::number(d.text);
      return d.text;
    }
    case Kind::Mapping: {
      json::Object members;
      for (const Entry& e : d.entries) members.push_back({e.key ? e.key->text() : "", data(*e.value)});
      return json::Value(std::move(members));
    }
    case Kind::Sequence: {
      json::Array items;
      for (const Entry& e : d.entries) items.push_back(data(*e.value));
      return json::Value(std::move(items));
    }
    case Kind::None:
    case Kind::Alias:
      break;
  }
  return nullptr;
}

}  // namespace vorlane::yaml
