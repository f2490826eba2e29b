#pragma once
// Each connected tool reaches the service through one route: the key it is billed to, the models it
// may use and the model it starts with. A route is a copy of the signed-in session with those fields
// replaced: by default the shared key of the account's group "default", or the group the tool's
// profile pins. The table caches revealed keys and group model lists per tool, under its own lock.
//
// Lock order: the owner's operation lock before the route lock; the route lock is held across the
// service calls of a resolution, never while taking the operation lock, and never together with the
// usage lock. The owner's state lock may be taken under it (by configureTarget).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "gateway/host.h"
#include "gateway/profiles.h"
#include "service/account.h"
#include "service/session.h"

namespace vorlane::gateway {

// Rewrites a managed tool's configuration for its new route.
using ConfigureTarget = std::function<Status(const std::string& tool, const service::Session& route)>;

struct RouteDeps {
  std::shared_ptr<const service::Account> account;
  // The data directory (profiles, backup records).
  std::string data;
  ModelChoice modelForTool;
  ConfigureTarget configureTarget;
  // The clock of the 300-second rules.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class RouteTable {
 public:
  // How long a group's model list, and a fallback to the account's own key, are reused.
  static constexpr std::chrono::seconds kReuse{300};

  RouteTable(GatewayHost& host, RouteDeps deps);
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // The route used to open a tool: like route(), but a disabled group key is enabled and a profile
  // whose group has a new shared key is rewritten with it.
  [[nodiscard]] Result<service::Session> routeForOpen(std::stop_token ctx, const service::Session& session,
                                                      const std::string& tool);
  // The route of a gateway request. Never enables a key.
  [[nodiscard]] Result<service::Session> route(std::stop_token ctx, const service::Session& session,
                                               const std::string& tool);

  // Action "profileOptions": the groups the tool may be pinned to and its current profile.
  // Takes no lock of the table.
  [[nodiscard]] Result<json::Value> profileOptions(std::stop_token ctx, const std::string& tool);
  // Action "setProfile": pins the tool to a group (and model), or back to the automatic choice when
  // both are empty, and rewrites a managed tool's configuration. The caller holds its operation lock
  // for the whole call. When the configuration cannot be rewritten the profile file is put back.
  [[nodiscard]] Status setProfile(std::stop_token ctx, const std::string& tool, const std::string& group,
                                  const std::string& model);

  // Forgets every cached route (sign-out).
  void clear();

 private:
  struct RouteCache {
    std::string session;  // the session Token the entry was made for
    std::string file;
    ToolProfile profile;
    std::string secret;
    std::vector<service::Model> models;  // all-model profiles only
    std::optional<std::chrono::steady_clock::time_point> refreshed;
  };

  // The caller holds routes_.
  Result<service::Session> resolveLocked(std::stop_token ctx, const service::Session& session,
                                         const std::string& tool, const ToolProfile& profile,
                                         const std::vector<GroupOption>* options);
  Result<service::Session> resolveDefaultLocked(std::stop_token ctx, const service::Session& session);

  GatewayHost& host_;
  RouteDeps deps_;

  std::mutex routes_;
  std::map<std::string, RouteCache> routeKeys_;             // routes_
  std::shared_ptr<const service::Session> defaultSession_;  // routes_
  std::chrono::steady_clock::time_point defaultRetry_{};    // routes_
};

}  // namespace vorlane::gateway
