#pragma once
// The fixed set of supported tools, in display order, and the desktop applications some of them also
// have. Both tables are built once and never change; any thread may read them.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::tools {

struct CatalogEntry {
  std::string id;                        // key of every per-tool file and table
  std::string name;                      // display name
  std::string subtitle;                  // one line under the name
  std::string download;                  // installation page (https)
  std::vector<std::string> executables;  // command-line names tried in order; empty for a desktop-only tool
  bool more = false;                     // listed among the further tools rather than the main list
};

struct DesktopEntry {
  std::vector<std::string> names;  // application names (bundle names without ".app"), tried in order
  std::string download;            // download page of the desktop application (https)
  // True: the desktop application is connected through the gateway like the command-line tool and is
  // the preferred target. False: it is only started.
  bool managed = false;
};

const std::vector<CatalogEntry>& toolCatalog();
// The catalogue row of an id; null for an id that names no tool.
const CatalogEntry* findCatalogEntry(std::string_view id);

// Tool id to its desktop application.
const std::map<std::string, DesktopEntry, std::less<>>& desktopEntries();
// Null for a tool without a desktop application.
const DesktopEntry* findDesktopEntry(std::string_view id);

}  // namespace vorlane::tools
