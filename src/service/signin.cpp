/*
 * Runs sign-in. login validates the input, posts it to the password or SMS login route and builds
 * a legacy-mode session from the returned token and user. A health probe then decides the account
 * kind. Native accounts go through connectNative (cookie, then native token) and loadDefaultGroup;
 * older ones go through connectLegacy (find or create this installation's key, then its models).
 * RequestCode checks that SMS login is offered before asking for a code.
 */
#include "service/signin.h"

#include <re2/re2.h>

#include "service/models.h"
#include "service/native_api.h"

namespace vorlane::service {

namespace {

constexpr std::string_view kNoSmsLogin = "当前服务尚未开通验证码登录，请先使用密码登录。";
constexpr std::string_view kKeyNotReady = "服务连接没有准备好，请重试。";
// A returned token shorter than this many bytes, including a missing one, counts as an unfinished
// login.
constexpr std::size_t kMinTokenBytes = 20;

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v.set(key, value);
  return v;
}

json::Value dataOf(Reply& reply) {
  return reply.data ? std::move(*reply.data) : json::Value();
}

bool isString(const json::Value& v, std::string_view text) {
  return v.isString() && v.string() == text;
}

// Switches a freshly signed-in session to the native kind: the refresh cookie from the native login,
// then a native access token.
Status connectNative(std::stop_token ctx, const Account& account, Session& session) {
  json::Value body = object({{"next", "/vorlane/"}});
  VORLANE_TRY(Reply reply,
              account.request(ctx, "/identity-api/native-login", "POST", session.Token, "", &body));
  if (auto cookie = refreshCookie(reply.headers)) session.Cookie = std::move(*cookie);
  session.Mode = kModeNative;
  // Mode is already native when this check fails, but login returns the error and discards the
  // session.
  if (session.Cookie.empty()) return unexpected(fail("账号连接没有完成，请重新登录。"));
  return RefreshNative(ctx, account, session);
}

// The older kind: find this installation's key by its name, or create it in the default group.
Status connectLegacy(std::stop_token ctx, const Account& account, Session& session,
                     std::string_view deviceId) {
  std::string name = installationKeyName(deviceId);
  VORLANE_TRY(Reply listed, account.request(ctx, "/v1/api-keys", "GET", session.Token, ""));
  json::Value keys = dataOf(listed);
  json::Value key;
  bool found = false;
  for (const json::Value& item : keys.items()) {
    if (isString(item["name"], name)) {
      key = item;
      found = true;
      break;
    }
  }
  if (!found) {
    VORLANE_TRY(Reply groupsReply, account.request(ctx, "/v1/catalog/groups", "GET", session.Token, ""));
    json::Value groups = dataOf(groupsReply);
    const json::Value* chosen = nullptr;
    for (const json::Value& group : groups.items()) {
      // Inactive groups are skipped; among active ones the slug "default" wins, else the first
      // active group is kept. For [inactive default, active a, active b] the choice is a.
      if (!isString(group["status"], "ACTIVE")) continue;
      if (isString(group["slug"], "default")) {
        chosen = &group;
        break;
      }
      if (!chosen) chosen = &group;
    }
    if (!chosen) return unexpected(fail("账号暂时没有可用的模型服务。"));
    json::Value body = object({{"name", name}, {"groupId", (*chosen)["id"]}});
    VORLANE_TRY(Reply created, account.request(ctx, "/v1/api-keys", "POST", session.Token, "", &body));
    key = dataOf(created);
  }
  // This also checks a freshly created key, so a creation answer without an ACTIVE status fails
  // here.
  if (!isString(key["status"], "ACTIVE")) return unexpected(fail("此设备的服务已停用，请在沃岚恢复后重试。"));
  session.Secret = key["secret"].text();
  if (session.Secret.empty()) return unexpected(fail(std::string(kKeyNotReady)));
  return Models(ctx, account, session);
}

}  // namespace

bool validPhone(std::string_view phone) {
  static const RE2 pattern("^1\\d{10}$");
  return RE2::PartialMatch(phone, pattern);
}

bool validCode(std::string_view code) {
  static const RE2 pattern("^\\d{6}$");
  return RE2::PartialMatch(code, pattern);
}

bool validPassword(std::string_view password) {
  return password.size() >= 6 && password.size() <= 128;
}

std::string installationKeyName(std::string_view deviceId) {
  // Takes the first eight bytes of the device id, or the whole id when it is shorter.
  return "沃岚客户端 " + std::string(deviceId.substr(0, 8));
}

Status RequestCode(std::stop_token ctx, const Account& account, std::string_view phone) {
  if (!validPhone(phone)) return unexpected(fail("请输入正确的手机号。"));
  auto methods = account.request(ctx, "/v1/auth/methods", "GET", "", "");
  if (!methods) {
    // A 404 from the methods route is reported as SMS login not being offered, the same as a false
    // or missing smsCode flag.
    if (methods.error().Status == 404) return unexpected(fail(std::string(kNoSmsLogin)));
    return unexpected(std::move(methods).error());
  }
  json::Value data = dataOf(*methods);
  const json::Value& sms = data["smsCode"];
  if (!sms.isBool() || !sms.boolean()) return unexpected(fail(std::string(kNoSmsLogin)));
  json::Value body = object({{"phone", phone}, {"purpose", "login"}});
  VORLANE_TRY(Reply sent, account.request(ctx, "/v1/auth/verification-codes", "POST", "", "", &body));
  (void)sent;
  return {};
}

Result<Session> login(std::stop_token ctx, const Account& account, std::string_view phone,
                      std::string_view secret, std::string_view deviceId, bool code) {
  if (!validPhone(phone)) return unexpected(fail("请输入正确的手机号。"));
  if (code && !validCode(secret)) return unexpected(fail("请输入 6 位短信验证码。"));
  if (!code && !validPassword(secret)) return unexpected(fail("请输入沃岚登录密码。"));

  json::Value body =
      code ? object({{"phone", phone}, {"code", secret}}) : object({{"phone", phone}, {"password", secret}});
  auto answer = account.request(ctx, code ? "/v1/auth/login-code" : "/v1/auth/login", "POST", "", "", &body);
  if (!answer) {
    Error error = std::move(answer).error();
    // Only SMS logins remap errors: 404 means SMS login is not offered, and 400 or 401 means a
    // wrong or expired code. Password errors pass through unchanged.
    if (code && error.Status == 404) return unexpected(fail(std::string(kNoSmsLogin)));
    if (code && (error.Status == 400 || error.Status == 401))
      return unexpected(fail("验证码不正确或已过期，请重新获取。"));
    return unexpected(std::move(error));
  }
  json::Value data = dataOf(*answer);
  Session session;
  session.Origin = account.Origin;
  session.Token = data["token"].text();
  const json::Value& user = data["user"];
  // A missing or non-object user becomes an empty object here, unlike the null default of Session.
  session.User = user.isObject() ? user : json::Value::object();
  session.Mode = kModeLegacy;
  if (session.Token.size() < kMinTokenBytes) return unexpected(fail("登录没有完成，请重试。"));

  // The native account API announces itself; without that answer the account is of the older kind.
  if (auto health = account.request(ctx, "/vorlane-api/health", "GET", "", "")) {
    json::Value h = dataOf(*health);
    if (isString(h["service"], "vorlane-extensions")) VORLANE_CHECK(connectNative(ctx, account, session));
  }

  if (session.Mode == kModeNative) {
    auto loaded = loadDefaultGroup(ctx, account, session, false);
    // An account without a usable shared key still signs in; its tools get a key once one exists.
    if (!loaded && !isSharedKeyUnavailable(loaded.error()) && !isSharedKeyDisabled(loaded.error()))
      return unexpected(std::move(loaded).error());
    return session;
  }
  VORLANE_CHECK(connectLegacy(ctx, account, session, deviceId));
  return session;
}

Status loadDefaultGroup(std::stop_token ctx, const Account& account, Session& session, bool activate) {
  VORLANE_TRY(json::Value groups, catalog(ctx, account, session));
  (void)groups;
  // The group is always "default"; the shared key id feeds revealKey, whose text becomes the
  // Secret that Models then uses as its bearer.
  VORLANE_TRY(int64_t keyId, sharedKey(ctx, account, session, "default", activate));
  VORLANE_TRY(std::string key, revealKey(ctx, account, session, keyId));
  session.Secret = std::move(key);
  if (session.Secret.empty()) return unexpected(fail(std::string(kKeyNotReady)));
  VORLANE_CHECK(Models(ctx, account, session));
  // DefaultGroup and SharedDefault are set only once every step succeeds, though Secret may
  // already have changed when a later step fails.
  session.DefaultGroup = "default";
  session.SharedDefault = true;
  return {};
}

}  // namespace vorlane::service
