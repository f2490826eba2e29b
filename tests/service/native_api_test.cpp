/*
 * Tests the native-API calls against a FakeService: fetching a group's shared key and enabling it
 * only on request, refusing sessions of the older kind before sending anything, revealing a key's
 * text, and renewing the native token and refresh cookie. nativeSession builds the "newapi"
 * session, with a service token, a native token and an old refresh cookie, that each test starts
 * from. Each case checks the returned value or error and also the requests the service saw, so the
 * request bodies and headers are pinned as well as the mapping of answers.
 */
#include "service/native_api.h"

#include <gtest/gtest.h>

#include "fake_service.h"

namespace vorlane::service {
namespace {

using test::FakeService;

Session nativeSession() {
  Session s;
  s.Mode = "newapi";
  s.Token = "service-token-0123456789";
  s.NativeToken = "native-token";
  s.Cookie = "new_api_refresh=old";
  return s;
}

// The group key answer decides between the key id, enabling it first, and the two refusals.
TEST(SharedKey, ChecksTheAnswerAndEnablesOnlyWhenAsked) {
  // One message covers a wrong group, a wrong kind, an id of zero and an id that is not a number.
  constexpr const char* kMismatch = "服务返回的共享密钥与所选分组不符。";
  struct Case {
    const char* name;
    FakeService::Answer answer;
    bool activate;
    int64_t wantId;           // 0: an error is expected
    const char* wantMessage;  // for errors
    bool wantEnable;          // the enable request was sent
  } cases[] = {
      {"enabled key",
       {200, R"({"success":true,"data":{"group":"default","kind":"desktop","id":42,"status":1}})"},
       false,
       42,
       "",
       false},
      {"id and status as texts",
       {200, R"({"success":true,"data":{"group":"default","kind":"desktop","id":"42","status":"1"}})"},
       false,
       42,
       "",
       false},
      {"disabled key, not activating",
       {200, R"({"success":true,"data":{"group":"default","kind":"desktop","id":42,"status":2}})"},
       false,
       0,
       kSharedKeyDisabled.data(),
       false},
      {"disabled key, activating",
       {200, R"({"success":true,"data":{"group":"default","kind":"desktop","id":42,"status":2}})"},
       true,
       42,
       "",
       true},
      {"unknown status",
       {200, R"({"success":true,"data":{"group":"default","kind":"desktop","id":42,"status":3}})"},
       true,
       0,
       kSharedKeyDisabled.data(),
       false},
      {"another group",
       {200, R"({"success":true,"data":{"group":"coder","kind":"desktop","id":42,"status":1}})"},
       false,
       0,
       kMismatch,
       false},
      {"another kind",
       {200, R"({"success":true,"data":{"group":"default","kind":"personal","id":42,"status":1}})"},
       false,
       0,
       kMismatch,
       false},
      {"id zero",
       {200, R"({"success":true,"data":{"group":"default","kind":"desktop","id":0,"status":1}})"},
       false,
       0,
       kMismatch,
       false},
      {"id not a number",
       {200, R"({"success":true,"data":{"group":"default","kind":"desktop","id":"k1","status":1}})"},
       false,
       0,
       kMismatch,
       false},
      {"no shared keys on this service", {404, "{}"}, false, 0, kSharedKeyUnavailable.data(), false},
      {"other failures pass through", {500, "{}"}, false, 0, "沃岚暂时没有完成请求，请稍后重试。", false},
  };
  // The enable route for id 42 is set up in every case, so only the recorded requests tell whether
  // enabling was attempted.
  for (const auto& c : cases) {
    FakeService service;
    service.on("POST", "/vorlane-api/desktop/group-key", c.answer);
    service.json("PUT", "/vorlane-api/keys/42/status", R"({"success":true,"data":null})");
    auto account = service.account();
    // Status 1 is an enabled key and 2 a disabled one, refused unless activate is true; status 3
    // is refused even when activating. Ids and statuses may arrive as texts ("42", "1"), and a 404
    // means the service has no shared keys.
    auto id = sharedKey({}, *account, nativeSession(), "default", c.activate);
    if (c.wantId) {
      ASSERT_TRUE(id.has_value()) << c.name << ": " << id.error().Message;
      EXPECT_EQ(*id, c.wantId) << c.name;
    } else {
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error().Message, c.wantMessage) << c.name;
    }
    // Every case, failed or not, must send exactly one group-key request carrying the group in its
    // body and the native token, not the service token, as bearer.
    auto request = service.seen("/vorlane-api/desktop/group-key");
    ASSERT_EQ(request.size(), 1u) << c.name;
    EXPECT_EQ(request[0].body, R"({"group":"default"})") << c.name;
    EXPECT_EQ(request[0].headers.value("Authorization"), "Bearer native-token") << c.name;
    auto enable = service.seen("/vorlane-api/keys/42/status");
    // Only the disabled key with activation sends the enable request; the unknown status 3 sends
    // none.
    EXPECT_EQ(enable.size(), c.wantEnable ? 1u : 0u) << c.name;
    // The emptiness check keeps enable[0] from being read when the count expectation above has
    // already failed.
    if (c.wantEnable && !enable.empty()) {
      EXPECT_EQ(enable[0].body, R"({"status":1})");
    }
  }
}

// A refused enable comes back as the error, carrying the PUT's 403 status rather than a key id.
TEST(SharedKey, FailedEnableIsReturned) {
  FakeService service;
  service.json("POST", "/vorlane-api/desktop/group-key",
               R"({"success":true,"data":{"group":"coder","kind":"desktop","id":7,"status":2}})");
  service.on("PUT", "/vorlane-api/keys/7/status", {403, "{}", {}});
  auto id = sharedKey({}, *service.account(), nativeSession(), "coder", true);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Status, 403);
}

// A session whose Mode is "legacy" gets the newer-account message, and the empty seen() shows no
// request left the client.
TEST(ApiData, RefusesSessionsOfTheOlderKindWithoutSending) {
  FakeService service;
  Session legacy = nativeSession();
  legacy.Mode = "legacy";
  auto data = apiData({}, *service.account(), legacy, "/catalog", "GET");
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().Message, "请使用新版沃岚账号登录。");
  EXPECT_TRUE(service.seen().empty());
}

TEST(RevealKey, AnswersTheKeyText) {
  FakeService service;
  service.json("POST", "/vorlane-api/keys/9/reveal", R"({"success":true,"data":{"key":"sk-abc"}})");
  // Reveal posts an empty JSON object and returns data.key as the key text.
  auto key = revealKey({}, *service.account(), nativeSession(), 9);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, "sk-abc");
  EXPECT_EQ(service.seen("/vorlane-api/keys/9/reveal").at(0).body, "{}");
}

TEST(RefreshNative, RenewsTokenAndCookie) {
  struct Case {
    const char* name;
    FakeService::Answer answer;
    const char* wantToken;
    const char* wantCookie;
    const char* wantError;
  } cases[] = {
      {"renewed cookie, last one wins",
       {200,
        R"({"success":true,"data":{"access_token":"fresh"}})",
        {{"Set-Cookie", "new_api_refresh=one; Path=/"}, {"Set-Cookie", "new_api_refresh=two; Path=/"}}},
       "fresh",
       "new_api_refresh=two",
       ""},
      {"cookie kept without a new one",
       {200, R"({"success":true,"data":{"access_token":"fresh"}})", {}},
       "fresh",
       "new_api_refresh=old",
       ""},
      {"empty token",
       {200, R"({"success":true,"data":{"access_token":""}})", {}},
       "",
       "new_api_refresh=old",
       "请重新登录沃岚。"},
      {"rejected cookie",
       {401, "{}", {}},
       "native-token",
       "new_api_refresh=old",
       "登录信息不正确或已过期，请重新登录。"},
  };
  // With several Set-Cookie headers the last one wins, without one the old cookie stays, an empty
  // access_token is an error, and a 401 is mapped to the expired-login message.
  for (const auto& c : cases) {
    FakeService service;
    service.on("POST", "/api/user/auth/refresh", c.answer);
    Session s = nativeSession();
    auto renewed = RefreshNative({}, *service.account(), s);
    // Success is compared as an empty message, so one check covers both outcomes.
    EXPECT_EQ(renewed ? "" : renewed.error().Message, c.wantError) << c.name;
    // The empty-token row expects NativeToken to be cleared although an error is returned, while a
    // 401 leaves the old token in place.
    EXPECT_EQ(s.NativeToken, c.wantToken) << c.name;
    EXPECT_EQ(s.Cookie, c.wantCookie) << c.name;
    // In every case the refresh request carries only the old cookie and the service origin as
    // Origin, with no Authorization header.
    auto sent = service.seen("/api/user/auth/refresh").at(0);
    EXPECT_EQ(sent.headers.value("Cookie"), "new_api_refresh=old") << c.name;
    EXPECT_EQ(sent.headers.value("Origin"), service.origin()) << c.name;
    EXPECT_FALSE(sent.headers.has("Authorization")) << c.name;
  }
}

}  // namespace
}  // namespace vorlane::service
