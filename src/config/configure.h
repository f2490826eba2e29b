#pragma once
// Connecting a tool to the local gateway: its own files are rewritten so that it sends its model
// requests to the gateway with its local token and starts with the route's model. Every tool's files
// change as one transaction recorded under the tool id; a refusal leaves every file as it was.
//
// These are the configuration writer's operations; they take the Files roots as their first argument.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/files.h"
#include "config/locations.h"
#include "core/result.h"
#include "service/session.h"
#include "tools/tool.h"

namespace vorlane::config {

// "http://127.0.0.1:PORT", the address every tool is given (most with "/v1" after it).
std::string gatewayAddress(int64_t port);

// Configures any tool of the catalogue for the gateway.
[[nodiscard]] Status Configure(const Files& files, std::string_view tool, int64_t port,
                               const std::string& token, const service::Session& route,
                               const Environment& env = processEnvironment());

// The fourteen coding tools whose rules only set keys; any other id is refused.
[[nodiscard]] Status configureCodingTool(const Files& files, std::string_view tool, int64_t port,
                                         const std::string& token, const service::Session& route,
                                         const Environment& env = processEnvironment());

// The configuration of the tool's current launch target: the Claude desktop application when Claude
// is set to open it, the tool's own files otherwise.
[[nodiscard]] Status configureTarget(const Files& files, const tools::Tool& tool,
                                     const service::Session& route, int64_t port, const std::string& token);
[[nodiscard]] Status configureTarget(const Files& files, const tools::Tool& tool,
                                     const service::Session& route, int64_t port, const std::string& token,
                                     std::string_view platform, const Environment& env);

}  // namespace vorlane::config
