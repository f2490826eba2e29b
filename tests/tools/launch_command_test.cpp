/*
 * Tests how launchCommand turns a detected Tool into a Command. For command-line tools it also
 * writes a launch script into the data folder: "/usr/bin/open -a Terminal" runs it on darwin,
 * "powershell.exe -File" on windows, and on linux a terminal emulator found in the folder given as
 * the last argument. Desktop bundles, shortcuts and desktop entries are launched directly and
 * write no script. ScriptRun runs a generated script under /bin/sh to check its quoting, working
 * folder and PATH order. The startDetached tests spawn a fake terminal, and Quoting checks
 * shellQuote and powerShellQuote on their own. Every test builds its own FakeSystem, so files
 * never carry over between cases.
 */
#include "tools/launch_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tools/detect.h"
#include "tools/fake_system.h"

namespace vorlane::tools {
namespace {

using test::FakeSystem;

// Fills only ID, Exe, LaunchMode and Installed, and every other field keeps the Tool's defaults.
// installed defaults to true, so only the refusal cases pass false.
Tool makeTool(const std::string& id, const std::string& exe, const std::string& mode, bool installed = true) {
  Tool tool;
  tool.LaunchMode = mode;
  tool.ID = id;
  tool.Installed = installed;
  tool.Exe = exe;
  return tool;
}

// "cli" is the mode whose launches write a script in the tests below.
Tool cliTool(const std::string& id, const std::string& exe) {
  return makeTool(id, exe, "cli");
}

// The mask keeps the setuid, setgid and sticky bits as well as the permission bits, so a
// comparison with 0700 also fails if any of those are set. A failed stat is recorded as a test
// failure that names the path.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs a program with a fixed environment and waits for it; its exit status.
int runAndWait(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The const_casts are needed because posix_spawn takes char* arrays. The strings stay owned by
  // args and env for the whole call.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  // The shell's complaint about a missing folder would only clutter the test output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The redirection applies to the spawned child only, not to the test process.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // envp replaces the child's environment entirely, so the script sees only the PATH it is given.
  // posix_spawn does not search PATH, so argv[0] must be a full path.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure returns -1, the same as a death by signal, so callers can compare the result
  // with exact exit codes.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Calls pred up to 500 times with 10 ms pauses, about five seconds in all, and returns true as
// soon as it holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The search directories of a home "/h'" after a tool folder "/t x", as one quoted shell word.
const std::string kShellPath =
    R"('/t x:/h'\''/.local/bin:/h'\''/.volta/bin:/h'\''/.bun/bin:/h'\''/.npm-global/bin:/h'\''/.cargo/bin:)"
    R"(/h'\''/.opencode/bin:/h'\''/.codebuddy/bin:/h'\''/.factory/bin:/h'\''/go/bin:/h'\''/AppData/Roaming/npm:)"
    R"(/h'\''/AppData/Local/codebuddy/bin:/opt/homebrew/bin:/usr/local/bin')";

// The home "/h'" and an executable path with a space and an apostrophe exercise the shell quoting.
// In the script the home becomes '/h'\''': the apostrophe closes the quote, is escaped, and a new
// quote opens. The tool's own folder comes first in PATH, then the home's command-line folders,
// then the old "$PATH".
TEST(LaunchCommand, DarwinScriptInTerminal) {
  FakeSystem s;
  const std::string data = s.path("data");
  // The terminal search folder is empty because darwin opens the script with Terminal through
  // /usr/bin/open.
  auto command = launchCommand(cliTool("claude", "/t x/it's claude"), "/h'", data, "darwin", "");
  ASSERT_TRUE(command) << command.error().Message;
  const std::string script = data + "/claude.command";
  // The script is named after the tool ID with ".command" and sits directly in the data folder.
  EXPECT_EQ(*command, (Command{"/usr/bin/open", {"-a", "Terminal", script}}));
  EXPECT_EQ(s.dir().read("data/claude.command"),
            "#!/bin/sh\n"
            "cd '/h'\\''' || exit 1\n"
            "export PATH=" +
                kShellPath +
                ":\"$PATH\"\n"
                "'/t x/it'\\''s claude'\n");
  // Only the owner may read, write or run the script.
  EXPECT_EQ(modeOf(script), 0700u);
}

// The PowerShell script uses CRLF line ends and single-quoted literals. With
// $ErrorActionPreference set to 'Stop', a failing Set-Location halts the script instead of running
// the tool in another folder.
TEST(LaunchCommand, WindowsPowerShellScript) {
  FakeSystem s;
  const std::string data = s.path("data");
  // A typographic apostrophe also ends a PowerShell string, so it is doubled like the plain one.
  const std::string home = "C:\\Users\\o'n\xE2\x80\x99x";
  auto command = launchCommand(cliTool("goose", "C:\\Tools\\goose.exe"), home, data, "windows", "");
  ASSERT_TRUE(command) << command.error().Message;
  const std::string script = data + "/goose.ps1";
  EXPECT_EQ(*command,
            (Command{"powershell.exe",
                     {"-NoLogo", "-NoProfile", "-NoExit", "-ExecutionPolicy", "Bypass", "-File", script}}));
  // Each apostrophe in the home is doubled, so "o'n" becomes "o''n" and the typographic one is
  // doubled the same way. The home's folders are joined with forward slashes and separated by ';'.
  // A trailing ';' comes before + $env:Path, and goose receives the argument 'session'.
  const std::string h = "C:\\Users\\o''n\xE2\x80\x99\xE2\x80\x99x";
  EXPECT_EQ(s.dir().read("data/goose.ps1"),
            "\xEF\xBB\xBF$ErrorActionPreference = 'Stop'\r\n"
            "Set-Location -LiteralPath '" +
                h +
                "'\r\n"
                "$env:Path = 'C:\\Tools;" +
                h + "/.local/bin;" + h + "/.volta/bin;" + h + "/.bun/bin;" + h + "/.npm-global/bin;" + h +
                "/.cargo/bin;" + h + "/.opencode/bin;" + h + "/.codebuddy/bin;" + h + "/.factory/bin;" + h +
                "/go/bin;" + h + "/AppData/Roaming/npm;" + h +
                "/AppData/Local/codebuddy/bin;/opt/homebrew/bin;/usr/local/bin;' + $env:Path\r\n"
                "& 'C:\\Tools\\goose.exe' 'session'\r\n");
}

TEST(LaunchCommand, LinuxScriptInTerminalEmulator) {
  FakeSystem s;
  const std::string data = s.path("data");
  const std::string terminal = s.program("term/x-terminal-emulator");
  // Only x-terminal-emulator exists in the search folder, so it is chosen and is given the script
  // after -e.
  auto command = launchCommand(cliTool("openclaw", "/t x/openclaw"), "/h'", data, "linux", s.path("term"));
  ASSERT_TRUE(command) << command.error().Message;
  EXPECT_EQ(*command, (Command{terminal, {"-e", data + "/openclaw.command"}}));
  EXPECT_EQ(s.dir().read("data/openclaw.command"), "#!/bin/sh\ncd '/h'\\''' || exit 1\nexport PATH=" +
                                                       kShellPath + ":\"$PATH\"\n'/t x/openclaw' 'tui'\n");
  EXPECT_EQ(modeOf(data + "/openclaw.command"), 0700u);
}

// Each argument is quoted on its own. goose gets session, openclaw gets tui, and claude and
// codebuddy get none.
TEST(LaunchCommand, ToolArgumentsOnTheLastLine) {
  struct Case {
    std::string id, lastLine;
  };
  for (const Case& c : std::vector<Case>{{"goose", "'/t/goose' 'session'"},
                                         {"openclaw", "'/t/openclaw' 'tui'"},
                                         {"claude", "'/t/claude'"},
                                         {"codebuddy", "'/t/codebuddy'"}}) {
    FakeSystem s;
    ASSERT_TRUE(launchCommand(cliTool(c.id, "/t/" + c.id), "/h", s.path("data"), "darwin", ""));
    const std::string script = s.dir().read("data/" + c.id + ".command");
    // Checking the whole final line means an extra argument or a missing final newline would fail.
    EXPECT_TRUE(script.ends_with("\n" + c.lastLine + "\n")) << script;
  }
}

// Taken together, the cases give the preference order x-terminal-emulator, gnome-terminal,
// konsole, xfce4-terminal, xterm. The flag before the script depends on the terminal: "--" for
// gnome-terminal, "-x" for xfce4-terminal and "-e" for the others.
TEST(LaunchCommand, TerminalFallbacks) {
  struct Case {
    std::vector<std::string> installed;
    std::string program, flag;  // empty program: no terminal
  };
  const std::vector<Case> cases = {
      {{"x-terminal-emulator", "xterm"}, "x-terminal-emulator", "-e"},
      {{"gnome-terminal", "konsole", "xterm"}, "gnome-terminal", "--"},
      {{"konsole", "xfce4-terminal"}, "konsole", "-e"},
      {{"xfce4-terminal", "xterm"}, "xfce4-terminal", "-x"},
      {{"xterm"}, "xterm", "-e"},
      {{"-x-terminal-emulator", "xterm"}, "xterm", "-e"},  // "-": present but not executable
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    FakeSystem s;
    s.folder("bin");
    for (const std::string& name : c.installed) {
      // Mode 0644 gives a file with the right name that cannot be run, which must be passed over
      // for the next terminal.
      if (name[0] == '-')
        s.program("bin/" + name.substr(1), 0644);
      else
        s.program("bin/" + name);
    }
    auto command = launchCommand(cliTool("kimi", "/t/kimi"), "/h", s.path("data"), "linux", s.path("bin"));
    // With no terminal the error is not user-facing, and no script exists, so the terminal is
    // looked up before anything is written.
    if (c.program.empty()) {
      ASSERT_FALSE(command);
      EXPECT_FALSE(command.error().userFacing());
      EXPECT_FALSE(s.dir().exists("data/kimi.command")) << "nothing is written when nothing can run it";
      continue;
    }
    ASSERT_TRUE(command) << c.program;
    EXPECT_EQ(*command, (Command{s.path("bin/" + c.program), {c.flag, s.path("data/kimi.command")}}));
  }
}

TEST(LaunchCommand, DirectLaunches) {
  struct Case {
    std::string platform, id, mode, exe;
    std::vector<std::string> path;  // programs in the search folder
    std::string program;            // "@x" stands for the search folder's program x
    std::vector<std::string> args;
  };
  const std::string bundle = "/Applications/Codex.app";
  const std::string entry = "/u/share/applications/vendor/codex.desktop";
  const std::vector<Case> cases = {
      {"darwin", "codex", "desktop", bundle, {}, "/usr/bin/open", {"-a", bundle}},
      {"darwin",
       "workbuddy",
       "",
       "/Applications/WorkBuddy.app",
       {},
       "/usr/bin/open",
       {"-a", "/Applications/WorkBuddy.app"}},
      {"windows", "codex", "desktop", "C:\\Apps\\Codex.LNK", {}, "explorer.exe", {"C:\\Apps\\Codex.LNK"}},
      {"windows",
       "codex",
       "desktop",
       "shell:AppsFolder\\OpenAI.Codex",
       {},
       "explorer.exe",
       {"shell:AppsFolder\\OpenAI.Codex"}},
      {"windows", "codex", "desktop", "C:\\Apps.lnk\\Codex.exe", {}, "C:\\Apps.lnk\\Codex.exe", {}},
      {"linux", "codex", "desktop", entry, {"gio", "gtk-launch"}, "@gio", {"launch", entry}},
      {"linux", "codex", "desktop", entry, {"gtk-launch"}, "@gtk-launch", {"vendor-codex.desktop"}},
      {"linux", "workbuddy", "", "/opt/WorkBuddy/workbuddy", {}, "/opt/WorkBuddy/workbuddy", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.exe);
    FakeSystem s;
    s.folder("bin");
    for (const std::string& name : c.path) s.program("bin/" + name);
    Tool tool = makeTool(c.id, c.exe, c.mode);
    auto command = launchCommand(tool, "/h", s.path("data"), c.platform, s.path("bin"));
    ASSERT_TRUE(command) << command.error().Message;
    // A leading '@' is resolved to the program of that name in this case's search folder.
    const std::string program = c.program[0] == '@' ? s.path("bin/" + c.program.substr(1)) : c.program;
    EXPECT_EQ(*command, (Command{program, c.args}));
    // The data folder is not even created.
    EXPECT_FALSE(s.dir().exists("data")) << "a direct launch writes no script";
  }

  // The bin folder is never created here, so neither gio nor gtk-launch is found and a linux
  // desktop entry cannot be opened.
  FakeSystem s;
  Tool tool = makeTool("codex", entry, "desktop");
  EXPECT_FALSE(launchCommand(tool, "/h", s.path("data"), "linux", s.path("bin")));
}

// The refused tools are an unknown ID with an empty mode, a tool that is not installed, an empty
// Exe, and an uninstalled desktop tool. Each is refused on all three platforms with the same
// user-facing message and status 400, before the data folder is created.
TEST(LaunchCommand, RefusesToolsThatCannotBeStarted) {
  std::vector<Tool> refused = {
      makeTool("nope", "/t/nope", ""),
      makeTool("claude", "/t/claude", "cli", false),
      makeTool("claude", "", "cli"),
      makeTool("kimi", "", "desktop", false),
  };
  for (const Tool& tool : refused) {
    FakeSystem s;
    for (const char* platform : {"darwin", "windows", "linux"}) {
      auto command = launchCommand(tool, "/h", s.path("data"), platform, "");
      ASSERT_FALSE(command) << tool.ID;
      EXPECT_EQ(command.error().Message, "请先安装这个工具。");
      EXPECT_EQ(command.error().Status, 400);
    }
    EXPECT_FALSE(s.dir().exists("data"));
  }
  FakeSystem s;
  // Launch takes no platform or search folder, yet it refuses the uninstalled tool with the same
  // message.
  auto launched = Launch(refused[1], "/h", s.path("data"));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().Message, "请先安装这个工具。");
}

// The second launch overwrites the script instead of appending. The listing shows it leaves no
// second file, and the mode stays 0700.
TEST(LaunchCommand, SecondLaunchReplacesTheScript) {
  FakeSystem s;
  const std::string data = s.path("data");
  ASSERT_TRUE(launchCommand(cliTool("claude", "/old/claude"), "/h", data, "darwin", ""));
  ASSERT_TRUE(launchCommand(cliTool("claude", "/new/claude"), "/h", data, "darwin", ""));
  EXPECT_TRUE(s.dir().read("data/claude.command").ends_with("\n'/new/claude'\n"));
  EXPECT_EQ(s.dir().list("data"), std::vector<std::string>{"claude.command"});
  EXPECT_EQ(modeOf(data + "/claude.command"), 0700u);
}

// The generated script itself, run by /bin/sh: the quoting holds, the working folder is the home, the
// PATH is in order and the tool gets its arguments.
class ScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home's name holds an apostrophe, a command substitution and double quotes. If any of
    // them were not quoted, the shell would split the name or run touch.
    home = s.folder("o'brien $(touch pwned) \"x\"");
    // The nvm folder is created so that cliDirectories(home) includes a node version folder, which
    // the test below looks for in PATH.
    s.folder("o'brien $(touch pwned) \"x\"/.nvm/versions/node/v1/bin");
    record = s.path("record");
    // The fake tool writes its working folder, its PATH and each argument in brackets to record.
    // The record path is spliced into shell text, so it is quoted with shellQuote.
    tool = s.program("it's bin/goose", 0755,
                     "#!/bin/sh\n{ pwd; printf '%s\\n' \"$PATH\"; for a in \"$@\"; do printf '[%s]\\n' "
                     "\"$a\"; done; } > " +
                         shellQuote(record) + "\n");
    s.program("term/xterm");
    auto command = launchCommand(cliTool("goose", tool), home, s.path("data"), "linux", s.path("term"));
    ASSERT_TRUE(command) << command.error().Message;
    // The script path is the last argument of "xterm -e script".
    script = command->args.back();
  }
  FakeSystem s;
  std::string home, record, tool, script;
};

TEST_F(ScriptRun, ChangesToHomeAndExtendsPath) {
  // The script starts with only /usr/bin:/bin in PATH. The expected PATH is the tool's folder,
  // then cliDirectories(home) in order, then that original value.
  ASSERT_EQ(runAndWait({"/bin/sh", script}, {"PATH=/usr/bin:/bin"}), 0);
  std::string expectedPath = s.path("it's bin");
  for (const std::string& dir : cliDirectories(home)) expectedPath += ":" + dir;
  expectedPath += ":/usr/bin:/bin";
  EXPECT_NE(expectedPath.find("/.nvm/versions/node/v1/bin:"), std::string::npos);
  EXPECT_EQ(s.dir().read("record"), home + "\n" + expectedPath + "\n[session]\n");
  // If either cd or the PATH line had expanded $(touch pwned), a file named pwned would exist in
  // one of these two folders.
  EXPECT_FALSE(s.dir().exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists(home + "/pwned"));
}

TEST_F(ScriptRun, StopsWhenHomeCannotBeEntered) {
  // Once the home is removed, cd fails, and "|| exit 1" ends the script with status 1 before the
  // tool runs, so no record is written.
  std::filesystem::remove_all(home);
  EXPECT_EQ(runAndWait({"/bin/sh", script}, {"PATH=/usr/bin:/bin"}), 1);
  EXPECT_FALSE(s.dir().exists("record"));
}

TEST(StartDetached, RunsThroughTheTerminalAndReapsIt) {
  FakeSystem s;
  const std::string home = s.folder("home");
  // The fake terminal insists on -e and then execs the script it was given, standing in for a real
  // emulator.
  s.program("term/x-terminal-emulator", 0755, "#!/bin/sh\n[ \"$1\" = -e ] || exit 2\nexec \"$2\"\n");
  const std::string tool =
      s.program("bin/claude", 0755,
                "#!/bin/sh\npwd > " + shellQuote(s.path("record.tmp")) + "\nmv " +
                    shellQuote(s.path("record.tmp")) + " " + shellQuote(s.path("record")) + "\n");
  auto command = launchCommand(cliTool("claude", tool), home, s.path("data"), "linux", s.path("term"));
  ASSERT_TRUE(command) << command.error().Message;
  // startDetached returns the pid of the terminal it spawned, which is used below to check that
  // the process was reaped.
  auto pid = startDetached(*command);
  ASSERT_TRUE(pid) << pid.error().Message;
  ASSERT_TRUE(eventually([&] { return s.dir().exists("record"); }));
  EXPECT_EQ(s.dir().read("record"), home + "\n");
  // A zombie still answers kill(pid, 0); a reaped process does not.
  EXPECT_TRUE(eventually([&] { return ::kill(*pid, 0) != 0 && errno == ESRCH; }));
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
  FakeSystem s;
  // A missing program is reported at once as an error that is not user-facing and that names the
  // path.
  auto pid = startDetached(Command{s.path("missing/terminal"), {"-e", "x"}});
  ASSERT_FALSE(pid);
  EXPECT_FALSE(pid.error().userFacing());
  EXPECT_NE(pid.error().Message.find("missing/terminal"), std::string::npos);
}

// Both quoters wrap the text in single quotes, so $(...), backticks, double quotes and $env:Path
// stay literal. The empty string becomes ''. The shell form turns each plain apostrophe into '\''
// and leaves other characters alone. The PowerShell form doubles the apostrophe and, as the
// escaped cases show, doubles some other quote characters but not those of the last case.
TEST(Quoting, OneWordInBothLanguages) {
  struct Case {
    std::string in, shell, powershell;
  };
  for (const Case& c : std::vector<Case>{
           {"", "''", "''"},
           {"plain", "'plain'", "'plain'"},
           {"it's", R"('it'\''s')", "'it''s'"},
           {"''", R"(''\'''\''')", "''''''"},
           {"$(x) `y` \"z\" $env:Path", "'$(x) `y` \"z\" $env:Path'", "'$(x) `y` \"z\" $env:Path'"},
           {"\xE2\x80\x98q\xE2\x80\x9B", "'\xE2\x80\x98q\xE2\x80\x9B'",
            "'\xE2\x80\x98\xE2\x80\x98q\xE2\x80\x9B\xE2\x80\x9B'"},
           {"\xE2\x80\x9C\xE2\x80\x9D", "'\xE2\x80\x9C\xE2\x80\x9D'",
            "'\xE2\x80\x9C\xE2\x80\x9D'"},  // double quotes
       }) {
    EXPECT_EQ(shellQuote(c.in), c.shell) << c.in;
    EXPECT_EQ(powerShellQuote(c.in), c.powershell) << c.in;
  }
}

}  // namespace
}  // namespace vorlane::tools
