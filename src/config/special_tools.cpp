// Rules of the three tools whose files need more than key settings: Qwen Code (a provider list inside
// its settings), WorkBuddy (a model list that may be the whole file) and DeepSeek Harness (YAML files,
// one per profile). They start with the route's own model.
#include <algorithm>
#include <filesystem>
#include <set>

#include "config/tool_rules.h"
#include "core/json_edit.h"
#include "core/yaml_edit.h"

namespace vorlane::config {

namespace js = ::vorlane::json;
namespace ym = ::vorlane::yaml;

namespace {

constexpr const char* kQwenUnsupported = "此版本的千问配置暂不支持自动接入。";
constexpr const char* kWorkBuddyFormat = "WorkBuddy 配置格式暂不支持。";
constexpr const char* kWorkBuddyVersion = "此版本的 WorkBuddy 暂不支持自动接入。";
constexpr const char* kHarnessOld = "此版本的 DeepSeek Harness 较旧，请先升级。";
constexpr const char* kHarnessPatch = "Harness 配置格式暂不支持。";
constexpr const char* kHarnessSettings = "Harness 用户设置格式暂不支持。";
constexpr const char* kHarnessCredentials = "Harness 凭据格式暂不支持。";
constexpr const char* kStructure = "工具的配置结构暂不支持，已保留原设置。";

constexpr const char* kQwenTokenVariable = "VORLANE_QWEN_LOCAL_TOKEN";
constexpr const char* kHarnessTokenVariable = "VORLANE_DSH_LOCAL_TOKEN";
constexpr const char* kProviderItem = "llm-pi-ai";
constexpr const char* kModelItem = "agent-default-model";

bool isBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// True for an object entry whose member holds exactly this string.
bool memberIs(const js::Value& entry, std::string_view member, std::string_view text) {
  const js::Value* v = entry.isObject() ? entry.findExact(member) : nullptr;
  return v && v->isString() && v->string() == text;
}

Result<std::string> written(ym::Document& doc) {
  if (!ym::validYAMLStructure(doc)) return unexpected(fail(kStructure));
  return ym::yamlText(doc);
}

// --- Harness patch files: a sequence of items found by their "id" ---

const ym::Node* itemById(const ym::Node& sequence, std::string_view id) {
  const ym::Node* found = nullptr;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const ym::Node& item = sequence.value(i);
    if (item.kind() != ym::Kind::Mapping) continue;
    const ym::Node* key = item.get("id");
    if (key && key->kind() == ym::Kind::Scalar && key->text() == id) found = &item;
  }
  return found;
}

// The items are owned by the document, which the caller holds mutable; the editor hands sequence
// items out read-only only because it has no sequence edits of its own.
ym::Node& editable(const ym::Node& node) {
  return const_cast<ym::Node&>(node);
}

// True when `after` reads as `before` with exactly these {"id": ...} mappings appended.
bool appendedExactly(const js::Value& before, const ym::Document& after,
                     const std::vector<std::string>& ids) {
  const ym::Node* root = after.root();
  if (!root || root->kind() != ym::Kind::Sequence) return false;
  js::Array want = before.items();
  for (const auto& id : ids) want.push_back(object({{"id", id}}));
  return ym::data(*root) == js::Value(std::move(want));
}

// The document with a mapping {id: X} appended to the root sequence for each missing id. The items are
// added to the text in the sequence's own style and the result is parsed again, so everything else
// keeps its layout; an addition that does not read back as exactly those items is refused.
Result<ym::Document> withItems(const std::string& text, const ym::Document& doc,
                               const std::vector<std::string>& ids) {
  js::Value before = ym::data(*doc.root());
  const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  auto reparsed = [&](const std::string& candidate) -> std::optional<ym::Document> {
    auto again = ym::yamlDoc(candidate, js::Value::array());
    if (!again || !appendedExactly(before, *again, ids)) return std::nullopt;
    return std::move(*again);
  };

  // Block sequence: new "- id: X" lines at the indentation of its first item, after the last line.
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    std::string_view line(text.data() + lineStart, lineEnd - lineStart);
    std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && line[indent] == '-' && !line.substr(indent).starts_with("---") &&
        (indent + 1 == line.size() || line[indent + 1] == ' ' || line[indent + 1] == '\r')) {
      std::string candidate = text;
      if (!candidate.empty() && candidate.back() != '\n') candidate += eol;
      for (const auto& id : ids) candidate += std::string(indent, ' ') + "- id: " + id + eol;
      if (auto again = reparsed(candidate)) return std::move(*again);
      break;
    }
    lineStart = lineEnd + 1;
  }

  // Flow sequence: the items go before its closing bracket, tried from the end of the text.
  std::string items;
  for (const auto& id : ids)
    items += (items.empty() && before.items().empty() ? "" : ", ") + ("{id: " + id + "}");
  std::size_t tries = 0;
  for (std::size_t pos = text.rfind(']'); pos != std::string::npos && tries < 8; ++tries) {
    std::string candidate = text.substr(0, pos) + items + text.substr(pos);
    if (auto again = reparsed(candidate)) return std::move(*again);
    if (pos == 0) break;
    pos = text.rfind(']', pos - 1);
  }
  return unexpected(fail(kHarnessPatch));
}

Result<std::string> harnessPatch(const std::string& current, const js::Value& provider,
                                 const std::string& model) {
  VORLANE_TRY(ym::Document doc, ym::yamlDoc(current, js::Value::array()));
  if (!doc.root() || doc.root()->kind() != ym::Kind::Sequence) return unexpected(fail(kHarnessPatch));
  std::vector<std::string> missing;
  for (const char* id : {kProviderItem, kModelItem})
    if (!itemById(*doc.root(), id)) missing.push_back(id);
  if (!missing.empty()) {
    // A blank file starts from the empty list the editor writes for it.
    std::string text = isBlank(current) ? std::string("[]\n") : current;
    VORLANE_TRY(doc, withItems(text, doc, missing));
  }
  ym::Node& providerItem = editable(*itemById(*doc.root(), kProviderItem));
  VORLANE_TRY(ym::Node * config, ym::ymap(providerItem, "config"));
  VORLANE_TRY(ym::Node * providers, ym::ymap(*config, "providers"));
  VORLANE_CHECK(ym::yset(*providers, "vorlane", provider));

  ym::Node& modelItem = editable(*itemById(*doc.root(), kModelItem));
  VORLANE_TRY(ym::Node * modelConfig, ym::ymap(modelItem, "config"));
  VORLANE_CHECK(ym::yset(*modelConfig, "provider", "vorlane"));
  VORLANE_CHECK(ym::yset(*modelConfig, "model", model));
  return written(doc);
}

Result<std::string> harnessSettings(const std::string& current, const js::Value& provider,
                                    const std::string& model) {
  VORLANE_TRY(ym::Document doc, ym::yamlDoc(current, js::Value::object()));
  ym::Node* root = doc.root();
  if (!root || root->kind() != ym::Kind::Mapping) return unexpected(fail(kHarnessSettings));
  VORLANE_TRY(ym::Node * llm, ym::ymap(*root, kProviderItem));
  VORLANE_TRY(ym::Node * providers, ym::ymap(*llm, "providers"));
  VORLANE_CHECK(ym::yset(*providers, "vorlane", provider));
  VORLANE_TRY(ym::Node * defaults, ym::ymap(*root, kModelItem));
  VORLANE_CHECK(ym::yset(*defaults, "provider", "vorlane"));
  VORLANE_CHECK(ym::yset(*defaults, "model", model));
  return written(doc);
}

Result<std::string> harnessCredentials(const std::string& current, const std::string& token) {
  VORLANE_TRY(ym::Document doc, ym::yamlDoc(current, object({{"version", 1}})));
  ym::Node* root = doc.root();
  if (!root || root->kind() != ym::Kind::Mapping) return unexpected(fail(kHarnessCredentials));
  // Only the integer 1: a quoted "1" is a string to the tool.
  const ym::Node* version = root->get("version");
  if (!version || version->kind() != ym::Kind::Scalar || version->text() != "1" ||
      !ym::data(*version).isNumber())
    return unexpected(fail(kHarnessCredentials));
  VORLANE_TRY(ym::Node * refs, ym::ymap(*root, "refs"));
  VORLANE_CHECK(ym::yset(*refs, kHarnessTokenVariable, token));
  return written(doc);
}

// The profiles below "profiles": every subdirectory, and whether the directory has any entry at all.
// A directory that cannot be listed has none.
struct ProfileListing {
  std::vector<std::string> names;
  bool anyEntry = false;
};

ProfileListing listProfiles(const std::string& dir) {
  namespace fs = std::filesystem;
  ProfileListing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.anyEntry = true;
    std::error_code kind;
    if (it->is_directory(kind)) out.names.push_back(it->path().filename().string());
  }
  std::sort(out.names.begin(), out.names.end());
  return out;
}

}  // namespace

Status planQwen(configStage& stage, const RuleInputs& in) {
  std::string file = joinPath(toolDirectory("qwen", in.files.Home, in.env), "settings.json");
  return stage.add(file, [&in](const std::string& current) -> Result<std::string> {
    std::string text = isBlank(current) ? std::string("{}") : current;
    VORLANE_TRY(js::Value document, js::jsonObject(text));
    const js::Value* providers = document.findExact("modelProviders");
    const js::Value* openai = providers && providers->isObject() ? providers->findExact("openai") : nullptr;
    if (openai && !openai->isArray()) return unexpected(fail(kQwenUnsupported));
    js::Array entries;
    if (openai && openai->isArray()) {
      for (const auto& entry : openai->items())
        if (!memberIs(entry, "envKey", kQwenTokenVariable)) entries.push_back(entry);
    }
    for (const auto& m : in.route.Models) {
      entries.push_back(object({
          {"id", "vorlane/" + m.ID},
          {"name", std::string(kModelNamePrefix) + m.ID},
          {"baseUrl", in.gatewayApi},
          {"envKey", kQwenTokenVariable},
      }));
    }
    // No structure check: the tool's own settings loader replaces scalars the same way.
    return js::jsonSet(text, {
                                 {"modelProviders.openai", js::Value(std::move(entries))},
                                 {std::string("env.") + kQwenTokenVariable, in.token},
                                 {"security.auth.selectedType", "openai"},
                                 {"model.name", "vorlane/" + in.route.Model},
                                 {"model.baseUrl", in.gatewayApi},
                             });
  });
}

Status planWorkBuddy(configStage& stage, const RuleInputs& in) {
  std::string file = joinPath(toolDirectory("workbuddy", in.files.Home, in.env), "models.json");
  return stage.add(file, [&in](const std::string& current) -> Result<std::string> {
    const std::string& text = isBlank(current) ? std::string("[]") : current;
    auto plain = js::plainText(text);
    if (!plain) return unexpected(fail(kWorkBuddyFormat));
    auto document = js::parse(*plain);
    if (!document) return unexpected(fail(kWorkBuddyFormat));
    const bool listForm = document->isArray();
    const js::Value* list = listForm ? &*document : document->findExact("models");
    if (!list || !list->isArray()) return unexpected(fail(kWorkBuddyVersion));

    js::Array entries;
    for (const auto& entry : list->items())
      if (!memberIs(entry, "vendor", "vorlane")) entries.push_back(entry);
    for (const auto& m : in.route.Models) {
      // The route's own model is the one the user is told to pick in the tool.
      std::string name = m.ID == in.route.Model ? std::string(kModelNamePrefix) + "推荐"
                                                : std::string(kModelNamePrefix) + m.ID;
      entries.push_back(object({
          {"id", "vorlane/" + m.ID},
          {"name", name},
          {"vendor", "vorlane"},
          {"apiKey", in.token},
          {"url", in.gatewayApi + "/chat/completions"},
          {"supportsToolCall", true},
          {"supportsImages", m.Vision},
          {"supportsReasoning", false},
      }));
    }
    if (listForm) return indentedJSON(js::Value(std::move(entries)));
    return js::jsonSet(text, {{"models", js::Value(std::move(entries))}});
  });
}

Status planHarness(configStage& stage, const RuleInputs& in) {
  std::string root = toolDirectory("dsh", in.files.Home, in.env);
  std::string profilesDir = joinPath(root, "profiles");
  ProfileListing listing = listProfiles(profilesDir);
  VORLANE_TRY(std::optional<std::string> config, in.files.Read(joinPath(root, "config.yaml")));
  if (config && !listing.anyEntry) return unexpected(fail(kHarnessOld));

  std::vector<std::string> profiles{"desktop"};
  // A "desktop" directory is the same profile: one edit per file.
  for (auto& name : listing.names)
    if (name != "desktop") profiles.push_back(std::move(name));

  js::Array models;
  for (const auto& m : in.route.Models) {
    js::Array input{"text"};
    if (m.Vision) input.push_back("image");
    models.push_back(object({
        {"id", "vorlane/" + m.ID},
        {"name", std::string(kModelNamePrefix) + m.ID},
        {"input", js::Value(std::move(input))},
    }));
  }
  js::Value provider = object({
      {"displayName", kProviderName},
      {"api", "openai-completions"},
      {"apiKeyEnv", kHarnessTokenVariable},
      {"baseURL", in.gatewayApi},
      {"models", js::Value(std::move(models))},
  });
  std::string model = "vorlane/" + in.route.Model;

  for (const auto& name : profiles) {
    VORLANE_CHECK(
        stage.add(joinPath(profilesDir, name + "/cordis.patch.yml"),
                  [&](const std::string& current) { return harnessPatch(current, provider, model); }));
  }
  VORLANE_CHECK(stage.add(joinPath(root, "settings.yaml"), [&](const std::string& current) {
    return harnessSettings(current, provider, model);
  }));
  return stage.add(joinPath(root, ".credentials.yaml"),
                   [&](const std::string& current) { return harnessCredentials(current, in.token); });
}

}  // namespace vorlane::config
