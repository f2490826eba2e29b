#pragma once
// The client of the model service: one origin, one request routine, and every failure turned into a
// user-facing Error with a fixed message. The service's own error texts are never shown.
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/http/headers.h"
#include "core/json.h"
#include "core/result.h"

namespace vorlane::service {

// The maintenance message and its status; recognised by the action API and the session lifecycle.
inline constexpr std::string_view kMaintenanceMessage =
    "沃岚正在升级维护，暂时无法登录。恢复后会自动开放登录。";
inline constexpr int kMaintenanceStatus = 503;
inline constexpr std::string_view kUnreachableMessage = "连接不上沃岚，请检查网络后重试。";

bool isMaintenance(const Error& error);

// What a request got back: the decoded data (none for 204 No Content) and the answer's status and
// headers (Set-Cookie is read by the native sign-in).
struct Reply {
  std::optional<json::Value> data;
  int status = 0;
  http::Headers headers;
};

class Account {
 public:
  // Checks the origin: https, or in development http on 127.0.0.1 / localhost; no path beyond "/",
  // no query, fragment or user information.
  [[nodiscard]] static Result<std::shared_ptr<Account>> NewAccount(const std::string& origin,
                                                                   bool development);

  // The origin without trailing slashes; request URLs are Origin + path.
  std::string Origin;

  // One JSON request to the service. The body, when given, is sent as compact JSON; bearer and cookie
  // are left out when empty. Never retries.
  [[nodiscard]] Result<Reply> request(std::stop_token ctx, std::string_view path, std::string_view method,
                                      std::string_view bearer, std::string_view cookie,
                                      const json::Value* body = nullptr) const;

  // Total time limit of one request (connection, sending and reading the answer).
  std::chrono::milliseconds timeout{20000};
};

// Whether a decoded answer announces maintenance.
bool maintenancePayload(const json::Value& value);

// A figure of the service as a double: the text form read as an exact decimal or fraction, rounded
// once; 0 for anything else.
double number(const json::Value& value);

// The "new_api_refresh" cookies of Set-Cookie headers, as "name=value"; the last one wins.
std::optional<std::string> refreshCookie(const http::Headers& headers);

}  // namespace vorlane::service
