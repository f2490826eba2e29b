#pragma once
// The second half of a rescan: the fresh list built by Tools (without any lock) becomes the current
// one, keeping what the App knows about each tool.
#include <string>
#include <vector>

#include "tools/tool.h"

namespace vorlane::tools {

// Applies the stored launch preferences to `fresh`, carries Connected, Note and Busy over from the
// entry of `current` with the same id, and makes `fresh` the current list. The App holds `mu` for the
// whole call (it reads the preference files, the one file work allowed under it).
void adoptScan(std::vector<Tool>& current, std::vector<Tool> fresh, const std::string& data);

}  // namespace vorlane::tools
