#pragma once
// Editing JSON documents that belong to other programs. The text is decoded only to look at its
// structure; changes are made on the text itself, so comments, layout and every byte we do not set stay
// as the user wrote them.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace vorlane::json {

// One change: dot-separated member names from the top level to the member to set.
struct Setting {
  std::string Path;
  json::Value Value;
};
using Settings = std::vector<Setting>;

// Computes the settings from the decoded top-level object of the current document.
using SettingsFn = std::function<Result<Settings>(const json::Value& document)>;

// A settings function that ignores the document.
SettingsFn settingValues(Settings settings);

// The text with line comments, block comments and trailing commas replaced by spaces; every other byte
// stays at its offset. Fails on a block comment that is never closed.
[[nodiscard]] Result<std::string> plainText(std::string_view text);

// The decoded top-level object of a JSON text that may hold comments and trailing commas.
[[nodiscard]] Result<json::Value> jsonObject(std::string_view text);

// Refuses settings whose path runs through a present value that is neither an object nor null.
[[nodiscard]] Status checkStructure(const json::Value& document, const Settings& settings);

// Applies the settings in order on the text and ends it with a newline. An existing member has its value
// replaced in place; a missing one is added, compactly, just before the closing brace of the innermost
// object on its path. A list standing on a path refuses the edit.
[[nodiscard]] Result<std::string> jsonSet(std::string_view text, const Settings& settings);

}  // namespace vorlane::json
