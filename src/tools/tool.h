#pragma once
// One row of the tool list: what detection found for a tool, its current launch target and the
// state the App carries for it (connected, busy, note). The JSON form is what the page reads.
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "tools/note.h"

namespace vorlane::tools {

inline constexpr std::string_view kModeDesktop = "desktop";
inline constexpr std::string_view kModeCLI = "cli";

// One way of starting a tool.
struct LaunchChoice {
  std::string Mode;  // "desktop" or "cli"
  bool Installed = false;
  std::string path;  // bundle, desktop entry or executable; empty when not found. Never serialised.
  bool operator==(const LaunchChoice&) const = default;
};

struct Tool {
  bool OpenOnly = false;              // the current target is a desktop application that is only started
  std::string LaunchMode;             // "desktop" or "cli"; empty for a tool without a desktop application
  std::vector<LaunchChoice> Choices;  // "desktop" then "cli" for a tool with a desktop application
  std::string ID;
  std::string Name;
  std::string Subtitle;
  bool Installed = false;  // the current target was found
  bool Connected = false;  // the tool's configuration points at the gateway
  bool Busy = false;       // true exactly while Note is a progress note
  bool More = false;
  std::optional<ToolNote> Note;
  std::string Exe;       // what a launch starts; not serialised
  std::string Download;  // installation page of the current target; not serialised
  bool operator==(const Tool&) const = default;
};

// {"mode","installed"}.
json::Value toJson(const LaunchChoice& choice);
// The page's form: "openOnly", "launchMode" and "choices" are left out when false or empty; "note" is
// null when there is none. Exe and Download stay private.
json::Value toJson(const Tool& tool);
json::Value toJson(const std::vector<Tool>& tools);

}  // namespace vorlane::tools
