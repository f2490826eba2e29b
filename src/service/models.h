#pragma once
// The models a session may use: the service's list for the session's key, without the models that
// cannot serve a coding tool, and the model a tool starts with.
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "service/account.h"
#include "service/session.h"

namespace vorlane::service {

// The preferred starting model when the list has it.
inline constexpr std::string_view kPreferredModel = "deepseek-v4.1-flash-1017";

// Models for embeddings, speech, images, video and realtime audio: useless to a coding tool.
bool excludedModel(std::string_view id);

// The starting model of a list: the preferred id, then the first of a fixed order of families
// (flash models before coder models), else the first model; empty for an empty list.
std::string preferredModel(const std::vector<Model>& models);

// Reads the models of the session's key and sets its Models and Model. On failure, including a list
// with no usable model, the session is left as it was.
[[nodiscard]] Status Models(std::stop_token ctx, const Account& account, Session& session);

}  // namespace vorlane::service
