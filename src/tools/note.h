#pragma once
// The short status line shown on a tool's row. A tool is busy exactly while its note is a progress
// note, so the two are always set together.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vorlane::tools {

struct Tool;

// Note types.
inline constexpr std::string_view kNoteProgress = "progress";
inline constexpr std::string_view kNoteInfo = "info";
inline constexpr std::string_view kNoteSuccess = "success";
inline constexpr std::string_view kNoteError = "error";

struct ToolNote {
  std::string type;
  std::string text;
  bool operator==(const ToolNote&) const = default;
};

// The note as the page reads it: a map, so its keys are sorted ("text", then "type").
json::Value toJson(const ToolNote& note);

// Replaces the note of every tool with this id and sets Busy to whether the note is a progress note.
// An id that matches no tool changes nothing. The App holds `mu` while calling it.
void setNote(std::vector<Tool>& tools, std::string_view id, std::string type, std::string text);

}  // namespace vorlane::tools
