// The JSON path setter on arbitrary documents and settings. Input: the document, then up to three
// settings as NUL-separated path and value (the value is JSON when it parses, else a string).
// Property: never crash; every result decodes to the input's data with exactly the requested settings
// applied, and an edit is refused only when a list stands on a path or a value cannot be written exactly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_edit.h"

namespace {

using namespace vorlane::json;

[[noreturn]] void violated(const char* what) {
  __builtin_trap();
  (void)what;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

Value sortedRef(const Value& v) {
  if (v.isObject()) {
    Object members;
    for (const auto& m : v.members()) members.push_back(Member{m.key, sortedRef(m.value)});
    return sortedObject(std::move(members));
  }
  if (v.isArray()) {
    Array items;
    for (const auto& item : v.items()) items.push_back(sortedRef(item));
    return Value(std::move(items));
  }
  return v;
}

Value nested(const std::vector<std::string>& parts, std::size_t from, const Value& value) {
  Value out = value;
  for (std::size_t k = parts.size(); k-- > from;) {
    Object o;
    o.push_back(Member{parts[k], std::move(out)});
    out = Value(std::move(o));
  }
  return out;
}

// The setting applied to decoded data; false when the setter must refuse (a list on the path).
bool setRef(Value& doc, const std::vector<std::string>& parts, const Value& value) {
  Value* at = &doc;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    Value* found = nullptr;
    for (auto& m : at->members())
      if (m.key == parts[k]) found = &m.value;
    if (!found) {
      at->members().push_back(Member{parts[k], nested(parts, k + 1, value)});
      return true;
    }
    if (k + 1 == parts.size()) {
      *found = value;
      return true;
    }
    if (found->isArray()) return false;
    if (!found->isObject()) {
      *found = nested(parts, k + 1, value);
      return true;
    }
    at = found;
  }
  return true;
}

bool writable(const Value& value) {
  auto back = parse(encode(value));
  return back && *back == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto fields = split(input, '\0');
  std::string document = fields[0];

  // The plain form never moves a byte.
  auto plain = plainText(document);
  if (plain && plain->size() != document.size()) violated("blanking changed the length");

  Settings settings;
  for (std::size_t k = 1; k + 1 < fields.size() && settings.size() < 3; k += 2) {
    auto value = parse(fields[k + 1]);
    settings.push_back(Setting{fields[k], value ? *value : Value(fields[k + 1])});
  }

  bool blank = document.find_first_not_of(" \t\r\n") == std::string::npos;
  auto base = jsonObject(blank ? std::string_view("{}") : std::string_view(document));
  auto got = jsonSet(document, settings);
  if (!base) {
    if (got) violated("a document that does not decode was edited");
    return 0;
  }
  (void)checkStructure(*base, settings);

  Value want = *base;
  bool mustRefuse = false;
  std::vector<std::pair<std::vector<std::string>, Value>> applied;
  for (const auto& s : settings) {
    auto parts = split(s.Path, '.');
    for (const auto& part : parts)
      if (!writable(Value(part))) mustRefuse = true;
    Value value = sortedRef(s.Value);
    if (!writable(value)) mustRefuse = true;
    if (mustRefuse) break;
    if (!setRef(want, parts, value)) {
      mustRefuse = true;
      break;
    }
    applied.emplace_back(std::move(parts), std::move(value));
  }
  if (mustRefuse) {
    if (got) violated("an edit that had to be refused was made");
    return 0;
  }
  if (!got) {
    // Nesting beyond what the decoder reads is refused too.
    if (parse(encode(want))) violated("a sound edit was refused");
    return 0;
  }
  if (got->empty() || got->back() != '\n') violated("result does not end with a newline");
  auto after = jsonObject(*got);
  if (!after) violated("result does not decode");
  if (!(*after == want)) violated("result differs from the input data plus the settings");
  // A second identical run reads the same data back and changes nothing, unless the settings
  // contradict each other (a later one puts a list where an earlier one's path goes), which makes the
  // repeat a refusal by the same rule.
  Value twice = want;
  bool repeatable = true;
  for (const auto& [parts, value] : applied)
    if (!setRef(twice, parts, value)) repeatable = false;
  if (!repeatable) return 0;
  auto again = jsonSet(*got, settings);
  if (!again || *again != *got) violated("a repeated edit changed the text");
  return 0;
}
