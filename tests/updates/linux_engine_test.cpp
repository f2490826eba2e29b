/*
 * Tests LinuxEngine against a local signed release server: checking a feed, downloading the
 * artifact with progress events, and verifying it against its signed digest. It also covers
 * staging the file in a private folder under the temporary folder and, on restart, replacing the
 * installed program in place and executing it. The fixture records emitted events and exec calls
 * under a mutex instead of running anything, and can forward events to a Controller. One test runs
 * a separate helper binary against the development service, so the real exec happens in another
 * process. The last tests call execProgram and processArguments directly.
 */
#include "updates/linux_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "support/devservice.h"
#include "updates/controller.h"
#include "updates/release_fixture.h"

namespace vorlane::updates {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// The installed program reports the same version the engine is configured with, 0.1.17.
const std::string kOld = "#!/bin/sh\necho 0.1.17\n";
const std::string kFile = "Vorlane-0.2.0-linux-x64";
const std::string kFilePath = "/landing/releases/" + kFile;

// A new "release" of the program: a small script, padded so it arrives in several chunks.
std::string newProgram() {
  // The script exits before the filler line, so running it prints only the version.
  return "#!/bin/sh\necho 0.2.0\nexit 0\n# " + std::string(150000, 'x') + "\n";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps only the permission and special bits, so tests compare against values like 0700 and
  // 0751.
  return st.st_mode & 07777;
}

// Runs a shell command and returns all of its standard output; the exit status is ignored.
std::string run(const std::string& program) {
  std::string out;
  if (FILE* p = ::popen(program.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

class LinuxEngineTest : public ::testing::Test {
 protected:
  // tmp is declared before tmpdir, so it exists when tmpdir makes it the temporary folder and
  // staging folders land where stagingFolders lists them. The installed file gets mode 0751 so
  // tests can see that the mode survives replacement.
  LinuxEngineTest() : tmpdir(tmp.path()) { installed = dir.write("bin/vorlane", kOld, 0751); }

  // Publishes 0.2.0 with the given bytes; the server hands out `served` (the same bytes by default).
  void publish(const std::string& bytes, std::optional<std::string> served = std::nullopt) {
    // The feed's artifact entry is signed over bytes, while the file path can serve other content;
    // the failure tests use this for tampered and short downloads.
    json::Value f = test::feed("0.2.0", {test::artifact(signer, "linux", "amd64", kFile, bytes)});
    server.answer(std::string(test::kFeedPath), test::envelope(signer, json::encode(f)));
    server.answer(kFilePath, served.value_or(bytes));
  }

  LinuxEngine& make(std::string engineKey = {}) {
    LinuxEngineOptions o;
    o.version = "0.1.17";
    // An empty key means the signer's key. Any other key makes artifact verification fail, while
    // the Provider still checks the feed with the signer's key.
    o.publicKey = engineKey.empty() ? signer.publicKey() : engineKey;
    // Events are recorded and, when forward is set, passed on while the lock is still held.
    o.emit = [this](std::string_view name, const json::Value& data) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), data);
      if (forward) forward(name, data);
    };
    o.target = [this] { return Result<std::string>(installed); };
    // Records the program and arguments and returns execResult, so the test process keeps running.
    o.exec = [this](const std::string& program, const std::vector<std::string>& args) -> Result<void> {
      std::lock_guard lock(mu);
      execs.emplace_back(program, args);
      return execResult;
    };
    o.arguments = std::vector<std::string>{"vorlane", "--flag"};
    engine =
        std::make_shared<LinuxEngine>(std::make_shared<Provider>(signer.publicKey(), server.feedURL()), o);
    return *engine;
  }

  // Lists the entries of tmp whose names start with vorlane-stage.
  std::vector<std::string> stagingFolders() {
    std::vector<std::string> out;
    for (const auto& name : tmp.list()) {
      if (name.starts_with("vorlane-stage")) out.push_back(name);
    }
    return out;
  }

  test::TempDir tmp;
  test::ScopedTmpdir tmpdir;
  test::TempDir dir;
  std::string installed;
  test::Signer signer;
  test::ReleaseServer server;
  std::shared_ptr<LinuxEngine> engine;

  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> events;
  std::function<void(std::string_view, const json::Value&)> forward;
  std::vector<std::pair<std::string, std::vector<std::string>>> execs;
  Result<void> execResult = {};
};

// The whole road: a signed feed on loopback, a newer version found, downloaded with progress,
// verified, staged, and a restart that replaces the installed program and starts it again.
TEST_F(LinuxEngineTest, UpdatesTheInstalledProgramEndToEnd) {
  const std::string bytes = newProgram();
  publish(bytes);
  make();
  Controller controller(engine, [&] {
    ControllerOptions o;
    o.target = [this] { return Result<std::string>(installed); };
    return o;
  }());
  // Forwarding lets the controller see the progress and verifying events the engine emits.
  forward = [&](std::string_view name, const json::Value& data) { controller.Event(name, data); };

  ASSERT_TRUE(controller.Check());
  ASSERT_TRUE(eventually([&] {
    auto phase = controller.Snapshot().Phase;
    return (phase == "ready" || phase == "error") && !controller.busy();
  }));
  ASSERT_EQ(controller.Snapshot(), (Status{"ready", "0.2.0", 100, "新版已准备好，重启沃岚即可更新。"}));

  {
    std::lock_guard lock(mu);
    // At least three progress events plus the final verifying event are expected. Each event but
    // the last must be progress with the full total and a strictly growing written count that ends
    // at the file size.
    ASSERT_GE(events.size(), 4u);
    int64_t last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].first, kDownloadProgressEvent);
      EXPECT_EQ(events[i].second["total"].int64(), static_cast<int64_t>(bytes.size()));
      int64_t written = *events[i].second["written"].int64();
      EXPECT_GT(written, last);
      last = written;
    }
    EXPECT_EQ(last, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(events.back().first, kVerifyingEvent);
  }

  const std::string staged = engine->DownloadedPath();
  ASSERT_EQ(stagingFolders().size(), 1u);
  EXPECT_EQ(fs::path(staged).parent_path(), fs::path(tmp.path()) / stagingFolders()[0]);
  EXPECT_EQ(fs::path(staged).filename(), kFile);
  // The staging folder is readable and writable only by its owner.
  EXPECT_EQ(modeOf(fs::path(staged).parent_path()), 0700u);
  EXPECT_EQ(tmp.read(stagingFolders()[0] + "/" + kFile), bytes);
  EXPECT_EQ(dir.read("bin/vorlane"), kOld);  // nothing replaced before the restart

  ASSERT_TRUE(controller.Restart());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !execs.empty();
  }));
  EXPECT_EQ(controller.Snapshot().Phase, "restarting");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(execs.size(), 1u);
    // exec receives the installed path, not the staged one, with the configured arguments.
    EXPECT_EQ(execs[0].first, installed);
    EXPECT_EQ(execs[0].second, (std::vector<std::string>{"vorlane", "--flag"}));
  }
  EXPECT_EQ(dir.read("bin/vorlane"), bytes);
  // The replacement keeps the installed file's mode and leaves no extra file beside it, and the
  // staging folder is gone.
  EXPECT_EQ(modeOf(installed), 0751u);
  EXPECT_EQ(dir.list("bin"), std::vector<std::string>{"vorlane"});
  EXPECT_TRUE(stagingFolders().empty());
  EXPECT_EQ(run(installed), "0.2.0\n");
}

// The same road with the real restart, in a process of its own against the development service's
// release folder: that process has to turn into the new program, started from the installed path.
TEST(LinuxUpdateRestart, TheInstalledPathRunsTheNewRelease) {
  vorlane::test::DevService service;
  ASSERT_EQ(service.error(), "");
  test::Signer signer;
  test::TempDir dir;
  test::TempDir tmp;
  const std::string installed = dir.write("bin/vorlane", kOld, 0751);
  // The new program echoes its own path and arguments, so its output shows where it started from
  // and what it was given.
  const std::string program = "#!/bin/sh\necho \"0.2.0 $0 $*\"\n# " + std::string(150000, 'x') + "\n";
  json::Value f = test::feed("0.2.0", {test::artifact(signer, "linux", "amd64", kFile, program)});
  service.control(
      "POST", "releases",
      json::sortedObject({{"name", "update.json"}, {"text", test::envelope(signer, json::encode(f))}}));
  service.control("POST", "releases",
                  json::sortedObject({{"name", kFile}, {"base64", crypto::base64Encode(program)}}));

  // The helper binary is expected next to this test binary.
  const fs::path runner = fs::read_symlink("/proc/self/exe").parent_path() / "vorlane_update_restart";
  ASSERT_TRUE(fs::exists(runner)) << runner;
  // TMPDIR puts staging under tmp. The helper gets the feed URL, the base64 public key, the
  // installed path, then extra arguments to pass on, one of them containing a space.
  const std::string command = "TMPDIR='" + tmp.path() + "' '" + runner.string() + "' '" + service.origin() +
                              std::string(test::kFeedPath) + "' '" +
                              crypto::base64Encode(signer.publicKey()) + "' '" + installed +
                              "' --flag 'two words'";
  // This output can only come from the replaced program started at the installed path with the
  // extra arguments intact.
  EXPECT_EQ(run(command), "0.2.0 " + installed + " --flag two words\n");
  EXPECT_TRUE(dir.read("bin/vorlane") == program) << "the installed file is not the new release";
  EXPECT_EQ(modeOf(installed), 0751u);
  EXPECT_EQ(dir.list("bin"), std::vector<std::string>{"vorlane"});
  EXPECT_TRUE(tmp.list().empty());  // the staging folder went with the restart
  // The service saw exactly one download request.
  EXPECT_EQ(service.requestsTo(kFilePath).items().size(), 1u);
}

TEST_F(LinuxEngineTest, NothingNewerFindsNothing) {
  json::Value f =
      test::feed("0.1.17", {test::artifact(signer, "linux", "amd64", "Vorlane-0.1.17-linux-x64", kOld)});
  server.answer(std::string(test::kFeedPath), test::envelope(signer, json::encode(f)));
  make();
  auto found = engine->Check({});
  ASSERT_TRUE(found) << found.error().Message;
  // A feed whose version equals the engine's yields no release.
  EXPECT_FALSE(found->has_value());
  auto staged = engine->DownloadAndInstall({});
  // Without a found release, DownloadAndInstall fails and stages nothing.
  ASSERT_FALSE(staged);
  EXPECT_TRUE(stagingFolders().empty());
}

// A download that fails or does not match its signed digest leaves nothing staged and replaces nothing.
TEST_F(LinuxEngineTest, FailedDownloadOrVerificationReplacesNothing) {
  const std::string bytes = newProgram();
  std::string tampered = bytes;
  tampered[20] = '9';  // "echo 9.2.0": same size, other bytes
  struct Case {
    std::string name;
    std::optional<std::string> served;
    std::string engineKey;
    std::string error;
    bool verifying;
  };
  // A digest or key mismatch is caught after the verifying event, while a short file fails on its
  // size before verification starts.
  const std::vector<Case> cases = {
      {"bytes changed on the server", tampered, {}, "update verification failed", true},
      {"engine holds another key", std::nullopt, test::Signer().publicKey(), "update verification failed",
       true},
      {"server sends a shorter file", bytes.substr(0, 1000), {}, "artifact size mismatch", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(bytes, c.served);
    // make() builds a new engine, and events and execs from earlier cases are cleared before each
    // run.
    make(c.engineKey);
    {
      std::lock_guard lock(mu);
      events.clear();
      execs.clear();
    }
    auto found = engine->Check({});
    ASSERT_TRUE(found && found->has_value());
    auto staged = engine->DownloadAndInstall({});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().Message, c.error);
    // A failed download leaves no staged path, so the Restart below has nothing to install.
    EXPECT_EQ(engine->DownloadedPath(), "");
    EXPECT_TRUE(stagingFolders().empty());
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(!events.empty() && events.back().first == kVerifyingEvent, c.verifying);
    }

    auto restarted = engine->Restart({});
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().Message, "no staged release");
    EXPECT_EQ(dir.read("bin/vorlane"), kOld);
    std::lock_guard lock(mu);
    EXPECT_TRUE(execs.empty());
  }
}

TEST_F(LinuxEngineTest, RestartFailures) {
  const std::string bytes = newProgram();
  publish(bytes);
  make();
  ASSERT_TRUE(engine->Check({}));
  ASSERT_TRUE(engine->DownloadAndInstall({}));

  // Quitting meanwhile: nothing is replaced or started.
  std::stop_source quit;
  quit.request_stop();
  // A stop token that is already set ends Restart before anything is replaced.
  EXPECT_FALSE(engine->Restart(quit.get_token()));
  EXPECT_EQ(dir.read("bin/vorlane"), kOld);

  // The installed program is gone: nothing to replace, the staged file stays for a retry.
  std::string kept = installed;
  // The target callback reads installed on each call, so changing it redirects the next Restart.
  installed = dir.file("bin/missing");
  EXPECT_FALSE(engine->Restart({}));
  EXPECT_NE(engine->DownloadedPath(), "");
  installed = kept;
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(execs.empty());
  }

  // Starting the new program fails after the replacement: a retry only starts it again.
  execResult = unexpected(plainError("exec failed"));
  auto restarted = engine->Restart({});
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Message, "exec failed");
  // After the replacement, the staged file and its folder are used up even though exec failed.
  EXPECT_EQ(dir.read("bin/vorlane"), bytes);
  EXPECT_EQ(engine->DownloadedPath(), "");
  EXPECT_TRUE(stagingFolders().empty());
  // Overwriting the installed file shows that the retry copies nothing and only executes again.
  dir.write("bin/vorlane", "marker", 0751);
  execResult = {};
  ASSERT_TRUE(engine->Restart({}));
  EXPECT_EQ(dir.read("bin/vorlane"), "marker");
  std::lock_guard lock(mu);
  EXPECT_EQ(execs.size(), 2u);
}

TEST_F(LinuxEngineTest, StagedFileChangedBeforeRestartIsNotInstalled) {
  const std::string bytes = newProgram();
  publish(bytes);
  make();
  ASSERT_TRUE(engine->Check({}));
  ASSERT_TRUE(engine->DownloadAndInstall({}));
  std::string staged = engine->DownloadedPath();
  {
    std::FILE* f = std::fopen(staged.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    // Overwrites the first byte of the staged file in place, keeping its size.
    std::fputc('!', f);
    std::fclose(f);
  }
  // Restart verifies the staged file again and refuses to install it.
  auto restarted = engine->Restart({});
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Message, "update verification failed");
  EXPECT_EQ(dir.read("bin/vorlane"), kOld);
  EXPECT_EQ(dir.list("bin"), std::vector<std::string>{"vorlane"});
}

TEST(ExecProgram, ReplacesTheProcessWithOnlyTheStandardStreams) {
  // The threadsafe style re-executes the test binary for the child instead of forking the running
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 7 means the descriptor was closed across exec, 1 means it reached the new program,
  // and 2 means execProgram returned.
  EXPECT_EXIT(
      {
        int fd = ::open("/dev/null", O_RDONLY);  // inherited unless closed for the new program
        std::string script = "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then exit 1; fi; exit 7";
        (void)execProgram("/bin/sh", {"sh", "-c", script});
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(7), "");
  // A failed exec returns an error whose message starts with the program path, which maps to exit
  // code 3.
  EXPECT_EXIT(
      {
        auto r = execProgram("/nonexistent/vorlane", {"vorlane"});
        std::_Exit(!r && r.error().Message.starts_with("exec /nonexistent/vorlane") ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(ProcessArguments, ThisProcess) {
  auto args = processArguments();
  ASSERT_FALSE(args.empty());
  // The first argument is the path of the test binary itself.
  EXPECT_TRUE(args[0].ends_with("unit_updates")) << args[0];
}

}  // namespace
}  // namespace vorlane::updates
