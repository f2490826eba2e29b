#pragma once
// The per-tool rules behind Configure. Each rule resolves the tool's files and plans one edit per file
// on the stage; nothing is written until the caller applies the stage. Internal to this folder.
#include <cstdint>
#include <string>

#include "config/config_stage.h"
#include "config/files.h"
#include "config/locations.h"
#include "core/json.h"
#include "core/result.h"
#include "service/session.h"

namespace vorlane::config {

// The display name of the provider and the prefix of the models' display names.
inline constexpr std::string_view kProviderName = "沃岚";
inline constexpr std::string_view kModelNamePrefix = "沃岚 · ";
// Limits written into model entries.
inline constexpr int kContextWindow = 128000;
inline constexpr int kOutputLimit = 8192;

// What every rule works with, computed once per configuration.
struct RuleInputs {
  const Files& files;
  const Environment& env;
  std::string tool;
  std::string model;       // the model the tool starts with
  std::string gateway;     // "http://127.0.0.1:PORT"
  std::string gatewayApi;  // the gateway followed by "/v1"
  std::string token;       // the tool's local token
  const service::Session& route;
  std::string base;  // the configuration base directory
};

using Rule = Status (*)(configStage& stage, const RuleInputs& in);

// JSON tools.
Status planClaude(configStage& stage, const RuleInputs& in);
Status planDroid(configStage& stage, const RuleInputs& in);
Status planCrush(configStage& stage, const RuleInputs& in);
Status planPi(configStage& stage, const RuleInputs& in);
Status planOpenClaw(configStage& stage, const RuleInputs& in);
Status planCodeBuddy(configStage& stage, const RuleInputs& in);
Status planOpenCodeFamily(configStage& stage, const RuleInputs& in);

// TOML and YAML tools.
Status planCodex(configStage& stage, const RuleInputs& in);
Status planKimi(configStage& stage, const RuleInputs& in);
Status planGoose(configStage& stage, const RuleInputs& in);
Status planHermes(configStage& stage, const RuleInputs& in);
Status planMiniMax(configStage& stage, const RuleInputs& in);

// Qwen Code, WorkBuddy and DeepSeek Harness: they take the route's own model.
Status planQwen(configStage& stage, const RuleInputs& in);
Status planWorkBuddy(configStage& stage, const RuleInputs& in);
Status planHarness(configStage& stage, const RuleInputs& in);

// Small builders shared by the rules.
json::Value object(std::initializer_list<json::Member> members);
// JSON indented by two spaces per level with every object's members sorted, and a final newline.
std::string indentedJSON(const json::Value& value);

}  // namespace vorlane::config
