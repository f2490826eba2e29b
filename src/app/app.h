#pragma once
// The one central object of the running program: paths, the service client, the device record, the
// signed-in session, the tool list, the connection status, the locks that order all work, the
// loopback gateway and the hooks into the desktop shell.
//
// Lock order: op first (when taken at all), then at most one of routes, refresh, persist and health,
// then mu last. The usage store's lock is never held with another lock. No service or keychain call runs
// under mu.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/action.h"
#include "app/device.h"
#include "app/vault.h"
#include "config/files.h"
#include "core/http/server.h"
#include "core/json.h"
#include "core/result.h"
#include "gateway/host.h"
#include "gateway/proxy.h"
#include "gateway/routes.h"
#include "gateway/usage_store.h"
#include "service/account.h"
#include "service/session.h"
#include "tools/tool.h"

namespace vorlane::app {

inline constexpr std::string_view kVersion = VORLANE_VERSION;

// The update controller as the App sees it.
class Updater {
 public:
  virtual ~Updater() = default;
  [[nodiscard]] virtual Status Check() = 0;
  [[nodiscard]] virtual Status Restart() = 0;
  // The update status shown in the state snapshot.
  virtual json::Value Snapshot() = 0;
};

struct Options {
  // The running build's platform name, shown to the page.
  std::string platform = "linux";
  // The secret store; the system keychain when not given.
  std::shared_ptr<Vault> vault;
};

class App : public gateway::GatewayHost {
 public:
  [[nodiscard]] static Result<std::shared_ptr<App>> New(const std::string& home, const std::string& data,
                                                        const std::string& origin, bool development,
                                                        Options options = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Cancels the lifetime and closes the gateway with all its connections. Harmless to repeat.
  void Close();
  // Stores the session in the keychain while it is still the App's own.
  void Save(const service::Session& session);
  // The state snapshot the page draws from. No input or output.
  json::Value State();
  // The action endpoint.
  void API(http::Request& request, http::ResponseWriter& response);

  // Session lifecycle.
  [[nodiscard]] Status login(const std::string& phone, const std::string& secret, bool code);
  void Resume();
  [[nodiscard]] Status Refresh();
  [[nodiscard]] Status CheckService();
  void Poll();
  // The gate of every session-dependent operation: a copy of the session, refreshed first when the
  // last confirmation is older than 30 seconds.
  [[nodiscard]] Result<service::Session> authorize() override;
  // The tool whose local token this is.
  std::optional<std::string> toolForToken(std::string_view token) override;
  [[nodiscard]] Status Logout();
  void forget();
  void forgetSignedOut(uint64_t epoch);

  // Rebuilds the tool list from what is installed now, keeping each tool's state. Cannot fail.
  void Scan();
  // Connects a tool to the gateway and starts it.
  [[nodiscard]] Status Open(const std::string& id);
  // Puts the tool's own configuration back and renews its local token.
  [[nodiscard]] Status Disconnect(const std::string& id);
  // Opens one of the service's pages or a tool's download page in the browser (https only).
  [[nodiscard]] Status External(const std::string& action, const std::string& id);
  void setNote(const std::string& id, std::string type, std::string text);

  // The lifetime context: service calls on the App's behalf stop when Close cancels it.
  std::stop_token ctx() const { return lifetime_.get_token(); }
  uint16_t gatewayPort() const;
  // Whether the tool's configuration is currently taken over (it has configuration backups).
  bool managed(const std::string& tool) const;

  // --- fields ---
  std::mutex mu;
  std::mutex op;
  std::mutex routes;
  std::mutex refresh;
  std::mutex persist;
  std::mutex health;

  std::shared_ptr<Vault> Store;
  std::string Home;
  std::string Data;
  std::string CSRF;
  std::shared_ptr<service::Account> Account;
  config::Files Files;
  // Local usage files; owns the usage lock, which is never held together with another lock.
  std::unique_ptr<gateway::UsageStore> Usage;
  bool Development = false;
  std::string Platform;
  Device device;  // Tokens: mu

  std::optional<service::Session> session;          // mu
  std::optional<json::Value> summary;               // mu
  std::chrono::steady_clock::time_point checked{};  // mu
  uint64_t epoch = 0;                               // mu
  std::vector<tools::Tool> tools;                   // mu
  std::string connection = "signed-out";            // mu
  std::string lastError;                            // mu
  bool maintenance = false;                         // mu

  // The clock of the session gate; tests move it.
  std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;

  // Hooks set by start-up before the application runs.
  std::function<void(const std::string& action)> Window;
  std::function<Status(const std::string& url)> OpenURL;
  // Starts a tool (the tool, home, data); tools::Launch unless replaced.
  std::function<Status(const tools::Tool&, const std::string&, const std::string&)> Launch;
  // Resolves the route a tool is opened with: the session copy to configure it for.
  std::function<Result<service::Session>(const service::Session& session, const std::string& tool)>
      routeForOpen;
  // Writes the tool's configuration for the gateway (the command-line or desktop target).
  std::function<Status(const tools::Tool& tool, const service::Session& route, int64_t port,
                       const std::string& token)>
      configureTarget;
  std::shared_ptr<Updater> Updates;
  // The tools' routes and the gateway handler.
  std::unique_ptr<gateway::RouteTable> Routes;
  std::unique_ptr<gateway::Proxy> Gateway;

 private:
  App() = default;
  using ActionResult = Result<std::optional<json::Value>>;
  ActionResult dispatch(const std::string& action, const Payload& payload, std::stop_token requestCtx);

  // Starts a short background task that ends before the App is destroyed.
  void background(std::function<void()> task);

  std::unique_ptr<http::Server> gateway_;
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  std::stop_source lifetime_;
  std::once_flag closed_;
};

// Opens a web address with the desktop's opener and waits for the opener to finish.
[[nodiscard]] Status openWithDesktop(const std::string& url);

// The tool ids whose local tokens the device record carries, in catalogue order.
std::vector<std::string> catalogToolIds();

}  // namespace vorlane::app
