#pragma once
// The secret store of the signed-in session: one text per account name. The system vault keeps it in
// the user's login keychain (the Secret Service on Linux); tests use the in-memory vault.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vorlane::app {

// The keychain service name of the system's items.
inline constexpr std::string_view kVaultService = "top.vorlane.desktop";

class Vault {
 public:
  virtual ~Vault() = default;
  // The stored text; an error also when nothing is stored.
  [[nodiscard]] virtual Result<std::string> Get(const std::string& account) = 0;
  // Creates or replaces the item.
  [[nodiscard]] virtual Status Set(const std::string& account, std::string_view text) = 0;
  // Removes the item; removing an item that does not exist succeeds.
  [[nodiscard]] virtual Status Delete(const std::string& account) = 0;
};

// Keeps the items in memory. Tests can make every operation fail, as a locked keychain would.
class MemoryVault : public Vault {
 public:
  Result<std::string> Get(const std::string& account) override;
  Status Set(const std::string& account, std::string_view text) override;
  Status Delete(const std::string& account) override;

  void setFailing(bool failing);
  // The items by account name, for checks.
  std::map<std::string, std::string> items() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;
  bool failing_ = false;
};

// The login keychain through the Secret Service (libsecret): one item per account name, with the
// attributes "service" and "account". Each call waits at most `timeout`: a locked keychain may open an
// unlock prompt that nobody answers, and a missing keychain daemon must not stall the caller. Calls
// block the calling thread, so keep them off the window's thread.
class SecretVault : public Vault {
 public:
  explicit SecretVault(std::string service = std::string(kVaultService),
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

  Result<std::string> Get(const std::string& account) override;
  Status Set(const std::string& account, std::string_view text) override;
  Status Delete(const std::string& account) override;

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
};

// The vault of the running system.
std::shared_ptr<Vault> systemVault();

}  // namespace vorlane::app
