/*
 * Tests the Files class, which reads tool configuration files only from inside a home directory,
 * applies a group of edits as one transaction with a JSON backup record under the data directory,
 * and restores from that record later. Each test builds a Roots fixture with home and data side by
 * side, plans edits from what the files hold now, then calls Apply and later Restore in that
 * order. It checks file bytes, permission modes, directory listings and the exact backup text.
 * Refusals are checked by message and a 400 status. The helpers for created folders and for
 * encoding and decoding backups are also covered.
 */
#include "config/files.h"

#include "config/created_folders.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "support/temp_dir.h"

namespace vorlane::config {
namespace {

using Content = std::optional<std::string>;

// These texts are compared byte for byte with the error messages Files returns, so any wording
// change there must be made here too.
const char* kOutsideHome = "配置位置不在当前用户目录中。";
const char* kSpecialLocation = "配置文件使用了特殊位置，请联系支持协助接入。";
const char* kUnsupportedFile = "配置文件格式暂不支持。";
const char* kBackupUnreadable = "备份暂时无法读取，已保留原设置。";
const char* kChangedBeforeApply = "工具刚刚更新了配置，请重试。";
const char* kChangingDuringApply = "配置正在变化，请稍后重试。";

// Masking with 07777 drops the file-type bits, so a regular file created with mode 0600 compares
// equal to 0600u.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A home and a data directory side by side in one temporary directory.
struct Roots {
  test::TempDir dir;
  // Members initialise in declaration order, so dir already exists when files is built from its
  // path; swapping the two members would hand Files an empty path.
  Files files{dir.path() + "/home", dir.path() + "/data"};

  // Writing home/.keep creates the home directory itself, which is why ".keep" shows up in later
  // listings of home.
  Roots() { dir.write("home/.keep", ""); }
  std::string home(const std::string& rel) const { return files.Home + "/" + rel; }
  std::string put(const std::string& rel, const std::string& content) const {
    return dir.write("home/" + rel, content);
  }
  // Returns nullopt for a missing file, so a missing file stays distinct from an empty one, the
  // same distinction an Edit's earlier content makes.
  Content get(const std::string& rel) const {
    if (!dir.exists("home/" + rel)) return std::nullopt;
    return dir.read("home/" + rel);
  }
  // Raw bytes of data/backups/<tool>.json, so tests can compare the exact JSON text or check that
  // it did not change.
  Content backupBytes(const std::string& tool) const {
    if (!dir.exists("data/backups/" + tool + ".json")) return std::nullopt;
    return dir.read("data/backups/" + tool + ".json");
  }
  // Plans an edit the way configStage does: from what the file holds now.
  Edit plan(const std::string& rel, const std::string& after) const {
    // The earlier content is whatever the file holds at planning time; Apply compares it with the
    // file again before writing anything.
    return Edit{home(rel), get(rel), after};
  }
};

// Read returns a nested result: the outer part is success or an error, the inner optional is
// either absent or the bytes, hence the checks `got && *got` and `**got`.
TEST(FilesRead, ReturnsBytesUnchangedOrAbsent) {
  Roots r;
  // A UTF-8 byte-order mark, CRLF line ends and a byte that is not valid UTF-8 must all come back
  // untouched, so Read does no decoding or normalising.
  std::string odd = "\xef\xbb\xbf{\r\n\"a\": \"\xff\"}\r\n";
  r.put(".tool/settings.json", odd);
  auto got = r.files.Read(r.home(".tool/settings.json"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, odd);
  // A missing file and a missing parent directory both count as success with an empty optional,
  // not as an error.
  for (const char* missing : {".tool/none.json", ".none/dir/x.json"}) {
    auto absent = r.files.Read(r.home(missing));
    ASSERT_TRUE(absent) << missing;
    EXPECT_FALSE(*absent) << missing;
  }
  // Exactly at the limit is still read.
  r.put("big.json", std::string(kMaxToolFileSize, 'x'));
  auto big = r.files.Read(r.home("big.json"));
  ASSERT_TRUE(big && *big);
  // The limit is inclusive; huge.json in the refusal test is one byte over it and is refused.
  EXPECT_EQ((*big)->size(), kMaxToolFileSize);
}

TEST(FilesRead, Refusals) {
  Roots r;
  std::string outside = r.dir.write("outside/.claude/settings.json", "{}");
  r.dir.write("home2/x.json", "{}");
  // Makes a dot-directory in the home a symlink to a folder outside it, so paths through it
  // resolve elsewhere.
  ASSERT_EQ(::symlink((r.dir.path() + "/outside/.claude").c_str(), r.home(".claude").c_str()), 0);
  r.put(".real/settings.json", "{}");
  ASSERT_EQ(::symlink(r.home(".real/settings.json").c_str(), r.home(".real/linked.json").c_str()), 0);
  ASSERT_EQ(::symlink(r.home(".real").c_str(), r.home(".deep-link").c_str()), 0);
  // Writing a file named inner inside settings.json turns settings.json into a directory.
  r.put(".tool/settings.json/inner", "a directory stands where the file should be");
  r.put("huge.json", std::string(kMaxToolFileSize + 1, ' '));
  // A FIFO is not a regular file, so Read refuses it as unsupported instead of reading it.
  ASSERT_EQ(::mkfifo(r.home("fifo.json").c_str(), 0600), 0);

  struct Case {
    std::string path;
    const char* message;
  };
  // Outside-home cases cover a real outside file, a lexical "..", a sibling whose name starts with
  // the home's name (so the prefix test must stop at a path separator) and a relative path; any
  // link below the home, even one whose target does not exist yet, counts as a special location.
  const Case cases[] = {
      {outside, kOutsideHome},
      {r.files.Home + "/../outside/.claude/settings.json", kOutsideHome},
      {r.dir.path() + "/home2/x.json", kOutsideHome},  // a sibling sharing the home's name as prefix
      {"relative/x.json", kOutsideHome},
      {r.home(".claude/settings.json"), kSpecialLocation},     // linked dot-directory
      {r.home(".claude/missing/new.json"), kSpecialLocation},  // not yet existing below a link
      {r.home(".real/linked.json"), kSpecialLocation},
      {r.home(".deep-link/settings.json"), kSpecialLocation},
      {r.home(".tool/settings.json"), kUnsupportedFile},
      {r.home("huge.json"), kUnsupportedFile},
      {r.home("fifo.json"), kUnsupportedFile},
      {r.files.Home, kUnsupportedFile},
  };
  for (const auto& c : cases) {
    auto got = r.files.Read(c.path);
    // Every refusal is an error with status 400, never an absent file.
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message, c.message) << c.path;
    EXPECT_EQ(got.error().Status, 400) << c.path;
  }
}

// The home is itself a symlink and is given with a trailing slash, and the file path contains a
// doubled slash; Read must accept all three and return the file.
TEST(FilesRead, HomeItselfMayBeALink) {
  test::TempDir dir;
  dir.write("real/.tool/a.json", "{}");
  ASSERT_EQ(::symlink((dir.path() + "/real").c_str(), (dir.path() + "/home").c_str()), 0);
  Files files{dir.path() + "/home/", dir.path() + "/data"};
  auto got = files.Read(dir.path() + "/home/.tool//a.json");
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().Message);
  EXPECT_EQ(**got, "{}");
}

TEST(FilesApply, CreatesFilesAndWritesTheExactBackupRecord) {
  Roots r;
  r.put(".tool/a.json", "old <a>\n");
  auto a = r.plan(".tool/a.json", "new a");
  auto b = r.plan(".tool/sub/dir/b.json", "new \"b\"");
  ASSERT_TRUE(r.files.Apply("tool", {a, b}));
  EXPECT_EQ(r.get(".tool/a.json"), "new a");
  EXPECT_EQ(r.get(".tool/sub/dir/b.json"), "new \"b\"");
  // New files get 0600 and folders Apply creates get 0700, whatever the process umask would give.
  EXPECT_EQ(modeOf(r.home(".tool/a.json")), 0600u);
  EXPECT_EQ(modeOf(r.home(".tool/sub/dir/b.json")), 0600u);
  EXPECT_EQ(modeOf(r.home(".tool/sub")), 0700u);
  EXPECT_EQ(modeOf(r.dir.path() + "/data/backups/tool.json"), 0600u);
  EXPECT_EQ(r.backupBytes("tool"), "[{\"File\":\"" + a.File +
                                       "\",\"Before\":\"old \\u003ca\\u003e\\n\",\"Hash\":\"" +
                                       crypto::hash("new a") + "\"},{\"File\":\"" + b.File +
                                       "\",\"Before\":null,\"Hash\":\"" + crypto::hash("new \"b\"") + "\"}]");
  // No temporary names are left next to the files.
  EXPECT_EQ(r.dir.list("home/.tool"), (std::vector<std::string>{"a.json", "sub"}));

  // Restore's value is true when some file had to be kept; false means every file went back to its
  // earlier state.
  auto kept = r.files.Restore("tool");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(r.get(".tool/a.json"), "old <a>\n");
  EXPECT_EQ(modeOf(r.home(".tool/a.json")), 0600u);
  // b.json did not exist before, so restoring it means deleting it.
  EXPECT_FALSE(r.get(".tool/sub/dir/b.json"));
  EXPECT_FALSE(r.backupBytes("tool"));
  // The folders made for b.json went with it.
  EXPECT_EQ(r.dir.list("home/.tool"), std::vector<std::string>{"a.json"});
  // The record of created folders under data/backups/folders/ goes once every recorded folder is
  // dealt with.
  EXPECT_FALSE(r.dir.exists("data/backups/folders/tool.json"));
}

// Temporary files a killed run left behind go with the next write to their folder, once they are
// old enough not to belong to a write under way.
TEST(FilesApply, ClearsWhatAnInterruptedRunLeftBehind) {
  Roots r;
  r.put(".tool/a.json", "old");
  // Writes a leftover file and sets both its access and modification times ageSeconds into the
  // past with utimes.
  auto leave = [&](const std::string& relative, int ageSeconds) {
    r.dir.write(relative, "half written");
    timeval then[2];
    ::gettimeofday(&then[0], nullptr);
    then[0].tv_sec -= ageSeconds;
    then[1] = then[0];
    ASSERT_EQ(::utimes((r.dir.path() + "/" + relative).c_str(), then), 0);
  };
  // The hour-old temporary in the edited folder goes; the 5-second-old one could belong to a write
  // under way and stays.
  leave("home/.tool/.vorlane-0123456789abcdef", 3600);
  leave("home/.tool/.vorlane-00000000000000ff", 5);
  // Old leftovers in the backup folder go too, since Apply writes the backup there; the one in a
  // folder Apply never writes stays.
  leave("data/backups/.vorlane-fedcba9876543210", 3600);
  leave("home/.elsewhere/.vorlane-0123456789abcdef", 3600);

  ASSERT_TRUE(r.files.Apply("tool", {r.plan(".tool/a.json", "new")}));
  EXPECT_EQ(r.dir.list("home/.tool"), (std::vector<std::string>{".vorlane-00000000000000ff", "a.json"}));
  EXPECT_EQ(r.dir.list("data/backups"), std::vector<std::string>{"tool.json"});
  EXPECT_EQ(r.dir.list("home/.elsewhere"), std::vector<std::string>{".vorlane-0123456789abcdef"});
}

TEST(FilesApply, LaterTransactionsKeepTheFirstBeforeAndOrderRecords) {
  Roots r;
  r.put("a", "A0");
  r.put("b", "B0");
  r.put("c", "C0");
  ASSERT_TRUE(r.files.Apply("t", {r.plan("a", "A1"), r.plan("b", "B1")}));
  // b appears in both transactions: its record keeps B0 as Before from the first one but takes the
  // hash of B2.
  ASSERT_TRUE(r.files.Apply("t", {r.plan("c", "C2"), r.plan("b", "B2")}));
  auto records = decodeBackups(*r.backupBytes("t"));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  // This transaction's records in edit order, then the earlier ones for other files.
  EXPECT_EQ((*records)[0].File, r.home("c"));
  EXPECT_EQ((*records)[0].Before, "C0");
  EXPECT_EQ((*records)[1].File, r.home("b"));
  EXPECT_EQ((*records)[1].Before, "B0");
  EXPECT_EQ((*records)[1].Hash, crypto::hash("B2"));
  EXPECT_EQ((*records)[2].File, r.home("a"));
  EXPECT_EQ((*records)[2].Hash, crypto::hash("A1"));

  // Comparing with false checks that Restore succeeded and that nothing was kept.
  ASSERT_EQ(r.files.Restore("t"), false);
  EXPECT_EQ(r.get("a"), "A0");
  EXPECT_EQ(r.get("b"), "B0");
  EXPECT_EQ(r.get("c"), "C0");
}

TEST(FilesApply, RefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void(Roots&)> setup;
    std::function<std::vector<Edit>(Roots&)> edits;
    const char* message;
  };
  // In every case Apply must fail before touching anything: the backup bytes, a and b are compared
  // with their state before the call.
  const Case cases[] = {
      {"file changed since planning", [](Roots& r) { r.put("a", "A0"); },
       [](Roots& r) {
         // b is planned first and is valid; because a's earlier content is stale, b must not be
         // written either, so all checks run before the first write.
         return std::vector<Edit>{r.plan("b", "B1"), Edit{r.home("a"), std::string("older"), "A1"}};
       },
       kChangedBeforeApply},
      {"file created since planning", [](Roots& r) { r.put("a", "A0"); },
       [](Roots& r) {
         // Planned as missing while the file exists, so it counts as created since planning.
         return std::vector<Edit>{Edit{r.home("a"), std::nullopt, "A1"}};
       },
       kChangedBeforeApply},
      {"file removed since planning", [](Roots&) {},
       [](Roots& r) {
         // An empty earlier content is not the same as absence, so a missing file does not match
         // it.
         return std::vector<Edit>{Edit{r.home("a"), std::string(""), "A1"}};
       },
       kChangedBeforeApply},
      {"backup does not decode", [](Roots& r) { r.dir.write("data/backups/t.json", "[{\"File\":"); },
       [](Roots& r) { return std::vector<Edit>{r.plan("a", "A1")}; }, kBackupUnreadable},
      {"backup of the wrong shape", [](Roots& r) { r.dir.write("data/backups/t.json", "{\"File\":\"x\"}"); },
       [](Roots& r) { return std::vector<Edit>{r.plan("a", "A1")}; }, kBackupUnreadable},
      {"file behind a linked directory",
       [](Roots& r) {
         r.dir.write("elsewhere/x", "X");
         ASSERT_EQ(::symlink((r.dir.path() + "/elsewhere").c_str(), r.home(".link").c_str()), 0);
       },
       [](Roots& r) {
         // Only the second edit goes through a linked directory, yet the whole transaction is
         // refused and a stays as it was.
         return std::vector<Edit>{r.plan("a", "A1"), Edit{r.home(".link/x"), std::string("X"), "x"}};
       },
       kSpecialLocation},
      // The backup keeps the old content as a JSON string; bytes it cannot hold exactly are refused
      // rather than restored differently later.
      {"old content that is not UTF-8", [](Roots& r) { r.put("a", "\xff\xfe"); },
       [](Roots& r) { return std::vector<Edit>{r.plan("a", "A1")}; }, kUnsupportedFile},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps one case's setup out of the next.
    Roots r;
    c.setup(r);
    Content backupBefore = r.backupBytes("t");
    Content aBefore = r.get("a");
    auto got = r.files.Apply("t", c.edits(r));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message, c.message) << c.name;
    EXPECT_EQ(r.backupBytes("t"), backupBefore) << c.name;
    EXPECT_EQ(r.get("a"), aBefore) << c.name;
    EXPECT_FALSE(r.get("b")) << c.name;
  }
}

TEST(FilesApply, WriteFailureRollsBackEarlierFilesAndTheBackup) {
  Roots r;
  r.put("a", "A0");
  ASSERT_TRUE(r.files.Apply("t", {r.plan("a", "A1")}));
  // Byte copy of the backup after the first transaction, to prove the failed one leaves it exactly
  // as it was.
  std::string backupBefore = *r.backupBytes("t");
  // The first edit turns "d" into a file, so the second one cannot create its directory.
  auto got = r.files.Apply("t", {r.plan("a", "A2"), r.plan("d", "D"), r.plan("d/x", "X")});
  ASSERT_FALSE(got);
  // a is back at A1, the file d is gone and the backup is unchanged; the later Restore reaching A0
  // shows the first Before survived.
  EXPECT_EQ(r.get("a"), "A1");
  EXPECT_FALSE(r.get("d"));
  EXPECT_EQ(r.backupBytes("t"), backupBefore);
  EXPECT_EQ(r.files.Restore("t"), false);
  EXPECT_EQ(r.get("a"), "A0");
}

// Watches a directory and rewrites one file as soon as the transaction starts staging another one there,
// as a tool saving its settings at that moment would.
class ToolWriter {
 public:
  // Watches dir for created entries; the thread waits up to five seconds for the first event, then
  // saves file_ through a .tmp file and rename, replacing the file in one step.
  ToolWriter(const std::string& dir, std::string file, std::string content)
      : fd_(::inotify_init1(IN_CLOEXEC)), file_(std::move(file)), content_(std::move(content)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // When no event arrives in time or poll fails, the thread writes nothing.
      if (::poll(&p, 1, 5000) != 1) return;
      std::ofstream(file_ + ".tmp") << content_;
      ::rename((file_ + ".tmp").c_str(), file_.c_str());
    });
  }
  // Joining means that by the end of the enclosing scope the tool's write, if any, has finished.
  ~ToolWriter() {
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_;
  std::string file_, content_;
  std::thread thread_;
};

TEST(FilesApply, ToolWritingDuringApplyWinsAndTheTransactionIsUndone) {
  // The tool's write races the staging of our second file; it nearly always lands first, so a few
  // attempts give the case deterministically.
  bool seen = false;
  // Up to 20 fresh attempts; the loop stops at the first run in which Apply detects the tool's
  // write.
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    Roots r;
    r.put("a/x", "A0");
    r.put("b/y", "B0");
    ASSERT_TRUE(r.files.Apply("t", {r.plan("a/x", "A1")}));
    std::string backupBefore = *r.backupBytes("t");
    auto edits = std::vector<Edit>{r.plan("a/x", "A2"), r.plan("b/y", "B2")};
    Status got;
    {
      // Staging b/y creates a file in b, which wakes the watcher and makes it overwrite b/y while
      // Apply is still running.
      ToolWriter tool(r.home("b"), r.home("b/y"), "tool's own");
      got = r.files.Apply("t", edits);
    }
    // A successful Apply means the tool's write did not land in time, so this attempt proves
    // nothing and is retried.
    if (got) continue;
    seen = true;
    // When Apply notices the change it reports it, puts a/x back to A1, leaves the tool's bytes in
    // b/y and leaves the backup as it was.
    EXPECT_EQ(got.error().Message, kChangingDuringApply);
    EXPECT_EQ(r.get("a/x"), "A1");
    EXPECT_EQ(r.get("b/y"), "tool's own");
    EXPECT_EQ(r.backupBytes("t"), backupBefore);
  }
  EXPECT_TRUE(seen);
}

TEST(FilesRestore, KeepsWhatTheToolChanged) {
  Roots r;
  r.put("a", "A0");
  r.put("b", "B0");
  r.put("same", "S0");
  ASSERT_TRUE(
      r.files.Apply("t", {r.plan("a", "A1"), r.plan("b", "B1"), r.plan("c", "C1"), r.plan("same", "S1")}));
  // a no longer matches the hash recorded for A1, so Restore must keep it.
  r.put("a", "tool rewrote a");
  ASSERT_EQ(::unlink(r.home("b").c_str()), 0);  // the user removed a file that existed before
  r.put("same", "S0");                          // already back to its earlier content
  std::string backup = *r.backupBytes("t");
  struct stat before;
  // The inode of same is recorded to show later that Restore did not rewrite a file already
  // holding its earlier content.
  ASSERT_EQ(::stat(r.home("same").c_str(), &before), 0);

  // Running Restore twice shows it can repeat: while a file is kept the backup stays, byte for
  // byte.
  for (int round = 0; round < 2; ++round) {
    auto kept = r.files.Restore("t");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(*kept);
    EXPECT_EQ(r.get("a"), "tool rewrote a");
    EXPECT_FALSE(r.get("b"));
    // c still matches its recorded hash and did not exist before, so it is removed.
    EXPECT_FALSE(r.get("c"));  // still ours: removed again
    EXPECT_EQ(r.backupBytes("t"), backup);
  }
  struct stat after;
  ASSERT_EQ(::stat(r.home("same").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
}

// .had existed before Apply and stays though empty; .kept holds a file of the user's and stays;
// .new with its subfolder and .later were created by the two transactions and are removed.
TEST(FilesRestore, RemovesOnlyTheEmptyFoldersItCreated) {
  Roots r;
  ASSERT_EQ(::mkdir(r.home(".had").c_str(), 0700), 0);  // the user's own, empty
  ASSERT_TRUE(r.files.Apply(
      "t", {r.plan(".new/deep/f.json", "F"), r.plan(".kept/g.json", "G"), r.plan(".had/h.json", "H")}));
  // The second transaction adds folders of its own; those from both runs must be removed together.
  ASSERT_TRUE(r.files.Apply("t", {r.plan(".new/deep/f.json", "F2"), r.plan(".later/i.json", "I")}));
  r.put(".kept/user.txt", "the user's");

  auto kept = r.files.Restore("t");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(r.dir.list("home"), (std::vector<std::string>{".had", ".keep", ".kept"}));
  EXPECT_TRUE(r.dir.list("home/.had").empty());
  EXPECT_EQ(r.dir.list("home/.kept"), std::vector<std::string>{"user.txt"});
  EXPECT_FALSE(r.dir.exists("data/backups/folders/t.json"));
}

// a.json is kept, so Restore leaves the folders it created, including the emptied sub, and keeps
// their record for a later Restore.
TEST(FilesRestore, KeepsCreatedFoldersWhileAFileIsKept) {
  Roots r;
  ASSERT_TRUE(r.files.Apply("t", {r.plan(".new/a.json", "A"), r.plan(".new/sub/b.json", "B")}));
  r.put(".new/a.json", "the tool's own");
  auto kept = r.files.Restore("t");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  EXPECT_EQ(r.dir.list("home/.new"), (std::vector<std::string>{"a.json", "sub"}));
  EXPECT_TRUE(r.dir.exists("data/backups/folders/t.json"));
}

TEST(CreatedFolders, NeverFollowsALinkOrLeavesTheHome) {
  Roots r;
  // Writing and then removing a placeholder leaves an empty folder elsewhere/b.
  r.dir.write("elsewhere/b/.placeholder", "");
  ASSERT_EQ(::unlink((r.dir.path() + "/elsewhere/b/.placeholder").c_str()), 0);
  ASSERT_EQ(::mkdir(r.dir.file("outside").c_str(), 0700), 0);
  // Records two folders inside the home and one outside it.
  ASSERT_TRUE(recordCreatedFolders(r.files.Data, "t", {r.home("a"), r.home("a/b"), r.dir.file("outside")}));
  // "a" became a link to a folder elsewhere that holds an empty "b".
  ASSERT_EQ(::symlink(r.dir.file("elsewhere").c_str(), r.home("a").c_str()), 0);
  // With a now a link, removing a/b would reach elsewhere/b through it; both that folder and the
  // outside one must survive while the record is still deleted.
  removeCreatedFolders(r.files.Home, r.files.Data, "t");
  EXPECT_TRUE(r.dir.exists("elsewhere/b"));
  EXPECT_TRUE(r.dir.exists("outside"));
  EXPECT_FALSE(r.dir.exists("data/backups/folders/t.json"));
}

TEST(FilesRestore, Failures) {
  Roots r;
  // A tool with no backup restores successfully with nothing kept.
  EXPECT_EQ(r.files.Restore("none"), false);
  r.dir.write("data/backups/bad.json", "not json");
  auto bad = r.files.Restore("bad");
  ASSERT_FALSE(bad);
  // A backup that does not decode is an error and is left in place.
  EXPECT_EQ(r.backupBytes("bad"), "not json");

  r.put("a", "A0");
  ASSERT_TRUE(r.files.Apply("t", {r.plan("a", "A1")}));
  ASSERT_EQ(::unlink(r.home("a").c_str()), 0);
  // A directory now stands where a was, so Restore refuses it as unsupported and keeps the backup
  // for a later attempt.
  ASSERT_EQ(::mkdir(r.home("a").c_str(), 0700), 0);
  auto dir = r.files.Restore("t");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message, kUnsupportedFile);
  EXPECT_TRUE(r.backupBytes("t"));
}

// null decodes as no records; keys match regardless of case and unknown keys are ignored; a
// missing Before is allowed, while an empty File, a non-string Before, a missing Hash, a
// non-object element or a trailing comma are rejected.
TEST(Backups, DecodeTable) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
  };
  const Case cases[] = {
      {"[]", true, 0},
      {"null", true, 0},
      {R"([{"File":"/h/a","Before":null,"Hash":"x"},{"file":"/h/b","before":"B","hash":"y","extra":1}])",
       true, 2},
      {R"([{"File":"/h/a","Hash":"x"}])", true, 1},
      {R"({"File":"/h/a"})", false, 0},
      {R"([{"File":"","Hash":"x"}])", false, 0},
      {R"([{"File":"/h/a","Before":1,"Hash":"x"}])", false, 0},
      {R"([{"File":"/h/a"}])", false, 0},
      {R"([1])", false, 0},
      {R"([{"File":"/h/a","Hash":"x"},])", false, 0},
  };
  for (const auto& c : cases) {
    auto got = decodeBackups(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->size(), c.count) << c.text;
    }
  }
  // The length 12 is given explicitly so the embedded NUL does not end the string; the round trip
  // must keep NUL, control bytes, quote, backslash, <>&, U+2028 and a non-ASCII UTF-8 file name
  // exactly.
  std::vector<backup> records{{"/h/\xe6\xb2\x83", std::string("a\0b\x01\"\\<>&\u2028", 12), "h1"},
                              {"/h/x", std::nullopt, "h2"}};
  auto back = decodeBackups(encodeBackups(records));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Before, records[0].Before);
  EXPECT_EQ((*back)[0].File, records[0].File);
  EXPECT_FALSE((*back)[1].Before);
}

}  // namespace
}  // namespace vorlane::config
