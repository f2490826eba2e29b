#pragma once
// A tool's profile: the model group (and optionally the default model) the user pinned the tool to,
// one small file per tool and account. Also the groups a tool may be pinned to, as the service's
// catalogue offers them.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "service/account.h"
#include "service/session.h"

namespace vorlane::gateway {

struct ToolProfile {
  std::string Group;
  // Empty: the tool's own model choice decides.
  std::string Model;
  // The group's shared key; 0 for no profile (the automatic choice).
  int64_t KeyID = 0;
  // Every model of the group that suits the tool is offered; false for an older single-model profile.
  bool All = false;

  bool valid() const { return !Group.empty() && KeyID > 0 && (All || !Model.empty()); }
  // Compact {"group","model","keyId"[,"allModels":true]}.
  std::string encode() const;
  bool operator==(const ToolProfile&) const = default;
};

inline constexpr std::string_view kProfileUnreadable = "工具配置无法读取，请重新选择分组。";

// data/profiles/<account hash>/<tool>.json
std::string profileFile(const std::string& data, const service::Session& session, std::string_view tool);

// A missing file is the empty profile. A file that is not a valid profile is refused with
// kProfileUnreadable; other read failures are returned as they are.
[[nodiscard]] Result<ToolProfile> readProfile(const std::string& path);
[[nodiscard]] Status writeProfile(const std::string& path, const ToolProfile& profile);

// Whether the tool's configuration is taken over: its backup record exists.
bool managed(const std::string& data, std::string_view tool);

// The tool's model choice for a route session (none when there is no route): the model id, or the
// refusal that the tool cannot work with these models.
using ModelChoice =
    std::function<Result<std::string>(const std::string& tool, const service::Session* route)>;

struct GroupOption {
  std::string ID;
  std::string Label;
  std::vector<std::string> Models;  // in the catalogue's order

  json::Value toJSON() const;
  bool operator==(const GroupOption&) const = default;
};

// The groups of the catalogue with the models that suit the tool. A group without such models, and
// the group "auto", are not offered.
[[nodiscard]] Result<std::vector<GroupOption>> groupOptions(std::stop_token ctx,
                                                            const service::Account& account,
                                                            const service::Session& session,
                                                            const std::string& tool,
                                                            const ModelChoice& modelForTool);

}  // namespace vorlane::gateway
