#include "gateway/host.h"

#include "core/crypto.h"

namespace vorlane::gateway {

std::optional<std::string> matchToken(const std::map<std::string, std::string>& tokens,
                                      std::string_view token) {
  const std::string* found = nullptr;
  for (const auto& [tool, stored] : tokens) {
    // No early exit: every token costs the same whether or not one matched before.
    if (crypto::constantTimeEqual(stored, token)) found = &tool;
  }
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace vorlane::gateway
