// Controls for tests, under "/_control/": reset, the request log, maintenance, injected faults, users'
// figures, keys, sessions and the model list. Never logged and never faulted themselves.
#include "devservice/service.h"

namespace vorlane::devservice {

namespace {

void dropTokensOf(std::map<std::string, std::string>& tokens, const std::string& phone) {
  std::erase_if(tokens, [&](const auto& entry) { return entry.second == phone; });
}

json::Value userState(const User& user) {
  json::Value v = user.profile();
  v.set("balance_uc", user.balanceUc);
  v.set("bonus_balance_uc", user.bonusBalanceUc);
  v.set("quota", user.quota);
  v.set("quotaPerUnit", user.quotaPerUnit);
  v.set("exchangeRate", user.exchangeRate);
  json::Value keys = json::Value::array();
  for (const auto& k : user.keys)
    keys.push(object({{"id", k.id}, {"name", k.name}, {"groupId", k.groupId}, {"status", k.status}}));
  v.set("keys", std::move(keys));
  json::Value groupKeys = json::Value::array();
  for (const auto& k : user.groupKeys)
    groupKeys.push(object({{"id", k.id}, {"group", k.group}, {"status", k.status}}));
  v.set("groupKeys", std::move(groupKeys));
  return v;
}

}  // namespace

void addControlRoutes(Router& router, State& state) {
  router.add("POST", "/_control/reset", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    state.reset();
    ex.ok(nullptr);
  });

  router.add("GET", "/_control/requests", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    ex.ok(json::Value(state.requests));
  });
  router.add("DELETE", "/_control/requests", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    state.requests.clear();
    ex.ok(nullptr);
  });

  // {"on": bool}: health answers report maintenance and every other service path answers 503.
  router.add("POST", "/_control/maintenance", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    state.maintenance = ex.json()["on"].boolean();
    ex.ok(nullptr);
  });
  // {"mode": "auto" | "on" | "off"}: whether "/vorlane-api/health" announces the native API.
  router.add("POST", "/_control/native-api", [&state](Exchange& ex) {
    std::string mode = ex.json()["mode"].text();
    if (mode != "auto" && mode != "on" && mode != "off") return ex.refuse(400, "INVALID", "mode");
    std::lock_guard lock(state.mu);
    state.nativeApi = mode;
    ex.ok(nullptr);
  });

  // {"path", "method"?, "status"?, "body"? (JSON), "rawBody"? (text), "headers"?, "times"?, "delayMs"?}
  // Requests to the path (a trailing "*" makes it a prefix) are held for delayMs and then, when a
  // status is given, answered with it instead of the service's answer: the next `times` requests, or
  // every one when times is 0 or absent.
  router.add("POST", "/_control/faults", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    Fault fault;
    fault.method = body["method"].text();
    fault.path = body["path"].text();
    fault.status = static_cast<int>(body["status"].int64().value_or(0));
    fault.remaining = static_cast<int>(body["times"].int64().value_or(0));
    fault.delayMs = static_cast<int>(body["delayMs"].int64().value_or(0));
    fault.headers = body["headers"];
    if (const json::Value* raw = body.find("rawBody")) {
      fault.body = raw->text();
    } else if (const json::Value* value = body.find("body")) {
      fault.body = json::encode(*value);
    }
    if (fault.path.empty() || fault.status < 0 || fault.status > 999 || fault.remaining < 0 ||
        fault.delayMs < 0)
      return ex.refuse(400, "INVALID", "fault");
    std::lock_guard lock(state.mu);
    state.faults.push_back(std::move(fault));
    ex.ok(nullptr);
  });
  router.add("DELETE", "/_control/faults", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    state.faults.clear();
    ex.ok(nullptr);
  });

  // {"phone", and any of "id", "name", "password", "kind" ("legacy" | "native"), "balance_uc",
  // "bonus_balance_uc", "quota", "quotaPerUnit", "exchangeRate"}: changes a user, or adds one when
  // the phone is new. Figures are taken as the JSON values given; null leaves them out of answers.
  router.add("POST", "/_control/users", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::string phone = body["phone"].text();
    if (phone.empty()) return ex.refuse(400, "INVALID", "phone");
    std::lock_guard lock(state.mu);
    User* user = state.userByPhone(phone);
    if (!user) {
      User fresh;
      fresh.phone = phone;
      fresh.id = json::Value(static_cast<long long>(2000 + state.users.size()));
      fresh.password = std::string(kDemoPassword);
      fresh.name = "测试用户";
      state.users.push_back(std::move(fresh));
      user = &state.users.back();
    }
    if (const json::Value* v = body.find("id")) user->id = *v;
    if (const json::Value* v = body.find("name")) user->name = v->text();
    if (const json::Value* v = body.find("password")) user->password = v->text();
    if (const json::Value* v = body.find("kind")) user->native = v->text() == "native";
    if (const json::Value* v = body.find("balance_uc")) user->balanceUc = *v;
    if (const json::Value* v = body.find("bonus_balance_uc")) user->bonusBalanceUc = *v;
    if (const json::Value* v = body.find("quota")) user->quota = *v;
    if (const json::Value* v = body.find("quotaPerUnit")) user->quotaPerUnit = *v;
    if (const json::Value* v = body.find("exchangeRate")) user->exchangeRate = *v;
    ex.ok(userState(*user));
  });
  router.add("GET", "/_control/users/{}", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = state.userByPhone(ex.params[0]);
    if (!user) return ex.refuse(404, "NOT_FOUND", "user");
    ex.ok(userState(*user));
  });

  // {"phone", "group"} disables the group's shared key (native kind); {"phone", "name"} the named
  // installation key (older kind). With "remove": true the key is deleted instead.
  router.add("POST", "/_control/keys/disable", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    bool remove = body["remove"].boolean();
    std::lock_guard lock(state.mu);
    User* user = state.userByPhone(body["phone"].text());
    if (!user) return ex.refuse(404, "NOT_FOUND", "user");
    if (const json::Value* group = body.find("group")) {
      auto& keys = user->groupKeys;
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->group != group->text()) continue;
        if (remove) {
          keys.erase(it);
        } else {
          it->status = 2;
        }
        return ex.ok(nullptr);
      }
    } else {
      auto& keys = user->keys;
      for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->name != body["name"].text()) continue;
        if (remove) {
          keys.erase(it);
        } else {
          it->status = "DISABLED";
        }
        return ex.ok(nullptr);
      }
    }
    ex.refuse(404, "NOT_FOUND", "key");
  });

  // {"phone", "what": "access" (default) | "session" | "refresh" | "all"}: ends the user's native
  // access tokens, service session tokens, refresh cookies, or all of them.
  router.add("POST", "/_control/sessions/expire", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::string phone = body["phone"].text();
    std::string what = body["what"].text();
    if (what.empty()) what = "access";
    if (what != "access" && what != "session" && what != "refresh" && what != "all")
      return ex.refuse(400, "INVALID", "what");
    std::lock_guard lock(state.mu);
    if (what == "access" || what == "all") dropTokensOf(state.accessTokens, phone);
    if (what == "session" || what == "all") dropTokensOf(state.sessions, phone);
    if (what == "refresh" || what == "all") dropTokensOf(state.refreshCookies, phone);
    ex.ok(nullptr);
  });

  // {"models": [{"id", ..., "groups": [group ids]}]}: replaces the model list. "groups" defaults to
  // every group; the rest of each item is what "/v1/models" lists.
  router.add("POST", "/_control/models", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::lock_guard lock(state.mu);
    std::vector<ModelEntry> models;
    for (const auto& item : body["models"].items()) {
      ModelEntry entry;
      entry.item = item;
      entry.item.erase("groups");
      if (const json::Value* groups = item.find("groups")) {
        for (const auto& g : groups->items()) entry.groups.push_back(g.text());
      } else {
        for (const auto& g : state.groups) entry.groups.push_back(g.id);
      }
      models.push_back(std::move(entry));
    }
    state.models = std::move(models);
    ex.ok(nullptr);
  });
}

}  // namespace vorlane::devservice
