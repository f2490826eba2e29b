#pragma once
// The native account API of the newer account kind: requests under "/vorlane-api" authenticated with
// the session's native access token, the shared group keys, and renewing that token with the refresh
// cookie. Sign-in loads the default group through these; tool routes reuse them.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "service/account.h"
#include "service/session.h"

namespace vorlane::service {

// Account kinds as a session records them.
inline constexpr std::string_view kModeLegacy = "legacy";
inline constexpr std::string_view kModeNative = "newapi";

// The two refusals of the group key request that sign-in tolerates (the account then has no shared
// key yet) and that routes fall back from.
inline constexpr std::string_view kSharedKeyUnavailable = "当前服务尚未启用分组共享密钥。";
inline constexpr std::string_view kSharedKeyDisabled = "这个分组的共享密钥已停用，请到官网「密钥管理」启用。";

bool isSharedKeyUnavailable(const Error& error);
bool isSharedKeyDisabled(const Error& error);

// One request of the native API: "/vorlane-api" + path with the session's native token. Answers the
// envelope's data (null for an empty answer). Refused without sending for sessions of the older kind.
[[nodiscard]] Result<json::Value> apiData(std::stop_token ctx, const Account& account, const Session& session,
                                          std::string_view path, std::string_view method,
                                          const json::Value* body = nullptr);

// The native catalogue: groups and the models each offers.
[[nodiscard]] Result<json::Value> catalog(std::stop_token ctx, const Account& account,
                                          const Session& session);

// The id of the group's shared desktop key. With `activate`, a disabled key is enabled first; without
// it a disabled key is refused.
[[nodiscard]] Result<int64_t> sharedKey(std::stop_token ctx, const Account& account, const Session& session,
                                        std::string_view group, bool activate);

// Enables a key of the account.
[[nodiscard]] Status enableKey(std::stop_token ctx, const Account& account, const Session& session,
                               int64_t keyId);

// The text of a key of the account; may be empty, each caller has its own message for that.
[[nodiscard]] Result<std::string> revealKey(std::stop_token ctx, const Account& account,
                                            const Session& session, int64_t keyId);

// Renews the native access token with the refresh cookie; a renewed cookie replaces the session's.
[[nodiscard]] Status RefreshNative(std::stop_token ctx, const Account& account, Session& session);

}  // namespace vorlane::service
