#pragma once
// A private Secret Service for keychain tests: its own D-Bus session bus with an unlocked
// gnome-keyring (secrets component) on it, in a temporary home. Started once per test program and
// stopped when the program exits. From the first call on, this process's DBUS_SESSION_BUS_ADDRESS
// points at the private bus (or at nothing when it could not start), so the user's own keyring is
// never reached. Call it before anything in the process uses D-Bus.
//
//   auto& keyring = test::PrivateKeyring::shared();
//   if (!keyring.missing().empty()) GTEST_SKIP() << keyring.missing();
//   ASSERT_TRUE(keyring.error().empty()) << keyring.error();
#include <string>

namespace vorlane::test {

class PrivateKeyring {
 public:
  static PrivateKeyring& shared();

  // Why the keyring cannot exist here (a program is not installed); empty when it can.
  const std::string& missing() const { return missing_; }
  // Why starting failed although the programs are installed; empty when it runs.
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // The keyring daemon's process, for tests that make it stop answering (SIGSTOP) for a while.
  int keyringPid() const { return keyringPid_; }

 private:
  PrivateKeyring();
  void start();
  static void stop();

  std::string missing_, error_, address_, dir_;
  int busPid_ = 0, keyringPid_ = 0;
};

}  // namespace vorlane::test
