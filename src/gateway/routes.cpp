/*
 * Builds the route each tool uses: a copy of the signed-in session whose secret, model list and
 * model are replaced according to the tool's profile file. routeForOpen and route read that file
 * under routes_ and pass the profile to resolveLocked. resolveLocked either hands off to
 * resolveDefaultLocked when no key is pinned, or reveals the pinned key and, for all-model
 * profiles, fetches the group's model list, caching both per tool in routeKeys_. setProfile checks
 * the choice, resolves the new route before touching the file, then reconfigures a managed tool
 * and puts the old file back if that fails.
 */
#include "gateway/routes.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/files.h"
#include "service/native_api.h"
#include "service/signin.h"
#include "tools/catalog.h"

namespace vorlane::gateway {

namespace {

// The automatic-choice hint in profileOptions names this model only when the group with ID
// "default" lists it.
constexpr std::string_view kHintModel = "deepseek-v4.1-flash-1017";

Error unknownTool() {
  return fail("工具不存在。");
}

service::Model groupModel(const std::string& id) {
  return service::Model{id, id, false};
}

// Deletes a file; one that is already gone is fine.
Status removeFile(const std::string& path) {
  // std::remove sets errno on failure; ENOENT means the file was already absent, so that case
  // counts as success.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return unexpected(files::systemError("remove", path, errno));
  return {};
}

}  // namespace

RouteTable::RouteTable(GatewayHost& host, RouteDeps deps) : host_(host), deps_(std::move(deps)) {}

// defaultRetry_ is left as it is, but it is only read while defaultSession_ is set, so clearing
// the pointer is enough.
void RouteTable::clear() {
  std::lock_guard lock(routes_);
  routeKeys_.clear();
  defaultSession_.reset();
}

// Non-native sessions pass through unchanged. A cached default is reused only for the same Token,
// and then either indefinitely when it is a shared default, or until defaultRetry_ when it is the
// account-key fallback. Example: a fallback made at t=0 sets the retry time to t=300s; a request
// at t=120s gets the cached session, and one at t=301s loads the default group again. Loading here
// passes false, so a disabled key is not enabled.
Result<service::Session> RouteTable::resolveDefaultLocked(std::stop_token ctx,
                                                          const service::Session& session) {
  if (session.Mode != service::kModeNative) return session;
  if (!defaultSession_ && session.SharedDefault) return session;
  if (defaultSession_ && defaultSession_->Token == session.Token &&
      (defaultSession_->SharedDefault || deps_.now() < defaultRetry_)) {
    return *defaultSession_;
  }
  service::Session copy = session;
  auto loaded = service::loadDefaultGroup(ctx, *deps_.account, copy, false);
  if (loaded) {
    defaultSession_ = std::make_shared<const service::Session>(copy);
    return copy;
  }
  // The fallback is allowed only when the sole failure is that no shared key exists yet and the
  // session carries its own secret.
  if (service::isSharedKeyUnavailable(loaded.error()) && !session.Secret.empty()) {
    // The service has no shared keys yet: the account's own key serves for a while before the default
    // group is tried again.
    defaultSession_ = std::make_shared<const service::Session>(session);
    defaultRetry_ = deps_.now() + kReuse;
    return session;
  }
  return unexpected(std::move(loaded).error());
}

Result<service::Session> RouteTable::resolveLocked(std::stop_token ctx, const service::Session& session,
                                                   const std::string& tool, const ToolProfile& profile,
                                                   const std::vector<GroupOption>* options) {
  // A KeyID of 0 means the profile pins no key, so the default group decides the route.
  if (profile.KeyID == 0) return resolveDefaultLocked(ctx, session);

  const std::string file = profileFile(deps_.data, session, tool);
  RouteCache* entry = nullptr;
  if (auto found = routeKeys_.find(tool); found != routeKeys_.end()) {
    const RouteCache& c = found->second;
    // The model is not part of the key: a new default model needs no new key.
    if (c.session == session.Token && c.file == file && c.profile.KeyID == profile.KeyID &&
        c.profile.Group == profile.Group && c.profile.All == profile.All && !c.secret.empty()) {
      entry = &found->second;
    }
  }
  if (!entry) {
    VORLANE_TRY(std::string secret, service::revealKey(ctx, *deps_.account, session, profile.KeyID));
    if (secret.empty()) return unexpected(fail("未能读取专用密钥。"));
    RouteCache fresh{session.Token, file, profile, std::move(secret), {}, std::nullopt};
    // Assigning a fresh entry also discards the old models and refreshed time, so a changed group
    // is always fetched again below.
    entry = &(routeKeys_[tool] = std::move(fresh));
  }

  service::Session route = session;
  route.Secret = entry->secret;
  route.Model = profile.Model;
  // A profile that is not all-model offers exactly its one pinned model.
  if (!profile.All) {
    route.Models = {groupModel(profile.Model)};
    return route;
  }

  const auto now = deps_.now();
  // The list is refetched when the caller passes options it has just fetched, when none has been
  // stored yet, or when it is older than kReuse. Example: refreshed at t=0, a request at t=250s
  // reuses it and one at t=301s refetches.
  if (options || !entry->refreshed || now - *entry->refreshed > kReuse) {
    std::vector<GroupOption> fetched;
    if (!options) {
      VORLANE_TRY(fetched, groupOptions(ctx, *deps_.account, session, tool, deps_.modelForTool));
      options = &fetched;
    }
    std::vector<service::Model> models;
    // Only the first option whose ID equals the profile's group supplies models.
    for (const GroupOption& option : *options) {
      if (option.ID != profile.Group) continue;
      for (const std::string& id : option.Models) models.push_back(groupModel(id));
      break;
    }
    if (models.empty()) return unexpected(fail("这个分组没有可用于此工具的模型，请重新选择分组。"));
    entry->models = std::move(models);
    entry->refreshed = now;
  }
  route.Models = entry->models;

  // With no pinned model, modelForTool picks one from the route's group models.
  if (profile.Model.empty()) {
    VORLANE_TRY(route.Model, deps_.modelForTool(tool, &route));
    return route;
  }
  // A pinned model must still be offered by the group; it becomes the PreferredModel.
  for (const service::Model& m : route.Models) {
    if (m.ID == profile.Model) {
      route.PreferredModel = profile.Model;
      return route;
    }
  }
  return unexpected(fail("原默认模型已不在此分组，请选择「自动推荐」或更换默认模型。"));
}

Result<service::Session> RouteTable::routeForOpen(std::stop_token ctx, const service::Session& session,
                                                  const std::string& tool) {
  std::lock_guard lock(routes_);
  const std::string file = profileFile(deps_.data, session, tool);
  VORLANE_TRY(ToolProfile profile, readProfile(file));

  // Passing true lets loadDefaultGroup enable a disabled key. The result replaces the cached
  // default, so later route() calls see it. Unlike resolveDefaultLocked, the account-key fallback
  // is neither cached nor allowed for a SharedDefault session.
  if (session.Mode == service::kModeNative && profile.KeyID == 0) {
    // Opening is the moment to enable a disabled default key, so the cached default is not used.
    service::Session copy = session;
    auto loaded = service::loadDefaultGroup(ctx, *deps_.account, copy, true);
    if (loaded) {
      defaultSession_ = std::make_shared<const service::Session>(copy);
      return copy;
    }
    if (service::isSharedKeyUnavailable(loaded.error()) && !session.Secret.empty() &&
        !session.SharedDefault) {
      return session;
    }
    return unexpected(std::move(loaded).error());
  }

  // sharedKey with true may enable the group key and answers its current id. When that id differs,
  // the file is rewritten first; the changed KeyID then misses the cache in resolveLocked and
  // reveals the new key.
  if (profile.All) {
    VORLANE_TRY(int64_t keyId, service::sharedKey(ctx, *deps_.account, session, profile.Group, true));
    if (keyId != profile.KeyID) {
      profile.KeyID = keyId;
      VORLANE_CHECK(writeProfile(file, profile));
    }
  }
  return resolveLocked(ctx, session, tool, profile, nullptr);
}

Result<service::Session> RouteTable::route(std::stop_token ctx, const service::Session& session,
                                           const std::string& tool) {
  std::lock_guard lock(routes_);
  VORLANE_TRY(ToolProfile profile, readProfile(profileFile(deps_.data, session, tool)));
  return resolveLocked(ctx, session, tool, profile, nullptr);
}

// Reads the profile without routes_, so it may race a concurrent setProfile. legacy marks a
// profile that pins a key without being all-model.
Result<json::Value> RouteTable::profileOptions(std::stop_token ctx, const std::string& tool) {
  if (!tools::findCatalogEntry(tool)) return unexpected(unknownTool());
  VORLANE_TRY(service::Session session, host_.authorize());
  VORLANE_TRY(std::vector<GroupOption> options,
              groupOptions(ctx, *deps_.account, session, tool, deps_.modelForTool));
  VORLANE_TRY(ToolProfile profile, readProfile(profileFile(deps_.data, session, tool)));

  std::string hint = "使用默认分组";
  json::Value groups = json::Value::array();
  for (const GroupOption& option : options) {
    if (option.ID == "default") {
      for (const std::string& m : option.Models) {
        if (m == kHintModel) {
          hint = option.Label + " · " + std::string(kHintModel);
          break;
        }
      }
    }
    groups.push(option.toJSON());
  }
  return json::sortedObject({
      {"autoHint", hint},
      {"groups", std::move(groups)},
      {"group", profile.Group},
      {"model", profile.Model},
      {"legacy", profile.KeyID > 0 && !profile.All},
  });
}

Status RouteTable::setProfile(std::stop_token ctx, const std::string& tool, const std::string& group,
                              const std::string& model) {
  if (!tools::findCatalogEntry(tool)) return unexpected(unknownTool());
  VORLANE_TRY(service::Session session, host_.authorize());

  ToolProfile profile;
  std::vector<GroupOption> options;
  // With group and model both empty, the profile stays default-constructed and no options are
  // fetched, which resolves the automatic route.
  const bool pinned = !group.empty() || !model.empty();
  if (pinned) {
    VORLANE_TRY(options, groupOptions(ctx, *deps_.account, session, tool, deps_.modelForTool));
    bool available = false;
    for (const GroupOption& option : options) {
      if (option.ID != group) continue;
      if (model.empty()) {
        available = true;
      } else {
        // When a model is given, the group counts as available only if it lists that model.
        for (const std::string& m : option.Models) available = available || m == model;
      }
      if (available) break;
    }
    if (!available) return unexpected(fail("这个分组或模型已不可用，请重新选择。"));
    VORLANE_TRY(int64_t keyId, service::sharedKey(ctx, *deps_.account, session, group, true));
    profile = ToolProfile{group, model, keyId, true};
  }

  std::lock_guard lock(routes_);
  // The route is resolved before the profile file changes, so a failing resolution leaves the old
  // file in place. The freshly fetched options go along so the model list is not fetched twice.
  VORLANE_TRY(service::Session route,
              resolveLocked(ctx, session, tool, profile, pinned ? &options : nullptr));

  const std::string file = profileFile(deps_.data, session, tool);
  // The old file contents are kept so they can be restored if reconfiguring fails.
  VORLANE_TRY(std::optional<std::string> old, files::readOptional(file));
  // A profile with a key is written; otherwise any existing file is removed, which returns the
  // tool to the automatic choice.
  if (profile.KeyID > 0) {
    VORLANE_CHECK(writeProfile(file, profile));
  } else if (old) {
    VORLANE_CHECK(removeFile(file));
  }

  if (!managed(deps_.data, tool)) return {};
  // A missing configureTarget counts as success.
  auto configured = deps_.configureTarget ? deps_.configureTarget(tool, route) : Status{};
  if (configured) return {};
  // The tool keeps its old configuration, so its profile must stay the old one too.
  Status restored = old ? files::atomicWrite(file, *old) : removeFile(file);
  // If restoring fails, that error is returned in place of the configuration error.
  if (!restored) return restored;
  return configured;
}

}  // namespace vorlane::gateway
