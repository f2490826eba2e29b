// The model list of a key: the models of the key's group.
#include "devservice/service.h"

namespace vorlane::devservice {

// Looks through every user's keys in order and returns the first match; an older key counts only
// while "ACTIVE" and a group key only at status 1, so a disabled key gives nullptr and a 401.
const Group* groupOfKey(State& state, const std::string& secret) {
  if (secret.empty()) return nullptr;
  for (auto& user : state.users) {
    for (const auto& k : user.keys)
      if (k.secret == secret && k.status == "ACTIVE") return state.groupByLegacyId(k.groupId);
    for (const auto& k : user.groupKeys)
      if (k.secret == secret && k.status == 1) return state.groupById(k.group);
  }
  return nullptr;
}

void addModelRoutes(Router& router, State& state) {
  router.add("GET", "/v1/models", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    const Group* group = groupOfKey(state, ex.bearer());
    if (!group) {
      return ex.reply(401, object({{"error", object({{"message", "invalid api key"},
                                                     {"type", "invalid_request_error"},
                                                     {"code", "invalid_api_key"}})}}));
    }
    json::Value data = json::Value::array();
    // Models keep the list's order; the break adds a model once even if its groups name this group
    // twice.
    for (const auto& m : state.models)
      for (const auto& g : m.groups)
        if (g == group->id) {
          data.push(m.item);
          break;
        }
    ex.reply(200, object({{"object", "list"}, {"data", std::move(data)}}));
  });
}

}  // namespace vorlane::devservice
