/*
 * Picks the model id a tool starts with from its route: the pinned model, else the house model,
 * else the first match of the tool's family prefixes, else the route's default if listed, else its
 * first model. Codex fails instead of reaching the last two.
 */
#include "config/model_choice.h"

#include <algorithm>
#include <vector>

namespace vorlane::config {

namespace {

constexpr const char* kNoModels = "账号暂时没有可用的模型，请刷新账户后重试。";
constexpr const char* kNoCodexModel = "账号暂时没有适合 Codex 的模型。可以先使用千问或 Kimi Code。";

// Prefixes in preference order, each tried against every lowercased id before the next; an unknown
// tool gets the empty list. Example: for "gpt-" the original-case "GPT-5" is returned.
const std::vector<std::string_view>& family(std::string_view tool) {
  static const std::vector<std::string_view> codex{"gpt-6.1-sol", "gpt-", "codex", "o3", "o4"};
  static const std::vector<std::string_view> claude{"claude-sonnet", "claude-opus", "claude"};
  static const std::vector<std::string_view> kimi{"kimi", "moonshot"};
  static const std::vector<std::string_view> none;
  if (tool == "codex") return codex;
  if (tool == "claude") return claude;
  if (tool == "kimi") return kimi;
  return none;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

}  // namespace

Result<std::string> modelForTool(std::string_view tool, const service::Session* route) {
  if (!route || route->Models.empty()) return unexpected(fail(kNoModels));
  if (!route->PreferredModel.empty()) return route->PreferredModel;
  for (const auto& m : route->Models)
    if (m.ID == kHouseModel) return m.ID;
  // The family's order wins over the route's order.
  for (std::string_view prefix : family(tool)) {
    for (const auto& m : route->Models)
      if (lower(m.ID).starts_with(prefix)) return m.ID;
  }
  if (tool == "codex") return unexpected(fail(kNoCodexModel));
  for (const auto& m : route->Models)
    if (m.ID == route->Model) return m.ID;
  // Models was checked non-empty at the top, so front() exists.
  return route->Models.front().ID;
}

}  // namespace vorlane::config
