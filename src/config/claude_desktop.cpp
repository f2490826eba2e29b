/*
 * Writes the Claude desktop application's gateway configuration through one configStage. It plans
 * a library entry holding the gateway URL, token and model menu, the library's _meta.json index,
 * and deploymentMode "3p" in the settings files of both the Claude-3p and Claude directories. The
 * menu starts with the model chosen for "claude" and continues with the route's models. All four
 * edits are applied together by Files::Apply under the tool id "claude".
 */
#include "config/claude_desktop.h"

#include <set>

#include "config/config_stage.h"
#include "config/model_choice.h"
#include "config/tool_rules.h"
#include "core/crypto.h"
#include "core/json_edit.h"

namespace vorlane::config {

namespace js = ::vorlane::json;

namespace {

constexpr const char* kEntriesMalformed = "Claude 桌面配置列表格式异常，已保留原文件。";

// Pairs the hashed name the application uses with the plain model id as the label it shows.
js::Value menuEntry(const std::string& id) {
  return object({{"name", desktopModelName(id)}, {"labelOverride", id}});
}

}  // namespace

std::string desktopModelName(std::string_view model) {
  return "anthropic/vorlane-" + crypto::hash(model).substr(0, 18);
}

// Duplicates and empty ids are skipped through `listed`. For example, a chosen model "a" and route
// models [a, b, "", b, c] give [a, b, c].
Result<js::Array> desktopModelMenu(const service::Session& route) {
  VORLANE_TRY(std::string first, modelForTool("claude", &route));
  js::Array menu;
  std::set<std::string> listed;
  if (!first.empty()) {
    menu.push_back(menuEntry(first));
    listed.insert(first);
  }
  for (const auto& m : route.Models) {
    // The limit is checked before each addition, so the menu never exceeds kDesktopMenuLimit, the
    // chosen model included.
    if (menu.size() >= kDesktopMenuLimit) break;
    if (m.ID.empty() || !listed.insert(m.ID).second) continue;
    menu.push_back(menuEntry(m.ID));
  }
  return menu;
}

Status configureClaudeDesktop(const Files& files, int64_t port, const std::string& token,
                              const service::Session& route, std::string_view platform,
                              const Environment& env) {
  VORLANE_TRY(js::Array menu, desktopModelMenu(route));
  std::string support = desktopSupportDirectory(files.Home, env, platform);
  std::string library = joinPath(support, "Claude-3p/configLibrary");
  std::string entryID(kDesktopEntryID);

  configStage stage(files);
  VORLANE_CHECK(stage.add(
      joinPath(library, entryID + ".json"),
      configStage::json(true, js::settingValues({
                                  {"inferenceProvider", "gateway"},
                                  {"inferenceGatewayBaseUrl", "http://127.0.0.1:" + std::to_string(port) +
                                                                  std::string(kDesktopPathPrefix)},
                                  {"inferenceGatewayApiKey", token},
                                  {"inferenceGatewayAuthScheme", "bearer"},
                                  {"inferenceModels", js::Value(std::move(menu))},
                                  {"alwaysStartWithDefaultModel", true},
                                  {"isClaudeCodeForDesktopEnabled", true},
                              }))));

  // A non-array "entries" refuses the whole stage before anything is applied. The system's entry
  // is appended only when its id is missing, and appliedId is set in both cases.
  auto index = [entryID](const js::Value& document) -> Result<js::Settings> {
    const js::Value* entries = document.findExact("entries");
    if (entries && !entries->isNull() && !entries->isArray()) return unexpected(fail(kEntriesMalformed));
    js::Array list = entries && entries->isArray() ? entries->items() : js::Array{};
    for (const auto& entry : list) {
      const js::Value* id = entry.isObject() ? entry.findExact("id") : nullptr;
      // Already listed: the user's names and order stay, only the applied entry changes.
      if (id && id->isString() && id->string() == entryID) return js::Settings{{"appliedId", entryID}};
    }
    list.push_back(object({{"id", entryID}, {"name", kProviderName}}));
    return js::Settings{{"entries", js::Value(std::move(list))}, {"appliedId", entryID}};
  };
  VORLANE_CHECK(stage.add(joinPath(library, "_meta.json"), configStage::json(true, index)));

  // Both settings directories get the same deployment mode.
  for (const char* dir : {"Claude-3p", "Claude"}) {
    VORLANE_CHECK(stage.add(joinPath(joinPath(support, dir), "claude_desktop_config.json"),
                            configStage::json(true, js::settingValues({{"deploymentMode", "3p"}}))));
  }
  return files.Apply("claude", stage.edits());
}

}  // namespace vorlane::config
