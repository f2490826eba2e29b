/*
 * Checks the service Account client: which origins NewAccount accepts, and how request() turns
 * each kind of service answer into data or one fixed error, never the service's own text. It also
 * covers the 8 MiB body limit, the exact headers sent, and failures from an unreachable port or a
 * stop token that was already triggered. FakeService answers per method and path and records each
 * request, so a test can prove that exactly one request was made. The helpers maintenancePayload,
 * number and refreshCookie are tested on their own.
 */
#include "service/account.h"

#include <gtest/gtest.h>

#include "core/http/server.h"
#include "fake_service.h"

namespace vorlane::service {
namespace {

using test::FakeService;

// The general message for answers without a more specific mapping: redirects, 404, 500 and
// success:false.
constexpr std::string_view kNotDone = "沃岚暂时没有完成请求，请稍后重试。";

TEST(NewAccount, AcceptsOnlyPlainSecureOrigins) {
  struct Case {
    const char* origin;
    bool development;
    const char* want;  // the stored origin, or the error message
  } cases[] = {
      {"https://vorlane.top", false, "https://vorlane.top"},
      {"https://vorlane.top/", false, "https://vorlane.top"},
      {"https://vorlane.top//", false, "登录需要安全连接。"},
      {"HTTPS://vorlane.top:8443", false, "HTTPS://vorlane.top:8443"},
      {"https://vorlane.top/api", false, "登录需要安全连接。"},
      {"https://vorlane.top/?a=1", false, "登录需要安全连接。"},
      {"https://vorlane.top#top", false, "登录需要安全连接。"},
      {"https://me@vorlane.top", false, "登录需要安全连接。"},
      {"https://me:pw@vorlane.top", false, "登录需要安全连接。"},
      {"http://vorlane.top", false, "登录需要安全连接。"},
      {"ftp://vorlane.top", false, "登录需要安全连接。"},
      // Plain http only for the local development service.
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"http://localhost:1/", true, "http://localhost:1"},
      {"http://127.0.0.1:8080", false, "登录需要安全连接。"},
      {"http://localhost", false, "登录需要安全连接。"},
      {"http://vorlane.top", true, "登录需要安全连接。"},
      {"http://127.0.0.2:8080", true, "登录需要安全连接。"},
      {"http://localhost.vorlane.top", true, "登录需要安全连接。"},
      {"http://127.0.0.1@evil.example", true, "登录需要安全连接。"},
      {"https://vor lane.top", false, "服务地址无效。"},
      {"https://[::1", false, "服务地址无效。"},
  };
  for (const auto& c : cases) {
    auto account = Account::NewAccount(c.origin, c.development);
    // On success got holds the stored origin, on failure the error message, so one want field
    // checks both outcomes.
    std::string got = account ? (*account)->Origin : account.error().Message;
    EXPECT_EQ(got, c.want) << c.origin << " development=" << c.development;
    if (!account) {
      EXPECT_EQ(account.error().Status, 400) << c.origin;
    }
  }
}

// Every answer the service can give, and what the client makes of it. The service's own texts never
// come through.
TEST(AccountRequest, MapsEveryAnswerToDataOrAFixedError) {
  // Non-2xx statuses keep their code in the error, with 503 split into maintenance and plain
  // unavailability. On 200, an empty or non-JSON body is 400, and success:false is 400 with
  // kNotDone. success:true with a data key unwraps data; any other JSON comes back whole, numbers
  // keeping their exact digits.
  struct Case {
    const char* name;
    FakeService::Answer answer;
    int status;           // of the error; 0 for success
    const char* message;  // of the error
    const char* data;     // the data as JSON on success; "" for none
  } cases[] = {
      {"redirect is not followed", {302, "", {{"Location", "/elsewhere"}}}, 302, kNotDone.data(), ""},
      {"maintenance flag", {503, R"({"maintenance":true})", {}}, 503, kMaintenanceMessage.data(), ""},
      {"maintenance error",
       {503, R"({"error":{"type":"service_unavailable","message":"系统维护中"}})", {}},
       503,
       kMaintenanceMessage.data(),
       ""},
      {"upgrade error",
       {503, R"({"error":{"type":"service_unavailable","message":"正在升级"}})", {}},
       503,
       kMaintenanceMessage.data(),
       ""},
      {"unavailable without maintenance",
       {503, R"({"error":{"type":"overloaded","message":"维护"}})", {}},
       503,
       "沃岚服务暂时不可用，请稍后重试。",
       ""},
      {"unavailable with a body that is not JSON",
       {503, "<html>bad gateway</html>", {}},
       503,
       "沃岚服务暂时不可用，请稍后重试。",
       ""},
      {"unauthorised",
       {401, R"({"message":"token expired"})", {}},
       401,
       "登录信息不正确或已过期，请重新登录。",
       ""},
      {"origin refused",
       {403, R"({"code":"AUTH_ORIGIN_FORBIDDEN"})", {}},
       403,
       "客户端登录连接未完成，请更新客户端后重试。",
       ""},
      {"forbidden",
       {403, R"({"code":"NO_ACCESS"})", {}},
       403,
       "此操作未获授权，请在沃岚确认账号权限后重试。",
       ""},
      {"too many", {429, "", {}}, 429, "操作有些频繁，请稍后再试。", ""},
      {"server error", {500, R"({"success":false,"message":"数据库错误"})", {}}, 500, kNotDone.data(), ""},
      {"not found", {404, "", {}}, 404, kNotDone.data(), ""},
      {"no content", {204, "", {}}, 0, "", ""},
      {"empty body", {200, "", {}}, 400, "服务返回了暂不支持的内容。", ""},
      {"not JSON", {200, "<html></html>", {}}, 400, "服务返回了暂不支持的内容。", ""},
      {"success false", {200, R"({"success":false,"message":"余额不足"})", {}}, 400, kNotDone.data(), ""},
      {"success true with data", {200, R"({"success":true,"data":{"a":1}})", {}}, 0, "", R"({"a":1})"},
      {"success true with null data", {200, R"({"success":true,"data":null})", {}}, 0, "", "null"},
      {"success true without data",
       {200, R"({"success":true,"token":"t"})", {}},
       0,
       "",
       R"({"success":true,"token":"t"})"},
      {"success that is not a boolean",
       {200, R"({"success":"yes","data":1})", {}},
       0,
       "",
       R"({"success":"yes","data":1})"},
      {"bare list", {200, "[1,2]", {}}, 0, "", "[1,2]"},
      {"numbers keep their digits",
       {200, R"({"n":123456789012345678901234567890.50})", {}},
       0,
       "",
       R"({"n":123456789012345678901234567890.50})"},
  };
  for (const auto& c : cases) {
    FakeService service;
    service.on("GET", "/v1/thing", c.answer);
    // /elsewhere also answers, so a followed redirect would show up as a second recorded request.
    service.json("GET", "/elsewhere", R"({"followed":true})");
    auto account = service.account();
    // The arguments are a stop token, path, method, bearer token and cookie; here both the token
    // and the cookie are empty.
    auto reply = account->request({}, "/v1/thing", "GET", "", "");
    if (c.status == 0) {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().Message;
      // Data is absent only for the 204 case. Null data still counts as present and encodes to
      // "null".
      EXPECT_EQ(reply->data ? json::encode(*reply->data) : "", c.data) << c.name;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error().Message, c.message) << c.name;
      EXPECT_EQ(reply.error().Status, c.status) << c.name;
    }
    EXPECT_EQ(service.seen().size(), 1u) << c.name << ": one request, no redirect followed, no retry";
  }
}

TEST(AccountRequest, BodyCutOffAtEightMebibytesIsUnsupported) {
  FakeService service;
  // The quotes make this body 8 MiB plus 2 bytes, so it is refused. The one below is exactly 8 MiB
  // (8,388,608 bytes) and is accepted, so the limit is inclusive.
  std::string big = "\"" + std::string(8u << 20, 'a') + "\"";
  service.json("GET", "/big", big);
  service.json("GET", "/fits", "\"" + std::string((8u << 20) - 2, 'a') + "\"");
  auto account = service.account();
  auto cut = account->request({}, "/big", "GET", "", "");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message, "服务返回了暂不支持的内容。");
  auto fits = account->request({}, "/fits", "GET", "", "");
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->data->string().size(), (8u << 20) - 2);
}

TEST(AccountRequest, SendsOnlyItsOwnHeaders) {
  FakeService service;
  service.json("POST", "/v1/a", "{}");
  service.json("GET", "/v1/b", "{}");
  auto account = service.account();
  json::Value body = json::Value::object();
  body.set("phone", "13800000001");
  // A token becomes "Authorization: Bearer tok" and the cookie text is sent unchanged in Cookie.
  ASSERT_TRUE(account->request({}, "/v1/a", "POST", "tok", "new_api_refresh=abc", &body));
  ASSERT_TRUE(account->request({}, "/v1/b?x=1", "GET", "", ""));

  auto seen = service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"phone":"13800000001"})");
  EXPECT_EQ(seen[0].headers.value("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.value("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].headers.value("Cookie"), "new_api_refresh=abc");
  EXPECT_EQ(seen[0].headers.value("Origin"), service.origin());

  // The path's query string is kept in the request target.
  EXPECT_EQ(seen[1].target, "/v1/b?x=1");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].headers.value("Content-Type"), "application/json") << "sent also without a body";
  // With no token and no cookie, the GET carries neither header. It also lacks Origin, which the
  // POST had, and no User-Agent or Accept is ever added.
  for (const char* absent : {"Authorization", "Cookie", "Origin", "User-Agent", "Accept"})
    EXPECT_FALSE(seen[1].headers.has(absent)) << absent;
}

TEST(AccountRequest, NoAnswerIsUnreachable) {
  // A port that was just free: nothing listens there.
  uint16_t port;
  {
    auto server = http::Server::listen("127.0.0.1:0", [](http::Request&, http::ResponseWriter&) {});
    ASSERT_TRUE(server.has_value());
    port = (*server)->port();
  }
  auto account = Account::NewAccount("http://127.0.0.1:" + std::to_string(port), true);
  ASSERT_TRUE(account.has_value());
  auto reply = (*account)->request({}, "/v1/health", "GET", "", "");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message, kUnreachableMessage);
  EXPECT_EQ(reply.error().Status, 503);

  // A stop token that is already triggered gives the same unreachable message even though the
  // service would answer.
  std::stop_source cancelled;
  cancelled.request_stop();
  FakeService service;
  service.json("GET", "/v1/health", "{}");
  auto stopped = service.account()->request(cancelled.get_token(), "/v1/health", "GET", "", "");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message, kUnreachableMessage);
}

// The maintenance key counts only with the boolean true, in either capitalisation shown. An error
// object counts only with type service_unavailable and a message containing one of the maintenance
// or upgrade words. A list or null is never maintenance.
TEST(MaintenancePayload, RecognisesTheFlagAndTheServiceUnavailableError) {
  struct Case {
    const char* body;
    bool want;
  } cases[] = {
      {R"({"maintenance":true})", true},
      {R"({"Maintenance":true})", true},
      {R"({"maintenance":"true"})", false},
      {R"({"maintenance":false})", false},
      {R"({"error":{"type":"service_unavailable","message":"系统升级中"}})", true},
      {R"({"error":{"type":"service_unavailable","message":"维护"}})", true},
      {R"({"error":{"type":"service_unavailable","message":"稍后再试"}})", false},
      {R"({"error":{"type":"rate_limit","message":"维护"}})", false},
      {R"({"error":"service_unavailable 维护"})", false},
      {R"([{"maintenance":true}])", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.body);
    ASSERT_TRUE(v.has_value()) << c.body;
    EXPECT_EQ(maintenancePayload(*v), c.want) << c.body;
  }
}

// Strings are read as numbers, including the fraction "5/2" as 2.5, and JSON numbers keep their
// text. Any other text, null, booleans and objects give 0.
TEST(Number, ReadsTheTextFormExactly) {
  struct Case {
    json::Value value;
    double want;
  } cases[] = {
      {json::Value("5/2"), 2.5},
      {json::Value("2.5"), 2.5},
      {json::Value::number("2.5"), 2.5},
      {json::Value::number("1e3"), 1000},
      {json::Value("-7"), -7},
      {json::Value("word"), 0},
      {json::Value(), 0},
      {json::Value(true), 0},
      {json::Value::object(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.want) << json::encode(c.value);
}

// Only new_api_refresh cookies count, and the header name is matched regardless of case. The last
// such cookie wins and is cut down to name=value. Without one the result is nullopt.
TEST(RefreshCookie, TakesTheLastRefreshCookieOnly) {
  http::Headers headers;
  headers.add("Set-Cookie", "session=zzz; Path=/");
  EXPECT_EQ(refreshCookie(headers), std::nullopt);
  headers.add("Set-Cookie", "new_api_refresh=first; Path=/; HttpOnly");
  headers.add("set-cookie", "new_api_refresh=second; Max-Age=100");
  headers.add("Set-Cookie", "other=1");
  EXPECT_EQ(refreshCookie(headers), "new_api_refresh=second");
}

}  // namespace
}  // namespace vorlane::service
