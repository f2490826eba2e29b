/*
 * Shared helpers for the per-tool configuration tests: a canned session, an environment built from
 * a lookup table, whole-tree snapshots and writers, and a check that a file reads back in its
 * format. A test usually copies a tree into a temporary home with copyTree, takes a snapshot
 * before and after a call, compares the maps and runs decodeProblem over the files that changed.
 * snapshot, writeTree and copyTree all use the same map from relative path to bytes, so a snapshot
 * can be written back unchanged. The only state kept between calls is the table captured inside an
 * environment closure.
 */
#include "tool_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "core/json_edit.h"
#include "core/toml_merge.h"
#include "core/yaml_edit.h"

namespace vorlane::config::testing {

namespace fs = std::filesystem;

service::Session route() {
  service::Session s;
  s.Origin = "https://service.example";
  s.Secret = "sk-route";
  s.Models = {
      {"qwen3-coder-plus", "Qwen3 Coder Plus", false},
      {"kimi-k2-0905", "Kimi K2", false},
      {"claude-sonnet-4-5", "Claude Sonnet 4.5", true},
      {"gpt-5.1-codex", "GPT-5.1 Codex", true},
      {"zai/glm-4.6", "GLM 4.6", false},
  };
  // The chosen model is the first id in Models, so the session always names a model it also lists.
  s.Model = "qwen3-coder-plus";
  return s;
}

Environment environment(const std::string& home, const std::map<std::string, std::string>& vars) {
  // std::less<> makes the map transparent, so the closure can look names up by string_view without
  // building a std::string.
  std::map<std::string, std::string, std::less<>> table;
  // Only a leading "$HOME" is replaced, and substr(5) drops exactly those five characters: with
  // home "/h", "$HOME/xdg" becomes "/h/xdg", while "~/.mimo" is kept as written.
  for (const auto& [k, v] : vars) table[k] = v.starts_with("$HOME") ? home + v.substr(5) : v;
  return [table](std::string_view name) {
    auto it = table.find(name);
    // An unknown name answers an empty string, so a test cannot tell a missing variable from one
    // that is set but empty.
    return it == table.end() ? std::string() : it->second;
  };
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A missing directory gives an empty map rather than an error, so a "nothing was written" check
  // also passes when the directory never existed.
  if (!fs::is_directory(dir, ec)) return out;
  // Errors end the walk quietly through ec, so a partial map can come back; links to directories
  // are not descended, because no follow option is passed.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // is_regular_file follows links, so a link to a file is read as its target's content.
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Keys are relative to dir, so "dir/a/b.json" becomes "a/b.json" and snapshots taken under
    // different roots compare equal.
    out[fs::relative(it->path(), dir).string()] = ss.str();
  }
  return out;
}

std::set<std::string> folders(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_directory() && !it->is_symlink()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

void writeTree(const std::string& dir, const std::map<std::string, std::string>& files) {
  std::error_code ec;
  // The old content goes first, so files missing from the map do not survive; errors from
  // remove_all are ignored, so a directory that does not exist yet is fine.
  fs::remove_all(dir, ec);
  for (const auto& [rel, content] : files) {
    fs::path p = fs::path(dir) / rel;
    // No error_code is passed here, so a failure to create the parents throws.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
}

void copyTree(const std::string& from, const std::string& to) {
  // Unlike writeTree, nothing is removed first: files already in `to` stay unless `from` holds the
  // same relative path.
  for (const auto& [rel, content] : snapshot(from)) {
    fs::path p = fs::path(to) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
}

std::string decodeProblem(const std::string& path, const std::string& text) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".json") || ends(".jsonc")) {
    // Both JSON suffixes go through plainText and then parse, and the message of whichever step
    // fails is returned as it is.
    auto plain = json::plainText(text);
    if (!plain) return plain.error().Message;
    auto value = json::parse(*plain);
    return value ? "" : value.error().Message;
  }
  // The TOML decoder gives only yes or no, so a fixed message stands in for its complaint.
  if (ends(".toml")) return toml::decodes(text) ? "" : "TOML does not decode";
  if (ends(".yaml") || ends(".yml")) {
    auto doc = yaml::yamlDoc(text, json::Value::object());
    if (!doc) return doc.error().Message;
    // Text that builds a document but has no root still counts as a failure.
    return doc->root() ? "" : "YAML without a document";
  }
  // Any other suffix fails, so a test that writes a file such as "notes.txt" sees a problem rather
  // than a silent pass.
  return "unknown format";
}

std::string goldenDir() {
  std::string dir = __FILE__;
  // __FILE__ is this source's own path, so the goldens are found beside the source and not in the
  // build directory; for example ".../tests/config/tool_fixture.cpp" gives
  // ".../tests/config/golden/tools".
  return dir.substr(0, dir.find_last_of('/')) + "/golden/tools";
}

}  // namespace vorlane::config::testing
