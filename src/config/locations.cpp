/*
 * Works out where each coding tool keeps its configuration, from the home directory and
 * environment variables, and provides the lexical path helpers the rest of the config code relies
 * on. cleanPath normalises a path without touching the disk; joinPath and configDir build on it,
 * so the paths they return are in clean form, and pathInside compares such clean paths by prefix.
 * An Environment maps a variable name to its value, and an empty value stands for unset. The disk
 * is consulted only where an existing folder or file decides the choice, in kimiDirectory and
 * openCodeFamilyFile.
 */
#include "config/locations.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

namespace vorlane::config {

namespace {

// These are the same six characters that std::isspace accepts in the C locale, matched without any
// locale lookup.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. entryExists below uses lstat, so
  // even a dangling link counts as present.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

const Environment& processEnvironment() {
  // The environment object is built on first use, but each lookup calls getenv at that moment. A
  // variable set to an empty string cannot be told apart from an unset one.
  static const Environment env = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::string(value) : std::string();
  };
  return env;
}

// Both paths must already be clean. With home "/home/u", "/home/u/x" is inside but "/home/ux" is
// not, because the character after the prefix must be '/'. An absolute and a relative path never
// match. Home "." contains every relative path except ".." and paths starting "../".
bool pathInside(const std::string& home, const std::string& path) {
  auto absolute = [](const std::string& p) { return !p.empty() && p.front() == '/'; };
  if (absolute(home) != absolute(path)) return false;
  if (path == home) return true;
  if (home == "/") return true;
  if (home == ".") return path != ".." && path.rfind("../", 0) != 0;
  return path.size() > home.size() && path.compare(0, home.size(), home) == 0 && path[home.size()] == '/';
}

std::string cleanPath(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs while start is at most the size, so the segment after the last slash is still
  // read. Empty parts from "//" or a trailing slash are skipped.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // A ".." removes the previous part. For an absolute path, a leading ".." is dropped ("/../a"
    // gives "/a"). For a relative path, it is kept ("a/../.." gives "..").
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// b is appended even when it starts with '/': joinPath("/h", "/x") gives "/h/x", not "/x".
std::string joinPath(std::string_view a, std::string_view b) {
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

// The variable's value is trimmed first. "~" means the home itself, "~/" or "~\\" means a path
// below home, and an absolute path is used as written. Anything else, including unset or relative
// values, falls back: "  ~/cfg " gives "<home>/cfg", while "cfg" gives "<home>/<fallback>".
std::string configDir(const std::string& home, const Environment& env, std::string_view variable,
                      std::string_view fallback) {
  std::string raw = variable.empty() ? std::string() : env(variable);
  std::string_view value = trim(raw);
  if (value == "~") return cleanPath(home);
  if (value.starts_with("~/") || value.starts_with("~\\")) return joinPath(home, value.substr(2));
  if (value.starts_with("/")) return cleanPath(value);
  return joinPath(home, fallback);
}

std::string configBase(const std::string& home, const Environment& env) {
  return configDir(home, env, "XDG_CONFIG_HOME", ".config");
}

// The choices are tried in order: KIMI_CODE_HOME, an existing .kimi-code folder, KIMI_SHARE_DIR,
// then an existing .kimi folder. If none applies, the result is .kimi-code even though it does not
// exist. The flag is true only when KIMI_SHARE_DIR or the .kimi folder decided.
KimiLocation kimiDirectory(const std::string& home, const Environment& env) {
  if (!env("KIMI_CODE_HOME").empty()) return {configDir(home, env, "KIMI_CODE_HOME", ".kimi-code"), false};
  std::string newer = joinPath(home, ".kimi-code");
  if (isDirectory(newer)) return {newer, false};
  if (!env("KIMI_SHARE_DIR").empty()) return {configDir(home, env, "KIMI_SHARE_DIR", ".kimi"), true};
  std::string older = joinPath(home, ".kimi");
  if (isDirectory(older)) return {older, true};
  return {newer, false};
}

CrushPaths crushConfigPaths(const std::string& home, const Environment& env, const std::string& base) {
  // Both paths end in "crush/crush.json". One is under the given base and the other under
  // XDG_DATA_HOME, or "<home>/.local/share" when that is unset or relative.
  std::string data = joinPath(configDir(home, env, "XDG_DATA_HOME", ".local/share"), "crush/crush.json");
  return {joinPath(base, "crush/crush.json"), data};
}

// The home argument is not used.
std::string gooseConfigDirectory(const std::string&, const std::string& base) {
  return joinPath(base, "goose");
}

std::string toolDirectory(std::string_view tool, const std::string& home, const Environment& env) {
  // A tool whose variable is set but relative falls back to its default below the home directory,
  // not below the configuration base.
  auto setOr = [&](std::string_view variable, std::string_view fallback, std::string_view underBase) {
    // For this helper, "set" means non-empty before trimming. A value of only spaces therefore
    // still goes through configDir and lands on the fallback below home.
    if (!env(variable).empty()) return configDir(home, env, variable, fallback);
    return joinPath(configBase(home, env), underBase);
  };
  if (tool == "claude") return configDir(home, env, "CLAUDE_CONFIG_DIR", ".claude");
  if (tool == "codex") return configDir(home, env, "CODEX_HOME", ".codex");
  if (tool == "kimi") return kimiDirectory(home, env).Directory;
  if (tool == "codebuddy") return configDir(home, env, "CODEBUDDY_CONFIG_DIR", ".codebuddy");
  if (tool == "minimax") return configDir(home, env, "MINIMAX_DATA_DIR", ".minimax");
  if (tool == "opencode") return setOr("OPENCODE_CONFIG_DIR", ".config/opencode", "opencode");
  if (tool == "mimocode") {
    if (!env("MIMOCODE_HOME").empty())
      return joinPath(configDir(home, env, "MIMOCODE_HOME", ".mimocode"), "config");
    return joinPath(configBase(home, env), "mimocode");
  }
  if (tool == "deveco") return setOr("DEVECO_CONFIG_DIR", ".config/deveco", "deveco");
  if (tool == "pi") return configDir(home, env, "PI_CODING_AGENT_DIR", ".pi/agent");
  if (tool == "goose") return gooseConfigDirectory(home, configBase(home, env));
  // The fallback "." makes the default "<home>/.factory".
  if (tool == "droid") return joinPath(configDir(home, env, "FACTORY_HOME_OVERRIDE", "."), ".factory");
  if (tool == "hermes") return configDir(home, env, "HERMES_HOME", ".hermes");
  if (tool == "qwen") return joinPath(home, ".qwen");
  if (tool == "workbuddy") return joinPath(home, ".workbuddy");
  if (tool == "dsh") return joinPath(home, ".dsh");
  // Any id not listed here yields an empty string.
  return {};
}

std::string openCodeFamilyFile(std::string_view tool, const std::string& directory) {
  std::string jsonc = joinPath(directory, std::string(tool) + ".jsonc");
  // Any entry named .jsonc wins, even a dangling link, since only lstat is used.
  if (entryExists(jsonc)) return jsonc;
  return joinPath(directory, std::string(tool) + ".json");
}

std::string openClawFile(const std::string& home, const Environment& env) {
  // Taken as written: the tool itself does not trim this one.
  std::string path = env("OPENCLAW_CONFIG_PATH");
  // Only an absolute value is honoured, and it is not trimmed. A relative value is ignored in
  // favour of the state directory.
  if (path.starts_with("/")) return cleanPath(path);
  return joinPath(configDir(home, env, "OPENCLAW_STATE_DIR", ".openclaw"), "openclaw.json");
}

std::string desktopSupportDirectory(const std::string& home, const Environment& env,
                                    std::string_view platform) {
  if (platform == "darwin") return joinPath(home, "Library/Application Support");
  if (platform == "windows") return joinPath(home, "AppData/Roaming");
  // Any platform string other than the two above uses the XDG configuration base.
  return configBase(home, env);
}

}  // namespace vorlane::config
