#pragma once
// The model a tool is set to start with, chosen from its route: the model the user pinned, else the
// house model when the route offers it, else the tool's own family, else the route's default.
#include <string>
#include <string_view>

#include "core/result.h"
#include "service/session.h"

namespace vorlane::config {

// Taken for every tool whenever the route offers it and nothing is pinned.
inline constexpr std::string_view kHouseModel = "deepseek-v4.1-flash-1017";

// The model id for the tool on the route (none: no route). Refuses a route without models, and Codex
// when no model of its family is offered.
[[nodiscard]] Result<std::string> modelForTool(std::string_view tool, const service::Session* route);

}  // namespace vorlane::config
