/*
 * Wraps the native API. apiData prefixes "/vorlane-api", sends the session's native token as
 * bearer and unwraps the reply data, and the key helpers build on it. sharedKey checks the
 * returned key against the requested group, then either enables a disabled key through enableKey
 * or refuses it, and revealKey reads a key's text by id. RefreshNative goes outside that prefix,
 * trading the session cookie for a new native token.
 */
#include "service/native_api.h"

#include <limits>

namespace vorlane::service {

namespace {

std::string keyPath(int64_t keyId, std::string_view action) {
  return "/keys/" + std::to_string(keyId) + "/" + std::string(action);
}

}  // namespace

bool isSharedKeyUnavailable(const Error& error) {
  // Matches only status 400 together with the exact message, so the same text under another status
  // is not recognised.
  return error.Status == 400 && error.Message == kSharedKeyUnavailable;
}

bool isSharedKeyDisabled(const Error& error) {
  return error.Status == 400 && error.Message == kSharedKeyDisabled;
}

Result<json::Value> apiData(std::stop_token ctx, const Account& account, const Session& session,
                            std::string_view path, std::string_view method, const json::Value* body) {
  if (session.Mode != kModeNative) return unexpected(fail("请使用新版沃岚账号登录。"));
  VORLANE_TRY(Reply reply, account.request(ctx, "/vorlane-api" + std::string(path), method,
                                           session.NativeToken, "", body));
  return reply.data ? std::move(*reply.data) : json::Value();
}

Result<json::Value> catalog(std::stop_token ctx, const Account& account, const Session& session) {
  return apiData(ctx, account, session, "/catalog", "GET");
}

Result<int64_t> sharedKey(std::stop_token ctx, const Account& account, const Session& session,
                          std::string_view group, bool activate) {
  json::Value body = json::Value::object();
  body.set("group", group);
  auto answer = apiData(ctx, account, session, "/desktop/group-key", "POST", &body);
  if (!answer) {
    // A 404 from the group key request is turned into the unavailable refusal that callers can
    // tolerate.
    if (answer.error().Status == 404) return unexpected(fail(std::string(kSharedKeyUnavailable)));
    return unexpected(std::move(answer).error());
  }
  const json::Value& data = *answer;
  const json::Value& kind = data["kind"];
  double id = number(data["id"]);
  // The negated comparison also rejects a NaN id and any id below 1, including the 0 that number
  // gives for a missing or non-numeric field.
  if (data["group"].text() != group || !kind.isString() || kind.string() != "desktop" || !(id >= 1))
    return unexpected(fail("服务返回的共享密钥与所选分组不符。"));
  // Ids are whole numbers; a fraction is cut off and an absurd size is held at the largest id.
  constexpr double kMaxId = 9.2e18;
  // 9.2e18 lies just below the int64 maximum (about 9.22e18), so every id under it converts
  // without overflow; 3.7, for example, becomes 3.
  int64_t keyId = id >= kMaxId ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(id);
  double status = number(data["status"]);
  // Status 2 counts as disabled and status 1 as enabled; any other status, or 2 without activate,
  // ends in the disabled refusal.
  if (activate && status == 2) {
    VORLANE_CHECK(enableKey(ctx, account, session, keyId));
    return keyId;
  }
  if (status == 1) return keyId;
  return unexpected(fail(std::string(kSharedKeyDisabled)));
}

Status enableKey(std::stop_token ctx, const Account& account, const Session& session, int64_t keyId) {
  json::Value body = json::Value::object();
  body.set("status", 1);
  VORLANE_TRY(json::Value ignored, apiData(ctx, account, session, keyPath(keyId, "status"), "PUT", &body));
  (void)ignored;
  return {};
}

Result<std::string> revealKey(std::stop_token ctx, const Account& account, const Session& session,
                              int64_t keyId) {
  json::Value body = json::Value::object();
  VORLANE_TRY(json::Value data, apiData(ctx, account, session, keyPath(keyId, "reveal"), "POST", &body));
  return data["key"].text();
}

Status RefreshNative(std::stop_token ctx, const Account& account, Session& session) {
  json::Value body = json::Value::object();
  VORLANE_TRY(Reply reply, account.request(ctx, "/api/user/auth/refresh", "POST", "", session.Cookie, &body));
  // The token is cleared when the answer carries no access_token, so an older token never survives
  // a renewal that returned nothing.
  session.NativeToken = reply.data ? (*reply.data)["access_token"].text() : std::string();
  if (auto cookie = refreshCookie(reply.headers)) session.Cookie = std::move(*cookie);
  if (session.NativeToken.empty()) return unexpected(fail("请重新登录沃岚。"));
  return {};
}

}  // namespace vorlane::service
