// The native account API: its health answer, the native login that sets the refresh cookie, renewing
// the access token, the session's quota figures and the catalogue of groups and models.
#include "devservice/service.h"

namespace vorlane::devservice {

namespace {

constexpr std::string_view kRefreshCookie = "new_api_refresh";

void setRefreshCookie(Exchange& ex, const std::string& value) {
  ex.w.headers().add("Set-Cookie",
                     std::string(kRefreshCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Lax");
}

}  // namespace

void addNativeRoutes(Router& router, State& state) {
  router.add("GET", "/vorlane-api/health", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    bool on = state.nativeApi == "on" || (state.nativeApi == "auto" && state.lastLoginNative);
    if (!on) return ex.refuse(404, "NOT_FOUND", "not found");
    ex.reply(200, object({{"service", "vorlane-extensions"}, {"status", "ok"}}));
  });

  router.add("POST", "/identity-api/native-login", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = state.userByToken(state.sessions, ex.bearer());
    if (!user) return ex.refuse(401, "UNAUTHORIZED", "请先登录");
    if (!user->native) return ex.refuse(403, "NATIVE_UNAVAILABLE", "账号未开通");
    std::string cookie = state.issue(state.refreshCookies, "", user->phone);
    setRefreshCookie(ex, cookie);
    ex.ok(object({{"next", ex.json()["next"].text()}}));
  });

  // Renews the access token with the refresh cookie. Like a browser session it insists on the Origin
  // header of the service itself, and it hands out a fresh cookie each time (earlier ones stay valid).
  router.add("POST", "/api/user/auth/refresh", [&state](Exchange& ex) {
    std::string origin = ex.req.headers().value("Origin");
    if (origin.empty() || origin != "http://" + ex.req.headers().value("Host"))
      return ex.refuse(403, "AUTH_ORIGIN_FORBIDDEN", "origin not allowed");
    std::lock_guard lock(state.mu);
    User* user = state.userByToken(state.refreshCookies, ex.cookie(kRefreshCookie));
    if (!user) return ex.refuse(401, "UNAUTHORIZED", "refresh cookie invalid");
    std::string access = state.issue(state.accessTokens, "nat_", user->phone);
    setRefreshCookie(ex, state.issue(state.refreshCookies, "", user->phone));
    ex.ok(object({{"access_token", access}, {"expires_in", 900}}));
  });

  router.add("POST", "/vorlane-api/session", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = nativeUser(state, ex);
    if (!user) return;
    json::Value profile = user->profile();
    if (!user->quota.isNull()) profile.set("quota", user->quota);
    json::Value data = json::Value::object();
    if (!user->quotaPerUnit.isNull()) data.set("quotaPerUnit", user->quotaPerUnit);
    if (!user->exchangeRate.isNull()) data.set("exchangeRate", user->exchangeRate);
    data.set("user", std::move(profile));
    ex.ok(data);
  });

  router.add("GET", "/vorlane-api/catalog", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    if (!nativeUser(state, ex)) return;
    json::Value groups = json::Value::array();
    for (const auto& g : state.groups) groups.push(object({{"id", g.id}, {"label", g.label}}));
    json::Value models = json::Value::array();
    for (const auto& m : state.models) {
      json::Value in = json::Value::array();
      for (const auto& g : m.groups) in.push(object({{"id", g}}));
      models.push(object({{"name", m.item["id"].text()}, {"groups", std::move(in)}}));
    }
    ex.ok(object({{"groups", std::move(groups)}, {"models", std::move(models)}}));
  });
}

}  // namespace vorlane::devservice
