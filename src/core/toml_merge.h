#pragma once
// Merging the system's settings into a tool's TOML file while keeping the user's layout: existing
// top-level strings are replaced where they stand, the system's own tables are removed and appended
// again at the end, and every other byte of the file stays as it was.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlane::toml {

// One table to append: its key parts and its values (strings, booleans, integers, lists of strings or
// objects).
struct TomlSection {
  std::vector<std::string> Key;
  json::Object Values;
};

// One replacement in a text: the bytes [Start, End) become Text.
struct TextPatch {
  std::size_t Start = 0;
  std::size_t End = 0;
  std::string Text;
};

// Decides from a table header's decoded key parts whether that table is removed.
using DropPredicate = std::function<bool(const std::vector<std::string>& key)>;

// The TOML text of a value: an object as an inline table with its keys sorted and quoted, anything
// else as its compact JSON text (a string becomes a basic string with JSON escapes).
std::string tomlValue(const json::Value& value);

// The new text of a TOML document: the top-level values set (replacing existing strings in place,
// adding the others as lines at the top), every table the predicate accepts removed together with the
// lines up to the next header, and the sections appended in order. Refuses with a user-facing error
// when the text or the result does not decode, or when a value cannot be written as given.
[[nodiscard]] Result<std::string> mergeToolTOML(std::string_view text, const json::Object& topLevel,
                                                const std::vector<TomlSection>& sections,
                                                const DropPredicate& drop);

// Applies patches that do not overlap, given in any order.
std::string applyPatches(std::string_view text, std::vector<TextPatch> patches);

// True when the text decodes as a TOML document.
bool decodes(std::string_view text);

}  // namespace vorlane::toml
