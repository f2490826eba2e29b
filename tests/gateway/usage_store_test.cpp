/*
 * Tests UsageStore, which keeps per-account usage as one JSON file per UTC+8 day under the
 * directory usageDir derives from the account hash. Each recorded UsageMeter is merged into a row
 * keyed by hour bucket, tool and model, counting tokens, calls and calls with missing usage. Rows
 * reach disk through flush and are read back by readUsage. localUsage builds day, month or year
 * reports from a range name and a non-positive offset. A damaged file is reported through
 * writeError rather than overwritten. Each test injects a clock lambda, so moving `now` moves the
 * store's idea of the day and hour.
 */
#include "gateway/usage_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "support/temp_dir.h"

namespace vorlane::gateway {
namespace {

using namespace std::chrono;

// The origin matters: accountHash mixes it into the hashed material, so sessions from another
// origin map to other directories.
service::Session sessionFor(json::Value user) {
  service::Session s;
  s.Origin = "https://service.example";
  s.User = std::move(user);
  return s;
}

// 2026-03-07 10:30 in UTC+8 is 02:30 UTC.
system_clock::time_point at(int y, unsigned mo, unsigned d, int hourUtc8) {
  // The hour argument is read as UTC+8 and shifted back eight hours. For example, hour 0 on day d
  // gives 16:30 UTC on day d-1, which is still 00:30 on day d in UTC+8.
  return sys_days{year(y) / mo / d} + hours(hourUtc8 - 8) + minutes(30);
}

// Produces a finished meter whose only input reported the given total_tokens; the tests treat it
// as one call carrying that many tokens.
UsageMeter counted(int64_t tokens, std::string model = "m") {
  UsageMeter m(std::move(model), false, false);
  m.feed("{\"usage\":{\"total_tokens\":" + std::to_string(tokens) + "}}");
  m.finish();
  return m;
}

// The hashed material is the origin, a NUL byte, then the id exactly as its digits appear, even
// past the int64 range. An empty id falls back to the phone, and with neither, usageDir gives an
// empty path.
TEST(AccountHash, IdTextThenPhone) {
  auto withId = sessionFor(*json::parse(R"({"id":12345678901234567890,"phone":"13800000001"})"));
  std::string material = "https://service.example";
  material += '\0';
  EXPECT_EQ(accountHash(withId), crypto::hash(material + "12345678901234567890"));
  auto phoneOnly = sessionFor(*json::parse(R"({"id":"","phone":"13800000001"})"));
  EXPECT_EQ(accountHash(phoneOnly), crypto::hash(material + "13800000001"));
  EXPECT_EQ(usageDir("/d", sessionFor(json::Value::object())), "");
}

TEST(UsageStore, RecordsOneRowPerHourToolAndModel) {
  test::TempDir dir;
  system_clock::time_point now = at(2026, 3, 7, 10);
  UsageStore store(dir.path(), [&] { return now; });
  auto s = sessionFor(*json::parse(R"({"id":"u1"})"));
  store.recordUsage(s, "claude", counted(10));
  store.recordUsage(s, "claude", counted(5));
  // Finished without any input and with its third flag set, this counts as a call with no tokens
  // and adds one to missing.
  UsageMeter missing("m", false, true);
  store.recordUsage(s, "claude", missing);
  store.recordUsage(s, "codex", counted(1, "other"));
  now = at(2026, 3, 7, 23);
  store.recordUsage(s, "claude", counted(2));
  now = at(2026, 3, 8, 0);  // the next day in UTC+8 starts a new file
  store.recordUsage(s, "claude", counted(3));
  // Recording may be batched, so the files are read only after flush.
  store.flush();

  std::string file = usageDir(dir.path(), s) + "/2026-03-07.json";
  auto rows = readUsage(file);
  ASSERT_TRUE(rows);
  // Hour 10 for claude holds 10+5+0 tokens over 3 calls, 1 of them missing. Another tool and model
  // at the same hour, and hour 23, get rows of their own.
  std::vector<UsageRow> want{
      {10, "claude", "m", 15, 3, 1}, {10, "codex", "other", 1, 1, 0}, {23, "claude", "m", 2, 1, 0}};
  EXPECT_EQ(*rows, want);
  EXPECT_EQ(dir.read(file.substr(dir.path().size() + 1)),
            R"([{"bucket":10,"tool":"claude","model":"m","tokens":15,"calls":3,"missing":1},)"
            R"({"bucket":10,"tool":"codex","model":"other","tokens":1,"calls":1,"missing":0},)"
            R"({"bucket":23,"tool":"claude","model":"m","tokens":2,"calls":1,"missing":0}])");
  EXPECT_EQ(readUsage(usageDir(dir.path(), s) + "/2026-03-08.json")->size(), 1u);
}

// A file that cannot be parsed stays untouched and writeError names its account's directory. That
// day's report fails, while another day still succeeds and flags writeError.
TEST(UsageStore, DamagedFileIsLeftAndReported) {
  test::TempDir dir;
  auto now = at(2026, 3, 7, 10);
  UsageStore store(dir.path(), [&] { return now; });
  auto s = sessionFor(*json::parse(R"({"id":"u1"})"));
  std::string rel = usageDir(dir.path(), s).substr(dir.path().size() + 1) + "/2026-03-07.json";
  dir.write(rel, "{broken");
  store.recordUsage(s, "claude", counted(1));
  store.flush();
  EXPECT_EQ(dir.read(rel), "{broken");
  EXPECT_EQ(store.writeError(), usageDir(dir.path(), s));
  auto report = store.localUsage(s, "day", 0);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().Message, "本机用量记录无法读取。");
  auto yesterday = store.localUsage(s, "day", -1);
  ASSERT_TRUE(yesterday);
  EXPECT_TRUE((*yesterday)["writeError"].boolean());
}

// Calls from many threads at once are written in batches; each still lands exactly once, a damaged
// file of one account does not cost the other account its calls, and a report asked for meanwhile
// sees every call recorded before it.
TEST(UsageStore, ConcurrentCallsLandOnceEach) {
  test::TempDir dir;
  const auto now = at(2026, 3, 7, 10);
  UsageStore store(dir.path(), [&] { return now; });
  auto good = sessionFor(*json::parse(R"({"id":"u1"})"));
  auto damaged = sessionFor(*json::parse(R"({"id":"u2"})"));
  std::string damagedFile = usageDir(dir.path(), damaged).substr(dir.path().size() + 1) + "/2026-03-07.json";
  dir.write(damagedFile, "{broken");

  // Threads 3, 7, 11 and 15 use the damaged account. Of the rest, 8 even threads record claude and
  // 4 odd ones record codex, so claude gets 8×40 calls and 2×320 tokens.
  constexpr int kThreads = 16, kCalls = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        store.recordUsage(t % 4 == 3 ? damaged : good, t % 2 ? "codex" : "claude", counted(2));
        // Thread 0 asks for a report every tenth call while the other threads write, and each
        // report must succeed despite the damaged neighbour.
        if (i % 10 == 0 && t == 0) {
          auto report = store.localUsage(good, "day", 0);
          ASSERT_TRUE(report);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  store.flush();

  auto rows = readUsage(usageDir(dir.path(), good) + "/2026-03-07.json");
  ASSERT_TRUE(rows);
  // Threads 0..15: those with t % 4 == 3 used the damaged account (all odd, so "codex").
  std::vector<UsageRow> want{{10, "claude", "m", 2 * 8 * kCalls, 8 * kCalls, 0},
                             {10, "codex", "m", 2 * 4 * kCalls, 4 * kCalls, 0}};
  // Rows from concurrent batches have no fixed order, so they are sorted by tool before comparing.
  std::sort(rows->begin(), rows->end(), [](auto& a, auto& b) { return a.Tool < b.Tool; });
  EXPECT_EQ(*rows, want);
  EXPECT_EQ(dir.read(damagedFile), "{broken");
  EXPECT_EQ(store.writeError(), usageDir(dir.path(), damaged));
  auto files = dir.list(usageDir(dir.path(), good).substr(dir.path().size() + 1));
  EXPECT_EQ(files, std::vector<std::string>{"2026-03-07.json"}) << "a temporary file was left";
}

TEST(UsageStore, ReportsDayMonthAndYear) {
  test::TempDir dir;
  auto now = at(2026, 3, 1, 9);
  UsageStore store(dir.path(), [&] { return now; });
  auto s = sessionFor(*json::parse(R"({"phone":"13800000001"})"));
  // A month report buckets by day minus one (day 27 becomes bucket 26), a day report by hour, and
  // a year report by month minus one.
  for (auto [d, h] : {std::pair{2, 1}, {2, 5}, {27, 22}}) {
    now = at(2026, 2, static_cast<unsigned>(d), h);
    store.recordUsage(s, "pi", counted(4));
  }
  now = at(2026, 3, 7, 9);
  store.recordUsage(s, "claude", counted(6));

  auto month = store.localUsage(s, "month", -1);
  ASSERT_TRUE(month) << month.error().Message;
  EXPECT_EQ(
      json::encode(*month),
      R"({"bins":28,"label":"2026-02","rows":[{"bucket":1,"tool":"pi","model":"m","tokens":8,"calls":2,"missing":0},)"
      R"({"bucket":26,"tool":"pi","model":"m","tokens":4,"calls":1,"missing":0}],"writeError":false})");
  auto day = store.localUsage(s, "day", 0);
  ASSERT_TRUE(day);
  EXPECT_EQ((*day)["label"].string(), "2026-03-07");
  EXPECT_EQ((*day)["rows"].items().size(), 1u);
  EXPECT_EQ(*(*day)["rows"].items()[0]["bucket"].int64(), 9);
  auto year = store.localUsage(s, "year", 0);
  ASSERT_TRUE(year);
  EXPECT_EQ((*year)["label"].string(), "2026");
  EXPECT_EQ(*(*year)["bins"].int64(), 12);
  ASSERT_EQ((*year)["rows"].items().size(), 2u);
  EXPECT_EQ(*(*year)["rows"].items()[0]["bucket"].int64(), 1);  // February
  EXPECT_EQ(*(*year)["rows"].items()[1]["bucket"].int64(), 2);  // March
  // A period with no file gives an empty rows array, not an error.
  auto empty = store.localUsage(s, "day", -400);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)["rows"].isArray());
  EXPECT_TRUE((*empty)["rows"].items().empty());
  // Counting 25 months back from the current month lands on a leap February, hence 29 bins.
  auto leap = store.localUsage(s, "month", -25);  // February 2024
  ASSERT_TRUE(leap);
  EXPECT_EQ(*(*leap)["bins"].int64(), 29);
}

// Refused cases: no session, an account with neither id nor phone, any positive offset, offsets
// too far back, and unknown range names. By comparison, -400 days was accepted above.
TEST(UsageStore, RefusesBadRequests) {
  test::TempDir dir;
  UsageStore store(dir.path());
  auto s = sessionFor(*json::parse(R"({"id":"u"})"));
  struct Case {
    std::optional<service::Session> session;
    std::string range;
    int64_t offset;
    std::string message;
  } cases[] = {
      {std::nullopt, "day", 0, "请先登录。"},
      {sessionFor(json::Value::object()), "day", 0, "无法识别本机账户。"},
      {s, "day", 1, "时间范围无效。"},
      {s, "month", 1, "时间范围无效。"},
      {s, "day", -3661, "时间范围无效。"},
      {s, "year", -101, "时间范围无效。"},
      {s, "week", 0, "时间范围无效。"},
  };
  for (const auto& c : cases) {
    auto r = store.localUsage(c.session, c.range, c.offset);
    ASSERT_FALSE(r) << c.range << c.offset;
    EXPECT_EQ(r.error().Message, c.message) << c.range << c.offset;
  }
}

}  // namespace
}  // namespace vorlane::gateway
