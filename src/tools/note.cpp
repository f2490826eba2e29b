/*
 * Serialises a tool's status note and replaces it, setting Busy from whether the new note is a
 * progress note.
 */
#include "tools/note.h"

#include "tools/tool.h"

namespace vorlane::tools {

json::Value toJson(const ToolNote& note) {
  return json::sortedObject({{"type", note.type}, {"text", note.text}});
}

void setNote(std::vector<Tool>& tools, std::string_view id, std::string type, std::string text) {
  for (Tool& tool : tools) {
    if (tool.ID != id) continue;
    tool.Busy = type == kNoteProgress;
    tool.Note = ToolNote{type, text};
  }
}

}  // namespace vorlane::tools
