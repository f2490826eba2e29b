#pragma once
// Local usage: one file per day (UTC+8) per account with one row per hour, tool and model, and the
// report the page's usage sheet reads. The store owns the usage lock, so a day file's
// read-change-write is never interleaved.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "gateway/usage_meter.h"
#include "service/session.h"

namespace vorlane::gateway {

struct UsageRow {
  int64_t Bucket = 0;
  std::string Tool;
  std::string Model;
  int64_t Tokens = 0;
  int64_t Calls = 0;
  int64_t Missing = 0;

  json::Value toJSON() const;
  bool operator==(const UsageRow&) const = default;
};

// The user's id text, or the phone text when that is empty: what names the account locally.
std::string accountKey(const service::Session& session);
// The lowercase SHA-256 of the session's origin, a NUL byte and accountKey; it names the account's
// profile and usage directories.
std::string accountHash(const service::Session& session);

// The account's usage directory below the data directory; empty when the account has no hash.
std::string usageDir(const std::string& data, const service::Session& session);

// The rows of a usage file; a missing file gives none. Content that is not an array of rows fails.
[[nodiscard]] Result<std::vector<UsageRow>> readUsage(const std::string& path);

class UsageStore {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit UsageStore(
      std::string data, Now now = [] { return std::chrono::system_clock::now(); });

  // Writes the calls still waiting before it ends.
  ~UsageStore();
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  // Adds one call to the hour's row of the day file. The file is written in the background right
  // after; reports, the write error and flush() wait for it. Never fails to the caller; a failure is
  // kept as the write error of that account.
  void recordUsage(const service::Session& session, const std::string& tool, const UsageMeter& meter);

  // Returns once every call recorded before is on file (or its write failed).
  void flush();

  // The report for "day", "month" or "year" at an offset (0 the current period, -1 the one before).
  // `session` is the signed-in session (none when signed out).
  [[nodiscard]] Result<json::Value> localUsage(const std::optional<service::Session>& session,
                                               const std::string& range, int64_t offset);

  std::string writeError();

 private:
  struct PendingCall {
    std::string dir, path;
    int64_t hour;
    std::string tool, model;
    bool counted;
    int64_t tokens;
  };
  std::string writeCalls(const std::vector<PendingCall>& calls);
  void writeInBackground();
  void waitWritten(std::unique_lock<std::mutex>& lock);

  std::string data_;
  Now now_;
  std::mutex usageMu;
  std::condition_variable batchWritten_;  // a batch of calls is on file
  std::string usageWriteError;            // usageMu
  std::vector<PendingCall> pending_;      // usageMu: recorded, not yet taken by a writer
  uint64_t queued_ = 0;                   // usageMu: calls recorded so far
  uint64_t written_ = 0;                  // usageMu: calls on file (or failed) so far
  bool stopping_ = false;                 // usageMu
  std::condition_variable wake_;          // calls are waiting, or the store is ending
  std::thread writer_;                    // started with the first call
};

}  // namespace vorlane::gateway
