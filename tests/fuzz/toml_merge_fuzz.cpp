// The TOML merge on arbitrary text. Property: it never crashes, and when it does not refuse, the result
// decodes to the input's data with the dropped tables gone plus exactly the requested settings, and
// merging the result again changes nothing. A document the decoder accepts is never refused by the
// position scan.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/toml_decode.h"
#include "core/toml_merge.h"
#include "core/utf8.h"

namespace {

using vorlane::json::Object;
using vorlane::json::Value;
using vorlane::toml::DropPredicate;
using vorlane::toml::TomlSection;
using Key = std::vector<std::string>;

// Prints the property and both texts to stderr before aborting; %.*s takes the sizes explicitly
// because the views need not end in NUL and may contain NUL bytes.
[[noreturn]] void violated(const char* what, std::string_view text, std::string_view merged = {}) {
  std::fprintf(stderr, "property violated: %s\n--- input\n%.*s\n--- merged\n%.*s\n", what,
               static_cast<int>(text.size()), text.data(), static_cast<int>(merged.size()), merged.data());
  std::abort();
}

// Compares two TOML trees by value: tables by size plus a lookup of each key, so key order does
// not matter; arrays element by element; node types not listed count as unequal.
bool same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const auto& ta = *a.as_table();
      const auto& tb = *b.as_table();
      if (ta.size() != tb.size()) return false;
      for (auto&& [k, v] : ta) {
        const toml::node* other = tb.get(k.str());
        if (!other || !same(v, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& xa = *a.as_array();
      const auto& xb = *b.as_array();
      if (xa.size() != xb.size()) return false;
      for (std::size_t i = 0; i < xa.size(); ++i) {
        if (!same(xa[i], xb[i])) return false;
      }
      return true;
    }
    // Bitwise comparison tells 0.0 from -0.0, and any two NaNs count as equal even though NaN ==
    // NaN is false.
    case toml::node_type::floating_point: {
      double x = a.as_floating_point()->get();
      double y = b.as_floating_point()->get();
      return std::memcmp(&x, &y, sizeof x) == 0 || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    default:
      return false;
  }
}

// The decoder reads each non-ASCII character as "~" (see toml_decode.h); so are the settings compared.
std::string standIn(std::string_view s) {
  // Walks by sequenceLength: a one-byte sequence is copied, a longer one becomes a single '~', and
  // a length of 0 advances one byte and also gives '~'; "a沃b" (沃 is three bytes) gives "a~b".
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = vorlane::utf8::sequenceLength(s, i);
    out += n == 1 ? s[i] : '~';
    i += n == 0 ? 1 : n;
  }
  return out;
}

// A decoded tree with "~" for non-ASCII characters that escapes put into its strings and keys.
toml::table normalized(const toml::table& t);
// Rebuilds the array, recursing into nested tables and arrays and passing strings through standIn;
// other values are copied unchanged.
toml::array normalized(const toml::array& a) {
  toml::array out;
  for (const auto& item : a) {
    if (auto* sub = item.as_table()) {
      out.push_back(normalized(*sub));
    } else if (auto* arr = item.as_array()) {
      out.push_back(normalized(*arr));
    } else if (auto* str = item.as_string()) {
      out.push_back(standIn(str->get()));
    } else {
      out.push_back(item);
    }
  }
  return out;
}
// Keys go through standIn as well as string values, matching how the decoder reads both.
toml::table normalized(const toml::table& t) {
  toml::table out;
  for (auto&& [k, v] : t) {
    std::string key = standIn(k.str());
    if (auto* sub = v.as_table()) {
      out.insert_or_assign(key, normalized(*sub));
    } else if (auto* arr = v.as_array()) {
      out.insert_or_assign(key, normalized(*arr));
    } else if (auto* str = v.as_string()) {
      out.insert_or_assign(key, standIn(str->get()));
    } else {
      out.insert_or_assign(key, v);
    }
  }
  return out;
}

// The settings as the decoder should read them back.
toml::table tableOf(const Object& members);
// Strings and keys pass through standIn; numbers are read as int64; arrays are built as arrays of
// strings, the only kind the requests below contain; objects recurse through tableOf; any other
// kind adds nothing.
void insert(toml::table& t, const std::string& rawKey, const Value& v) {
  std::string key = standIn(rawKey);
  switch (v.kind()) {
    case vorlane::json::Kind::String:
      t.insert_or_assign(key, standIn(v.string()));
      break;
    case vorlane::json::Kind::Bool:
      t.insert_or_assign(key, v.boolean());
      break;
    case vorlane::json::Kind::Number:
      t.insert_or_assign(key, static_cast<int64_t>(*v.int64()));
      break;
    case vorlane::json::Kind::Array: {
      toml::array a;
      for (const auto& item : v.items()) a.push_back(standIn(item.string()));
      t.insert_or_assign(key, std::move(a));
      break;
    }
    case vorlane::json::Kind::Object:
      t.insert_or_assign(key, tableOf(v.members()));
      break;
    default:
      break;
  }
}
toml::table tableOf(const Object& members) {
  toml::table t;
  for (const auto& m : members) insert(t, m.key, m.value);
  return t;
}

// Removes every subtree whose key path the predicate accepts (through arrays of tables too), then
// tables left empty, so that what the merge may remove or add is out of the comparison.
void strip(toml::table& t, Key& path, const DropPredicate& drop) {
  // path gets one key pushed per member and popped after, so drop always sees the full key path; a
  // kept table is stripped recursively and then removed if nothing is left; tables inside arrays
  // are stripped under the array's own path, with no index.
  for (auto it = t.begin(); it != t.end();) {
    path.emplace_back(it->first.str());
    bool remove = drop(path);
    if (!remove) {
      if (auto* sub = it->second.as_table()) {
        strip(*sub, path, drop);
        remove = sub->empty();
      } else if (auto* array = it->second.as_array()) {
        for (auto& item : *array) {
          if (auto* sub = item.as_table()) strip(*sub, path, drop);
        }
      }
    }
    path.pop_back();
    it = remove ? t.erase(it) : std::next(it);
  }
}

// A table header's meaning: through an array of tables it reaches the array's last element.
const toml::node* lookup(const toml::table& root, const Key& key) {
  // Example: for the key models, vorlane/m2 this returns the m2 table; if models were an array of
  // tables, the last element would be searched.
  const toml::node* node = &root;
  for (const auto& rawPart : key) {
    std::string part = standIn(rawPart);
    if (auto* array = node->as_array()) {
      if (array->empty()) return nullptr;
      node = &array->back();
    }
    auto* table = node->as_table();
    if (!table) return nullptr;
    node = table->get(part);
    if (!node) return nullptr;
  }
  return node;
}

// What one run passes to mergeToolTOML: top-level values, whole tables keyed by path, and which
// existing key paths the merge may remove.
struct Request {
  Object topLevel;
  std::vector<TomlSection> sections;
  DropPredicate drop;
};

// The low three bits pick one of the eight names in kModels and bit 8 picks one of two request
// shapes; higher bits are ignored.
Request request(uint8_t selector) {
  static const char* const kModels[] = {"gpt-5.1", "a\"b\\c\n\t\x01", "沃岚 · x", "<&>\xE2\x80\xA8",
                                        "",        "a\x7F",           "\xFF",     "q.w/e"};
  // kModels mixes a plain name with names holding quotes, control bytes, non-ASCII text, an empty
  // name and dots, so they reach values and, in the first shape, table keys.
  std::string model = kModels[selector & 7];
  Request r;
  if (selector & 8) {
    r.topLevel = {{"default_model", "vorlane/" + model}};
    r.sections.push_back({{"providers", "vorlane"}, {{"type", "openai"}, {"api_key", "t"}}});
    // One models table for the chosen name and one for m2, each keyed by "vorlane/" plus the id.
    for (const std::string& id : {model, std::string("m2")}) {
      r.sections.push_back({{"models", "vorlane/" + id},
                            {{"model", id},
                             {"max_context_size", 128000},
                             {"capabilities", Value(vorlane::json::Array{"tool_use", "image_in"})}}});
    }
    // Matches everything under providers.vorlane and every models entry starting with "vorlane/",
    // so the tables written above, and any older ones there, are out of the comparison.
    r.drop = [](const Key& k) {
      return (k.size() >= 2 && k[0] == "providers" && k[1] == "vorlane") ||
             (k.size() >= 2 && k[0] == "models" && k[1].rfind("vorlane/", 0) == 0);
    };
  } else {
    // The second shape: two top-level values and one provider table holding a nested table, whose
    // keys b and a are given out of order.
    r.topLevel = {{"model", model}, {"model_provider", "vorlane"}};
    r.sections.push_back({{"model_providers", "vorlane"},
                          {{"name", "沃岚"},
                           {"requires_openai_auth", false},
                           {"experimental_bearer_token", "tok"},
                           {"extra", Object{{"b", 1}, {"a", "x"}}}}});
    r.drop = [](const Key& k) { return k.size() >= 2 && k[0] == "model_providers" && k[1] == "vorlane"; };
  }
  return r;
}

// Failing to decode either the input or the merged text counts as a violation; the tree is then
// normalized so escapes and raw non-ASCII compare alike.
toml::table decode(std::string_view text, std::string_view input, std::string_view merged) {
  auto table = vorlane::toml::decodeDocument(text);
  if (!table) violated("text does not decode", input, merged);
  return normalized(*table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The first byte is the selector and the rest is the TOML text, so empty input has nothing to
  // run.
  if (size == 0) return 0;
  Request r = request(data[0]);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto merged = vorlane::toml::mergeToolTOML(text, r.topLevel, r.sections, r.drop);
  if (!merged) {
    // A refusal with this message aborts the run whatever the input; any other refusal just ends
    // it.
    if (merged.error().Message == "工具配置无法读取，已保留原设置。")
      violated("the scan refused a decodable text", text);
    return 0;
  }

  toml::table before = decode(text, text, *merged);
  toml::table after = decode(*merged, text, *merged);

  // Each top-level setting must read back equal to what insert builds from the same pair.
  for (const auto& m : r.topLevel) {
    toml::table want;
    insert(want, m.key, m.value);
    const toml::node* got = after.get(standIn(m.key));
    if (!got || !same(*got, *want.get(standIn(m.key))))
      violated("a top-level value is not as requested", text, *merged);
  }
  // Each section must be found through lookup and be equal to exactly its values; same compares
  // sizes, so no extra key may remain inside it.
  for (const auto& section : r.sections) {
    const toml::node* got = lookup(after, section.Key);
    if (!got || !same(*got, tableOf(section.Values))) violated("a table is not as requested", text, *merged);
  }

  // With the requested keys removed from both trees, only data the merge had to leave alone is
  // compared.
  for (const auto& m : r.topLevel) {
    before.erase(standIn(m.key));
    after.erase(standIn(m.key));
  }
  // One path vector serves both calls, since strip pops every key it pushes and leaves it empty
  // again.
  Key path;
  strip(before, path, r.drop);
  strip(after, path, r.drop);
  if (!same(before, after)) violated("the rest of the data changed", text, *merged);

  // Merging the output again must succeed and give identical text, so running the merge repeatedly
  // never rewrites the file.
  auto again = vorlane::toml::mergeToolTOML(*merged, r.topLevel, r.sections, r.drop);
  if (!again || *again != *merged) violated("merging the result again changed it", text, *merged);
  return 0;
}
