// The transaction under hostile conditions: the process killed at any instant, and a tool rewriting its
// file while we apply, roll back and restore.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "config/files.h"
#include "support/temp_dir.h"

namespace vorlane::config {
namespace {

using Content = std::optional<std::string>;
using Clock = std::chrono::steady_clock;

void sleepMicros(long micros) {
  timespec ts{micros / 1000000, (micros % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// A process killed outright loses nothing that reached the page cache, so these runs may use a memory
// file system: it makes each run short, and so the kill instants fall densely over the writes.
class MemoryTempDirs {
 public:
  MemoryTempDirs() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~MemoryTempDirs() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// Three files of one tool: two that existed before the first connection and one that did not.
struct Layout {
  test::TempDir dir;
  Files files{dir.path() + "/home", dir.path() + "/data"};
  std::vector<std::string> rel{".tool/a.json", ".tool/b.json", ".other/sub/c.json"};
  std::vector<Content> original{std::string("{\"a\":0} // 原来的\r\n"), std::string("{\"b\":0}"),
                                std::nullopt};

  Layout() {
    for (std::size_t k = 0; k < rel.size(); ++k)
      if (original[k]) dir.write("home/" + rel[k], *original[k]);
  }
  std::string path(std::size_t k) const { return files.Home + "/" + rel[k]; }
  Content get(std::size_t k) const {
    if (!dir.exists("home/" + rel[k])) return std::nullopt;
    return dir.read("home/" + rel[k]);
  }
  static std::string version(std::size_t k, int generation) {
    return "{\"file\":" + std::to_string(k) + ",\"generation\":" + std::to_string(generation) + "}\n";
  }
  std::vector<Edit> plan(int generation) const {
    std::vector<Edit> edits;
    for (std::size_t k = 0; k < rel.size(); ++k)
      edits.push_back(Edit{path(k), get(k), version(k, generation)});
    return edits;
  }
  Content backupBytes() const {
    if (!dir.exists("data/backups/tool.json")) return std::nullopt;
    return dir.read("data/backups/tool.json");
  }
  // Temporary names a killed write leaves behind.
  int leftovers() const {
    int n = 0;
    for (const char* d : {"home/.tool", "home/.other/sub", "data/backups"}) {
      if (!dir.exists(d)) continue;
      for (const auto& name : dir.list(d)) n += name.rfind(".vorlane-", 0) == 0;
    }
    return n;
  }
};

enum Mode { FirstApply, SecondApply, RestoreRun, ModeCount };

// Runs one transaction in a child process and kills it `delay` microseconds after the child began
// (never when negative). Returns whether the child finished on its own, and how long its work took.
struct ChildRun {
  bool finished = false;
  long micros = 0;
};

ChildRun runAndKill(const Layout& l, Mode mode, const std::vector<Edit>& edits, long delay) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    char go = 'g';
    if (::write(pipefd[1], &go, 1) != 1) ::_exit(3);
    auto start = Clock::now();
    bool ok = true;
    if (mode == RestoreRun) {
      auto kept = l.files.Restore("tool");
      ok = kept && !*kept;
    } else {
      ok = l.files.Apply("tool", edits).has_value();
    }
    long took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    if (::write(pipefd[1], &took, sizeof took) != sizeof took) ::_exit(3);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipefd[1]);
  char go;
  ChildRun run;
  if (::read(pipefd[0], &go, 1) == 1 && delay >= 0) {
    sleepMicros(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (::read(pipefd[0], &run.micros, sizeof run.micros) != sizeof run.micros) run.micros = 0;
  ::close(pipefd[0]);
  return run;
}

void prepare(Layout& l, Mode mode) {
  if (mode == FirstApply) return;
  ASSERT_TRUE(l.files.Apply("tool", l.plan(1)));
  if (mode == RestoreRun) {
    ASSERT_TRUE(l.files.Apply("tool", l.plan(2)));
  }
}

TEST(CrashSafety, KilledAtAnyInstantTheFilesAndBackupStayRecoverable) {
  MemoryTempDirs memory;
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  // How long one run takes when nothing interrupts it, per mode.
  long span[ModeCount];
  for (int m = 0; m < ModeCount; ++m) {
    std::vector<long> took;
    for (int k = 0; k < 5; ++k) {
      Layout l;
      prepare(l, Mode(m));
      auto edits = l.plan(m == FirstApply ? 1 : 2);
      ChildRun run = runAndKill(l, Mode(m), edits, -1);
      EXPECT_TRUE(run.finished);
      took.push_back(run.micros);
    }
    std::sort(took.begin(), took.end());
    span[m] = took[took.size() / 2];
  }

  std::mt19937 rng(20240611);
  std::set<std::pair<int, long>> instants;
  std::set<std::string> outcomes;
  int iterations = 0, finished = 0, leftovers = 0;
  auto deadline = Clock::now() + std::chrono::seconds(8);
  for (; iterations < 900 && (iterations < 210 || Clock::now() < deadline); ++iterations) {
    Mode mode = Mode(iterations % ModeCount);
    Layout l;
    prepare(l, mode);
    // Files may hold one of two generations: before and after this run.
    int from = mode == FirstApply ? 0 : mode == SecondApply ? 1 : 2;
    int to = mode == FirstApply ? 1 : mode == SecondApply ? 2 : 0;
    auto edits = l.plan(to == 0 ? 0 : to);
    auto generation = [&](std::size_t k, int g) -> Content {
      if (g == 0) return l.original[k];
      return Layout::version(k, g);
    };
    long delay = std::uniform_int_distribution<long>(0, span[mode] * 11 / 10)(rng);
    instants.insert({mode, delay});
    bool done = runAndKill(l, mode, edits, delay).finished;
    finished += done;

    std::string outcome = std::to_string(mode) + (done ? "done" : "killed") + ":";
    for (std::size_t k = 0; k < l.rel.size(); ++k) {
      Content now = l.get(k);
      bool old = now == generation(k, from), fresh = now == generation(k, to);
      ASSERT_TRUE(old || fresh) << "file " << k << " holds neither its old nor its new bytes, mode " << mode
                                << ", delay " << delay << "us";
      outcome += old ? 'o' : 'n';
    }
    Content backupNow = l.backupBytes();
    if (backupNow) {
      auto records = decodeBackups(*backupNow);
      ASSERT_TRUE(records) << "backup does not decode, mode " << mode << ", delay " << delay;
      outcome += "b" + std::to_string(records->size());
    } else {
      outcome += "-";
    }
    outcomes.insert(outcome);
    leftovers += l.leftovers();

    auto kept = l.files.Restore("tool");
    ASSERT_TRUE(kept) << kept.error().Message;
    EXPECT_FALSE(*kept) << "mode " << mode << ", delay " << delay;
    for (std::size_t k = 0; k < l.rel.size(); ++k)
      ASSERT_EQ(l.get(k), l.original[k])
          << "file " << k << " not restored, mode " << mode << ", delay " << delay;
    ASSERT_FALSE(l.backupBytes());
  }
  std::printf(
      "crash safety: %d runs with kills at %zu distinct instants (%d finished before the kill), %zu distinct "
      "outcomes, "
      "%d temporary files left by killed writes; median run %ld/%ld/%ld us (first apply/second "
      "apply/restore)\n",
      iterations, instants.size(), finished, outcomes.size(), leftovers, span[0], span[1], span[2]);
  EXPECT_GE(iterations, 200);
  EXPECT_GE(outcomes.size(), 10u);
}

// One write seen in the directory: by the tool (its content) or by us.
struct Event {
  uint32_t mask;
  uint32_t cookie;
  std::string name;
};

TEST(CrashSafety, ToolWritingConcurrentlyNeverLosesAWriteThatLandedBeforeOurLastCheck) {
  MemoryTempDirs memory;
  test::TempDir dir;
  Files files{dir.path() + "/home", dir.path() + "/data"};
  const std::vector<std::string> names{"a.json", "b.json"};
  for (const auto& n : names) dir.write("home/.tool/" + n, "original " + n);
  std::string toolDir = files.Home + "/.tool";

  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, toolDir.c_str(), IN_OPEN | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);
  std::vector<Event> events;
  std::atomic<bool> stopReading{false};
  bool overflow = false;
  std::thread reader([&] {
    alignas(inotify_event) char buf[1 << 16];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready == 0 && stopReading) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (e->mask & IN_Q_OVERFLOW) overflow = true;
        events.push_back(Event{e->mask, e->cookie, e->len ? std::string(e->name) : std::string()});
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  });

  // The tool: rewrites one of its files at random moments, each time with new content, as a temporary
  // file renamed into place.
  auto* stop = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<int>(0);
  pid_t tool = ::fork();
  if (tool == 0) {
    std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (int i = 0; !stop->load(); ++i) {
      std::string temp = toolDir + "/.tooltmp-" + std::to_string(i);
      std::string content = "tool-" + std::to_string(i);
      FILE* f = std::fopen(temp.c_str(), "w");
      if (!f) ::_exit(2);
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
      ::rename(temp.c_str(), (toolDir + "/" + names[rng() % 2]).c_str());
      sleepMicros(std::uniform_int_distribution<long>(20, 600)(rng));
    }
    ::_exit(0);
  }

  std::set<std::string> plannedFrom;  // tool contents our plans were made from
  std::map<std::string, int> results;
  auto began = Clock::now();
  auto until = began + std::chrono::seconds(2);
  for (int round = 0; round < 5000 && (round < 150 || Clock::now() < until); ++round) {
    std::vector<Edit> edits;
    bool planned = true;
    for (const auto& n : names) {
      auto now = files.Read(toolDir + "/" + n);
      if (!now) {
        planned = false;
        break;
      }
      if (*now) plannedFrom.insert(**now);
      edits.push_back(Edit{toolDir + "/" + n, *now, "ours-" + std::to_string(round) + "-" + n});
    }
    if (!planned) continue;
    auto applied = files.Apply("tool", edits);
    results[applied ? "applied" : applied.error().Message]++;
    auto kept = files.Restore("tool");
    results[!kept ? "restore failed" : *kept ? "restore kept" : "restored"]++;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  stop->store(1);
  int status = 0;
  ::waitpid(tool, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto finalKept = files.Restore("tool");
  ASSERT_TRUE(finalKept);
  stopReading = true;
  reader.join();
  ::close(fd);
  ::munmap(stop, sizeof(std::atomic<int>));
  ASSERT_FALSE(overflow) << "too many events to follow";

  // Replays the events per file. Our check of a file is its last opening before our write. A tool write
  // that was complete before that opening must have made the check fail, unless our plan was made from
  // it. It was surely complete when the tool did something else in between: an opening that races the
  // rename can be reported after it and still find the old file.
  int toolWrites = 0, ourWrites = 0, inWindow = 0, racedCheck = 0, lostBeforeCheck = 0;
  for (const auto& n : names) {
    std::map<uint32_t, std::string> movedFrom;
    std::string lastWriter = "original";  // "ours" or the tool's content
    bool toolMovedOn = true;              // the tool did something after the last write
    std::string lastBeforeCheck = "original";
    bool settledBeforeCheck = true;
    std::vector<std::string> sinceCheck;  // tool writes after our last opening
    for (const auto& e : events) {
      if (e.mask & IN_MOVED_FROM) movedFrom[e.cookie] = e.name;
      if (e.name.rfind(".tooltmp-", 0) == 0) toolMovedOn = true;
      if (e.name != n) continue;
      if (e.mask & IN_OPEN) {
        lastBeforeCheck = lastWriter;
        settledBeforeCheck = toolMovedOn;
        sinceCheck.clear();
        continue;
      }
      bool byTool = (e.mask & IN_MOVED_TO) && movedFrom[e.cookie].rfind(".tooltmp-", 0) == 0;
      if (byTool) {
        ++toolWrites;
        lastWriter = "tool-" + movedFrom[e.cookie].substr(9);
        toolMovedOn = false;
        sinceCheck.push_back(lastWriter);
        continue;
      }
      ++ourWrites;
      inWindow += static_cast<int>(sinceCheck.size());
      if (lastBeforeCheck.rfind("tool-", 0) == 0 && !plannedFrom.count(lastBeforeCheck)) {
        if (settledBeforeCheck) {
          ++lostBeforeCheck;
          ADD_FAILURE() << n << ": our write replaced " << lastBeforeCheck
                        << ", which landed before our check";
        } else {
          ++racedCheck;
        }
      }
      lastWriter = "ours";
      toolMovedOn = false;
      sinceCheck.clear();
      lastBeforeCheck = "ours";
    }
    // The replay agrees with what the file holds at the end.
    if (lastWriter.rfind("tool-", 0) == 0) {
      EXPECT_EQ(dir.read("home/.tool/" + n), lastWriter) << n;
    }
  }
  std::string summary;
  for (const auto& [what, count] : results) summary += " " + what + "=" + std::to_string(count);
  // Tool writes arrive at a steady rate, so the hits per write of ours give the window's mean length.
  double toolRate = toolWrites / seconds;
  std::printf(
      "concurrent tool: %d tool writes, %d of ours in %.1f s; %d tool writes fell between our last check "
      "and our rename (%.2f%% of tool writes; mean window about %.1f us), %d raced the check itself; %d "
      "lost although they landed before the check; outcomes:%s\n",
      toolWrites, ourWrites, seconds, inWindow, toolWrites ? 100.0 * inWindow / toolWrites : 0.0,
      ourWrites && toolRate > 0 ? 1e6 * inWindow / (ourWrites * toolRate) : 0.0, racedCheck, lostBeforeCheck,
      summary.c_str());
  EXPECT_GT(toolWrites, 100);
  EXPECT_GT(ourWrites, 10);
  EXPECT_EQ(lostBeforeCheck, 0);
}

}  // namespace
}  // namespace vorlane::config
