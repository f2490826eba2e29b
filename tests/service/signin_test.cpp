// Sign-in, the SMS code and the account summary against the development service.
#include "service/signin.h"

#include <gtest/gtest.h>

#include "service/models.h"
#include "service/native_api.h"
#include "service/summary.h"
#include "support/demo_account.h"

namespace vorlane::service {
namespace {

// Records a test failure for malformed JSON and yields a default json::Value so the case can still
// run.
json::Value parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// account_ and service_ come from DemoAccountSuite; signIn always signs in as kDemoDevice, and
// code true makes the secret an SMS code rather than a password.
class SignIn : public test::DemoAccountSuite {
 protected:
  Result<Session> signIn(const std::string& phone, const std::string& secret, bool code = false) {
    return login({}, *account_, phone, secret, test::kDemoDevice, code);
  }
  test::DevService& service() { return *service_; }
};

// Phones must be 11 ASCII digits starting with 1: a leading 2, ten or twelve digits, a full-width
// digit and a trailing newline are refused. Codes must be six ASCII digits. Passwords are counted
// in bytes, within 6 to 128: "12345" (5) and 129 'p' are refused, while "沃岚" (6 bytes) and 128 'p'
// are sent.
TEST_F(SignIn, RefusesBadInputBeforeSendingAnything) {
  struct Case {
    std::string phone, secret;
    bool code;
    const char* want;
  } cases[] = {
      {"23800000001", test::kDemoPassword, false, "请输入正确的手机号。"},
      {"1380000000", test::kDemoPassword, false, "请输入正确的手机号。"},
      {"138000000011", test::kDemoPassword, false, "请输入正确的手机号。"},
      {"１3800000001", test::kDemoPassword, false, "请输入正确的手机号。"},
      {"13800000001\n", test::kDemoPassword, false, "请输入正确的手机号。"},
      {"", "123456", true, "请输入正确的手机号。"},
      {test::kLegacyPhone, "12345", true, "请输入 6 位短信验证码。"},
      {test::kLegacyPhone, "1234567", true, "请输入 6 位短信验证码。"},
      {test::kLegacyPhone, "１２３４５６", true, "请输入 6 位短信验证码。"},
      {test::kLegacyPhone, "12345a", true, "请输入 6 位短信验证码。"},
      {test::kLegacyPhone, "12345", false, "请输入沃岚登录密码。"},
      {test::kLegacyPhone, std::string(129, 'p'), false, "请输入沃岚登录密码。"},
      // Six bytes, though only two characters.
      {test::kLegacyPhone, "沃岚", false, "登录信息不正确或已过期，请重新登录。"},
      {test::kLegacyPhone, std::string(128, 'p'), false, "登录信息不正确或已过期，请重新登录。"},
  };
  // An empty phone with a code is refused for the phone, so the phone is checked before the code.
  for (const auto& c : cases) {
    // Clearing the log per case keeps requests from earlier rows out of the count.
    service().clearRequests();
    auto session = signIn(c.phone, c.secret, c.code);
    ASSERT_FALSE(session.has_value()) << c.phone << " / " << c.secret;
    EXPECT_EQ(session.error().Message, c.want) << c.phone << " / " << c.secret;
    // Only rows expecting the "登录信息" message got past the input checks and reached the service, so
    // they expect exactly one logged request and every other row expects none.
    bool sent = std::string_view(c.want).starts_with("登录信息");
    EXPECT_EQ(service().requests().items().size(), sent ? 1u : 0u) << c.phone << " / " << c.secret;
  }
}

TEST_F(SignIn, OlderKindCreatesItsKeyOnceAndReusesItByName) {
  auto first = signIn(test::kLegacyPhone, test::kDemoPassword);
  ASSERT_TRUE(first.has_value()) << first.error().Message;
  EXPECT_EQ(first->Mode, "legacy");
  EXPECT_EQ(first->Origin, service().origin());
  // The token must be at least 20 characters; the failures test below refuses one of 19.
  EXPECT_GE(first->Token.size(), 20u);
  EXPECT_TRUE(first->NativeToken.empty());
  EXPECT_TRUE(first->Cookie.empty());
  EXPECT_FALSE(first->Secret.empty());
  EXPECT_EQ(first->User["phone"].text(), test::kLegacyPhone);
  EXPECT_EQ(first->User["id"].numberText(), "1001");
  std::vector<std::string> ids;
  for (const auto& m : first->Models) ids.push_back(m.ID);
  // The models keep the service's order, and Model is the preferred deepseek flash id.
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek-v4.1-flash-1017", "qwen3-coder-plus", "glm-4.6-flash"}));
  EXPECT_EQ(first->Model, "deepseek-v4.1-flash-1017");
  EXPECT_TRUE(first->DefaultGroup.empty());
  EXPECT_FALSE(first->SharedDefault);

  // The key went into the default group (chosen by its slug, though listed second), named after the device.
  auto created = service().requestsTo("/v1/api-keys");
  // Of the two /v1/api-keys requests the second is the POST that creates the key; groupId 1 is the
  // group whose slug is "default".
  ASSERT_EQ(created.items().size(), 2u);
  EXPECT_EQ(created.items()[1]["method"].text(), "POST");
  EXPECT_EQ(created.items()[1]["body"].text(), R"({"name":"沃岚客户端 01234567","groupId":1})");

  service().clearRequests();
  // The second sign-in finds the existing key by its name, so only a GET to /v1/api-keys is sent,
  // the secret is the same, and the group catalogue is not fetched at all.
  auto second = signIn(test::kLegacyPhone, test::kDemoPassword);
  ASSERT_TRUE(second.has_value()) << second.error().Message;
  EXPECT_EQ(second->Secret, first->Secret);
  auto again = service().requestsTo("/v1/api-keys");
  ASSERT_EQ(again.items().size(), 1u);
  EXPECT_EQ(again.items()[0]["method"].text(), "GET");
  EXPECT_TRUE(service().requestsTo("/v1/catalog/groups").items().empty());
}

TEST_F(SignIn, NativeKindLoadsTheDefaultGroupKey) {
  for (bool code : {false, true}) {
    // Resetting the service between the password and code passes lets each pass count its own
    // requests.
    service().reset();
    auto s = signIn(test::kNativePhone, code ? "123456" : test::kDemoPassword, code);
    ASSERT_TRUE(s.has_value()) << s.error().Message;
    EXPECT_EQ(s->Mode, "newapi");
    EXPECT_TRUE(s->Cookie.starts_with("new_api_refresh=")) << s->Cookie;
    EXPECT_FALSE(s->NativeToken.empty());
    EXPECT_TRUE(s->Secret.starts_with("sk-")) << s->Secret;
    EXPECT_EQ(s->DefaultGroup, "default");
    EXPECT_TRUE(s->SharedDefault);
    EXPECT_EQ(s->Model, "deepseek-v4.1-flash-1017");
    ASSERT_EQ(s->Models.size(), 3u);

    auto nativeLogin = service().requestsTo("/identity-api/native-login");
    ASSERT_EQ(nativeLogin.items().size(), 1u);
    // The native login posts a fixed next path and is authorised with the service token, not the
    // native one.
    EXPECT_EQ(nativeLogin.items()[0]["body"].text(), R"({"next":"/vorlane/"})");
    EXPECT_EQ(nativeLogin.items()[0]["Authorization"].text(), "Bearer " + s->Token);
    auto refresh = service().requestsTo("/api/user/auth/refresh").items().at(0);
    // The refresh that obtains the native token sends the service origin as Origin, as
    // RefreshNative does in native_api_test.
    EXPECT_EQ(refresh["Origin"].text(), service().origin());
    // A sign-in never enables a disabled key.
    EXPECT_TRUE(service().requestsTo("/vorlane-api/keys/1/status").items().empty());
  }
}

TEST_F(SignIn, CodeSignInOfTheOlderKind) {
  auto s = signIn(test::kLegacyPhone, "123456", true);
  ASSERT_TRUE(s.has_value()) << s.error().Message;
  EXPECT_EQ(s->Mode, "legacy");
  // A code sign-in posts the phone and code together to /v1/auth/login-code.
  EXPECT_EQ(service().requestsTo("/v1/auth/login-code").items().at(0)["body"].text(),
            R"({"phone":"13800000001","code":"123456"})");
}

// Each row makes the service answer one step differently.
TEST_F(SignIn, FailuresOfEachStep) {
  struct Case {
    const char* name;
    const char* phone;
    const char* secret;
    bool code;
    const char* method;
    const char* path;
    int status;
    const char* body;  // null: the service's own error body
    const char* want;
    int wantStatus;
  } cases[] = {
      {"wrong password", test::kLegacyPhone, "wrong-password", false, "", "", 0, nullptr,
       "登录信息不正确或已过期，请重新登录。", 401},
      {"wrong code", test::kNativePhone, "654321", true, "", "", 0, nullptr,
       "验证码不正确或已过期，请重新获取。", 400},
      {"code refused as bad input", test::kNativePhone, "123456", true, "POST", "/v1/auth/login-code", 400,
       nullptr, "验证码不正确或已过期，请重新获取。", 400},
      {"no code sign-in on this service", test::kNativePhone, "123456", true, "POST", "/v1/auth/login-code",
       404, nullptr, "当前服务尚未开通验证码登录，请先使用密码登录。", 400},
      {"code sign-in in maintenance", test::kNativePhone, "123456", true, "POST", "/v1/auth/login-code", 503,
       R"({"maintenance":true})", "沃岚正在升级维护，暂时无法登录。恢复后会自动开放登录。", 503},
      {"password 404 passes through", test::kLegacyPhone, test::kDemoPassword, false, "POST",
       "/v1/auth/login", 404, nullptr, "沃岚暂时没有完成请求，请稍后重试。", 404},
      {"19-character token", test::kLegacyPhone, test::kDemoPassword, false, "POST", "/v1/auth/login", 200,
       R"({"success":true,"data":{"token":"abcdefghijklmnopqrs","user":{"id":1}}})", "登录没有完成，请重试。",
       400},
      {"no token", test::kLegacyPhone, test::kDemoPassword, false, "POST", "/v1/auth/login", 200,
       R"({"success":true,"data":{}})", "登录没有完成，请重试。", 400},
      {"native login sets no refresh cookie", test::kNativePhone, test::kDemoPassword, false, "POST",
       "/identity-api/native-login", 200, R"({"success":true,"data":{}})", "账号连接没有完成，请重新登录。",
       400},
      {"native login refused", test::kNativePhone, test::kDemoPassword, false, "POST",
       "/identity-api/native-login", 403, nullptr, "此操作未获授权，请在沃岚确认账号权限后重试。", 403},
      {"refresh without a token", test::kNativePhone, test::kDemoPassword, false, "POST",
       "/api/user/auth/refresh", 200, R"({"success":true,"data":{"access_token":""}})", "请重新登录沃岚。",
       400},
      {"catalogue fails", test::kNativePhone, test::kDemoPassword, false, "GET", "/vorlane-api/catalog", 500,
       nullptr, "沃岚暂时没有完成请求，请稍后重试。", 500},
      {"group key of another group", test::kNativePhone, test::kDemoPassword, false, "POST",
       "/vorlane-api/desktop/group-key", 200,
       R"({"success":true,"data":{"group":"coder","kind":"desktop","id":1,"status":1}})",
       "服务返回的共享密钥与所选分组不符。", 400},
      {"revealed key empty", test::kNativePhone, test::kDemoPassword, false, "POST",
       "/vorlane-api/keys/1/reveal", 200, R"({"success":true,"data":{"key":""}})",
       "服务连接没有准备好，请重试。", 400},
      {"no usable model (native)", test::kNativePhone, test::kDemoPassword, false, "GET", "/v1/models", 200,
       R"({"data":[{"id":"text-embedding-v4"}]})", "账号暂时没有可用的办公模型。", 400},
      {"no active group", test::kLegacyPhone, test::kDemoPassword, false, "GET", "/v1/catalog/groups", 200,
       R"({"success":true,"data":[{"id":1,"slug":"default","status":"DISABLED"}]})",
       "账号暂时没有可用的模型服务。", 400},
      {"created key inactive", test::kLegacyPhone, test::kDemoPassword, false, "POST", "/v1/api-keys", 200,
       R"({"success":true,"data":{"id":9,"status":"PENDING","secret":"sk-x"}})",
       "此设备的服务已停用，请在沃岚恢复后重试。", 400},
      {"created key without secret", test::kLegacyPhone, test::kDemoPassword, false, "POST", "/v1/api-keys",
       200, R"({"success":true,"data":{"id":9,"status":"ACTIVE","secret":""}})",
       "服务连接没有准备好，请重试。", 400},
      {"key list fails", test::kLegacyPhone, test::kDemoPassword, false, "GET", "/v1/api-keys", 429, nullptr,
       "操作有些频繁，请稍后再试。", 429},
      {"no usable model (older)", test::kLegacyPhone, test::kDemoPassword, false, "GET", "/v1/models", 200,
       R"({"data":[]})", "账号暂时没有可用的办公模型。", 400},
  };
  for (const auto& c : cases) {
    service().reset();
    // A fault is installed only when status is non-zero; a null body lets the service send its own
    // error body, and without a count it answers every time.
    if (c.status) service().fault(c.method, c.path, c.status, c.body ? parse(c.body) : json::Value());
    auto s = signIn(c.phone, c.secret, c.code);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message, c.want) << c.name;
    // Failures raised by the client carry 400, while refusals by the service keep their HTTP
    // status: 401, 403, 404, 429, 500 or 503 here.
    EXPECT_EQ(s.error().Status, c.wantStatus) << c.name;
  }
}

TEST_F(SignIn, ChosenGroupIdIsSentAsReceived) {
  // Group ids are strings here ("g-7", "g-8"), and the three faults replace the catalogue, the
  // created key and the model list, so the secret and model can come only from them.
  service().fault("GET", "/v1/catalog/groups", 200,
                  parse(R"({"success":true,"data":[{"id":"g-7","slug":"pro","status":"ACTIVE"},
                                                  {"id":"g-8","slug":"cheap","status":"ACTIVE"}]})"));
  service().fault("POST", "/v1/api-keys", 200,
                  parse(R"({"success":true,"data":{"id":3,"status":"ACTIVE","secret":"sk-legacy"}})"));
  service().fault("GET", "/v1/models", 200, parse(R"({"data":[{"id":"kimi-k2"}]})"));
  auto s = signIn(test::kLegacyPhone, test::kDemoPassword);
  ASSERT_TRUE(s.has_value()) << s.error().Message;
  EXPECT_EQ(s->Secret, "sk-legacy");
  EXPECT_EQ(s->Model, "kimi-k2");
  // Without a "default" slug the first active group is taken.
  EXPECT_EQ(service().requestsTo("/v1/api-keys").items().at(1)["body"].text(),
            R"({"name":"沃岚客户端 01234567","groupId":"g-7"})");
}

TEST_F(SignIn, NativeAccountWithoutUsableSharedKeyStillSignsIn) {
  // A group key that is missing (404) or disabled still lets a native account sign in with its
  // native token, but leaves the secret, models, model and default group empty.
  for (bool missing : {true, false}) {
    service().reset();
    if (missing) {
      service().fault("POST", "/vorlane-api/desktop/group-key", 404);
    } else {
      json::Value disable = json::Value::object();
      disable.set("phone", test::kNativePhone);
      disable.set("group", "default");
      service().control("POST", "keys/disable", disable);
    }
    auto s = signIn(test::kNativePhone, test::kDemoPassword);
    ASSERT_TRUE(s.has_value()) << s.error().Message;
    EXPECT_EQ(s->Mode, "newapi");
    EXPECT_FALSE(s->NativeToken.empty());
    EXPECT_TRUE(s->Secret.empty());
    EXPECT_TRUE(s->Models.empty());
    EXPECT_TRUE(s->Model.empty());
    EXPECT_TRUE(s->DefaultGroup.empty());
    EXPECT_FALSE(s->SharedDefault);
  }
}

// The session is signed in first, so its key exists before it is disabled through the control API.
TEST_F(SignIn, LoadingTheDefaultGroupWithActivationEnablesADisabledKey) {
  auto s = signIn(test::kNativePhone, test::kDemoPassword);
  ASSERT_TRUE(s.has_value()) << s.error().Message;
  json::Value disable = json::Value::object();
  disable.set("phone", test::kNativePhone);
  disable.set("group", "default");
  service().control("POST", "keys/disable", disable);

  // Each attempt starts from a copy, so *s stays the reference for the secret.
  Session copy = *s;
  // Without activation the disabled key is refused with kSharedKeyDisabled.
  auto refused = loadDefaultGroup({}, *account_, copy, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message, kSharedKeyDisabled);

  copy = *s;
  // Clearing Secret shows that the value after the call comes from the reload, not from the copy.
  copy.Secret.clear();
  ASSERT_TRUE(loadDefaultGroup({}, *account_, copy, true));
  EXPECT_EQ(copy.Secret, s->Secret);
  // The service's own record of the user shows the key's status back at "1" after activation.
  auto key = service().control("GET", std::string("users/") + test::kNativePhone)["groupKeys"].items().at(0);
  EXPECT_EQ(key["status"].text(), "1");
}

// With the native health answer switched off, the native phone signs in as the older kind and
// native-login is never called.
TEST_F(SignIn, WithoutTheNativeHealthAnswerTheAccountIsOfTheOlderKind) {
  json::Value off = json::Value::object();
  off.set("mode", "off");
  service().control("POST", "native-api", off);
  auto s = signIn(test::kNativePhone, test::kDemoPassword);
  ASSERT_TRUE(s.has_value()) << s.error().Message;
  EXPECT_EQ(s->Mode, "legacy");
  EXPECT_TRUE(service().requestsTo("/identity-api/native-login").items().empty());
}

TEST_F(SignIn, RequestCode) {
  // A request for a code posts the phone with purpose "login".
  ASSERT_TRUE(RequestCode({}, *account_, test::kLegacyPhone));
  auto sent = service().requestsTo("/v1/auth/verification-codes");
  ASSERT_EQ(sent.items().size(), 1u);
  EXPECT_EQ(sent.items()[0]["body"].text(), R"({"phone":"13800000001","purpose":"login"})");

  struct Case {
    const char* name;
    const char* phone;
    const char* path;
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {"bad phone", "2380000000", "", 0, nullptr, "请输入正确的手机号。"},
      {"no methods endpoint", test::kLegacyPhone, "/v1/auth/methods", 404, nullptr,
       "当前服务尚未开通验证码登录，请先使用密码登录。"},
      {"sms not offered", test::kLegacyPhone, "/v1/auth/methods", 200,
       R"({"success":true,"data":{"password":true}})", "当前服务尚未开通验证码登录，请先使用密码登录。"},
      {"sms flag not a boolean", test::kLegacyPhone, "/v1/auth/methods", 200,
       R"({"success":true,"data":{"smsCode":"true"}})", "当前服务尚未开通验证码登录，请先使用密码登录。"},
      {"methods fail otherwise", test::kLegacyPhone, "/v1/auth/methods", 500, nullptr,
       "沃岚暂时没有完成请求，请稍后重试。"},
      {"sending refused", test::kLegacyPhone, "/v1/auth/verification-codes", 429, nullptr,
       "操作有些频繁，请稍后再试。"},
  };
  // The rows show that a bad phone is refused before sending, that a 404 or an smsCode flag other
  // than boolean true means code sign-in is not offered, that other failures of the methods call
  // give the general message, and that a 429 on sending gives the rate message.
  for (const auto& c : cases) {
    service().reset();
    // An empty method, as in the DevService test, lets the fault apply without naming the
    // request's method.
    if (c.status) service().fault("", c.path, c.status, c.body ? parse(c.body) : json::Value());
    auto requested = RequestCode({}, *account_, c.phone);
    ASSERT_FALSE(requested.has_value()) << c.name;
    EXPECT_EQ(requested.error().Message, c.want) << c.name;
  }
}

TEST_F(SignIn, SummaryOfBothKinds) {
  auto legacy = signIn(test::kLegacyPhone, test::kDemoPassword);
  ASSERT_TRUE(legacy.has_value());
  auto summary = Summary({}, *account_, *legacy);
  ASSERT_TRUE(summary.has_value()) << summary.error().Message;
  // The older kind reports exchangeRate 0 and the native kind 7.2, each with the user's name and
  // phone.
  EXPECT_EQ(json::encode(*summary),
            R"({"balance":13,"exchangeRate":0,"user":{"name":"演示用户","phone":"13800000001"}})");

  auto native = signIn(test::kNativePhone, test::kDemoPassword);
  ASSERT_TRUE(native.has_value());
  summary = Summary({}, *account_, *native);
  ASSERT_TRUE(summary.has_value()) << summary.error().Message;
  EXPECT_EQ(json::encode(*summary),
            R"({"balance":72,"exchangeRate":7.2,"user":{"name":"演示用户（新版）","phone":"13800000002"}})");
}

// Summary renews the native token through the refresh cookie and writes both new values into *s,
// which it takes by reference.
TEST_F(SignIn, SummaryRenewsAnExpiredNativeToken) {
  auto s = signIn(test::kNativePhone, test::kDemoPassword);
  ASSERT_TRUE(s.has_value());
  Session before = *s;
  json::Value expire = json::Value::object();
  expire.set("phone", test::kNativePhone);
  service().control("POST", "sessions/expire", expire);

  ASSERT_TRUE(Summary({}, *account_, *s));
  EXPECT_NE(s->NativeToken, before.NativeToken);
  EXPECT_NE(s->Cookie, before.Cookie);
  EXPECT_TRUE(s->Cookie.starts_with("new_api_refresh="));

  // A rejected service session is a rejection of the whole sign-in.
  expire.set("what", "session");
  // Setting "what" to "session" expires the service session as well, and a 401 is then returned
  // instead of a renewal.
  service().control("POST", "sessions/expire", expire);
  auto rejected = Summary({}, *account_, *s);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().Status, 401);
}

// Balance and bonus of 1000000000000 each add up to 2000000000000 and are shown as 2. Figures may
// arrive as numbers or as texts, while a fraction such as 1.5 or "1.0", or a null, gives the
// no-balance message.
TEST_F(SignIn, WalletFiguresFromTheService) {
  struct Case {
    const char* balance;
    const char* bonus;
    const char* want;
  } cases[] = {
      {"1000000000000", "1000000000000", "2"}, {"\"1000000000000\"", "\"1000000000000\"", "2"},
      {"1.5", "0", "暂时无法获取余额。"},      {"\"1.0\"", "0", "暂时无法获取余额。"},
      {"null", "0", "暂时无法获取余额。"},
  };
  // One sign-in serves all rows; each row overwrites the user's wallet figures before Summary
  // reads them.
  auto s = signIn(test::kLegacyPhone, test::kDemoPassword);
  ASSERT_TRUE(s.has_value());
  for (const auto& c : cases) {
    json::Value change = json::Value::object();
    change.set("phone", test::kLegacyPhone);
    change.set("balance_uc", parse(c.balance));
    change.set("bonus_balance_uc", parse(c.bonus));
    service().control("POST", "users", change);
    auto summary = Summary({}, *account_, *s);
    // Compares the balance text on success and the error message otherwise, so each row has a
    // single expected string.
    EXPECT_EQ(summary ? (*summary)["balance"].numberText() : summary.error().Message, c.want) << c.balance;
  }
}

}  // namespace
}  // namespace vorlane::service
