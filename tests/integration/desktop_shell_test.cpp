// The desktop application on a virtual display (Xvfb) with a window manager (openbox), a private
// session bus and the development service, started as a user would start it: the window, the sign-in
// screen drawn inside it, single instance, closing to the tray, the tray menu over D-Bus, and the
// lock-file fallback without a bus.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <dirent.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "core/http/client.h"
#include "core/json.h"
#include "support/child.h"
#include "support/devservice.h"
#include "support/process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vorlane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPageConnected = "界面已连接（开发模式）";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/vorlane/Menu";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// The current environment with the overrides applied (an empty value removes the variable).
std::vector<std::string> environWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!overrides.contains(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [name, value] : overrides)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

// A virtual display on a free display number, with a window manager as users have one.
struct VirtualDisplay {
  std::unique_ptr<test::Child> server;
  std::unique_ptr<test::Child> windowManager;
  std::string name;  // ":N"
  std::string failure;

  VirtualDisplay() {
    std::string xvfb = test::findProgram("Xvfb");
    if (xvfb.empty()) {
      failure = "Xvfb is not installed";
      return;
    }
    server = std::make_unique<test::Child>(
        std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    auto number = server->firstLine(15s);
    if (!number || number->empty()) {
      failure = "Xvfb did not start: " + server->stderrText();
      server.reset();
      return;
    }
    name = ":" + *number;
    std::string openbox = test::findProgram("openbox");
    if (openbox.empty()) {
      failure = "openbox is not installed";
      return;
    }
    windowManager = std::make_unique<test::Child>(std::vector<std::string>{openbox, "--sm-disable"},
                                                  std::map<std::string, std::string>{{"DISPLAY", name}});
  }
};

// A private session bus whose activated services (the keyring) live in the test's home.
struct PrivateBus {
  std::unique_ptr<test::Child> daemon;
  std::string address;

  explicit PrivateBus(const test::TempDir& dir) {
    std::string program = test::findProgram("dbus-daemon");
    if (program.empty()) return;
    daemon = std::make_unique<test::Child>(
        std::vector<std::string>{program, "--session", "--nofork", "--print-address=1"},
        std::map<std::string, std::string>{{"HOME", dir.file("realhome")}, {"XDG_DATA_HOME", ""}});
    address = daemon->firstLine(10s).value_or("");
  }
};

// Sends WM_DELETE_WINDOW to a window, as a window manager's close button does. Xlib is loaded at run
// time so that the test program needs no X development files.
class X11 {
 public:
  explicit X11(const std::string& display) {
    lib_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    open_ = reinterpret_cast<void* (*)(const char*)>(::dlsym(lib_, "XOpenDisplay"));
    atom_ = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(::dlsym(lib_, "XInternAtom"));
    send_ = reinterpret_cast<int (*)(void*, unsigned long, int, long, void*)>(::dlsym(lib_, "XSendEvent"));
    flush_ = reinterpret_cast<int (*)(void*)>(::dlsym(lib_, "XFlush"));
    close_ = reinterpret_cast<int (*)(void*)>(::dlsym(lib_, "XCloseDisplay"));
    getImage_ = reinterpret_cast<GetImage>(::dlsym(lib_, "XGetImage"));
    getPixel_ = reinterpret_cast<unsigned long (*)(void*, int, int)>(::dlsym(lib_, "XGetPixel"));
    destroyImage_ = reinterpret_cast<int (*)(void*)>(::dlsym(lib_, "XDestroyImage"));
    if (open_ && atom_ && send_ && flush_ && close_ && getImage_ && getPixel_ && destroyImage_) {
      display_ = open_(display.c_str());
    }
  }
  ~X11() {
    if (display_) close_(display_);
    if (lib_) ::dlclose(lib_);
  }
  bool ready() const { return display_ != nullptr; }

  bool closeWindow(unsigned long window) {
    struct ClientMessage {
      int type;
      unsigned long serial;
      int sendEvent;
      void* display;
      unsigned long window;
      unsigned long messageType;
      int format;
      long data[5];
    };
    union Event {
      ClientMessage message;
      long pad[24];
    } event{};
    constexpr int kClientMessage = 33;
    event.message.type = kClientMessage;
    event.message.display = display_;
    event.message.window = window;
    event.message.messageType = atom_(display_, "WM_PROTOCOLS", 0);
    event.message.format = 32;
    event.message.data[0] = static_cast<long>(atom_(display_, "WM_DELETE_WINDOW", 0));
    event.message.data[1] = 0;  // CurrentTime
    bool sent = send_(display_, window, 0, 0, &event) != 0;
    flush_(display_);
    return sent;
  }

  // The window's pixels as 0xRRGGBB, row by row; empty when it cannot be read.
  std::vector<uint32_t> capture(unsigned long window, int width, int height) {
    constexpr int kZPixmap = 2;
    void* image = getImage_(display_, window, 0, 0, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), ~0UL, kZPixmap);
    if (!image) return {};
    std::vector<uint32_t> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        pixels.push_back(static_cast<uint32_t>(getPixel_(image, x, y) & 0xFFFFFF));
    destroyImage_(image);
    return pixels;
  }

 private:
  using GetImage = void* (*)(void*, unsigned long, int, int, unsigned, unsigned, unsigned long, int);
  void* lib_ = nullptr;
  void* display_ = nullptr;
  void* (*open_)(const char*) = nullptr;
  unsigned long (*atom_)(void*, const char*, int) = nullptr;
  int (*send_)(void*, unsigned long, int, long, void*) = nullptr;
  int (*flush_)(void*) = nullptr;
  int (*close_)(void*) = nullptr;
  GetImage getImage_ = nullptr;
  unsigned long (*getPixel_)(void*, int, int) = nullptr;
  int (*destroyImage_)(void*) = nullptr;
};

// A screen with content across the window, as the sign-in screen has (its card and the tool list):
// many colours, and the background under three quarters of it. A blank window is one colour; the
// loading screen, one small mark on the background, is about nine tenths background.
bool drawn(const std::vector<uint32_t>& pixels) {
  if (pixels.empty()) return false;
  std::map<uint32_t, std::size_t> counts;
  for (uint32_t p : pixels) ++counts[p];
  std::size_t most = 0;
  for (const auto& [colour, n] : counts) most = std::max(most, n);
  return counts.size() >= 16 && most < pixels.size() * 3 / 4;
}

// Keeps a screenshot for people to look at when the tests write their output somewhere.
void keepScreenshot(const std::vector<uint32_t>& pixels, int width, int height, const std::string& name) {
  const char* dir = std::getenv("VORLANE_TEST_OUTPUT");
  if (!dir || !*dir || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return;
  std::ofstream out(std::string(dir) + "/" + name + ".ppm", std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (uint32_t p : pixels) {
    char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    out.write(rgb, 3);
  }
}

struct AppWindow {
  std::string id;  // "0x..."
  int width = 0, height = 0;
};

// The top-level windows titled "沃岚" at least as large as the window's minimum size (the tray's
// fallback icon window carries the title too, at icon size).
std::vector<AppWindow> appWindows(const std::string& display) {
  // The listing fails when a window goes away while it is read (the window manager's, say): read again.
  auto tree = test::runProgram({"xwininfo", "-root", "-tree"}, "", environWith({{"DISPLAY", display}}), 10s);
  for (int retry = 0; retry < 5 && tree.status != 0; ++retry) {
    std::this_thread::sleep_for(100ms);
    tree = test::runProgram({"xwininfo", "-root", "-tree"}, "", environWith({{"DISPLAY", display}}), 10s);
  }
  std::vector<AppWindow> out;
  std::istringstream lines(tree.output);
  std::string line;
  while (std::getline(lines, line)) {
    auto title = line.find("\"沃岚\":");
    if (title == std::string::npos) continue;
    AppWindow w;
    std::istringstream fields(line);
    fields >> w.id;
    auto geometry = line.find(")  ", title);
    if (geometry == std::string::npos) continue;
    if (std::sscanf(line.c_str() + geometry + 3, "%dx%d", &w.width, &w.height) != 2) continue;
    if (w.width >= 720 && w.height >= 510) out.push_back(w);
  }
  return out;
}

bool viewable(const std::string& display, const std::string& id) {
  auto info = test::runProgram({"xwininfo", "-id", id}, "", environWith({{"DISPLAY", display}}), 10s);
  return info.output.find("Map State: IsViewable") != std::string::npos;
}

// Clicks a tray menu item by its label through the menu the tray item exports on the bus.
bool clickTrayItem(const std::string& bus, const std::string& label) {
  auto env = environWith({{"DBUS_SESSION_BUS_ADDRESS", bus}});
  auto layout =
      test::runProgram({"gdbus", "call", "--session", "--dest", "top.vorlane.desktop", "--object-path",
                        kMenuPath, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"},
                       "", env, 10s);
  // ... <(4, {'label': <'退出沃岚'>}, @av [])> ...
  auto at = layout.output.find("<'" + label + "'>");
  if (at == std::string::npos) return false;
  auto open = layout.output.rfind("<(", at);
  if (open == std::string::npos) return false;
  std::string id = std::to_string(std::atoi(layout.output.c_str() + open + 2));
  auto clicked = test::runProgram(
      {"gdbus", "call", "--session", "--dest", "top.vorlane.desktop", "--object-path", kMenuPath, "--method",
       "com.canonical.dbusmenu.Event", "--", id, "clicked", "<0>", "0"},
      "", env, 10s);
  return clicked.status == 0;
}

// Resident and proportional memory of the process and all its descendants (the web processes).
struct Memory {
  long rssKiB = 0, pssKiB = 0;
  int processes = 0;
};

Memory memoryOf(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      int ppid = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
    }
    ::closedir(proc);
  }
  Memory m;
  for (const auto& [pid, ppid] : parent) {
    pid_t p = pid;
    while (p > 1 && p != root) p = parent.contains(p) ? parent[p] : 0;
    if (p != root) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line)) {
      long value = 0;
      if (std::sscanf(line.c_str(), "Rss: %ld kB", &value) == 1) m.rssKiB += value;
      if (std::sscanf(line.c_str(), "Pss: %ld kB", &value) == 1) m.pssKiB += value;
    }
    ++m.processes;
  }
  return m;
}

int64_t gatewayPort(const test::TempDir& dir) {
  auto device = json::parse(dir.read("data/device.json"));
  return device ? (*device)["Port"].int64().value_or(0) : 0;
}

bool gatewayAnswers(int64_t port) {
  http::ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
  request.timeout = 10s;
  auto answer = http::perform(request);
  return answer && answer->status > 0;
}

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display().failure.empty()) GTEST_SKIP() << "no virtual display: " << display().failure;
    if (!builtWithShell()) GTEST_SKIP() << "this build of the program has no desktop shell";
    ASSERT_FALSE(test::findProgram("xwininfo").empty()) << "xwininfo (x11-utils) is needed";
    ASSERT_FALSE(test::findProgram("gdbus").empty()) << "gdbus (libglib2.0-bin) is needed";
    ASSERT_EQ(service_.error(), "");
  }

  // One display for the test program, started on first use and ended when the program exits.
  static VirtualDisplay& display() {
    static VirtualDisplay shared;
    return shared;
  }

  static bool builtWithShell() {
    test::TempDir dir;
    test::Child probe({test::binPath("vorlane")}, {{"DISPLAY", ""},
                                                   {"WAYLAND_DISPLAY", ""},
                                                   {"VORLANE_DEVELOPMENT", "1"},
                                                   {"VORLANE_TEST_HOME", dir.file("home")},
                                                   {"VORLANE_TEST_DATA", dir.file("data")},
                                                   {"HOME", dir.file("realhome")},
                                                   {"XDG_CONFIG_HOME", ""}});
    probe.wait(20s);
    return probe.stderrText().find("没有桌面界面") == std::string::npos;
  }

  std::map<std::string, std::string> env(const std::string& bus) const {
    return {{"DISPLAY", display().name},
            {"DBUS_SESSION_BUS_ADDRESS", bus},
            {"WAYLAND_DISPLAY", ""},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"VORLANE_DEVELOPMENT", "1"},
            {"VORLANE_TEST_HOME", dir_.file("home")},
            {"VORLANE_TEST_DATA", dir_.file("data")},
            {"VORLANE_SERVICE_ORIGIN", service_.origin()},
            {"HOME", dir_.file("realhome")},
            {"XDG_CONFIG_HOME", ""}};
  }

  // Starts the program and waits until the page inside its window has called the action endpoint.
  std::unique_ptr<test::Child> startAndWaitForPage(const std::map<std::string, std::string>& environment,
                                                   std::chrono::milliseconds* took = nullptr) {
    auto started = Clock::now();
    auto app = std::make_unique<test::Child>(std::vector<std::string>{test::binPath("vorlane")}, environment);
    bool connected = eventually(
        [&] {
          return app->stderrText().find(kPageConnected) != std::string::npos || app->wait(0ms).has_value();
        },
        90s);
    if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_TRUE(connected && !app->wait(0ms)) << "the page did not load: " << app->stderrText();
    return app;
  }

  // A second start: it must end at once with status 0, leaving the first as it was.
  void startSecond(const std::map<std::string, std::string>& environment) {
    std::string device = dir_.read("data/device.json");
    test::Child second({test::binPath("vorlane")}, environment);
    auto status = second.wait(30s);
    ASSERT_TRUE(status) << "a second start kept running";
    EXPECT_EQ(*status, 0) << second.stderrText();
    EXPECT_EQ(second.stderrText().find(kPageConnected), std::string::npos);
    EXPECT_EQ(dir_.read("data/device.json"), device) << "a second start rewrote the device record";
  }

  std::vector<AppWindow> oneWindow() {
    std::vector<AppWindow> windows;
    eventually([&] { return !(windows = appWindows(display().name)).empty(); }, 20s);
    EXPECT_EQ(windows.size(), 1u);
    return windows;
  }

  test::TempDir dir_;
  test::DevService service_;
};

TEST_F(DesktopShell, OneWindowThatClosesToTheTrayAndComesBack) {
  PrivateBus bus(dir_);
  ASSERT_FALSE(bus.address.empty()) << "no private session bus could be started";
  auto environment = env(bus.address);

  std::chrono::milliseconds took{};
  auto app = startAndWaitForPage(environment, &took);
  auto windows = oneWindow();
  ASSERT_EQ(windows.size(), 1u);
  const std::string window = windows[0].id;
  EXPECT_EQ(windows[0].width, 780);
  EXPECT_EQ(windows[0].height, 540);
  EXPECT_TRUE(viewable(display().name, window));

  // The sign-in screen is drawn, not a blank window or the loading screen.
  X11 x(display().name);
  ASSERT_TRUE(x.ready()) << "cannot reach the display through Xlib";
  std::vector<uint32_t> shot;
  EXPECT_TRUE(eventually(
      [&] {
        return drawn(shot = x.capture(std::stoul(window, nullptr, 16), windows[0].width, windows[0].height));
      },
      20s))
      << "the window stayed blank";
  keepScreenshot(shot, windows[0].width, windows[0].height, "desktop-sign-in");

  Memory memory = memoryOf(app->pid());
  std::cout << "[ measure  ] start to page " << took.count() << " ms; memory RSS " << memory.rssKiB / 1024
            << " MiB, PSS " << memory.pssKiB / 1024 << " MiB in " << memory.processes << " processes\n";
  RecordProperty("start_to_page_ms", static_cast<int>(took.count()));
  RecordProperty("pss_kib", static_cast<int>(memory.pssKiB));

  startSecond(environment);
  EXPECT_EQ(appWindows(display().name).size(), 1u);
  EXPECT_FALSE(app->wait(0ms)) << app->stderrText();

  // Closing hides the window; the process and the gateway stay.
  ASSERT_TRUE(x.closeWindow(std::stoul(window, nullptr, 16)));
  EXPECT_TRUE(eventually([&] { return !viewable(display().name, window); }, 10s));
  EXPECT_FALSE(app->wait(0ms)) << app->stderrText();
  EXPECT_TRUE(gatewayAnswers(gatewayPort(dir_)));

  // The tray's first item brings it back; so does a second start.
  ASSERT_TRUE(clickTrayItem(bus.address, "打开沃岚"));
  EXPECT_TRUE(eventually([&] { return viewable(display().name, window); }, 10s));
  ASSERT_TRUE(x.closeWindow(std::stoul(window, nullptr, 16)));
  ASSERT_TRUE(eventually([&] { return !viewable(display().name, window); }, 10s));
  startSecond(environment);
  EXPECT_TRUE(eventually([&] { return viewable(display().name, window); }, 10s));

  // Quitting from the tray ends the process cleanly.
  ASSERT_TRUE(clickTrayItem(bus.address, "退出沃岚"));
  auto status = app->wait(20s);
  ASSERT_TRUE(status) << "still running after quit";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app->stderrText().find("沃岚未能运行"), std::string::npos) << app->stderrText();
  EXPECT_FALSE(dir_.exists("realhome/.config")) << "the real data directory was touched";
}

TEST_F(DesktopShell, WithoutASessionBusALockFileKeepsOneInstance) {
  auto environment = env("unix:path=" + dir_.file("no-bus"));
  auto app = startAndWaitForPage(environment);
  auto windows = oneWindow();
  ASSERT_EQ(windows.size(), 1u);
  const std::string window = windows[0].id;

  startSecond(environment);
  EXPECT_EQ(appWindows(display().name).size(), 1u);
  EXPECT_FALSE(app->wait(0ms)) << app->stderrText();

  X11 x(display().name);
  ASSERT_TRUE(x.ready());
  ASSERT_TRUE(x.closeWindow(std::stoul(window, nullptr, 16)));
  ASSERT_TRUE(eventually([&] { return !viewable(display().name, window); }, 10s));
  startSecond(environment);
  EXPECT_TRUE(eventually([&] { return viewable(display().name, window); }, 10s));

  // A terminated process shuts down like a quit and lets go of its lock.
  ::kill(app->pid(), SIGTERM);
  auto status = app->wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << app->stderrText();
  EXPECT_FALSE(dir_.exists("data/instance.sock"));
  auto again = startAndWaitForPage(environment);
  EXPECT_FALSE(again->wait(0ms));
}

TEST(DesktopShellWithoutDisplay, EndsWithAClearMessage) {
  test::TempDir dir;
  test::Child app({test::binPath("vorlane")}, {{"DISPLAY", ""},
                                               {"WAYLAND_DISPLAY", ""},
                                               {"VORLANE_DEVELOPMENT", "1"},
                                               {"VORLANE_TEST_HOME", dir.file("home")},
                                               {"VORLANE_TEST_DATA", dir.file("data")},
                                               {"HOME", dir.file("realhome")},
                                               {"XDG_CONFIG_HOME", ""}});
  auto status = app.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(app.stderrText().find("沃岚未能运行：无法打开图形界面"), std::string::npos) << app.stderrText();
  EXPECT_FALSE(dir.exists("data/device.json")) << "the App was created without a window to show";
}

}  // namespace
}  // namespace vorlane
