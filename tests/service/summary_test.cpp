/*
 * Tests the balance summary a signed-in user sees. walletBalance adds two decimal integer strings
 * exactly before scaling and rounding. Summary pairs the /v1/auth/me user with figures from
 * /v1/wallet in "legacy" mode, or from the native session endpoint in "newapi" mode. A 401 from
 * the native session makes Summary renew the native token once through the refresh endpoint and
 * write the new token and cookie back into the caller's Session. Every case runs against a
 * FakeService with canned answers.
 */
#include "service/summary.h"

#include <gtest/gtest.h>

#include "fake_service.h"

namespace vorlane::service {
namespace {

using test::FakeService;

// The cases imply 10^12 wallet units per displayed unit: "1500000000000" gives 1.5. Input is
// accepted only as an optionally signed run of digits, so "+1" passes but a decimal point, an
// exponent, an empty string, a lone sign, a leading space or a word all give nullopt.
TEST(WalletBalance, AddsBigIntegersAndRoundsOnce) {
  // The two 9007199254740993e12 cases show a single rounding step. The exact quotient
  // 9007199254740993 lies halfway between two doubles and rounds to even (…992). One extra unit
  // puts the sum just above halfway, so it rounds up to …994. Rounding each part separately would
  // lose that unit.
  struct Case {
    const char* balance;
    const char* bonus;
    std::optional<double> want;
  } cases[] = {
      {"1000000000000", "1000000000000", 2},
      {"1500000000000", "0", 1.5},
      {"+1", "-1", 0},
      {"-2500000000000", "0", -2.5},
      // Beyond 64 bits, and rounded from the exact sum rather than from two rounded parts.
      {"123456789012345678901234567890", "0", 123456789012345678.901234567890},
      {"9007199254740993000000000000", "0", 9007199254740992.0},
      {"9007199254740993000000000000", "1", 9007199254740994.0},
      {"1.5", "0", std::nullopt},
      {"1e12", "0", std::nullopt},
      {"", "0", std::nullopt},
      {"0", "", std::nullopt},
      {"+", "0", std::nullopt},
      {" 1", "0", std::nullopt},
      {"true", "0", std::nullopt},
  };
  // The streamed inputs make each failure report which sum went wrong.
  for (const auto& c : cases)
    EXPECT_EQ(walletBalance(c.balance, c.bonus), c.want) << c.balance << " + " << c.bonus;
}

// The same figures text is served both as the wallet answer and as the native session answer, so
// only `mode` decides which one Summary reads.
struct SummaryCase {
  const char* name;
  const char* mode;
  const char* me;
  const char* figures;  // wallet or native session answer
  const char* want;     // the summary as JSON, or the error message
};

// Legacy cases show several rules: the success/data envelope is optional, amounts may be strings
// or numbers, an empty name falls back to a fixed default, a missing phone becomes null, and a
// numeric phone stays numeric. The native balance is quota / quotaPerUnit * exchangeRate, for
// example 5000000 / 500000 * 7.2 = 72. A quota of "5/2" gives 2.5. A quotaPerUnit that is zero or
// missing gives the fixed error message instead of a division.
TEST(Summary, ComputesTheBalanceOfBothKinds) {
  SummaryCase cases[] = {
      {"older kind", "legacy", R"({"success":true,"data":{"name":"小岚","phone":"13800000001"}})",
       R"({"success":true,"data":{"balance_uc":"1000000000000","bonus_balance_uc":1000000000000}})",
       R"({"balance":2,"exchangeRate":0,"user":{"name":"小岚","phone":"13800000001"}})"},
      {"no name, no phone", "legacy", R"({"success":true,"data":{"name":""}})",
       R"({"success":true,"data":{"balance_uc":0,"bonus_balance_uc":0}})",
       R"({"balance":0,"exchangeRate":0,"user":{"name":"沃岚用户","phone":null}})"},
      {"phone kept as received", "legacy", R"({"phone":13800000001})",
       R"({"balance_uc":"0","bonus_balance_uc":"0"})",
       R"({"balance":0,"exchangeRate":0,"user":{"name":"沃岚用户","phone":13800000001}})"},
      {"fractional wallet", "legacy", "{}", R"({"balance_uc":"1.5","bonus_balance_uc":"0"})",
       "暂时无法获取余额。"},
      {"missing bonus", "legacy", "{}", R"({"balance_uc":"1"})", "暂时无法获取余额。"},
      {"native kind", "newapi", R"({"name":"小岚","phone":"13800000002"})",
       R"({"success":true,"data":{"quotaPerUnit":500000,"exchangeRate":"7.2","user":{"quota":"5000000"}}})",
       R"({"balance":72,"exchangeRate":7.2,"user":{"name":"小岚","phone":"13800000002"}})"},
      {"quota as a fraction", "newapi", "{}",
       R"({"success":true,"data":{"quotaPerUnit":"1","exchangeRate":1,"user":{"quota":"5/2"}}})",
       R"({"balance":2.5,"exchangeRate":1,"user":{"name":"沃岚用户","phone":null}})"},
      {"quota per unit zero", "newapi", "{}",
       R"({"success":true,"data":{"quotaPerUnit":0,"exchangeRate":7,"user":{"quota":1}}})",
       "暂时无法获取余额。"},
      {"quota per unit missing", "newapi", "{}", R"({"success":true,"data":{"exchangeRate":7}})",
       "暂时无法获取余额。"},
  };
  // A fresh FakeService per case keeps recorded requests from leaking between cases.
  for (const auto& c : cases) {
    FakeService service;
    service.json("GET", "/v1/auth/me", c.me);
    service.json("GET", "/v1/wallet", c.figures);
    service.json("POST", "/vorlane-api/session", c.figures);
    Session s;
    s.Mode = c.mode;
    s.Token = "service-token-0123456789";
    s.NativeToken = "native";
    // The session token goes out as the Bearer credential of the /v1/auth/me request in both
    // modes, which the check below confirms for every case.
    auto summary = Summary({}, *service.account(), s);
    EXPECT_EQ(summary ? json::encode(*summary) : summary.error().Message, c.want) << c.name;
    EXPECT_EQ(service.seen("/v1/auth/me").at(0).headers.value("Authorization"),
              "Bearer service-token-0123456789");
  }
}

// The session path is registered twice, first with a 401 and then with figures, and the two
// session requests receive these answers in that order. Renewal reads access_token from the
// refresh answer and the new refresh cookie from Set-Cookie. Both are stored back into `s`, and
// the balance is 3 / 1 * 1 = 3.
TEST(Summary, RenewsAnExpiredNativeTokenOnce) {
  FakeService service;
  service.json("GET", "/v1/auth/me", "{}");
  service.on("POST", "/vorlane-api/session", {401, "{}", {}});
  service.json("POST", "/vorlane-api/session",
               R"({"success":true,"data":{"quotaPerUnit":1,"exchangeRate":1,"user":{"quota":3}}})");
  service.on("POST", "/api/user/auth/refresh",
             {200,
              R"({"success":true,"data":{"access_token":"renewed"}})",
              {{"Set-Cookie", "new_api_refresh=next"}}});
  Session s;
  s.Mode = "newapi";
  s.Token = "service-token-0123456789";
  s.NativeToken = "expired";
  s.Cookie = "new_api_refresh=first";
  auto summary = Summary({}, *service.account(), s);
  ASSERT_TRUE(summary.has_value()) << summary.error().Message;
  EXPECT_EQ((*summary)["balance"].numberText(), "3");
  EXPECT_EQ(s.NativeToken, "renewed");
  EXPECT_EQ(s.Cookie, "new_api_refresh=next");
  auto sessions = service.seen("/vorlane-api/session");
  ASSERT_EQ(sessions.size(), 2u);
  // The first attempt carries the stale token and the repeat carries the renewed one, which shows
  // the retry uses the updated session.
  EXPECT_EQ(sessions[0].headers.value("Authorization"), "Bearer expired");
  EXPECT_EQ(sessions[1].headers.value("Authorization"), "Bearer renewed");
}

// Two outcomes are covered. When renewal succeeds but the repeat is rejected again, the second 401
// is returned after exactly two session calls. When renewal itself fails, its 401 is returned
// after one session call. Either way no third attempt is made.
TEST(Summary, SecondRejectionAndFailedRenewalAreReturned) {
  for (bool renewalFails : {false, true}) {
    FakeService service;
    service.json("GET", "/v1/auth/me", "{}");
    service.on("POST", "/vorlane-api/session", {401, "{}", {}});
    if (renewalFails) {
      service.on("POST", "/api/user/auth/refresh", {401, "{}", {}});
    } else {
      // This refresh answer has no success/data envelope, yet it still leads to a second session
      // call, so a bare access_token is accepted as a renewal.
      service.json("POST", "/api/user/auth/refresh", R"({"access_token":"renewed"})");
    }
    Session s;
    s.Mode = "newapi";
    s.NativeToken = "expired";
    s.Cookie = "new_api_refresh=first";
    auto summary = Summary({}, *service.account(), s);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().Status, 401);
    EXPECT_EQ(service.seen("/vorlane-api/session").size(), renewalFails ? 1u : 2u)
        << "never more than one repeat";
  }
}

}  // namespace
}  // namespace vorlane::service
