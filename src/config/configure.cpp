/*
 * Picks the rule for a tool id and runs it through one configStage. The qwen, workbuddy and dsh
 * rules take the route's model as it is. Fourteen coding-tool rules first resolve a model with
 * modelForTool, and Claude in desktop mode goes to configureClaudeDesktop. Each rule receives
 * RuleInputs with the gateway address and its "/v1" form, the token, the route and the
 * configuration base. Its planned edits are then applied under the tool id.
 */
#include "config/configure.h"

#include <utility>

#include "config/claude_desktop.h"
#include "config/config_stage.h"
#include "config/model_choice.h"
#include "config/tool_rules.h"
#include "tools/environment.h"

namespace vorlane::config {

namespace {

constexpr const char* kUnknownTool = "找不到这个工具。";

// A linear search over fourteen pairs; opencode, mimocode and deveco share one rule.
Rule codingRule(std::string_view tool) {
  static const std::pair<std::string_view, Rule> rules[] = {
      {"claude", planClaude},
      {"droid", planDroid},
      {"crush", planCrush},
      {"pi", planPi},
      {"openclaw", planOpenClaw},
      {"codebuddy", planCodeBuddy},
      {"opencode", planOpenCodeFamily},
      {"mimocode", planOpenCodeFamily},
      {"deveco", planOpenCodeFamily},
      {"codex", planCodex},
      {"kimi", planKimi},
      {"goose", planGoose},
      {"hermes", planHermes},
      {"minimax", planMiniMax},
  };
  for (const auto& [id, rule] : rules)
    if (id == tool) return rule;
  return nullptr;
}

Rule specialRule(std::string_view tool) {
  if (tool == "qwen") return planQwen;
  if (tool == "workbuddy") return planWorkBuddy;
  if (tool == "dsh") return planHarness;
  return nullptr;
}

Status run(Rule rule, const Files& files, std::string_view tool, std::string model, int64_t port,
           const std::string& token, const service::Session& route, const Environment& env) {
  std::string gateway = gatewayAddress(port);
  RuleInputs in{files, env,   std::string(tool),          std::move(model), gateway, gateway + "/v1",
                token, route, configBase(files.Home, env)};
  configStage stage(files);
  VORLANE_CHECK(rule(stage, in));
  // Edits are applied only after the rule succeeds, so a refusing rule writes nothing.
  return files.Apply(in.tool, stage.edits());
}

}  // namespace

std::string gatewayAddress(int64_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

Status configureCodingTool(const Files& files, std::string_view tool, int64_t port, const std::string& token,
                           const service::Session& route, const Environment& env) {
  Rule rule = codingRule(tool);
  if (!rule) return unexpected(fail(kUnknownTool));
  // The model comes first: without one no file is even read.
  VORLANE_TRY(std::string model, modelForTool(tool, &route));
  return run(rule, files, tool, std::move(model), port, token, route, env);
}

Status Configure(const Files& files, std::string_view tool, int64_t port, const std::string& token,
                 const service::Session& route, const Environment& env) {
  // Special rules are checked first, so those three ids never go through modelForTool.
  if (Rule rule = specialRule(tool)) return run(rule, files, tool, route.Model, port, token, route, env);
  return configureCodingTool(files, tool, port, token, route, env);
}

Status configureTarget(const Files& files, const tools::Tool& tool, const service::Session& route,
                       int64_t port, const std::string& token, std::string_view platform,
                       const Environment& env) {
  // This is the same test the App uses to choose the Claude desktop note.
  if (tool.ID == "claude" && tool.LaunchMode == tools::kModeDesktop)
    return configureClaudeDesktop(files, port, token, route, platform, env);
  return Configure(files, tool.ID, port, token, route, env);
}

Status configureTarget(const Files& files, const tools::Tool& tool, const service::Session& route,
                       int64_t port, const std::string& token) {
  // Uses the host's platform and the process environment.
  return configureTarget(files, tool, route, port, token, tools::hostPlatform(), processEnvironment());
}

}  // namespace vorlane::config
