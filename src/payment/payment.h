#pragma once
// Recharge orders paid by QR code. The service creates and tracks every order; this relays the page's
// six payment actions to it, checks their arguments first, turns a quote into the account's credit,
// and brings the order's QR image to the page as a data URL its content policy allows.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "service/account.h"
#include "service/session.h"

namespace vorlane::payment {

// The largest QR image accepted, in bytes.
inline constexpr std::size_t kMaxQRBytes = 262144;

// Whether the page's action is one of the six payment actions.
bool isPaymentAction(std::string_view action);

// The arguments of one payment action, as the action payload carries them.
struct Request {
  std::string_view action = {};  // "paymentConfig", "paymentQuote", "paymentCreate", "paymentOrder",
                                 // "paymentQR" or "paymentRecent"
  std::string_view id = {};      // order id
  int64_t amount = 0;
  std::string_view requestKey = {};
  // The account summary's "exchangeRate" (0 when absent); only quotes use it.
  double exchangeRate = 0;
};

// Performs one payment action for an authorised session. Answers the data for the page, or none when
// the service answered no data (the caller then shows the state snapshot).
[[nodiscard]] Result<std::optional<json::Value>> payment(std::stop_token ctx, const service::Account& account,
                                                         const service::Session& session,
                                                         const Request& request);

}  // namespace vorlane::payment
