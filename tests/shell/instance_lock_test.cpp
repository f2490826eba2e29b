/*
 * Tests the single-instance lock on a data directory. acquire returns an error when the directory
 * cannot be used, an empty holder when another process already holds the lock, and a holder
 * otherwise. A later start that finds the lock taken leaves a request with the holder instead of
 * starting a second instance. The holder listens on instance.sock and reports pending requests
 * through takeRequests. Releasing the holder removes the socket and frees the lock.
 */
#include "shell/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vorlane::shell {
namespace {

TEST(InstanceLock, OneHolderAndASecondStartAsksItToShow) {
  test::TempDir dir;
  std::string data = dir.file("data/Vorlane");

  // acquire creates the nested directory itself, with mode 0700 as checked below.
  auto first = InstanceLock::acquire(data);
  ASSERT_TRUE(first) << first.error().Message;
  ASSERT_TRUE(*first);
  EXPECT_GE((*first)->listenFd(), 0);
  EXPECT_FALSE((*first)->takeRequests());
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Two refused starts show up as one pending request: takeRequests reports true once and then
  // false.
  for (int i = 0; i < 2; ++i) {
    auto second = InstanceLock::acquire(data);
    ASSERT_TRUE(second) << second.error().Message;
    EXPECT_FALSE(*second) << "a second start must not become an instance";
  }
  EXPECT_TRUE((*first)->takeRequests());
  EXPECT_FALSE((*first)->takeRequests()) << "requests are taken once";

  // Resetting the holder removes the socket file and lets the next acquire become the holder.
  first->reset();
  EXPECT_FALSE(dir.exists("data/Vorlane/instance.sock"));
  auto next = InstanceLock::acquire(data);
  ASSERT_TRUE(next && *next) << "the lock is free again once its holder is gone";
}

// A regular file left at the socket path does not block the lock; it is replaced by a working
// listening socket.
TEST(InstanceLock, LeftoverSocketIsReplaced) {
  test::TempDir dir;
  dir.write("data/instance.sock", "not a socket");
  auto lock = InstanceLock::acquire(dir.file("data"));
  ASSERT_TRUE(lock && *lock);
  ASSERT_GE((*lock)->listenFd(), 0);
  EXPECT_FALSE(InstanceLock::acquire(dir.file("data")).value());
  EXPECT_TRUE((*lock)->takeRequests());
}

// A 120-character directory name makes the socket path too long for a Unix socket address. The
// lock still excludes a second start, but there is no listener (-1) and so no requests ever
// arrive.
TEST(InstanceLock, PathTooLongForASocketStillLocks) {
  test::TempDir dir;
  std::string data = dir.file(std::string(120, 'd'));
  auto first = InstanceLock::acquire(data);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->listenFd(), -1);
  EXPECT_FALSE((*first)->takeRequests());
  auto second = InstanceLock::acquire(data);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

// A regular file in place of a parent directory makes acquire fail outright rather than return an
// empty holder.
TEST(InstanceLock, UnusableDirectoryIsAnError) {
  test::TempDir dir;
  dir.write("file", "x");
  EXPECT_FALSE(InstanceLock::acquire(dir.file("file/data")));
}

}  // namespace
}  // namespace vorlane::shell
