/*
 * Filters the service's model list for a session's key and picks its starting model. Models
 * fetches /v1/models with the session's secret, drops excluded or tool-less ids and hands the rest
 * to preferredModel. The session changes only once a non-empty list exists.
 */
#include "service/models.h"

#include <re2/re2.h>

namespace vorlane::service {

bool excludedModel(std::string_view id) {
  // Case-insensitive and unanchored, so an id containing any of these words anywhere, such as
  // "text-embedding-3", is excluded.
  static const RE2 excluded("(?i)embed|rerank|whisper|tts|dall|image|video|flux|sora|veo|realtime");
  return RE2::PartialMatch(id, excluded);
}

std::string preferredModel(const std::vector<Model>& models) {
  for (const auto& m : models)
    if (m.ID == kPreferredModel) return m.ID;
  static const RE2 families[] = {
      "(?i)^qwen.*flash", "(?i)^deepseek.*flash", "(?i)^glm.*flash",
      "(?i)^qwen.*coder", "(?i)^deepseek",        "(?i)^qwen",
  };
  // Family order outranks list order: for ids "qwen-coder" then "glm-4-flash", the glm flash
  // pattern comes before the qwen coder one, so "glm-4-flash" wins.
  for (const RE2& family : families)
    for (const auto& m : models)
      if (RE2::PartialMatch(m.ID, family)) return m.ID;
  return models.empty() ? std::string() : models.front().ID;
}

Status Models(std::stop_token ctx, const Account& account, Session& session) {
  VORLANE_TRY(Reply reply, account.request(ctx, "/v1/models", "GET", session.Secret, ""));
  json::Value data = reply.data ? std::move(*reply.data) : json::Value();
  const json::Array& items = data.isArray() ? data.items() : data["data"].items();
  std::vector<Model> models;
  for (const json::Value& item : items) {
    std::string id = item["id"].text();
    if (id.empty() || excludedModel(id)) continue;
    const json::Value& toolCalling = item["capabilities"]["tool_calling"];
    // Only an explicit false excludes; a missing or non-boolean tool_calling keeps the model.
    if (toolCalling.isBool() && !toolCalling.boolean()) continue;
    models.push_back(Model{id, id, false});
  }
  if (models.empty()) return unexpected(fail("账号暂时没有可用的办公模型。"));
  session.Model = preferredModel(models);
  session.Models = std::move(models);
  return {};
}

}  // namespace vorlane::service
