#pragma once
// Shared pieces of the per-tool configuration tests: the route they connect with, an environment
// table, directory snapshots and the check that a written file reads back in its format.
#include <map>
#include <set>
#include <string>

#include "config/locations.h"
#include "service/session.h"

namespace vorlane::config::testing {

inline constexpr int64_t kPort = 41234;
inline constexpr const char* kToken = "local-token-0123456789abcdef";

// Five models: one of each family, one without a family and one whose id holds a "/". The route's
// own model has no family, so the tools without a family start with it.
service::Session route();

// An environment holding exactly these variables; "$HOME" at the start of a value stands for `home`.
Environment environment(const std::string& home, const std::map<std::string, std::string>& vars);

// Every regular file below a directory, by relative path; empty when the directory is missing.
std::map<std::string, std::string> snapshot(const std::string& dir);
// Every folder below the directory, by relative path.
std::set<std::string> folders(const std::string& dir);
// Replaces the directory's content with the files.
void writeTree(const std::string& dir, const std::map<std::string, std::string>& files);
// Copies every file of `from` below `to`.
void copyTree(const std::string& from, const std::string& to);

// Empty when the text decodes in the format its file name says (JSON, JSON with comments, TOML,
// YAML); the decoder's complaint otherwise.
std::string decodeProblem(const std::string& path, const std::string& text);

// The directory of this test folder's golden files.
std::string goldenDir();

}  // namespace vorlane::config::testing
