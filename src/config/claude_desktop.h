#pragma once
// The Claude desktop application reads an inference configuration for an outside gateway from its
// support directory: one entry of its configuration library, the library's index naming the applied
// entry, and the deployment mode in both of its settings files. It shares the tool id "claude", and so
// one backup file, with Claude Code.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/files.h"
#include "config/locations.h"
#include "core/json.h"
#include "core/result.h"
#include "service/session.h"

namespace vorlane::config {

// The id of the library entry the system owns.
inline constexpr std::string_view kDesktopEntryID = "461cbdb6-4128-4ff8-9915-520d420a2ec3";
// Where the gateway serves the desktop application.
inline constexpr std::string_view kDesktopPathPrefix = "/claude-desktop";
// The most models offered in the application's menu.
inline constexpr std::size_t kDesktopMenuLimit = 200;

// The name the application knows a model by: "anthropic/vorlane-" and the first 18 hexadecimal digits
// of the model id's hash. The gateway maps it back the same way.
std::string desktopModelName(std::string_view model);

// The application's model menu: the chosen model first, then the route's other models, at most 200,
// each {"labelOverride": id, "name": desktopModelName(id)}.
[[nodiscard]] Result<json::Array> desktopModelMenu(const service::Session& route);

// Plans and applies the application's four files under the tool id "claude". The support directory
// depends on the platform ("darwin": Library/Application Support; "windows": AppData/Roaming; other
// systems: the XDG configuration directory).
[[nodiscard]] Status configureClaudeDesktop(const Files& files, int64_t port, const std::string& token,
                                            const service::Session& route, std::string_view platform,
                                            const Environment& env = processEnvironment());

}  // namespace vorlane::config
