/*
 * Builds and tears down the App and answers its small shared queries. New makes the account
 * client, a fresh CSRF token, the vault, the tool list and the device record, binds the loopback
 * gateway listener, saves the device record with the port actually obtained, and only then wires
 * the route table and proxy into the listener's handler. Close cancels the lifetime, drains the
 * gateway and flushes usage once, then joins background tasks. State assembles the page snapshot
 * under mu, and Save writes a session to the vault only while it is still the App's current one.
 */
#include "app/app.h"

#include <sys/stat.h>

#include <atomic>

#include "config/configure.h"
#include "config/model_choice.h"
#include "core/crypto.h"
#include "core/files.h"
#include "tools/catalog.h"
#include "tools/detect.h"
#include "tools/launch_command.h"
#include "tools/launch_target.h"

namespace vorlane::app {

namespace {

// The gateway's refusal for everything it does not serve.
void gatewayNotFound(http::Request&, http::ResponseWriter& response) {
  response.headers().set("Content-Type", "application/json");
  response.setStatus(404);
  response.write(R"({"error":{"message":"此连接仅用于 AI 办公。","type":"vorlane_error"}})"
                 "\n");
}

}  // namespace

std::vector<std::string> catalogToolIds() {
  std::vector<std::string> ids;
  for (const auto& entry : tools::toolCatalog()) ids.push_back(entry.id);
  return ids;
}

Result<std::shared_ptr<App>> App::New(const std::string& home, const std::string& data,
                                      const std::string& origin, bool development, Options options) {
  VORLANE_TRY(std::shared_ptr<service::Account> account, service::Account::NewAccount(origin, development));
  // new is used because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<App> app(new App());
  app->CSRF = crypto::randomToken();
  app->Home = home;
  app->Data = data;
  app->Account = std::move(account);
  app->Development = development;
  app->Platform = options.platform;
  app->Files = config::Files{home, data};
  app->Usage = std::make_unique<gateway::UsageStore>(data);
  app->Launch = tools::Launch;
  // The hooks capture this raw pointer, not the shared_ptr, so they create no ownership cycle;
  // they assume the App outlives their calls.
  App* self = app.get();
  app->configureTarget = [self](const tools::Tool& tool, const service::Session& route, int64_t port,
                                const std::string& token) {
    return config::configureTarget(self->Files, tool, route, port, token);
  };
  app->Store = options.vault ? options.vault : systemVault();
  app->tools = tools::Tools(home);
  tools::applyLaunchPreferences(app->tools, data);

  VORLANE_TRY(std::optional<Device> stored, readDevice(data));
  VORLANE_TRY(app->device, prepareDevice(std::move(stored), catalogToolIds()));

  // The gateway serves every request of its listener once it exists; until then the listener
  // refuses like it does for paths it does not serve.
  auto proxy = std::make_shared<std::atomic<gateway::Proxy*>>(nullptr);
  // The handler is handed to the server before the Proxy exists, so it reads the proxy through a
  // shared atomic pointer that is filled once the routes are built.
  auto handler = [proxy](http::Request& req, http::ResponseWriter& res) {
    if (gateway::Proxy* p = proxy->load()) return p->handle(req, res);
    gatewayNotFound(req, res);
  };
  // Captures by reference, which holds because listen is only called within New.
  auto listen = [&](int64_t port) {
    return http::Server::listen("127.0.0.1:" + std::to_string(port), handler);
  };
  // The stored port is tried first so tools configured earlier keep reaching the gateway; if it is
  // taken, port 0 lets the system pick one. Example: stored 41000 busy, then a system-chosen port
  // replaces 41000 in the record.
  auto server = listen(app->device.Port > 0 ? app->device.Port : 0);
  if (!server && app->device.Port > 0) server = listen(0);
  if (!server) return unexpected(server.error());
  app->device.Port = (*server)->port();

  // The record goes to disk before any tool is configured, so the port and tokens on file match
  // the running gateway; on failure the listener is closed because no App is returned to close it.
  if (auto written = files::atomicWrite(files::join(data, kDeviceFile), app->device.encode()); !written) {
    (*server)->close();
    return unexpected(written.error());
  }
  // No lock needed yet: no other thread can see the App.
  for (auto& tool : app->tools) tool.Connected = app->managed(tool.ID);

  gateway::RouteDeps deps;
  deps.account = app->Account;
  deps.data = data;
  deps.modelForTool = [](const std::string& tool, const service::Session* route) {
    return config::modelForTool(tool, route);
  };
  // The tool and its token are copied under mu and configureTarget runs after releasing it,
  // keeping file writes out of mu.
  deps.configureTarget = [self](const std::string& id, const service::Session& route) {
    tools::Tool tool;
    std::string token;
    {
      std::lock_guard lock(self->mu);
      for (const auto& t : self->tools)
        if (t.ID == id) tool = t;
      token = self->device.Tokens[id];
    }
    return self->configureTarget(tool, route, self->device.Port, token);
  };
  app->Routes = std::make_unique<gateway::RouteTable>(*app, std::move(deps));
  app->Gateway = std::make_unique<gateway::Proxy>(*app, *app->Routes, *app->Usage);
  app->routeForOpen = [self](const service::Session& session, const std::string& tool) {
    return self->Routes->routeForOpen(self->ctx(), session, tool);
  };
  proxy->store(app->Gateway.get());
  app->gateway_ = std::move(*server);
  // Started last, once everything the handler reaches exists.
  app->gateway_->start();
  return app;
}

App::~App() {
  Close();
}

// call_once runs the shutdown steps a single time, in an order that matters: cancelling the
// lifetime stops service calls, closing the gateway waits for running requests, and the flush then
// includes their records. Tasks are swapped out under tasksMu_ and joined outside it, so a running
// task that calls background does not deadlock.
void App::Close() {
  std::call_once(closed_, [this] {
    lifetime_.request_stop();
    if (gateway_) gateway_->close();  // waits for the running requests, which record their calls
    if (Usage) Usage->flush();        // the calls are on file before the process may end
  });
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
}

void App::background(std::function<void()> task) {
  std::lock_guard lock(tasksMu_);
  // Finished tasks are dropped as new ones start, so the list stays short.
  std::erase_if(tasks_, [](std::jthread& t) { return !t.joinable(); });
  // Each task gets its own jthread, joined when the list is cleared in Close.
  tasks_.emplace_back([task = std::move(task)] { task(); });
}

std::optional<std::string> App::toolForToken(std::string_view token) {
  std::lock_guard lock(mu);
  return gateway::matchToken(device.Tokens, token);
}

// A tool counts as managed when data/backups/<tool>.json exists; any stat failure, not only
// absence, reads as unmanaged.
bool App::managed(const std::string& tool) const {
  struct stat st;
  return ::stat(files::join(files::join(Data, "backups"), tool + ".json").c_str(), &st) == 0;
}

uint16_t App::gatewayPort() const {
  return gateway_ ? gateway_->port() : 0;
}

// persist is held across the check and the write, so forget and forgetSignedOut cannot delete in
// between. Sessions are matched by token, so one replaced or signed out meanwhile is not written
// back; the vault result is ignored.
void App::Save(const service::Session& given) {
  std::lock_guard persistLock(persist);
  bool current;
  {
    std::lock_guard lock(mu);
    current = session && session->Token == given.Token;
  }
  if (current) (void)Store->Set(device.ID, given.encode());
}

// Signed out, user and balance stay null; signed in without a summary, the user is a placeholder
// name plus the session's phone, or null when the session has none.
json::Value App::State() {
  std::lock_guard lock(mu);
  json::Value user, balance;
  if (session) {
    if (summary) {
      user = (*summary)["user"];
      balance = (*summary)["balance"];
    } else {
      json::Value u = json::Value::object();
      u.set("name", "沃岚用户");
      const json::Value* phone = session->User.find("phone");
      u.set("phone", phone ? *phone : json::Value());
      user = std::move(u);
    }
  }
  json::Value toolList = tools::toJson(tools);
  json::Value update = Updates ? Updates->Snapshot() : json::Value();
  return json::sortedObject({
      {"user", std::move(user)},
      {"balance", std::move(balance)},
      {"connection", connection},
      {"error", lastError},
      {"maintenance", maintenance},
      {"tools", std::move(toolList)},
      {"platform", Platform},
      {"version", std::string(kVersion)},
      {"update", std::move(update)},
  });
}

}  // namespace vorlane::app
