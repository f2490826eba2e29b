#include "support/keyring.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"

namespace vorlane::test {

namespace {

// A session bus of our own: no service activation, so nothing but the daemon started below can take
// the Secret Service name on it.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

PrivateKeyring& PrivateKeyring::shared() {
  static PrivateKeyring* keyring = [] {
    auto* k = new PrivateKeyring();
    std::atexit(&PrivateKeyring::stop);
    return k;
  }();
  return *keyring;
}

PrivateKeyring::PrivateKeyring() {
  // Whatever happens below, this process no longer talks to the user's session bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorlane-test-bus", 1);
  for (const char* program : {"dbus-daemon", "gnome-keyring-daemon"}) {
    if (findProgram(program).empty()) {
      missing_ = std::string(program) + " is not installed (scripts/setup installs dbus and gnome-keyring)";
      return;
    }
  }
  start();
}

void PrivateKeyring::start() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlane-keyring-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    error_ = "cannot create a temporary directory";
    return;
  }
  dir_ = pattern;
  for (const char* sub : {"/home", "/data", "/config", "/run"}) ::mkdir((dir_ + sub).c_str(), 0700);

  std::string config = kBusConfig;
  config.replace(config.find("@DIR@"), 5, dir_);
  std::ofstream(dir_ + "/bus.conf") << config;

  RunResult bus = runProgram(
      {"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--fork", "--print-address=1", "--print-pid=1"});
  auto newline = bus.output.find('\n');
  if (bus.status != 0 || newline == std::string::npos) {
    error_ = "dbus-daemon did not start (status " + std::to_string(bus.status) + "): " + bus.output;
    return;
  }
  address_ = bus.output.substr(0, newline);
  busPid_ = std::atoi(trimmed(bus.output.substr(newline + 1)).c_str());

  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_ + "/home",
      "XDG_DATA_HOME=" + dir_ + "/data",   "XDG_CONFIG_HOME=" + dir_ + "/config",
      "XDG_RUNTIME_DIR=" + dir_ + "/run",  "DBUS_SESSION_BUS_ADDRESS=" + address_,
  };
  // With --unlock the daemon reads the login keyring's password from standard input, creating the
  // keyring with it; it forks and the started process returns once the daemon serves.
  RunResult daemon =
      runProgram({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, "vorlane-test", env);
  if (daemon.status != 0) {
    error_ = "gnome-keyring-daemon did not start (status " + std::to_string(daemon.status) + ")";
    return;
  }

  // Wait until the Secret Service name is taken, and learn the daemon's process id to stop it later.
  if (!findProgram("dbus-send").empty()) {
    std::vector<std::string> ask = {"dbus-send",
                                    "--bus=" + address_,
                                    "--print-reply=literal",
                                    "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                    "string:org.freedesktop.secrets"};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      RunResult owner = runProgram(ask, {}, std::nullopt, std::chrono::seconds(5), true);
      if (owner.status == 0) {
        std::string text = trimmed(owner.output);
        keyringPid_ = std::atoi(text.substr(text.find_last_of(' ') + 1).c_str());
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "gnome-keyring-daemon did not take the Secret Service name";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

void PrivateKeyring::stop() {
  PrivateKeyring& k = shared();
  // The keyring daemon also ends by itself once its bus is gone.
  if (k.keyringPid_ > 0) stopProcess(k.keyringPid_);
  if (k.busPid_ > 0) stopProcess(k.busPid_);
  if (!k.dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(k.dir_, ec);
  }
}

}  // namespace vorlane::test
