#pragma once
// The folders a tool's transactions created on the way to its files. Restoring the tool takes them away
// again once they are empty, so a disconnected tool leaves no trace. The list lives beside the tool's
// backup, in "backups/folders/<tool>.json", as a JSON array of paths; it only ever names folders that
// did not exist when they were recorded.
#include <string>
#include <vector>

#include "core/result.h"

namespace vorlane::config {

// The folders between the home directory and the file that do not exist yet, outermost first.
std::vector<std::string> missingFolders(const std::string& home, const std::string& file);

// Adds the folders to the tool's list (an unreadable list is started afresh).
[[nodiscard]] Status recordCreatedFolders(const std::string& data, const std::string& tool,
                                          const std::vector<std::string>& folders);

// Removes the listed folders that are empty, deepest first, then the list. Folders that hold anything,
// that were replaced by a link or that lie outside the home directory stay.
void removeCreatedFolders(const std::string& home, const std::string& data, const std::string& tool);

}  // namespace vorlane::config
