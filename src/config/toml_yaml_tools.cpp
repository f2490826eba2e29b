// Rules of the tools whose settings are TOML (Codex, Kimi Code) or YAML (Goose, Hermes Agent, MiniMax
// Code; Goose also gets a JSON provider file).
#include "config/tool_rules.h"
#include "core/toml_decode.h"
#include "core/toml_merge.h"
#include "core/yaml_edit.h"

namespace vorlane::config {

namespace js = ::vorlane::json;
namespace ym = ::vorlane::yaml;

namespace {

constexpr const char* kKimiUpgradeFirst = "请先打开一次 Kimi Code 完成配置升级，再回来连接。";
constexpr const char* kCodexUnsupported = "此配置格式暂不支持自动连接，已保留原设置。";
constexpr const char* kMiniMaxModel = "当前推荐模型不适合 MiniMax Code，请先使用千问或 Kimi Code。";

// Wraps the three merge inputs in a copyable transform that moves them into its captures once and
// hands them, with the file's current text, to mergeToolTOML each time the stage runs it.
configStage::Transform tomlTransform(js::Object topLevel, std::vector<toml::TomlSection> sections,
                                     toml::DropPredicate drop) {
  return [topLevel = std::move(topLevel), sections = std::move(sections),
          drop = std::move(drop)](const std::string& current) -> Result<std::string> {
    return toml::mergeToolTOML(current, topLevel, sections, drop);
  };
}

// True when the key path begins with these two names; shorter paths never match, so a bare
// ["model_providers"] table is kept while ["model_providers","vorlane"] and anything below it
// match.
bool startsWithKeys(const std::vector<std::string>& key, std::string_view first, std::string_view second) {
  return key.size() >= 2 && key[0] == first && key[1] == second;
}

}  // namespace

Status planCodex(configStage& stage, const RuleInputs& in) {
  std::string file = joinPath(toolDirectory("codex", in.files.Home, in.env), "config.toml");
  // Top-level keys point Codex at the provider table named by the section path below,
  // ["model_providers","vorlane"], which carries the gateway URL and the token as a bearer value.
  js::Object topLevel{{"model", in.model}, {"model_provider", "vorlane"}};
  std::vector<toml::TomlSection> sections{{{"model_providers", "vorlane"},
                                           {
                                               {"name", kProviderName},
                                               {"base_url", in.gatewayApi},
                                               {"wire_api", "responses"},
                                               {"requires_openai_auth", false},
                                               {"experimental_bearer_token", in.token},
                                               {"supports_websockets", false},
                                           }}};
  // Only key paths under model_providers.vorlane match; other providers' tables never match.
  auto drop = [](const std::vector<std::string>& key) {
    return startsWithKeys(key, "model_providers", "vorlane");
  };
  auto merge = tomlTransform(std::move(topLevel), std::move(sections), drop);
  return stage.add(file, [merge](const std::string& current) -> Result<std::string> {
    // Codex takes the model and provider of the profile named by "profile" over the top-level ones,
    // so with such a profile the settings written here would be ignored while the tool looked
    // connected.
    if (auto doc = toml::decodeDocument(current)) {
      // The profile check runs only on text that decodes and only when "profile" reads as a
      // string; otherwise the merge alone decides the result.
      if (auto name = (*doc)["profile"].value<std::string>()) {
        auto profile = (*doc)["profiles"][*name];
        // Example: profile = "work" with [profiles.work] model = "x" fails here, and the merge is
        // never run.
        if (profile["model"] || profile["model_provider"]) return unexpected(fail(kCodexUnsupported));
      }
    }
    return merge(current);
  });
}

Status planKimi(configStage& stage, const RuleInputs& in) {
  KimiLocation location = kimiDirectory(in.files.Home, in.env);
  std::string file = joinPath(location.Directory, "config.toml");
  // Empty outside the older layout, which turns the JSON check in the transform off.
  std::string older = location.Older ? joinPath(location.Directory, "config.json") : std::string();

  // Example: in.model "k2" gives default_model "vorlane/k2", the name of the model table added
  // below for route model "k2", whose own model key stays "k2".
  js::Object topLevel{{"default_model", "vorlane/" + in.model}};
  std::vector<toml::TomlSection> sections{{{"providers", "vorlane"},
                                           {
                                               {"type", "openai"},
                                               {"base_url", in.gatewayApi},
                                               {"api_key", in.token},
                                           }}};
  for (const auto& m : in.route.Models) {
    js::Array capabilities;
    // Only the newer layout's model tables advertise tool_use; image_in is added for vision models
    // in either layout.
    if (!location.Older) capabilities.push_back("tool_use");
    if (m.Vision) capabilities.push_back("image_in");
    sections.push_back({{"models", "vorlane/" + m.ID},
                        {
                            {"provider", "vorlane"},
                            {"model", m.ID},
                            {"max_context_size", kContextWindow},
                            {"capabilities", js::Value(std::move(capabilities))},
                        }});
  }
  // Tables of models the route no longer offers go too: every "vorlane/" model table is dropped.
  auto drop = [](const std::vector<std::string>& key) {
    return startsWithKeys(key, "providers", "vorlane") ||
           (key.size() >= 2 && key[0] == "models" && key[1].starts_with("vorlane/"));
  };
  auto merge = tomlTransform(std::move(topLevel), std::move(sections), drop);
  const Files& files = in.files;
  // files is captured by reference, so in.files must outlive the staged transform; merge and older
  // are copies.
  return stage.add(file, [merge, older, &files](const std::string& current) -> Result<std::string> {
    // The older layout keeps its settings in JSON until the tool itself has upgraded them once.
    if (!older.empty() && current.empty()) {
      // Reached only when the TOML text is empty: if the older JSON file reads back, the edit is
      // refused; a failed read is passed on as the error.
      VORLANE_TRY(std::optional<std::string> json, files.Read(older));
      if (json) return unexpected(fail(kKimiUpgradeFirst));
    }
    return merge(current);
  });
}

Status planGoose(configStage& stage, const RuleInputs& in) {
  std::string dir = toolDirectory("goose", in.files.Home, in.env);
  js::Array models;
  for (const auto& m : in.route.Models)
    models.push_back(object({{"name", m.ID}, {"context_limit", kContextWindow}}));
  // The token travels as a fixed Authorization header, with api_key_env left empty and
  // requires_auth false.
  js::Value provider = object({
      {"name", "vorlane"},
      {"engine", "openai"},
      {"display_name", kProviderName},
      {"base_url", in.gatewayApi},
      {"api_key_env", ""},
      {"headers", object({{"Authorization", "Bearer " + in.token}})},
      {"requires_auth", false},
      {"dynamic_models", false},
      {"skip_canonical_filtering", true},
      {"models", js::Value(std::move(models))},
  });
  // The provider file is ours whole: whatever it held is replaced.
  std::string text = indentedJSON(provider);
  // The transform ignores the current text and always returns the JSON built above.
  VORLANE_CHECK(stage.add(joinPath(dir, "custom_providers/vorlane.json"),
                          [text](const std::string&) -> Result<std::string> { return text; }));
  // Each step goes through VORLANE_CHECK or VORLANE_TRY, so the first failing write ends the edit
  // with its status; providers.vorlane is reached through ymap before its three values are set.
  auto edit = [&in](ym::Node& root) -> Status {
    VORLANE_CHECK(ym::yset(root, "GOOSE_PROVIDER", "vorlane"));
    VORLANE_CHECK(ym::yset(root, "GOOSE_MODEL", in.model));
    VORLANE_CHECK(ym::yset(root, "active_provider", "vorlane"));
    VORLANE_TRY(ym::Node * providers, ym::ymap(root, "providers"));
    VORLANE_TRY(ym::Node * vorlane, ym::ymap(*providers, "vorlane"));
    VORLANE_CHECK(ym::yset(*vorlane, "enabled", true));
    VORLANE_CHECK(ym::yset(*vorlane, "configured", true));
    return ym::yset(*vorlane, "model", in.model);
  };
  return stage.add(joinPath(dir, "config.yaml"), configStage::yaml(edit));
}

Status planHermes(configStage& stage, const RuleInputs& in) {
  std::string file = joinPath(toolDirectory("hermes", in.files.Home, in.env), "config.yaml");
  js::Array ids;
  // Hermes gets only the route's model ids, not their names or limits.
  for (const auto& m : in.route.Models) ids.push_back(m.ID);
  js::Value provider = object({
      {"name", kProviderName},
      {"base_url", in.gatewayApi},
      {"api_key", in.token},
      {"api_mode", "chat_completions"},
      {"models", js::Value(std::move(ids))},
  });
  // provider is copied into the edit while in is referenced, so the RuleInputs must outlive the
  // stage; the whole providers.vorlane value is set in one yset.
  auto edit = [&in, provider](ym::Node& root) -> Status {
    VORLANE_TRY(ym::Node * providers, ym::ymap(root, "providers"));
    VORLANE_CHECK(ym::yset(*providers, "vorlane", provider));
    VORLANE_TRY(ym::Node * model, ym::ymap(root, "model"));
    VORLANE_CHECK(ym::yset(*model, "provider", "vorlane"));
    return ym::yset(*model, "default", in.model);
  };
  return stage.add(file, configStage::yaml(edit));
}

Status planMiniMax(configStage& stage, const RuleInputs& in) {
  // The tool reads "provider/model" in its own model references, so such ids cannot be named.
  if (in.model.find('/') != std::string::npos) return unexpected(fail(kMiniMaxModel));
  std::string file = joinPath(toolDirectory("minimax", in.files.Home, in.env), "config.yaml");
  js::Value modelMap = js::Value::object();
  for (const auto& m : in.route.Models) {
    // Route models whose id has a slash are left out of the map for the same reason the chosen
    // model is refused above.
    if (m.ID.find('/') != std::string::npos) continue;
    modelMap.set(m.ID, object({
                           {"name", m.Name},
                           {"limit", object({{"context", kContextWindow}, {"output", kOutputLimit}})},
                       }));
  }
  // Unlike the other tools here, the options use in.gateway rather than in.gatewayApi, with the
  // anthropic-messages api.
  js::Value provider = object({
      {"name", kProviderName},
      {"kind", "custom"},
      {"enabled", true},
      {"api", "anthropic-messages"},
      {"options", object({{"apiKey", in.token}, {"baseURL", in.gateway}, {"authMode", "api-key"}})},
      {"models", modelMap},
  });
  // Example: in.model "m1" gives "custom_provider:vorlane/m1", written as both the default and the
  // light default model.
  std::string chosen = "custom_provider:vorlane/" + in.model;
  auto edit = [provider, chosen](ym::Node& root) -> Status {
    VORLANE_TRY(ym::Node * custom, ym::ymap(root, "custom_provider"));
    VORLANE_CHECK(ym::yset(*custom, "vorlane", provider));
    VORLANE_CHECK(ym::yset(root, "defaultModel", chosen));
    return ym::yset(root, "defaultLightModel", chosen);
  };
  return stage.add(file, configStage::yaml(edit));
}

}  // namespace vorlane::config
