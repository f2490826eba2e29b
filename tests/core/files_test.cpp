#include "core/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vorlane::files {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesDirectoriesAndPrivateFiles) {
  test::TempDir dir;
  std::string path = dir.path() + "/a/b/file.json";
  ASSERT_TRUE(atomicWrite(path, "one"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir.path() + "/a/b"), 0700u);
  auto content = readOptional(path);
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
  auto result = atomicWrite(dir.path() + "/target", "cannot replace a non-empty directory");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message.find("rename"), std::string::npos);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"target"});
}

TEST(ReadOptional, MissingIsNotAnError) {
  test::TempDir dir;
  auto r = readOptional(dir.path() + "/none");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

}  // namespace
}  // namespace vorlane::files
