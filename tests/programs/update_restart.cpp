// Runs one whole self-update in its own process, the real restart included:
//   vorlane_update_restart FEED_URL PUBLIC_KEY_BASE64 INSTALLED [ARGUMENT...]
// It checks the feed, waits until the release is staged, and restarts into it: on success this
// process is replaced by INSTALLED, started with ARGUMENTS. Anything it prints itself goes to the
// standard error; it exits 1 when the update does not get as far as the restart.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "updates/controller.h"
#include "updates/linux_engine.h"
#include "updates/provider.h"

using namespace vorlane;
using namespace std::chrono_literals;

namespace {

int failed(const std::string& why) {
  std::fprintf(stderr, "update failed: %s\n", why.c_str());
  return 1;
}

// Waits for the controller to reach the phase with its task finished; false when it ends elsewhere or
// time runs out.
bool reaches(const updates::Controller& controller, const std::string& phase) {
  for (int i = 0; i < 3000; ++i) {
    updates::Status now = controller.Snapshot();
    if (now.Phase == phase && !controller.busy()) return true;
    if (now.Phase == "error") return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return failed("usage: FEED_URL PUBLIC_KEY_BASE64 INSTALLED [ARGUMENT...]");
  auto key = crypto::base64Decode(argv[2]);
  if (!key) return failed("the public key is not Base64");
  const std::string installed = argv[3];

  updates::LinuxEngineOptions options;
  options.version = "0.1.17";
  options.publicKey = *key;
  options.target = [installed] { return Result<std::string>(installed); };
  options.arguments = std::vector<std::string>{installed};
  for (int i = 4; i < argc; ++i) options.arguments->push_back(argv[i]);

  updates::Controller* events = nullptr;
  options.emit = [&events](std::string_view name, const json::Value& data) {
    if (events) events->Event(name, data);
  };
  auto engine =
      std::make_shared<updates::LinuxEngine>(std::make_shared<updates::Provider>(*key, argv[1]), options);
  updates::ControllerOptions controllerOptions;
  controllerOptions.target = options.target;
  updates::Controller controller(engine, controllerOptions);
  events = &controller;

  if (auto checked = controller.Check(); !checked) return failed(checked.error().Message);
  if (!reaches(controller, "ready")) return failed(controller.Snapshot().Message);
  if (auto restarting = controller.Restart(); !restarting) return failed(restarting.error().Message);
  // A successful restart replaces this process before the wait ends.
  reaches(controller, "never");
  return failed(controller.Snapshot().Message);
}
