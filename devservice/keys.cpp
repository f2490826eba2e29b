// Service keys: the older kind's per-installation keys and its group list, and the native kind's
// shared desktop key per group with its status and reveal.
#include "devservice/service.h"

#include <charconv>

namespace vorlane::devservice {

namespace {

// Shapes an older-kind key for the listing and creation answers; unlike the control API's user
// state it carries the secret.
json::Value legacyKeyJSON(const LegacyKey& key) {
  return object({{"id", key.id},
                 {"name", key.name},
                 {"groupId", key.groupId},
                 {"status", key.status},
                 {"secret", key.secret}});
}

// Accepts only text that is wholly a decimal integer: "42" gives 42, while "", "42 ", "4x" or a
// leading "+" give nullopt (a leading "-" still parses).
std::optional<int64_t> parseId(const std::string& text) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// A non-numeric id yields nullptr, which the callers answer with 404 just like an unknown id.
GroupKey* findGroupKey(User& user, const std::string& idText) {
  auto id = parseId(idText);
  if (!id) return nullptr;
  for (auto& k : user.groupKeys)
    if (k.id == *id) return &k;
  return nullptr;
}

}  // namespace

void addKeyRoutes(Router& router, State& state) {
  router.add("GET", "/v1/api-keys", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    // The older kind's routes authenticate by the service session token, not by a native access
    // token.
    User* user = state.userByToken(state.sessions, ex.bearer());
    if (!user) return ex.refuse(401, "UNAUTHORIZED", "请先登录");
    json::Value list = json::Value::array();
    for (const auto& k : user->keys) list.push(legacyKeyJSON(k));
    ex.ok(list);
  });
  router.add("POST", "/v1/api-keys", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = state.userByToken(state.sessions, ex.bearer());
    if (!user) return ex.refuse(401, "UNAUTHORIZED", "请先登录");
    const json::Value& body = ex.json();
    std::string name = body["name"].text();
    // The group id is read as text and must name one of the state's groups by its legacy id; a
    // missing, non-numeric or unknown id and an empty name are all refused with the same 400.
    auto groupId = parseId(body["groupId"].text());
    const Group* group = groupId ? state.groupByLegacyId(*groupId) : nullptr;
    if (name.empty() || !group) return ex.refuse(400, "INVALID_REQUEST", "分组无效");
    // Key ids come from one counter shared by all users, so they never repeat across accounts; a
    // new key starts "ACTIVE", the only status "/v1/models" accepts for this kind.
    user->keys.push_back(LegacyKey{state.nextKeyId++, name, group->legacyId, "ACTIVE", state.newSecret()});
    ex.ok(legacyKeyJSON(user->keys.back()));
  });
  router.add("GET", "/v1/catalog/groups", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    if (!state.userByToken(state.sessions, ex.bearer())) return ex.refuse(401, "UNAUTHORIZED", "请先登录");
    // The default group is deliberately not first: clients must pick it by its slug.
    json::Value list = json::Value::array();
    // Walks the groups backwards and skips those without a legacy id; the slug sent is the group's
    // own id.
    for (auto it = state.groups.rbegin(); it != state.groups.rend(); ++it) {
      if (!it->legacy) continue;
      list.push(object({{"id", it->legacyId}, {"slug", it->id}, {"name", it->label}, {"status", "ACTIVE"}}));
    }
    ex.ok(list);
  });

  router.add("POST", "/vorlane-api/desktop/group-key", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    // When no native user is found, the handler returns without answering here.
    User* user = nativeUser(state, ex);
    if (!user) return;
    std::string group = ex.json()["group"].text();
    if (!state.groupById(group)) return ex.refuse(404, "NOT_FOUND", "分组不存在");
    // The shared key of a group is made on first request, enabled.
    const GroupKey& key = state.groupKey(*user, group);
    ex.ok(object({{"group", key.group}, {"kind", "desktop"}, {"id", key.id}, {"status", key.status}}));
  });
  router.add("PUT", "/vorlane-api/keys/{}/status", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = nativeUser(state, ex);
    if (!user) return;
    GroupKey* key = findGroupKey(*user, ex.params[0]);
    if (!key) return ex.refuse(404, "NOT_FOUND", "密钥不存在");
    auto status = parseId(ex.json()["status"].text());
    // Only 1 or 2 are accepted; 1 is the status "/v1/models" treats as enabled, and 2 is what the
    // control API's disable sets.
    if (!status || (*status != 1 && *status != 2)) return ex.refuse(400, "INVALID_REQUEST", "状态无效");
    key->status = static_cast<int>(*status);
    ex.ok(object({{"id", key->id}, {"status", key->status}}));
  });
  router.add("POST", "/vorlane-api/keys/{}/reveal", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = nativeUser(state, ex);
    if (!user) return;
    GroupKey* key = findGroupKey(*user, ex.params[0]);
    if (!key) return ex.refuse(404, "NOT_FOUND", "密钥不存在");
    // The secret is revealed whatever the key's status.
    ex.ok(object({{"key", key->secret}}));
  });
}

}  // namespace vorlane::devservice
