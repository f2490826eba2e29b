#pragma once
// The program's own file primitives: the atomic writer every owned file goes through, and plain reads.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vorlane::files {

// Writes the bytes to path as a whole: missing directories are created with mode 0700, the bytes go
// to a temporary ".vorlane-*" file (mode 0600) in the same directory, which is synced and renamed
// over path. Readers see either the old or the new content, never a part. Failures carry the
// operating system's error text as a plain error.
[[nodiscard]] Status atomicWrite(const std::string& path, std::string_view bytes);

// The same without waiting for the disk: for records rewritten on every request (usage), where the
// sync would delay every answer and the file system's own ordering of the rename suffices.
[[nodiscard]] Status atomicWriteUnsynced(const std::string& path, std::string_view bytes);

// A fresh temporary name of the kind atomicWrite uses, for a file in the same directory.
std::string temporaryName();

// Removes what writes cut short (a killed process, a power loss) left in the directory: regular files
// under atomicWrite's temporary names last changed longer than `age` ago. Younger ones may belong to a
// write still under way. Anything else in the directory is never touched.
void removeStaleTemporaries(const std::string& dir, std::chrono::seconds age = std::chrono::minutes(10));

// The whole content of a file; nothing when it does not exist; the system error otherwise.
[[nodiscard]] Result<std::optional<std::string>> readOptional(const std::string& path);

// "op path: reason" from errno, the form every file failure is reported in.
Error systemError(std::string_view op, const std::string& path, int err);

// Creates the directory and its missing parents with mode 0700.
[[nodiscard]] Status makeDirectories(const std::string& dir);

std::string join(std::string_view a, std::string_view b);
std::string dirName(const std::string& path);

}  // namespace vorlane::files
