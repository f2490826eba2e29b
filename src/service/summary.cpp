/*
 * Builds the account summary. Summary reads the profile from /v1/auth/me, then takes the balance
 * either from the native session figures or from the legacy wallet, and summaryMap assembles the
 * result. Native figures come from nativeSession, which renews the token and retries once on a
 * 401. Wallet amounts are summed exactly as GMP integers before one conversion to double.
 */
#include "service/summary.h"

#include <gmp.h>

#include <cmath>
#include <string>

#include "core/decimal.h"
#include "service/native_api.h"

namespace vorlane::service {

namespace {

constexpr std::string_view kNoBalance = "暂时无法获取余额。";

// An optional sign and at least one ASCII digit, nothing else.
bool plainInteger(std::string_view text) {
  // One leading sign is allowed. "+", "-" or "" alone fail the empty check, and "1e3" or " 5" fail
  // the digit loop.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

class BigInt {
 public:
  BigInt() { mpz_init(v_); }
  ~BigInt() { mpz_clear(v_); }
  BigInt(const BigInt&) = delete;
  BigInt& operator=(const BigInt&) = delete;

  // The text must satisfy plainInteger.
  void set(std::string_view text) {
    // front() needs a non-empty text, which plainInteger guarantees.
    if (text.front() == '+') text.remove_prefix(1);
    mpz_set_str(v_, std::string(text).c_str(), 10);
  }
  void add(const BigInt& other) { mpz_add(v_, v_, other.v_); }
  std::string str() const {
    // mpz_sizeinbase may overstate by one digit, and the two extra bytes hold a minus sign and the
    // terminator; the resize then drops the unused tail.
    std::string text(mpz_sizeinbase(v_, 10) + 2, '\0');
    mpz_get_str(text.data(), 10, v_);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
  }

 private:
  mpz_t v_;
};

json::Value summaryMap(const json::Value& profile, double balance, double exchangeRate) {
  std::string name = profile["name"].text();
  const json::Value* phone = profile.find("phone");
  json::Value user = json::sortedObject({
      {"name", name.empty() ? std::string("沃岚用户") : name},
      {"phone", phone ? *phone : json::Value()},
  });
  return json::sortedObject(
      {{"balance", balance}, {"exchangeRate", exchangeRate}, {"user", std::move(user)}});
}

Result<json::Value> nativeSession(std::stop_token ctx, const Account& account, Session& session) {
  json::Value body = json::Value::object();
  auto answer = apiData(ctx, account, session, "/session", "POST", &body);
  // Only a 401 triggers renewal, and only once; a second failure, or any other error, is returned
  // as is.
  if (!answer && answer.error().Status == 401) {
    // The native token lives shorter than the session; renew it once and ask again.
    VORLANE_CHECK(RefreshNative(ctx, account, session));
    answer = apiData(ctx, account, session, "/session", "POST", &body);
  }
  return answer;
}

}  // namespace

std::optional<double> walletBalance(std::string_view balanceUc, std::string_view bonusBalanceUc) {
  if (!plainInteger(balanceUc) || !plainInteger(bonusBalanceUc)) return std::nullopt;
  BigInt sum, bonus;
  sum.set(balanceUc);
  bonus.set(bonusBalanceUc);
  sum.add(bonus);
  // The sum is divided by 10^12 as an exact fraction: "1500000000000" plus "500000000000" gives
  // 2000000000000/1000000000000, which is 2.0.
  return decimal::toDouble(sum.str() + "/1000000000000");
}

Result<json::Value> Summary(std::stop_token ctx, const Account& account, Session& session) {
  VORLANE_TRY(Reply me, account.request(ctx, "/v1/auth/me", "GET", session.Token, ""));
  json::Value profile = me.data ? std::move(*me.data) : json::Value();

  double balance = 0, exchangeRate = 0;
  if (session.Mode == kModeNative) {
    VORLANE_TRY(json::Value figures, nativeSession(ctx, account, session));
    double quotaPerUnit = number(figures["quotaPerUnit"]);
    // The negated test rejects zero, negatives and NaN, so the division below never divides by
    // zero.
    if (!(quotaPerUnit > 0)) return unexpected(fail(std::string(kNoBalance)));
    exchangeRate = number(figures["exchangeRate"]);
    double quota = number(figures["user"]["quota"]);
    // With quota 1000000, quotaPerUnit 500000 and rate 7.2, the balance is 2 * 7.2 = 14.4.
    balance = quota / quotaPerUnit * exchangeRate;
  } else {
    VORLANE_TRY(Reply walletReply, account.request(ctx, "/v1/wallet", "GET", session.Token, ""));
    json::Value wallet = walletReply.data ? std::move(*walletReply.data) : json::Value();
    auto sum = walletBalance(wallet["balance_uc"].text(), wallet["bonus_balance_uc"].text());
    if (!sum) return unexpected(fail(std::string(kNoBalance)));
    balance = *sum;
  }
  // Figures too large for a double cannot be shown as a balance.
  if (!std::isfinite(balance) || !std::isfinite(exchangeRate))
    return unexpected(fail(std::string(kNoBalance)));
  return summaryMap(profile, balance, exchangeRate);
}

}  // namespace vorlane::service
