#pragma once
// Signing in to the service with a phone number and a password or an SMS code, for both account kinds:
// the older kind gets one service key per installation; the native kind gets its native token, the
// refresh cookie and the shared key of its default group.
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "service/account.h"
#include "service/session.h"

namespace vorlane::service {

// Eleven ASCII digits starting with 1.
bool validPhone(std::string_view phone);
// Six ASCII digits.
bool validCode(std::string_view code);
// 6 to 128 bytes.
bool validPassword(std::string_view password);

// The name of this installation's service key (older account kind).
std::string installationKeyName(std::string_view deviceId);

// Asks the service to send a sign-in code by SMS.
[[nodiscard]] Status RequestCode(std::stop_token ctx, const Account& account, std::string_view phone);

// Signs in with a password, or with an SMS code when `code` is set, and builds the new session.
[[nodiscard]] Result<Session> login(std::stop_token ctx, const Account& account, std::string_view phone,
                                    std::string_view secret, std::string_view deviceId, bool code);

// Makes the shared key of the group "default" the session's key and loads its models (native kind).
// With `activate` a disabled key is enabled first. Changes the session in place.
[[nodiscard]] Status loadDefaultGroup(std::stop_token ctx, const Account& account, Session& session,
                                      bool activate);

}  // namespace vorlane::service
