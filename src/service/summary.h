#pragma once
// The account summary the page shows: the user's name and phone, the balance and the exchange rate.
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "service/account.h"
#include "service/session.h"

namespace vorlane::service {

// The wallet's balance: the sum of two integers of any size, in units of 10^-12, rounded once to the
// nearest double. Nothing when either text is not a plain integer.
std::optional<double> walletBalance(std::string_view balanceUc, std::string_view bonusBalanceUc);

// Reads the profile and the balance: {"balance", "exchangeRate", "user": {"name", "phone"}}. Native
// sessions may get a renewed native token and refresh cookie in place on the way.
[[nodiscard]] Result<json::Value> Summary(std::stop_token ctx, const Account& account, Session& session);

}  // namespace vorlane::service
