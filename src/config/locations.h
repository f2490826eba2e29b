#pragma once
// Where each coding tool keeps its files on this computer, found the way the tool itself finds them:
// an environment variable the tool honours, otherwise a fixed place under the home directory. The
// paths are not checked here; the guarded reader refuses any that lead outside the home directory.
#include <functional>
#include <string>
#include <string_view>

namespace vorlane::config {

// Reads one environment variable: its raw value, empty when unset. The running program reads the
// process's environment; tests pass a table.
using Environment = std::function<std::string(std::string_view name)>;
const Environment& processEnvironment();

// The lexical clean form of a path: duplicate separators, "." and ".." resolved, no trailing separator.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
// Whether `path` is `home` or lies below it; both in clean form.
bool pathInside(const std::string& home, const std::string& path);

// The directory named by `variable` ("~", "~/rest" and absolute values are taken; a relative value
// is ignored), otherwise `fallback` below the home directory.
std::string configDir(const std::string& home, const Environment& env, std::string_view variable,
                      std::string_view fallback);

// $XDG_CONFIG_HOME, by default ".config" below the home directory.
std::string configBase(const std::string& home, const Environment& env);

struct KimiLocation {
  std::string Directory;
  bool Older = false;  // the layout from before the TOML configuration
};
KimiLocation kimiDirectory(const std::string& home, const Environment& env);

struct CrushPaths {
  std::string Config;  // the configuration file
  std::string Data;    // the data file; may be the same path
};
CrushPaths crushConfigPaths(const std::string& home, const Environment& env, const std::string& base);

std::string gooseConfigDirectory(const std::string& home, const std::string& base);

// The directory of a tool whose files all lie in one directory: "claude", "codex", "codebuddy",
// "minimax", "opencode", "mimocode", "deveco", "pi", "goose", "droid", "hermes", "qwen", "workbuddy",
// "dsh" and "kimi". Empty for any other id.
std::string toolDirectory(std::string_view tool, const std::string& home, const Environment& env);

// The one file of OpenCode, MiMo Code and DevEco: "<tool>.jsonc" when that entry exists in the
// directory, otherwise "<tool>.json".
std::string openCodeFamilyFile(std::string_view tool, const std::string& directory);

// OpenClaw's one file: $OPENCLAW_CONFIG_PATH when absolute, else "openclaw.json" in its state directory.
std::string openClawFile(const std::string& home, const Environment& env);

// Where the Claude desktop application keeps its support files on the given platform ("darwin",
// "windows", anything else for the XDG layout).
std::string desktopSupportDirectory(const std::string& home, const Environment& env,
                                    std::string_view platform);

}  // namespace vorlane::config
