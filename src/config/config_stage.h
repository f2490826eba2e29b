#pragma once
// The plan of one configuration transaction: every file a tool's rules touch is read and its complete new
// text computed in memory; nothing is written until Files::Apply takes the planned edits.
#include <functional>
#include <string>
#include <vector>

#include "config/files.h"
#include "core/json_edit.h"
#include "core/result.h"
#include "core/yaml_edit.h"

namespace vorlane::config {

class configStage {
 public:
  // Computes a file's new text from its current one (empty when the file does not exist).
  using Transform = std::function<Result<std::string>(const std::string& current)>;

  explicit configStage(Files roots) : roots_(std::move(roots)) {}

  // Reads the file through the guarded reader, runs the transform and plans the edit.
  [[nodiscard]] Status add(const std::string& path, const Transform& transform);

  const Files& roots() const { return roots_; }
  const std::vector<Edit>& edits() const { return edits_; }

  // The transform for JSON files. A strict file must already be plain JSON; otherwise comments and
  // trailing commas are tolerated and kept.
  static Transform json(bool strict, ::vorlane::json::SettingsFn settings);

  // Changes the root mapping of a YAML document in place; may refuse.
  using YamlEdit = std::function<Status(::vorlane::yaml::Node& root)>;
  // The transform for YAML files: the document is edited as a tree and written back in the user's layout.
  static Transform yaml(YamlEdit edit);

 private:
  Files roots_;
  std::vector<Edit> edits_;
};

}  // namespace vorlane::config
