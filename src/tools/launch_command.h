#pragma once
// Starting a tool for the user: a command-line tool runs in a new terminal window through a launcher
// script in the data directory ("<id>.command", or "<id>.ps1" on Windows); a desktop application
// through the system's application opener. The script changes to the home directory, puts the tool's
// own directory and the extra tool directories in front of PATH and runs the tool in the foreground.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tools/tool.h"

namespace vorlane::tools {

// A program and its arguments, started without a shell; it inherits the environment and working
// directory of the running application. A program without "/" is looked up on PATH.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

// One word for /bin/sh: in single quotes, each single quote written as '\''.
std::string shellQuote(std::string_view value);
// One word for PowerShell: in single quotes, each single quote doubled (the typographic single quotes
// too, which PowerShell also takes as closing the string).
std::string powerShellQuote(std::string_view value);

// The arguments the command-line program is started with ("session" for Goose, "tui" for OpenClaw).
std::vector<std::string> toolArguments(std::string_view id);

// Builds the command that starts the tool on this platform ("darwin", "windows" or another Unix),
// writing its launcher script first when it runs in a terminal (mode 0700 for the shell script).
// `searchPath` is where a terminal emulator (x-terminal-emulator, else gnome-terminal, konsole,
// xfce4-terminal, xterm) or the desktop entry launcher (gio, else gtk-launch) is looked up on the systems
// that need one. Refuses a tool that is not installed ("请先安装这个工具。"); file failures are reported
// unchanged and then nothing is to be started. Touches no shared state.
[[nodiscard]] Result<Command> launchCommand(const Tool& tool, const std::string& home,
                                            const std::string& data, std::string_view platform,
                                            std::string_view searchPath);

// Starts the command and returns once it runs; a detached thread waits for its end so the process is
// reaped. Signals, the signal mask and the process group start fresh, and no descriptor beyond the
// standard three is passed on (where the system library can close them).
[[nodiscard]] Result<pid_t> startDetached(const Command& command);

// launchCommand for the running platform and PATH, then startDetached. The App's default launch hook;
// the caller holds `op` (so two launches never write the same script at once) and not `mu`.
[[nodiscard]] Status Launch(const Tool& tool, const std::string& home, const std::string& data);

}  // namespace vorlane::tools
