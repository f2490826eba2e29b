// The App's operations behind the tool buttons: rescan, open, disconnect, external pages and notes.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "app/app.h"
#include "core/crypto.h"
#include "core/files.h"
#include "tools/catalog.h"
#include "tools/detect.h"
#include "tools/launch_command.h"
#include "tools/note.h"
#include "tools/scan.h"

// Passed to posix_spawnp so the desktop opener inherits this process's environment.
extern char** environ;

namespace vorlane::app {

namespace {

constexpr std::string_view kGeneric = "暂时没有完成，请重试。";
constexpr std::string_view kClaudeDesktopNote =
    "配置已写入。若 Claude 已在运行，请完全退出 Claude 并重新打开，再新建会话选择模型。";

// Selects the restart note after a successful open of the Claude desktop application.
bool claudeDesktop(const tools::Tool& t) {
  return t.ID == "claude" && t.LaunchMode == tools::kModeDesktop;
}

}  // namespace

// The tool list is built before `mu` is taken, so the scan runs unlocked; only adopting it into
// `tools` holds the lock.
void App::Scan() {
  std::vector<tools::Tool> fresh = tools::Tools(Home);
  std::lock_guard lock(mu);
  tools::adoptScan(tools, std::move(fresh), Data);
}

void App::setNote(const std::string& id, std::string type, std::string text) {
  std::lock_guard lock(mu);
  tools::setNote(tools, id, std::move(type), std::move(text));
}

// The `op` lock makes Open and Disconnect run one at a time, while `mu` is held only briefly
// around shared state. Progress notes are posted as each step starts.
Status App::Open(const std::string& id) {
  if (!tools::findCatalogEntry(id)) return unexpected(fail("找不到这个工具。"));
  std::lock_guard opLock(op);
  setNote(id, "progress", "正在准备…");

  // Every failure from here on leaves its message on the tool's row.
  auto failed = [&](Error e) {
    // Messages marked user-facing are shown as they are; any other error shows the generic retry
    // message.
    setNote(id, "error", e.userFacing() ? e.Message : std::string(kGeneric));
    return unexpected(std::move(e));
  };

  auto sessionCopy = authorize();
  if (!sessionCopy) return failed(sessionCopy.error());
  // Rescans so that `Installed` reflects the disk after sign-in.
  Scan();

  uint64_t started;
  tools::Tool tool;
  std::string token;
  {
    std::lock_guard lock(mu);
    // The epoch is read together with the tool and its token; if it differs once the files are
    // written, the sign-in changed meanwhile.
    started = epoch;
    for (const auto& t : tools)
      if (t.ID == id) tool = t;
    token = device.Tokens[id];
  }
  if (!tool.Installed) return failed(fail("请先安装这个工具。"));

  // Open-only tools are launched without writing any configuration.
  if (tool.OpenOnly) {
    if (auto launched = Launch(tool, Home, Data); !launched)
      return failed(fail(tool.Name + " 桌面端未能打开。"));
    setNote(id, "info", "已打开桌面端。");
    return {};
  }

  // If either hook is unset, the open fails with the generic message.
  if (!routeForOpen || !configureTarget) return failed(fail(std::string(kGeneric)));
  auto route = routeForOpen(*sessionCopy, id);
  if (!route) return failed(route.error());
  setNote(id, "progress", "正在连接…");

  if (auto configured = configureTarget(tool, *route, device.Port, token); !configured)
    return failed(configured.error());

  bool lost;
  {
    std::lock_guard lock(mu);
    lost = epoch != started;
  }
  // Files written for the old sign-in are put back; the Restore result is ignored because the open
  // is reported as failed anyway.
  if (lost) {
    (void)Files.Restore(id);
    return failed(fail("登录状态已变化，请重新打开。"));
  }

  setNote(id, "progress", "正在打开…");
  // A failed launch also restores the tool's files, so it is not left pointing at the gateway.
  if (auto launched = Launch(tool, Home, Data); !launched) {
    (void)Files.Restore(id);
    return failed(fail("工具未能打开，已尝试恢复原设置。请重试。"));
  }

  {
    std::lock_guard lock(mu);
    for (auto& t : tools)
      if (t.ID == id) t.Connected = true;
  }
  if (claudeDesktop(tool))
    setNote(id, "info", std::string(kClaudeDesktopNote));
  else if (id == "workbuddy")
    setNote(id, "success", "已打开。新任务中选择「沃岚 · 推荐」即可使用。");
  else
    setNote(id, "success", "已打开，开始一个新任务吧。");
  return {};
}

// Restores the tool's files first; only then are the flag cleared and a new random token stored.
// The device record is encoded under `mu` and written to disk outside it.
Status App::Disconnect(const std::string& id) {
  if (!tools::findCatalogEntry(id)) return unexpected(fail("找不到这个工具。"));
  std::lock_guard opLock(op);
  auto kept = Files.Restore(id);
  if (!kept) return unexpected(fail("恢复暂未完成，请重试。"));

  std::string record;
  {
    std::lock_guard lock(mu);
    for (auto& t : tools)
      if (t.ID == id) t.Connected = false;
    device.Tokens[id] = crypto::randomToken();
    record = device.encode();
  }
  VORLANE_CHECK(files::atomicWrite(files::join(Data, kDeviceFile), record));
  // A true flag from Restore selects the message saying the tool's own current configuration was
  // kept.
  setNote(id, "success", *kept ? "已断开。工具更新过设置，已保留它的当前配置。" : "已恢复原来的设置。");
  return {};
}

// An unknown action leaves the target empty, and the https prefix check then refuses it. The same
// check refuses a download address that is not https.
Status App::External(const std::string& action, const std::string& id) {
  std::string accountPage = "/app/wallet", download;
  {
    std::lock_guard lock(mu);
    if (session && session->Mode == "newapi") accountPage = "/vorlane/";
    for (const auto& t : tools)
      if (t.ID == id) download = t.Download;
  }
  std::string target;
  if (action == "account" || action == "support")
    target = Account->Origin + accountPage;
  else if (action == "forgot")
    target = Account->Origin + "/forgot-password";
  else if (action == "register")
    target = Account->Origin + "/sign-up";
  else if (action == "install")
    target = download;
  if (target.rfind("https://", 0) != 0) return unexpected(fail("无法打开这个页面。"));
  // An installed OpenURL hook replaces the desktop opener.
  if (OpenURL) return OpenURL(target);

  return openWithDesktop(target);
}

// Waits for the opener and retries waitpid when a signal interrupts it. A nonzero exit is
// reported, and a signal death is reported as 128 plus the signal number, for example 15 gives
// 143.
Status openWithDesktop(const std::string& url) {
  // The desktop's own opener; the address is one argument, never read by a shell.
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid;
  int err = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return unexpected(files::systemError("start", program, err));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return unexpected(
        plainError(program + ": exit status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))));
  return {};
}

}  // namespace vorlane::app
