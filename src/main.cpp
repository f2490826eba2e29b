// Process entry: the command line, the directories, the service origin, the App, the background
// tasks, and then either the development web mode or the desktop application.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/startup_log.h"
#include "core/files.h"
#include "core/http/server.h"
#include "web/page_handler.h"

#ifdef VORLANE_HAVE_SHELL
#include "shell/desktop.h"
#endif

namespace {

using namespace vorlane;

constexpr const char* kDefaultOrigin = "https://vorlane.top";

void usage(FILE* out, const char* program) {
  std::fprintf(out, "Usage of %s:\n  -web string\n    \t仅开发验证：在指定的回环地址提供界面\n", program);
}

// Reads the one option, accepting "-web X", "-web=X", "--web X" and "--web=X" like a standard flag
// parser; anything else ends the process with the usage text.
std::string parseWebFlag(int argc, char** argv) {
  std::string web;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "-h" || arg == "-help" || arg == "--help" || arg == "--h") {
      usage(stderr, argv[0]);
      std::exit(0);
    }
    std::string name = arg;
    if (name.rfind("--", 0) == 0)
      name = name.substr(2);
    else if (name.rfind("-", 0) == 0)
      name = name.substr(1);
    else
      break;  // the first non-option ends the options
    auto eq = name.find('=');
    std::string key = name.substr(0, eq);
    if (key != "web") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", key.c_str());
      usage(stderr, argv[0]);
      std::exit(2);
    }
    if (eq != std::string::npos) {
      web = name.substr(eq + 1);
    } else if (i + 1 < argc) {
      web = argv[++i];
    } else {
      std::fprintf(stderr, "flag needs an argument: -web\n");
      usage(stderr, argv[0]);
      std::exit(2);
    }
  }
  return web;
}

std::string homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

// The per-user configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
std::string configDirectory() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    if (x[0] != '/') return {};
    return x;
  }
  if (const char* h = std::getenv("HOME"); h && *h) return files::join(h, ".config");
  return {};
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Both are joined before the process ends: the libraries' exit handlers must not run under them.
struct BackgroundTasks {
  std::jthread resume;
  std::jthread poller;
};

// The resume task once, and the poll task at once and then every 30 seconds, one call at a time.
// A poll that outlasts the period is followed right away by the next; missed ticks are dropped.
BackgroundTasks startBackgroundTasks(const std::shared_ptr<app::App>& a) {
  BackgroundTasks tasks;
  tasks.resume = std::jthread([a] { a->Resume(); });
  tasks.poller = std::jthread([a](std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::seconds(30);
    auto next = clock::now();
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested() && !a->ctx().stop_requested()) {
      a->Poll();
      next += period;
      if (auto now = clock::now(); next < now) next = now;
      std::unique_lock lock(m);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
  });
  return tasks;
}

}  // namespace

int main(int argc, char** argv) {
  std::string web = parseWebFlag(argc, argv);

  std::string home = homeDirectory();
  if (home.empty()) app::fatal("无法读取当前用户目录");
  std::string config = configDirectory();
  if (config.empty()) app::fatal("无法读取应用设置目录");
  std::string data = files::join(config, "Vorlane");

  bool development = env("VORLANE_DEVELOPMENT") == "1";
  if (development) {
    if (std::string h = env("VORLANE_TEST_HOME"); !h.empty()) home = h;
    if (std::string d = env("VORLANE_TEST_DATA"); !d.empty()) data = d;
  }
  std::string origin = env("VORLANE_SERVICE_ORIGIN");
  if (origin.empty()) origin = kDefaultOrigin;

#ifdef VORLANE_HAVE_SHELL
  // The desktop application takes its single-instance role before the App exists: a second start must
  // not open another gateway or write the device record, only bring the first window back.
  std::unique_ptr<shell::Desktop> desktop;
  if (web.empty()) {
    auto claimed = shell::Desktop::claim(data);
    if (!claimed) app::fatal("沃岚未能运行：" + claimed.error().Message);
    if (!*claimed) return 0;
    desktop = std::move(*claimed);
  }
#endif

  auto created = app::App::New(home, data, origin, development);
  if (!created) app::fatal("未能启动沃岚：" + created.error().Message);
  std::shared_ptr<app::App> a = *created;

  web::PageHandler pages(web::PageTree::builtIn(), a->CSRF, web,
                         [a](http::Request& req, http::ResponseWriter& res) { a->API(req, res); });
  BackgroundTasks tasks = startBackgroundTasks(a);

  if (!web.empty()) {
    if (!development) app::fatal("界面验证模式需要开发标记");
    if (web.size() < 10 || web.rfind("127.0.0.1:", 0) != 0) app::fatal("验证模式仅支持本机回环地址");
    http::ServerOptions options;
    options.headerTimeout = std::chrono::milliseconds(0);
    auto server = http::Server::listen(
        web, [&pages](http::Request& req, http::ResponseWriter& res) { pages(req, res); }, options);
    if (!server) app::fatal(server.error().Message);
    std::fprintf(stdout, "serving http://%s/\n", web.c_str());
    std::fflush(stdout);
    Error ended = (*server)->serve();
    app::fatal(ended.Message);
  }

#ifdef VORLANE_HAVE_SHELL
  int status = desktop->run(a, pages, development);
  tasks.poller.request_stop();
  a->Close();  // also ends a resume still waiting on the service
  return status;
#else
  app::logLine("沃岚未能运行：这个版本没有桌面界面");
  a->Close();
  return 1;
#endif
}
