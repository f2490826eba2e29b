#pragma once
// Desktop applications on Linux and other XDG systems: found through their ".desktop" entries in the
// XDG application folders and matched by the entry's Name=.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/environment.h"

namespace vorlane::tools {

// The application folders, most important first: $XDG_DATA_HOME/applications (default
// HOME/.local/share/applications), then every $XDG_DATA_DIRS entry joined with "applications"
// (default /usr/local/share and /usr/share). Relative entries are ignored, as XDG requires.
std::vector<std::string> applicationDirectories(const Environment& env);

// Name= of every application entry in the folders to the entry's path. An entry shadows the entries of
// the same file id in later folders (so a user's hidden copy hides the system one); among several
// entries with the same Name=, the first by folder and then by file id wins. Entries with Hidden=true
// or a Type other than Application are left out. Unreadable folders and files are skipped.
std::map<std::string, std::string, std::less<>> indexDesktopEntries(const std::vector<std::string>& dirs);

// The desktop file id of an entry's path: its path below the "applications" folder with "/" turned
// into "-" (what gtk-launch takes).
std::string desktopFileId(std::string_view path);

}  // namespace vorlane::tools
