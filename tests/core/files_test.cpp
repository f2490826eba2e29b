/*
 * Tests the file helpers on real temporary directories. atomicWrite must create private parent
 * directories and files, replace content whole and leave no temporary file behind;
 * removeStaleTemporaries must delete only old regular files whose names match the temporary
 * pattern exactly; readOptional must tell a missing file from a failure. modeOf and age are local
 * helpers: one reads permission bits, the other moves timestamps into the past.
 */
#include "core/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace vorlane::files {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesDirectoriesAndPrivateFiles) {
  test::TempDir dir;
  std::string path = dir.path() + "/a/b/file.json";
  ASSERT_TRUE(atomicWrite(path, "one"));
  // 0600 for the file and 0700 for each new parent directory.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() + "/a/b"), 0700u);
  auto content = readOptional(path);
  // The outer layer is success and the inner one is presence; both must hold before **content is
  // read.
  ASSERT_TRUE(content && *content);
  EXPECT_EQ(**content, "one");
}

TEST(AtomicWrite, ReplacesWholeFileAndNarrowsMode) {
  test::TempDir dir;
  std::string path = dir.path() + "/f";
  dir.write("f", "old content that is longer");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(atomicWrite(path, "new"));
  EXPECT_EQ(**readOptional(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(dir.list(), std::vector<std::string>{"f"});
}

TEST(AtomicWrite, FailureLeavesNoTemporaryFile) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/target").c_str(), 0700), 0);
  dir.write("target/inside", "x");
  // rename cannot replace a non-empty directory, which forces a failure after the temporary file
  // exists; the message must name the rename step.
  auto result = atomicWrite(dir.path() + "/target", "cannot replace a non-empty directory");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message.find("rename"), std::string::npos);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"target"});
}

void age(const std::string& path, int seconds) {
  timeval then[2];
  ::gettimeofday(&then[0], nullptr);
  // Both the access and modification times become now minus `seconds`.
  then[0].tv_sec -= seconds;
  then[1] = then[0];
  // lutimes sets the times of a link itself and not of its target, so the link below really looks
  // old.
  ASSERT_EQ(::lutimes(path.c_str(), then), 0) << path;
}

TEST(RemoveStaleTemporaries, RemovesOnlyOldFilesUnderTheTemporaryNames) {
  test::TempDir dir;
  const std::string fresh = temporaryName();
  // 25 is ".vorlane-" (9 characters) plus 16 lowercase hex digits, the pattern the rows below
  // vary.
  ASSERT_EQ(fresh.size(), 25u);
  struct Entry {
    std::string name;
    int ageSeconds;
    bool removed;
  } entries[] = {
      {".vorlane-0123456789abcdef", 3600, true},
      {fresh, 3600, true},
      {".vorlane-fedcba9876543210", 60, false},     // may be a write under way
      {".vorlane-0123456789ABCDEF", 3600, false},   // not a name we write
      {".vorlane-0123456789abcde", 3600, false},    // one digit short
      {".vorlane-0123456789abcdef0", 3600, false},  // one too many
      {"vorlane-0123456789abcdef", 3600, false},    // the user's own
      {"settings.json", 3600, false},
  };
  // Each entry is written and then aged; the rows show that 3600 seconds is old enough to remove
  // and 60 is not.
  for (const auto& e : entries) {
    dir.write(e.name, "x");
    age(dir.path() + "/" + e.name, e.ageSeconds);
  }
  // A folder and a link under a temporary name stay too.
  ASSERT_EQ(::mkdir((dir.path() + "/.vorlane-aaaaaaaaaaaaaaaa").c_str(), 0700), 0);
  age(dir.path() + "/.vorlane-aaaaaaaaaaaaaaaa", 3600);
  ASSERT_EQ(::symlink("settings.json", (dir.path() + "/.vorlane-bbbbbbbbbbbbbbbb").c_str()), 0);
  age(dir.path() + "/.vorlane-bbbbbbbbbbbbbbbb", 3600);

  removeStaleTemporaries(dir.path());
  auto left = dir.list();
  for (const auto& e : entries)
    EXPECT_EQ(std::count(left.begin(), left.end(), e.name), e.removed ? 0 : 1) << e.name;
  EXPECT_EQ(std::count(left.begin(), left.end(), ".vorlane-aaaaaaaaaaaaaaaa"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".vorlane-bbbbbbbbbbbbbbbb"), 1);
  removeStaleTemporaries(dir.path() + "/missing");  // harmless
}

TEST(ReadOptional, MissingIsNotAnError) {
  test::TempDir dir;
  auto r = readOptional(dir.path() + "/none");
  ASSERT_TRUE(r);
  // Success with an empty inner optional is how a missing file is reported.
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace vorlane::files
