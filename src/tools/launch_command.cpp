/*
 * Turns a detected tool into a command and starts it. Desktop targets go to the platform's opener:
 * explorer.exe for windows shell items and links, open -a on darwin, gio or gtk-launch for XDG
 * entries; otherwise the path is run directly. A command-line tool gets a script in the data
 * folder that enters the home folder, puts the tool's folder and cliDirectories in front of PATH
 * and runs the tool with its fixed arguments. A terminal, or PowerShell on windows, then runs that
 * script. startDetached spawns the command in its own process group and reaps it on a detached
 * thread.
 */
#include "tools/launch_command.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "tools/catalog.h"
#include "tools/desktop_files.h"
#include "tools/detect.h"
#include "tools/environment.h"

extern char** environ;

namespace vorlane::tools {

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // Each quote closes the quoted run, adds an escaped quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string powerShellQuote(std::string_view value) {
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    // U+2018 to U+201B are E2 80 98..9B in UTF-8.
    if (value.compare(i, 2, "\xE2\x80") == 0 && i + 2 < value.size()) {
      const auto third = static_cast<unsigned char>(value[i + 2]);
      if (third >= 0x98 && third <= 0x9B) {
        std::string_view quote = value.substr(i, 3);
        out.append(quote).append(quote);
        i += 2;
        continue;
      }
    }
    out += value[i];
    // An ASCII quote is doubled: a'b becomes 'a''b'.
    if (value[i] == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::vector<std::string> toolArguments(std::string_view id) {
  if (id == "goose") return {"session"};
  if (id == "openclaw") return {"tui"};
  return {};
}

namespace {

// The directory part of an executable's path; Windows paths may use either separator.
std::string parentDirectory(const std::string& path, std::string_view platform) {
  const char* separators = platform == "windows" ? "/\\" : "/";
  auto at = path.find_last_of(separators);
  // A bare name gives "." and a file directly under root gives "/": "/x" gives "/".
  if (at == std::string::npos) return ".";
  if (at == 0) return path.substr(0, 1);
  return path.substr(0, at);
}

std::string extension(std::string_view path, std::string_view platform) {
  // Searches for the last dot or separator, so a dot in a folder name yields no extension:
  // "/a.b/c" gives "". The result is lowercased, so ".LNK" matches ".lnk".
  auto at = path.find_last_of(platform == "windows" ? "./\\" : "./");
  if (at == std::string_view::npos || path[at] != '.') return "";
  std::string ext(path.substr(at));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string shellScript(const std::string& home, const std::vector<std::string>& dirs, const std::string& exe,
                        const std::vector<std::string>& args) {
  // If the cd fails the script exits before running the tool. The extra folders are placed in
  // front of the inherited PATH, so they take priority over it.
  std::string script = "#!/bin/sh\ncd " + shellQuote(home) +
                       " || exit 1\nexport PATH=" + shellQuote(joined(dirs, ":")) + ":\"$PATH\"\n" +
                       shellQuote(exe);
  for (const std::string& arg : args) script += " " + shellQuote(arg);
  return script + "\n";
}

std::string powerShellScript(const std::string& home, const std::vector<std::string>& dirs,
                             const std::string& exe, const std::vector<std::string>& args) {
  // Starts with the UTF-8 byte order mark so PowerShell reads non-ASCII paths as UTF-8. 'Stop'
  // makes a failing Set-Location end the script. The joined folders get a trailing ';' before the
  // existing path is appended.
  std::string script = "\xEF\xBB\xBF$ErrorActionPreference = 'Stop'\r\nSet-Location -LiteralPath " +
                       powerShellQuote(home) + "\r\n$env:Path = " + powerShellQuote(joined(dirs, ";") + ";") +
                       " + $env:Path\r\n& " + powerShellQuote(exe);
  for (const std::string& arg : args) script += " " + powerShellQuote(arg);
  return script + "\r\n";
}

// The first terminal emulator on the search path and its flag for "run this program".
Result<Command> terminalFor(std::string_view searchPath, std::string_view platform) {
  struct Terminal {
    const char* name;
    const char* flag;
  };
  // Tried in this order; the first one found on the search path wins. Its flag is followed later
  // by the script path.
  static constexpr Terminal terminals[] = {
      {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
      {"xfce4-terminal", "-x"},      {"xterm", "-e"},
  };
  for (const Terminal& terminal : terminals) {
    std::string path = lookPath(terminal.name, searchPath, platform);
    if (!path.empty()) return Command{path, {terminal.flag}};
  }
  return unexpected(plainError(
      "no terminal emulator found (x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal, xterm)"));
}

// Starts an XDG desktop entry: gio takes its path, gtk-launch its file id.
Result<Command> desktopEntryCommand(const std::string& entry, std::string_view searchPath,
                                    std::string_view platform) {
  std::string gio = lookPath("gio", searchPath, platform);
  // gio is preferred and takes the entry's full path; gtk-launch gets only the file id.
  if (!gio.empty()) return Command{gio, {"launch", entry}};
  std::string gtkLaunch = lookPath("gtk-launch", searchPath, platform);
  if (!gtkLaunch.empty()) return Command{gtkLaunch, {desktopFileId(entry)}};
  return unexpected(plainError("no program found to start " + entry + " (gio, gtk-launch)"));
}

}  // namespace

Result<Command> launchCommand(const Tool& tool, const std::string& home, const std::string& data,
                              std::string_view platform, std::string_view searchPath) {
  const CatalogEntry* row = findCatalogEntry(tool.ID);
  // Rejects ids missing from the catalogue as well as tools that detection did not find.
  if (!row || !tool.Installed || tool.Exe.empty()) return unexpected(fail("请先安装这个工具。"));

  // Covers desktop-only tools and tools whose chosen target is the desktop application.
  if (row->executables.empty() || tool.LaunchMode == kModeDesktop) {
    if (platform == "windows") {
      if (tool.Exe.starts_with("shell:AppsFolder") || extension(tool.Exe, platform) == ".lnk")
        return Command{"explorer.exe", {tool.Exe}};
    } else if (platform == "darwin") {
      return Command{"/usr/bin/open", {"-a", tool.Exe}};
    } else if (extension(tool.Exe, platform) == ".desktop") {
      return desktopEntryCommand(tool.Exe, searchPath, platform);
    }
    // On windows, anything other than a shell item or a .lnk file is run directly, as is a
    // non-.desktop path on other Unix systems.
    return Command{tool.Exe, {}};
  }

  // The tool's own folder comes first on PATH, so programs beside it win over those in the extra
  // folders.
  std::vector<std::string> dirs{parentDirectory(tool.Exe, platform)};
  // This uses the default root "/" rather than an Environment's root.
  for (std::string& dir : cliDirectories(home)) dirs.push_back(std::move(dir));
  const std::vector<std::string> args = toolArguments(tool.ID);

  if (platform == "windows") {
    // One script per tool id in the data folder, rewritten on every launch.
    std::string script = files::join(data, tool.ID + ".ps1");
    VORLANE_CHECK(files::atomicWrite(script, powerShellScript(home, dirs, tool.Exe, args)));
    return Command{"powershell.exe",
                   {"-NoLogo", "-NoProfile", "-NoExit", "-ExecutionPolicy", "Bypass", "-File", script}};
  }

  Command command;
  if (platform == "darwin") {
    command.program = "/usr/bin/open";
    // The script path is appended below, so Terminal opens the script file.
    command.args = {"-a", "Terminal"};
  } else {
    // Found before the script is written, so nothing changes when there is no terminal to run it.
    VORLANE_TRY(command, terminalFor(searchPath, platform));
  }
  std::string script = files::join(data, tool.ID + ".command");
  VORLANE_CHECK(files::atomicWrite(script, shellScript(home, dirs, tool.Exe, args)));
  // 0700 lets only the owner read, write and run the script.
  if (::chmod(script.c_str(), 0700) != 0) return unexpected(files::systemError("chmod", script, errno));
  // For example gnome-terminal -- DATA/ID.command, with the terminal's flag placed just before the
  // script.
  command.args.push_back(script);
  return command;
}

Result<pid_t> startDetached(const Command& command) {
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers. The strings stay in command, which outlives the
  // call.
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  // The application's own signal handling (an ignored SIGPIPE, say) must not reach the terminal.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // With the full set, every signal is reset to its default action in the child, and the empty
  // mask unblocks them all.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Its own process group: an interrupt meant for the application does not end the tool.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // A listening socket passed on would keep the gateway's port taken after the application ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  pid_t pid = 0;
  // posix_spawnp searches PATH when the program has no '/', which is how "explorer.exe" and
  // "powershell.exe" are found. It reports failure as an errno value in rc, not through errno.
  int rc = posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(files::systemError("start", command.program, rc));

  try {
    // Waiting reaps the child so it does not linger as a zombie; the wait is retried when a signal
    // interrupts it.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the process still runs, and is collected when the application ends.
  }
  return pid;
}

Status Launch(const Tool& tool, const std::string& home, const std::string& data) {
  // An unset PATH is treated as empty, so no terminal, gio or gtk-launch can be found and
  // launching them fails with an error.
  const char* searchPath = std::getenv("PATH");
  VORLANE_TRY(Command command, launchCommand(tool, home, data, hostPlatform(), searchPath ? searchPath : ""));
  auto started = startDetached(command);
  // The pid is dropped; the caller learns only whether the start succeeded.
  if (!started) return unexpected(std::move(started).error());
  return {};
}

}  // namespace vorlane::tools
