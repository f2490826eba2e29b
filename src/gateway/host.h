#pragma once
// What the gateway needs of the program that owns it: the signed-in session and the owner of a local
// token. The owner implements it; the gateway never reaches further into it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "service/session.h"

namespace vorlane::gateway {

class GatewayHost {
 public:
  virtual ~GatewayHost() = default;

  // A copy of the signed-in session, confirmed with the service first when its last confirmation is
  // old. Takes the owner's own locks; the gateway never calls it while holding one of its locks.
  [[nodiscard]] virtual Result<service::Session> authorize() = 0;

  // The tool whose local token this is, none for an unknown token. Implemented with matchToken
  // over the stored tokens, under the owner's state lock.
  virtual std::optional<std::string> toolForToken(std::string_view token) = 0;
};

// The key of the entry whose value equals the token. Every entry is compared, each in constant time
// over its content, and the loop never stops early, so the time taken says nothing about how much of
// a token was right or which tool's it is.
std::optional<std::string> matchToken(const std::map<std::string, std::string>& tokens,
                                      std::string_view token);

}  // namespace vorlane::gateway
