/*
 * Stores the profile a user pinned a tool to as one small JSON object per tool and account, reads
 * it back with strict member checks, tells whether a tool's configuration is taken over, and
 * builds the groups a tool may be pinned to from the service catalogue. readProfile treats absent
 * or null members as defaults. It refuses any member of the wrong type, and any profile that fails
 * ToolProfile::valid. writeProfile goes through files::atomicWrite. groupOptions first filters the
 * catalogue's models through the caller's ModelChoice, then lists the catalogue's groups in their
 * own order, each with the models that passed.
 */
#include "gateway/profiles.h"

#include <sys/stat.h>

#include <map>

#include "core/files.h"
#include "gateway/usage_store.h"
#include "service/models.h"
#include "service/native_api.h"

namespace vorlane::gateway {

namespace {

// Reads an optional member of the profile file; a member of the wrong kind makes the file unreadable.
bool readText(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  // A missing or null member leaves out untouched, so the caller's default stays; only a
  // non-string member is a failure.
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->string();
  return true;
}

}  // namespace

std::string ToolProfile::encode() const {
  json::Value v = json::Value::object();
  v.set("group", Group);
  v.set("model", Model);
  v.set("keyId", static_cast<long long>(KeyID));
  // allModels is written only when true, so a single-model profile encodes without it and
  // readProfile then leaves All false.
  if (All) v.set("allModels", true);
  return json::encode(v);
}

std::string profileFile(const std::string& data, const service::Session& session, std::string_view tool) {
  // The account hash keeps the profiles of different signed-in accounts apart, giving
  // data/profiles/<hash>/<tool>.json.
  std::string dir = files::join(files::join(data, "profiles"), accountHash(session));
  return files::join(dir, std::string(tool) + ".json");
}

Result<ToolProfile> readProfile(const std::string& path) {
  // A missing file gives an empty optional and becomes the default profile (KeyID 0), which
  // returns before the valid() check that would refuse it.
  VORLANE_TRY(std::optional<std::string> text, files::readOptional(path));
  ToolProfile profile;
  if (!text) return profile;
  auto value = json::parse(*text);
  // Text that is not JSON, or JSON that is not an object, is refused like a malformed profile, not
  // as a read error.
  if (!value || !value->isObject()) return unexpected(fail(std::string(kProfileUnreadable)));
  const json::Value& v = *value;
  // The && stops at the first bad member, and the later checks only look at members while ok still
  // holds.
  bool ok = readText(v, "group", profile.Group) && readText(v, "model", profile.Model);
  // keyId must convert to a 64-bit integer; when it does not, ok turns false and the profile is
  // refused at the end.
  if (const json::Value* id = v.find("keyId"); ok && id && !id->isNull()) {
    auto n = id->int64();
    ok = n.has_value();
    profile.KeyID = n.value_or(0);
  }
  if (const json::Value* all = v.find("allModels"); ok && all && !all->isNull()) {
    ok = all->isBool();
    profile.All = all->boolean();
  }
  // valid() needs a group, a positive key and either All or a model; for example
  // {"group":"g","keyId":3} with neither allModels nor model is refused.
  if (!ok || !profile.valid()) return unexpected(fail(std::string(kProfileUnreadable)));
  return profile;
}

Status writeProfile(const std::string& path, const ToolProfile& profile) {
  return files::atomicWrite(path, profile.encode());
}

bool managed(const std::string& data, std::string_view tool) {
  std::string path = files::join(files::join(data, "backups"), std::string(tool) + ".json");
  // Any lstat failure, absence or otherwise, reads as not managed; lstat does not follow a
  // symbolic link, so a link as the backup record counts even when its target is gone.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

json::Value GroupOption::toJSON() const {
  json::Value models = json::Value::array();
  for (const auto& m : Models) models.push(m);
  json::Value v = json::Value::object();
  v.set("id", ID);
  v.set("label", Label);
  v.set("models", std::move(models));
  return v;
}

Result<std::vector<GroupOption>> groupOptions(std::stop_token ctx, const service::Account& account,
                                              const service::Session& session, const std::string& tool,
                                              const ModelChoice& modelForTool) {
  // A failure to fetch the catalogue is returned unchanged.
  VORLANE_TRY(json::Value catalog, service::catalog(ctx, account, session));

  // Group id to the names of the suitable models, each list in the order the catalogue lists its
  // models.
  std::map<std::string, std::vector<std::string>, std::less<>> byGroup;
  // One reused probe session whose only model is the candidate, so modelForTool judges each model
  // on its own.
  service::Session probe;
  probe.Models.resize(1);
  for (const json::Value& entry : catalog["models"].items()) {
    std::string name = entry["name"].text();
    if (name.empty() || service::excludedModel(name)) continue;
    // For the tool named minimax, every model whose name contains a slash is left out before the
    // probe.
    if (tool == "minimax" && name.find('/') != std::string::npos) continue;
    // A model the tool would refuse as its only model is of no use to it.
    probe.Models[0] = service::Model{name, name, false};
    probe.Model = name;
    // A refusal from modelForTool just drops the model; its error is not reported.
    if (!modelForTool(tool, &probe)) continue;
    // A model that belongs to several groups is listed under each of them.
    for (const json::Value& group : entry["groups"].items()) byGroup[group["id"].text()].push_back(name);
  }

  std::vector<GroupOption> options;
  for (const json::Value& group : catalog["groups"].items()) {
    std::string id = group["id"].text();
    // Empty ids and the group "auto" are never offered, even when models were collected for them.
    if (id.empty() || id == "auto") continue;
    auto found = byGroup.find(id);
    // Groups that only the models name, and not the catalogue's group list, are ignored; the
    // options follow the order of the group list.
    if (found == byGroup.end() || found->second.empty()) continue;
    options.push_back(GroupOption{id, group["label"].text(), found->second});
  }
  return options;
}

}  // namespace vorlane::gateway
