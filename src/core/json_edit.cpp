#include "core/json_edit.h"

#include <algorithm>

namespace vorlane::json {

namespace {

constexpr const char* kUnsupportedFormat = "工具的配置格式暂不支持，已保留原文件。";
constexpr const char* kUnsupportedStructure = "工具的配置结构暂不支持，已保留原设置。";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), isSpace);
}

// The plain form of a text, and where it had trailing commas: the offsets of the closing brackets that
// followed them.
struct Plain {
  std::string text;
  std::vector<std::size_t> trailingCommaClosers;
};

Result<Plain> blank(std::string_view in) {
  Plain out{std::string(in), {}};
  std::string& s = out.text;
  const std::size_t n = s.size();
  std::size_t pendingComma = std::string::npos;
  char beforeComma = 0;
  char last = 0;  // the last significant character, '"' for a string
  std::size_t i = 0;
  while (i < n) {
    char c = s[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      for (; i < n && s[i] != '\n' && s[i] != '\r'; ++i) s[i] = ' ';
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) return unexpected(fail(kUnsupportedFormat));
      for (; i < end + 2; ++i)
        if (s[i] != '\n' && s[i] != '\r') s[i] = ' ';
      continue;
    }
    // A significant character: decide on the comma seen before it.
    if (pendingComma != std::string::npos) {
      bool afterValue = beforeComma != 0 && beforeComma != '{' && beforeComma != '[' && beforeComma != ',' &&
                        beforeComma != ':';
      if ((c == '}' || c == ']') && afterValue) {
        s[pendingComma] = ' ';
        out.trailingCommaClosers.push_back(i);
      }
      pendingComma = std::string::npos;
    }
    if (c == ',') {
      pendingComma = i;
      beforeComma = last;
    }
    if (c == '"') {
      ++i;
      while (i < n && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      ++i;
    } else {
      ++i;
    }
    last = c;
  }
  return out;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

std::size_t skipString(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
  return std::min(i + 1, s.size());
}

// The end of the value starting at i in text that is known to be valid JSON.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = skipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

struct MemberSpan {
  std::string key;
  std::size_t valueStart = 0;
  std::size_t valueEnd = 0;
};

struct ObjectSpan {
  std::vector<MemberSpan> members;
  std::size_t close = 0;  // offset of the closing brace
};

// The members of the object whose opening brace is at `open`.
Result<ObjectSpan> scanObject(std::string_view s, std::size_t open) {
  ObjectSpan out;
  std::size_t i = skipSpace(s, open + 1);
  while (i < s.size() && s[i] != '}') {
    if (s[i] != '"') return unexpected(fail(kUnsupportedFormat));
    std::size_t keyEnd = skipString(s, i);
    auto key = parse(s.substr(i, keyEnd - i));
    if (!key || !key->isString()) return unexpected(fail(kUnsupportedFormat));
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return unexpected(fail(kUnsupportedFormat));
    i = skipSpace(s, i + 1);
    MemberSpan m{key->string(), i, skipValue(s, i)};
    out.members.push_back(std::move(m));
    i = skipSpace(s, out.members.back().valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  if (i >= s.size()) return unexpected(fail(kUnsupportedFormat));
  out.close = i;
  return out;
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    parts.emplace_back(
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Objects written by the system have their members sorted, whatever order they were built in.
Value sorted(const Value& v) {
  if (v.isObject()) {
    Object members;
    for (const auto& m : v.members()) members.push_back(Member{m.key, sorted(m.value)});
    return sortedObject(std::move(members));
  }
  if (v.isArray()) {
    Array items;
    for (const auto& item : v.items()) items.push_back(sorted(item));
    return Value(std::move(items));
  }
  return v;
}

// The compact text of the value nested under the remaining path parts.
std::string nestedText(const std::vector<std::string>& parts, std::size_t from,
                       const std::string& valueText) {
  std::string out;
  for (std::size_t k = from; k < parts.size(); ++k) {
    out += '{';
    out += quote(parts[k]);
    out += ':';
  }
  out += valueText;
  out.append(parts.size() - from, '}');
  return out;
}

Result<std::string> setOne(std::string text, const std::vector<std::string>& parts,
                           const std::string& valueText) {
  VORLANE_TRY(Plain plain, blank(text));
  std::string_view s = plain.text;
  std::size_t object = skipSpace(s, 0);
  if (object >= s.size() || s[object] != '{') return unexpected(fail(kUnsupportedFormat));
  for (std::size_t k = 0; k < parts.size(); ++k) {
    VORLANE_TRY(ObjectSpan span, scanObject(s, object));
    // The last of several equal names is the one that readers of the file take.
    const MemberSpan* found = nullptr;
    for (const auto& m : span.members)
      if (m.key == parts[k]) found = &m;
    if (!found) {
      bool hasTrailingComma = std::find(plain.trailingCommaClosers.begin(), plain.trailingCommaClosers.end(),
                                        span.close) != plain.trailingCommaClosers.end();
      std::string insert = span.members.empty() || hasTrailingComma ? "" : ",";
      insert += quote(parts[k]);
      insert += ':';
      insert += nestedText(parts, k + 1, valueText);
      text.insert(span.close, insert);
      return text;
    }
    bool lastPart = k + 1 == parts.size();
    char first = s[found->valueStart];
    if (!lastPart && first == '{') {
      object = found->valueStart;
      continue;
    }
    if (!lastPart && first == '[') return unexpected(fail(kUnsupportedStructure));
    // The last part, or a scalar where an object is needed: the value's bytes are replaced.
    text.replace(found->valueStart, found->valueEnd - found->valueStart,
                 lastPart ? valueText : nestedText(parts, k + 1, valueText));
    return text;
  }
  return text;
}

const Value* lastMember(const Value& object, std::string_view key) {
  const Value* found = nullptr;
  for (const auto& m : object.members())
    if (m.key == key) found = &m.value;
  return found;
}

}  // namespace

SettingsFn settingValues(Settings settings) {
  return [settings = std::move(settings)](const Value&) -> Result<Settings> { return settings; };
}

Result<std::string> plainText(std::string_view text) {
  VORLANE_TRY(Plain plain, blank(text));
  return std::move(plain.text);
}

Result<Value> jsonObject(std::string_view text) {
  VORLANE_TRY(Plain plain, blank(text));
  auto value = parse(plain.text);
  if (!value || !value->isObject()) return unexpected(fail(kUnsupportedFormat));
  return std::move(*value);
}

Status checkStructure(const Value& document, const Settings& settings) {
  for (const auto& setting : settings) {
    auto parts = splitPath(setting.Path);
    const Value* at = &document;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      const Value* next = lastMember(*at, parts[k]);
      if (!next || next->isNull()) break;
      if (!next->isObject()) return unexpected(fail(kUnsupportedStructure));
      at = next;
    }
  }
  return {};
}

Result<std::string> jsonSet(std::string_view text, const Settings& settings) {
  std::string out = isBlank(text) ? std::string("{}") : std::string(text);
  VORLANE_CHECK(jsonObject(out));
  for (const auto& setting : settings) {
    auto parts = splitPath(setting.Path);
    // What is written must read back as exactly what was asked for: a name or value that the encoder
    // would have to alter (invalid UTF-8, a malformed number) is refused instead of changed silently.
    for (const auto& part : parts) {
      auto back = parse(quote(part));
      if (!back || back->string() != part) return unexpected(fail(kUnsupportedStructure));
    }
    Value value = sorted(setting.Value);
    std::string valueText = encode(value);
    auto back = parse(valueText);
    if (!back || !(*back == value)) return unexpected(fail(kUnsupportedStructure));
    VORLANE_TRY(out, setOne(std::move(out), parts, valueText));
  }
  // Paths deeper than the decoder reads would make a file that cannot be read back.
  if (!jsonObject(out)) return unexpected(fail(kUnsupportedStructure));
  // One final newline, not one more on every run over a file that already ends with it.
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

}  // namespace vorlane::json
