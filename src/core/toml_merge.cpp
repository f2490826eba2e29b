#include "core/toml_merge.h"

#include <algorithm>
#include <set>

#include "core/toml_decode.h"
#include "core/toml_scan.h"

namespace vorlane::toml {
namespace {

constexpr const char* kUnreadable = "工具的 TOML 配置无法读取，已保留原设置。";
constexpr const char* kScanFailed = "工具配置无法读取，已保留原设置。";
constexpr const char* kUnsupported = "此配置格式暂不支持自动连接，已保留原设置。";

// Strict UTF-8 without U+007F. The JSON encoder passes DEL through and turns broken sequences into
// U+FFFD; TOML refuses the first and the second would write something other than what was asked.
bool writableText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8::sequenceLength(s, i);
    if (n == 0 || s[i] == '\x7F') return false;
    i += n;
  }
  return true;
}

bool writable(const json::Object& members);

bool writable(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::String:
      return writableText(v.string());
    case json::Kind::Array:
      return std::all_of(v.items().begin(), v.items().end(),
                         [](const json::Value& x) { return writable(x); });
    case json::Kind::Object:
      return writable(v.members());
    default:
      return true;
  }
}

bool writable(const json::Object& members) {
  return std::all_of(members.begin(), members.end(),
                     [](const json::Member& m) { return writableText(m.key) && writable(m.value); });
}

// Members in ascending byte order of their keys (std::string compares bytes as unsigned).
std::vector<const json::Member*> sortedMembers(const json::Object& members) {
  std::vector<const json::Member*> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(&m);
  std::stable_sort(out.begin(), out.end(),
                   [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  return out;
}

void appendKeyValueLines(std::string& out, const json::Object& members) {
  for (const json::Member* m : sortedMembers(members)) {
    out += json::quote(m->key);
    out += " = ";
    out += tomlValue(m->value);
    out += '\n';
  }
}

// What goes between the kept text and the first appended header so that the header follows an empty
// line. Text that already ends with an empty line (as it does after the system's own tables were
// removed from its end) gets none, so that connecting again gives the same bytes instead of one more
// empty line each time.
std::string separatorBefore(std::string_view text) {
  std::string_view body = text.substr(byteOrderMarkLength(text));
  if (body.empty()) return "\n";
  std::string sep = body.back() == '\n' ? "" : "\n";
  std::string_view lines = body;
  if (sep.empty()) lines.remove_suffix(1);
  std::size_t nl = lines.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? lines : lines.substr(nl + 1);
  if (last.find_first_not_of(" \t\r") != std::string_view::npos) sep += "\n";
  return sep;
}

}  // namespace

std::string tomlValue(const json::Value& value) {
  if (!value.isObject()) return json::encode(value);
  std::string out = "{ ";
  bool first = true;
  for (const json::Member* m : sortedMembers(value.members())) {
    if (!first) out += ", ";
    first = false;
    out += json::quote(m->key);
    out += " = ";
    out += tomlValue(m->value);
  }
  out += " }";
  return out;
}

bool decodes(std::string_view text) {
  return decodeDocument(text).has_value();
}

std::string applyPatches(std::string_view text, std::vector<TextPatch> patches) {
  // One pass in ascending order: the same result as applying them from the highest offset down, without
  // moving the rest of the text once per patch (a file may hold many dropped tables).
  std::stable_sort(patches.begin(), patches.end(),
                   [](const TextPatch& a, const TextPatch& b) { return a.Start < b.Start; });
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const auto& p : patches) {
    out.append(text.substr(pos, p.Start - pos));
    out += p.Text;
    pos = p.End;
  }
  out.append(text.substr(pos));
  return out;
}

Result<std::string> mergeToolTOML(std::string_view text, const json::Object& topLevel,
                                  const std::vector<TomlSection>& sections, const DropPredicate& drop) {
  if (!decodes(text)) return unexpected(fail(kUnreadable));
  auto expressions = scanExpressions(text);
  if (!expressions) return unexpected(fail(kScanFailed));

  bool valuesWritable = writable(topLevel);
  for (const auto& section : sections) {
    valuesWritable = valuesWritable && writable(section.Values) &&
                     std::all_of(section.Key.begin(), section.Key.end(), writableText);
  }
  if (!valuesWritable) return unexpected(fail(kUnsupported));

  std::size_t headerParts = 0;  // 0 while the scan is still at top level
  bool dropping = false;
  std::size_t dropStart = 0;
  std::set<std::string> replaced;
  std::vector<TextPatch> patches;
  for (const Expression& e : *expressions) {
    if (e.isHeader()) {
      if (dropping) patches.push_back({dropStart, e.lineStart, ""});
      dropping = drop && drop(e.key);
      dropStart = e.lineStart;
      headerParts = e.key.size();
      continue;
    }
    if (headerParts != 0 || e.key.size() != 1) continue;
    auto it = std::find_if(topLevel.begin(), topLevel.end(),
                           [&](const json::Member& m) { return m.key == e.key.front(); });
    if (it == topLevel.end()) continue;
    // Only a string's text can be replaced in place; anything else the user put there is theirs.
    if (!e.holdsString()) return unexpected(fail(kUnsupported));
    patches.push_back({e.valueStart, e.valueEnd, tomlValue(it->value)});
    replaced.insert(it->key);
  }
  if (dropping) patches.push_back({dropStart, text.size(), ""});

  std::string merged = applyPatches(text, std::move(patches));

  json::Object added;
  for (const auto& m : topLevel) {
    if (!replaced.count(m.key)) added.push_back(m);
  }
  std::string lines;
  appendKeyValueLines(lines, added);
  // Top-level keys must come before any table; a byte order mark stays the first thing in the file.
  merged.insert(byteOrderMarkLength(merged), lines);

  for (std::size_t i = 0; i < sections.size(); ++i) {
    merged += i == 0 ? separatorBefore(merged) : "\n";
    merged += '[';
    for (std::size_t k = 0; k < sections[i].Key.size(); ++k) {
      if (k > 0) merged += '.';
      merged += json::quote(sections[i].Key[k]);
    }
    merged += "]\n";
    appendKeyValueLines(merged, sections[i].Values);
  }

  if (!decodes(merged)) return unexpected(fail(kUnsupported));
  return merged;
}

}  // namespace vorlane::toml
