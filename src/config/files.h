#pragma once
// Transactions over the coding tools' own configuration files. A plan reads every file and computes its
// new text; Apply records what each file held before the system first touched it, writes the files and
// undoes its own writes on failure; Restore puts the files back unless the tool changed them since.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vorlane::config {

// One planned file change.
struct Edit {
  std::string File;
  std::optional<std::string> Before;  // the content at planning time; absent when the file did not exist
  std::string After;
};

// One record of a tool's backup file.
struct backup {
  std::string File;
  std::optional<std::string> Before;  // the content before the first change; absent when there was no file
  std::string Hash;                   // hash of what the system wrote last
};

// The roots every tool file and backup lives under.
struct Files {
  std::string Home;
  std::string Data;

  // The whole content of a tool file, absent when it does not exist. Refuses paths outside Home, paths
  // through symbolic links below Home, and anything but a regular file of at most 8 MiB.
  [[nodiscard]] Result<std::optional<std::string>> Read(const std::string& path) const;

  // Writes the edits as one transaction recorded under the tool id. Nothing is written when a file
  // changed since planning; once writing began, a failure undoes every write that still holds our bytes.
  [[nodiscard]] Status Apply(const std::string& tool, const std::vector<Edit>& edits) const;

  // Puts back what the tool's files held before the system changed them. True when some file was left
  // alone because it changed after the system wrote it; the backup then stays for a later attempt.
  [[nodiscard]] Result<bool> Restore(const std::string& tool) const;

  // The backup file of a tool.
  std::string backupPath(const std::string& tool) const;
};

// The backup file's bytes: a compact array of {"File","Before","Hash"} records.
std::string encodeBackups(const std::vector<backup>& records);
[[nodiscard]] Result<std::vector<backup>> decodeBackups(std::string_view text);

// The largest tool file that is read.
inline constexpr std::size_t kMaxToolFileSize = 8u << 20;

}  // namespace vorlane::config
