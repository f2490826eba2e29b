// Rules of the tools whose settings are JSON: Claude Code, Droid, Crush, Pi, OpenClaw, CodeBuddy and the
// OpenCode family (OpenCode, MiMo Code, DevEco).
#include <algorithm>

#include "config/tool_rules.h"
#include "core/json_edit.h"

namespace vorlane::config {

namespace js = ::vorlane::json;

namespace {

// The message returned when the document has a non-null "$include" member, so no settings are
// planned for that file.
constexpr const char* kOpenClawIncludes = "OpenClaw 使用了分离配置，请先在工具内合并后再连接。";
// Every model id this code adds to "customModels" starts with this prefix. planDroid drops entries
// whose id already starts with it before appending the current route's models, so connecting again
// replaces the earlier entries instead of piling up copies; model "gpt-4o" becomes id
// "custom:vorlane/gpt-4o".
constexpr std::string_view kDroidPrefix = "custom:vorlane/";

// The value at a path of exact member names; null when some part is missing or not an object.
const js::Value* at(const js::Value& document, std::initializer_list<std::string_view> path) {
  const js::Value* v = &document;
  // An empty path yields the document itself. Each step needs an object, so a path that runs
  // through a list or a scalar yields null: {"agents","defaults","model"} is null when "defaults"
  // is a string.
  for (std::string_view part : path) {
    if (!v->isObject()) return nullptr;
    v = v->findExact(part);
    if (!v) return nullptr;
  }
  return v;
}

// The items of a list at a path; none when absent or not a list.
js::Array listAt(const js::Value& document, std::initializer_list<std::string_view> path) {
  // The items come back by value, so callers can filter or append to the result without changing
  // the document.
  const js::Value* v = at(document, path);
  return v && v->isArray() ? v->items() : js::Array{};
}

// The result is kModelNamePrefix followed by the id unchanged.
std::string displayName(const std::string& id) {
  return std::string(kModelNamePrefix) + id;
}

// Writes the value with two spaces per level and object members sorted by key. For example,
// {"b":1,"a":[]} at depth 0 becomes a line "{", then "  \"a\": []," and "  \"b\": 1", then "}".
void indentTo(std::string& out, const js::Value& v, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case js::Kind::Array: {
      // Empty containers stay on one line as "[]" or "{}", with no newline inside.
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        indentTo(out, item, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case js::Kind::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      // Pointers are sorted so the members are neither copied nor reordered in the value itself.
      // The comparison is plain byte order of the keys, and stable_sort keeps members with equal
      // keys in their original order.
      std::vector<const js::Member*> members;
      for (const auto& m : v.members()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const js::Member* a, const js::Member* b) { return a->key < b->key; });
      out += '{';
      bool first = true;
      for (const js::Member* m : members) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        out += js::quote(m->key);
        out += ": ";
        indentTo(out, m->value, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    default:
      // Strings, numbers, booleans and null go through the compact encoder as they are.
      js::encodeTo(out, v);
  }
}

}  // namespace

// A shorthand the plan functions use to build nested objects inline from a member list.
js::Value object(std::initializer_list<js::Member> members) {
  return js::Value(js::Object(members));
}

// The output always ends with a newline after the closing bracket or scalar.
std::string indentedJSON(const js::Value& value) {
  std::string out;
  indentTo(out, value, 0);
  out += '\n';
  return out;
}

// Every model slot and variable gets the same chosen model, and the API key variable is set to an
// empty string rather than left out. None of the values depend on the file's current content, so
// fixed values are staged instead of a function of the document.
Status planClaude(configStage& stage, const RuleInputs& in) {
  std::string file = joinPath(toolDirectory("claude", in.files.Home, in.env), "settings.json");
  js::Settings settings{
      {"model", in.model},
      {"env.ANTHROPIC_BASE_URL", in.gateway},
      {"env.ANTHROPIC_AUTH_TOKEN", in.token},
      {"env.ANTHROPIC_API_KEY", ""},
      {"env.ANTHROPIC_MODEL", in.model},
      {"env.ANTHROPIC_DEFAULT_SONNET_MODEL", in.model},
      {"env.ANTHROPIC_DEFAULT_OPUS_MODEL", in.model},
      {"env.ANTHROPIC_DEFAULT_HAIKU_MODEL", in.model},
      {"env.ANTHROPIC_SMALL_FAST_MODEL", in.model},
      {"env.CLAUDE_CODE_SUBAGENT_MODEL", in.model},
      {"env.CLAUDE_CODE_USE_BEDROCK", "0"},
      {"env.CLAUDE_CODE_USE_VERTEX", "0"},
      {"env.CLAUDE_CODE_USE_FOUNDRY", "0"},
  };
  return stage.add(file, configStage::json(true, js::settingValues(std::move(settings))));
}

Status planDroid(configStage& stage, const RuleInputs& in) {
  std::string file = joinPath(toolDirectory("droid", in.files.Home, in.env), "settings.json");
  // Runs on the file's current document. It keeps every entry that is not an object, has no id or
  // has an id without the prefix, then appends one entry per route model.
  auto settings = [&in](const js::Value& document) -> Result<js::Settings> {
    js::Array models;
    for (const auto& entry : listAt(document, {"customModels"})) {
      const js::Value* id = entry.isObject() ? entry.findExact("id") : nullptr;
      if (id && id->text().starts_with(kDroidPrefix)) continue;
      models.push_back(entry);
    }
    for (const auto& m : in.route.Models) {
      // The provider follows the id prefix. "claude…" gets "anthropic" and the plain gateway;
      // "gpt-…" gets "openai"; any other id gets the generic chat-completion provider. Every
      // non-"claude" id uses gatewayApi.
      bool anthropic = m.ID.starts_with("claude");
      std::string provider = anthropic                  ? "anthropic"
                             : m.ID.starts_with("gpt-") ? "openai"
                                                        : "generic-chat-completion-api";
      models.push_back(object({
          {"id", std::string(kDroidPrefix) + m.ID},
          {"model", m.ID},
          {"displayName", displayName(m.ID)},
          {"baseUrl", anthropic ? in.gateway : in.gatewayApi},
          {"apiKey", in.token},
          {"provider", provider},
          {"maxContextLimit", kContextWindow},
          {"noImageSupport", !m.Vision},
      }));
    }
    // The session default carries the same prefix, so it names one of the entries appended above.
    return js::Settings{
        {"customModels", js::Value(std::move(models))},
        {"sessionDefaultSettings.model", std::string(kDroidPrefix) + in.model},
    };
  };
  return stage.add(file, configStage::json(false, settings));
}

Status planCrush(configStage& stage, const RuleInputs& in) {
  // The two paths can be the same file, for example when both base directories resolve to one
  // place.
  CrushPaths paths = crushConfigPaths(in.files.Home, in.env, in.base);
  js::Array models;
  for (const auto& m : in.route.Models) {
    models.push_back(object({
        {"id", m.ID},
        {"name", m.Name},
        {"context_window", kContextWindow},
        {"default_max_tokens", kOutputLimit},
    }));
  }
  js::Setting provider{"providers.vorlane", object({
                                                {"type", "openai"},
                                                {"name", kProviderName},
                                                {"base_url", in.gatewayApi},
                                                {"api_key", in.token},
                                                {"models", js::Value(std::move(models))},
                                            })};
  // The large and small model slots both point at the chosen model.
  js::Value choice = object({{"provider", "vorlane"}, {"model", in.model}});
  js::Setting large{"models.large", choice};
  js::Setting small{"models.small", choice};
  // When both paths name the same file, a single add carries all three settings, so that file is
  // staged only once. Otherwise the provider goes to the config file and the model choices go to
  // the data file.
  if (paths.Config == paths.Data)
    return stage.add(paths.Config, configStage::json(false, js::settingValues({provider, large, small})));
  VORLANE_CHECK(stage.add(paths.Config, configStage::json(false, js::settingValues({provider}))));
  return stage.add(paths.Data, configStage::json(false, js::settingValues({large, small})));
}

Status planPi(configStage& stage, const RuleInputs& in) {
  std::string dir = toolDirectory("pi", in.files.Home, in.env);
  js::Array models;
  for (const auto& m : in.route.Models) {
    models.push_back(object({
        {"id", m.ID},
        {"name", m.Name},
        {"contextWindow", kContextWindow},
        {"maxTokens", kOutputLimit},
    }));
  }
  js::Value provider = object({
      {"name", kProviderName},
      {"baseUrl", in.gatewayApi},
      {"api", "openai-completions"},
      {"apiKey", in.token},
      {"compat", object({{"sendSessionAffinityHeaders", true}})},
      {"models", js::Value(std::move(models))},
  });
  // The provider goes into models.json as a fixed value. The model defaults go into settings.json
  // below, through a function of that file's document.
  VORLANE_CHECK(stage.add(joinPath(dir, "models.json"),
                          configStage::json(false, js::settingValues({{"providers.vorlane", provider}}))));
  auto settings = [&in](const js::Value& document) -> Result<js::Settings> {
    js::Settings out{{"defaultProvider", "vorlane"}, {"defaultModel", in.model}};
    // Appended on every connection, as the tool expects its own list to be extended, never searched.
    js::Array enabled = listAt(document, {"enabledModels"});
    // An absent or empty list is left out of the settings, so only a list that already has entries
    // is extended.
    if (!enabled.empty()) {
      enabled.push_back("vorlane/*");
      out.push_back({"enabledModels", js::Value(std::move(enabled))});
    }
    return out;
  };
  return stage.add(joinPath(dir, "settings.json"), configStage::json(false, settings));
}

Status planOpenClaw(configStage& stage, const RuleInputs& in) {
  std::string file = openClawFile(in.files.Home, in.env);
  auto settings = [&in](const js::Value& document) -> Result<js::Settings> {
    // Any "$include" value other than null stops the plan with an error, before any models are
    // built.
    if (const js::Value* include = document.findExact("$include"); include && !include->isNull())
      return unexpected(fail(kOpenClawIncludes));
    js::Array models;
    for (const auto& m : in.route.Models) {
      models.push_back(object({
          {"id", m.ID},
          {"name", m.Name},
          {"contextWindow", kContextWindow},
          {"maxTokens", kOutputLimit},
      }));
    }
    js::Settings out{{"models.providers.vorlane", object({
                                                      {"baseUrl", in.gatewayApi},
                                                      {"apiKey", in.token},
                                                      {"api", "openai-completions"},
                                                      {"models", js::Value(std::move(models))},
                                                  })}};
    std::string primary = "vorlane/" + in.model;
    // When "model" is a plain string, it is overwritten with "vorlane/<model>". Otherwise,
    // including when it is absent or an object, the id goes to its "primary" member instead.
    const js::Value* current = at(document, {"agents", "defaults", "model"});
    if (current && current->isString())
      out.push_back({"agents.defaults.model", primary});
    else
      out.push_back({"agents.defaults.model.primary", primary});
    return out;
  };
  return stage.add(file, configStage::json(false, settings));
}

Status planCodeBuddy(configStage& stage, const RuleInputs& in) {
  std::string dir = toolDirectory("codebuddy", in.files.Home, in.env);
  // The new "models" list keeps every entry whose vendor is not the string "vorlane", then appends
  // one entry per route model.
  auto models = [&in](const js::Value& document) -> Result<js::Settings> {
    js::Array list;
    for (const auto& entry : listAt(document, {"models"})) {
      const js::Value* vendor = entry.isObject() ? entry.findExact("vendor") : nullptr;
      if (vendor && vendor->isString() && vendor->string() == "vorlane") continue;
      list.push_back(entry);
    }
    js::Array available;
    // Entries in available are always strings, since only route ids and string entries from the
    // document are added to it.
    auto listed = [&available](const std::string& id) {
      return std::any_of(available.begin(), available.end(),
                         [&id](const js::Value& v) { return v.string() == id; });
    };
    for (const auto& m : in.route.Models) {
      list.push_back(object({
          {"id", m.ID},
          {"name", displayName(m.ID)},
          {"vendor", "vorlane"},
          {"apiKey", in.token},
          {"url", in.gatewayApi + "/chat/completions"},
          {"supportsToolCall", true},
          {"supportsImages", m.Vision},
      }));
      available.push_back(m.ID);
    }
    // The route's ids come first, followed by the document's string entries that are not listed
    // yet. Non-strings and repeats are dropped: route [a,b] with existing ["b","c","c",3] gives
    // ["a","b","c"].
    for (const auto& v : listAt(document, {"availableModels"}))
      if (v.isString() && !listed(v.string())) available.push_back(v);
    return js::Settings{{"models", js::Value(std::move(list))},
                        {"availableModels", js::Value(std::move(available))}};
  };
  // Model definitions and the selected model live in two files: models.json depends on its current
  // content, while settings.json only gets a fixed "model".
  VORLANE_CHECK(stage.add(joinPath(dir, "models.json"), configStage::json(false, models)));
  return stage.add(joinPath(dir, "settings.json"),
                   configStage::json(false, js::settingValues({{"model", in.model}})));
}

Status planOpenCodeFamily(configStage& stage, const RuleInputs& in) {
  // The file is "<tool>.jsonc" when that entry exists, and "<tool>.json" otherwise.
  std::string file = openCodeFamilyFile(in.tool, toolDirectory(in.tool, in.files.Home, in.env));
  js::Value modelMap = js::Value::object();
  for (const auto& m : in.route.Models) {
    modelMap.set(m.ID, object({
                           {"name", m.Name},
                           {"limit", object({{"context", kContextWindow}, {"output", kOutputLimit}})},
                       }));
  }
  // modelMap is captured by copy, so the function keeps its own map whenever it runs.
  auto settings = [&in, modelMap](const js::Value& document) -> Result<js::Settings> {
    std::string chosen = "vorlane/" + in.model;
    js::Settings out{
        {"provider.vorlane", object({
                                 {"npm", "@ai-sdk/openai-compatible"},
                                 {"name", kProviderName},
                                 {"options", object({{"baseURL", in.gatewayApi}, {"apiKey", in.token}})},
                                 {"models", modelMap},
                             })},
        {"model", chosen},
        {"small_model", chosen},
    };
    // The older "providers" form is only kept up to date where the user already has our entry in it.
    const js::Value* older = at(document, {"providers", "vorlane"});
    // The older entry is written only when it is present and not null. Otherwise the "providers"
    // form is not touched.
    if (older && !older->isNull()) {
      out.push_back(
          {"providers.vorlane", object({
                                    {"name", kProviderName},
                                    {"package", "aisdk:@ai-sdk/openai-compatible"},
                                    {"settings", object({{"baseURL", in.gatewayApi}, {"apiKey", in.token}})},
                                    {"models", modelMap},
                                })});
    }
    return out;
  };
  return stage.add(file, configStage::json(false, settings));
}

}  // namespace vorlane::config
