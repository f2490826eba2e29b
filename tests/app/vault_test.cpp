/*
 * Tests the secret vault against a private keyring. It covers storing, replacing and deleting text
 * by account, keeping items apart by service name, and bounding each call by a time limit while
 * the keyring process is frozen. It also checks the in-memory vault's failure switch. The
 * SystemVault fixture skips its tests when no keyring could be found and fails them when starting
 * it reported an error.
 */
#include "app/vault.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/keyring.h"

namespace vorlane::app {
namespace {

// The system vault against a real Secret Service: gnome-keyring on a private session bus.
class SystemVault : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& keyring = test::PrivateKeyring::shared();
    // A non-empty missing() means there is nothing to test against. This is treated as a skip, not
    // a failure, while any error from a keyring that does exist fails the test.
    if (!keyring.missing().empty()) GTEST_SKIP() << "no keyring to test against: " << keyring.missing();
    ASSERT_TRUE(keyring.error().empty()) << keyring.error();
  }
};

TEST_F(SystemVault, StoresReplacesAndDeletesByAccount) {
  SecretVault vault;
  const std::string device = "4f1c0e6a9b2d4c7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9001122334455";
  // Quotes, a non-ASCII name and an integer too long for 64 bits show that Get hands back the
  // stored text itself, not a re-encoded JSON value.
  const std::string stored =
      R"({"Origin":"https://vorlane.top","Token":"t","User":{"id":123456789012345678901234567890,"name":"沃岚"}})";

  auto missing = vault.Get(device);
  ASSERT_FALSE(missing.has_value()) << "nothing stored yet";

  ASSERT_TRUE(vault.Set(device, stored)) << "set";
  auto read = vault.Get(device);
  ASSERT_TRUE(read.has_value()) << read.error().Message;
  EXPECT_EQ(*read, stored) << "the text comes back byte for byte";

  ASSERT_TRUE(vault.Set(device, "second"));
  EXPECT_EQ(vault.Get(device).value_or(""), "second") << "set replaces";

  // A second account is stored before the delete, so the test can show that Delete removes only
  // the named account.
  ASSERT_TRUE(vault.Set("other-device", "other"));
  ASSERT_TRUE(vault.Delete(device));
  EXPECT_FALSE(vault.Get(device).has_value()) << "deleted";
  EXPECT_EQ(vault.Get("other-device").value_or(""), "other") << "other accounts untouched";
  EXPECT_TRUE(vault.Delete(device)) << "deleting what is gone succeeds";
  ASSERT_TRUE(vault.Delete("other-device"));
}

TEST_F(SystemVault, ItemsBelongToTheirServiceName) {
  SecretVault ours;
  // This uses the same account name under another service name. Get must find nothing, so items
  // are keyed by service and account together.
  SecretVault another("top.vorlane.desktop.other");
  ASSERT_TRUE(ours.Set("device", "ours"));
  EXPECT_FALSE(another.Get("device").has_value());
  ASSERT_TRUE(another.Set("device", "another"));
  ASSERT_TRUE(another.Delete("device"));
  EXPECT_EQ(ours.Get("device").value_or(""), "ours");
  ASSERT_TRUE(ours.Delete("device"));
}

// A keychain that stops answering (as one waiting on an unlock prompt does) costs each call no more
// than the time limit, and the vault works again once the keychain does.
TEST_F(SystemVault, AKeychainThatStopsAnsweringCostsOnlyTheTimeLimit) {
  using namespace std::chrono_literals;
  const int keyring = test::PrivateKeyring::shared().keyringPid();
  ASSERT_GT(keyring, 0);
  // The limit is 300 ms. The three calls made while the keyring is frozen should take about 0.9 s
  // in all, well under the 5 s bound below.
  SecretVault vault(std::string(kVaultService), 300ms);
  ASSERT_TRUE(vault.Set("device", "before"));

  // SIGSTOP freezes the keyring process without closing its bus connection, so requests go
  // unanswered instead of failing fast. SIGCONT follows straight after the timed calls, so a
  // failing expectation cannot leave the keyring frozen for later tests.
  ASSERT_EQ(::kill(keyring, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  auto read = vault.Get("device");
  auto written = vault.Set("device", "while stopped");
  auto removed = vault.Delete("device");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(::kill(keyring, SIGCONT), 0);

  EXPECT_FALSE(read.has_value());
  EXPECT_FALSE(written.has_value());
  EXPECT_FALSE(removed.has_value());
  // Three calls of at most 0.3 s each; far below the hang they would be without the limit.
  EXPECT_LT(took, 5s);

  // The calls that timed out must not leave the vault unusable once the keyring answers again.
  ASSERT_TRUE(vault.Set("device", "after"));
  EXPECT_EQ(vault.Get("device").value_or(""), "after");
  ASSERT_TRUE(vault.Delete("device"));
}

TEST(MemoryVault, FailsEveryCallWhileFailing) {
  MemoryVault vault;
  ASSERT_TRUE(vault.Set("a", "1"));
  // Failing mode makes all three calls fail without touching the stored value, which comes back
  // once failing is switched off.
  vault.setFailing(true);
  EXPECT_FALSE(vault.Get("a").has_value());
  EXPECT_FALSE(vault.Set("a", "2").has_value());
  EXPECT_FALSE(vault.Delete("a").has_value());
  vault.setFailing(false);
  EXPECT_EQ(vault.Get("a").value_or(""), "1");
  ASSERT_TRUE(vault.Delete("a"));
  EXPECT_FALSE(vault.Get("a").has_value());
}

}  // namespace
}  // namespace vorlane::app
