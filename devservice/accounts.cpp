// Sign-in with password or SMS code, the profile, the wallet, sign-out and the health answers.
#include "devservice/service.h"

namespace vorlane::devservice {

namespace {

// Accepts only strings of exactly 11 ASCII digits whose first digit is 1, so "13800000000" passes
// while "23800000000" or a 12-digit number fails.
bool elevenDigits(const std::string& phone) {
  if (phone.size() != 11 || phone[0] != '1') return false;
  for (char c : phone)
    if (c < '0' || c > '9') return false;
  return true;
}

// The user of the service token, or an answer of 401.
User* signedIn(State& state, Exchange& ex) {
  // Looks the bearer token up in the session table; on a miss the 401 answer is already written,
  // so callers must only return when this gives null. Callers hold state.mu.
  User* user = state.userByToken(state.sessions, ex.bearer());
  if (!user) ex.refuse(401, "UNAUTHORIZED", "请先登录");
  return user;
}

// Records the user's native flag, then issues a "vst_" token bound to the phone in the session
// table; the caller must hold state.mu.
void signIn(State& state, Exchange& ex, User& user) {
  state.lastLoginNative = user.native;
  std::string token = state.issue(state.sessions, "vst_", user.phone);
  ex.ok(object({{"token", token}, {"user", user.profile()}}));
}

}  // namespace

void addAccountRoutes(Router& router, State& state) {
  router.add("GET", "/v1/health", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    ex.reply(200, object({{"status", state.maintenance ? "maintenance" : "ok"},
                          {"maintenance", state.maintenance}}));
  });
  router.add("GET", "/api/status", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    ex.ok(object({{"maintenance", state.maintenance}, {"version", "dev"}}));
  });

  router.add("GET", "/v1/auth/methods", [](Exchange& ex) {
    ex.ok(object({{"password", true}, {"smsCode", true}}));
  });
  router.add("POST", "/v1/auth/verification-codes", [](Exchange& ex) {
    const json::Value& body = ex.json();
    // Only the phone's form and the purpose are checked, and no user is looked up, so an
    // unregistered but well-formed phone still gets "sent": true.
    if (!elevenDigits(body["phone"].text()) || body["purpose"].text() != "login")
      return ex.refuse(400, "INVALID_REQUEST", "手机号无效");
    // Every code is the demo code; nothing is sent anywhere.
    ex.ok(object({{"sent", true}, {"expiresIn", 300}}));
  });

  router.add("POST", "/v1/auth/login", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::lock_guard lock(state.mu);
    User* user = state.userByPhone(body["phone"].text());
    // An unknown phone and a wrong password get the same 401, so the answer does not reveal which
    // phones exist.
    if (!user || body["password"].text() != user->password)
      return ex.refuse(401, "INVALID_CREDENTIALS", "手机号或密码不正确");
    signIn(state, ex, *user);
  });
  router.add("POST", "/v1/auth/login-code", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::lock_guard lock(state.mu);
    User* user = state.userByPhone(body["phone"].text());
    // Any known phone signs in with the one demo code.
    if (!user || body["code"].text() != kDemoCode) return ex.refuse(401, "INVALID_CODE", "验证码不正确");
    signIn(state, ex, *user);
  });

  router.add("GET", "/v1/auth/me", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    if (User* user = signedIn(state, ex)) ex.ok(user->profile());
  });
  router.add("GET", "/v1/wallet", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    User* user = signedIn(state, ex);
    if (!user) return;
    json::Value wallet = json::Value::object();
    // A null balance leaves its member out rather than sending null, while currency is always set.
    if (!user->balanceUc.isNull()) wallet.set("balance_uc", user->balanceUc);
    if (!user->bonusBalanceUc.isNull()) wallet.set("bonus_balance_uc", user->bonusBalanceUc);
    wallet.set("currency", "CNY");
    ex.ok(wallet);
  });
  router.add("POST", "/v1/auth/logout", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    // The token is erased only after it is confirmed to map to a user, so an unknown token gets
    // 401 rather than an empty success.
    if (!signedIn(state, ex)) return;
    state.sessions.erase(ex.bearer());
    ex.ok(nullptr);
  });
}

}  // namespace vorlane::devservice
