/*
 * Keeps a per-account local log of gateway calls: one JSON file per day under the data directory's
 * usage folder, in a subfolder named by a hash of the session origin and account. Each file holds
 * rows keyed by hour bucket, tool and model that count tokens, calls and calls without a count.
 * recordUsage queues a call under usageMu and starts the writer thread on first use.
 * writeInBackground takes each batch, writes it outside the lock through writeCalls, and then
 * raises written_ to the queued_ value it saw. flush, writeError and localUsage wait until the
 * calls queued before they were called are on file.
 */
#include "gateway/usage_store.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"

namespace vorlane::gateway {

json::Value UsageRow::toJSON() const {
  json::Value v = json::Value::object();
  v.set("bucket", static_cast<long long>(Bucket));
  v.set("tool", Tool);
  v.set("model", Model);
  v.set("tokens", static_cast<long long>(Tokens));
  v.set("calls", static_cast<long long>(Calls));
  v.set("missing", static_cast<long long>(Missing));
  return v;
}

// The account is the user's id text, falling back to the phone. An empty result means usageDir
// gives no directory and no usage is kept.
std::string accountKey(const service::Session& session) {
  std::string key = session.User["id"].text();
  if (key.empty()) key = session.User["phone"].text();
  return key;
}

// The NUL separator keeps different origin/key pairs from joining into the same material. The
// per-thread cache recomputes the hash only when the material changes.
std::string accountHash(const service::Session& session) {
  std::string material = session.Origin;
  material += '\0';
  material += accountKey(session);
  // Every gateway request needs it, mostly for the same account: the last answer per thread is kept.
  thread_local std::string lastMaterial, lastHash;
  if (material != lastMaterial || lastHash.empty()) {
    lastHash = crypto::hash(material);
    lastMaterial = std::move(material);
  }
  return lastHash;
}

std::string usageDir(const std::string& data, const service::Session& session) {
  if (accountKey(session).empty()) return {};
  return files::join(files::join(data, "usage"), accountHash(session));
}

namespace {

// An absent or null member leaves out unchanged; any other non-integer fails the row.
bool readInt(const json::Value& obj, std::string_view key, int64_t& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  auto n = v->int64();
  if (!n) return false;
  out = *n;
  return true;
}

bool readString(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->string();
  return true;
}

std::string encodeRows(const std::vector<UsageRow>& rows) {
  json::Value list = json::Value::array();
  for (const auto& r : rows) list.push(r.toJSON());
  return json::encode(list);
}

std::string dayFile(const std::string& dir, clock::Days day) {
  return files::join(dir, clock::dateText(day) + ".json");
}

}  // namespace

// A missing file or a JSON null reads as no rows. Null items become default-constructed rows; any
// other malformed item fails the whole file.
Result<std::vector<UsageRow>> readUsage(const std::string& path) {
  VORLANE_TRY(std::optional<std::string> text, files::readOptional(path));
  std::vector<UsageRow> rows;
  if (!text) return rows;
  VORLANE_TRY(json::Value v, json::parse(*text));
  if (v.isNull()) return rows;
  if (!v.isArray()) return unexpected(plainError("usage file is not a list"));
  for (const auto& item : v.items()) {
    UsageRow r;
    if (!item.isNull()) {
      if (!item.isObject() || !readInt(item, "bucket", r.Bucket) || !readString(item, "tool", r.Tool) ||
          !readString(item, "model", r.Model) || !readInt(item, "tokens", r.Tokens) ||
          !readInt(item, "calls", r.Calls) || !readInt(item, "missing", r.Missing))
        return unexpected(plainError("usage file holds a malformed row"));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

UsageStore::UsageStore(std::string data, Now now) : data_(std::move(data)), now_(std::move(now)) {}

// The writer returns only when nothing is pending, so join waits until every queued call is
// written.
UsageStore::~UsageStore() {
  {
    std::lock_guard lock(usageMu);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();  // the writer leaves once every call is on file
}

std::string UsageStore::writeError() {
  std::unique_lock lock(usageMu);
  waitWritten(lock);
  return usageWriteError;
}

void UsageStore::flush() {
  std::unique_lock lock(usageMu);
  waitWritten(lock);
}

// The target is queued_ at the time of the call, so calls recorded later do not lengthen the wait.
// Example: with queued_ at 7 and written_ at 5, the wait ends when the batch holding call 7 is
// done.
void UsageStore::waitWritten(std::unique_lock<std::mutex>& lock) {
  const uint64_t recorded = queued_;
  batchWritten_.wait(lock, [&] { return written_ >= recorded; });
}

void UsageStore::recordUsage(const service::Session& session, const std::string& tool,
                             const UsageMeter& meter) {
  std::string dir = usageDir(data_, session);
  if (dir.empty()) return;
  std::lock_guard lock(usageMu);
  clock::Utc8 now = clock::utc8(now_());
  auto c = meter.count();
  pending_.push_back(
      PendingCall{dir, dayFile(dir, now.day), now.hour, tool, meter.model(), c.counted, c.tokens});
  ++queued_;
  // The writer puts the call on file in the background, together with every other call waiting by
  // then, so the connection is free for the tool's next request at once and a busy gateway writes each
  // day file once per batch instead of once per call.
  if (!writer_.joinable()) writer_ = std::thread([this] { writeInBackground(); });
  // The writer thread is started and signalled under usageMu, so it cannot miss this call.
  wake_.notify_one();
}

void UsageStore::writeInBackground() {
  std::unique_lock lock(usageMu);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    // After stopping_ is set, writing continues until pending_ is empty.
    if (pending_.empty()) return;  // stopping, with nothing left to write
    std::vector<PendingCall> batch;
    batch.swap(pending_);
    // Taken under the same lock as the swap, upTo counts exactly the calls written once this batch
    // is done.
    const uint64_t upTo = queued_;
    lock.unlock();
    std::string failed = writeCalls(batch);
    lock.lock();
    // Only a failing batch replaces the stored error; a successful one leaves the last error in
    // place.
    if (!failed.empty()) usageWriteError = std::move(failed);
    written_ = upTo;
    batchWritten_.notify_all();
  }
}

// Adds the calls to their day files, one read and one write per file; answers the directory of the
// last file that could not be read or written, empty when every file was.
std::string UsageStore::writeCalls(const std::vector<PendingCall>& calls) {
  std::string failed;
  std::vector<std::string> paths;
  for (const auto& call : calls) {
    if (std::find(paths.begin(), paths.end(), call.path) == paths.end()) paths.push_back(call.path);
  }
  for (const auto& path : paths) {
    const std::string* dir = nullptr;
    auto rows = readUsage(path);
    for (const auto& call : calls) {
      if (call.path != path) continue;
      dir = &call.dir;
      if (!rows) continue;
      UsageRow* row = nullptr;
      // Rows match on hour, tool and model. Example: two matching calls, one counted at 500 tokens
      // and one uncounted, add 2 calls, 500 tokens and 1 missing.
      for (auto& r : *rows)
        if (r.Bucket == call.hour && r.Tool == call.tool && r.Model == call.model) row = &r;
      if (!row) {
        rows->push_back(UsageRow{call.hour, call.tool, call.model, 0, 0, 0});
        row = &rows->back();
      }
      row->Calls += 1;
      if (call.counted)
        row->Tokens += call.tokens;
      else
        row->Missing += 1;
    }
    // dir is always set here, because every path came from some call.
    if (!rows || !files::atomicWriteUnsynced(path, encodeRows(*rows))) failed = *dir;
  }
  return failed;
}

Result<json::Value> UsageStore::localUsage(const std::optional<service::Session>& session,
                                           const std::string& range, int64_t offset) {
  if (!session) return unexpected(fail("请先登录。"));
  std::string dir = usageDir(data_, *session);
  if (dir.empty()) return unexpected(fail("无法识别本机账户。"));
  // The offset counts back in units of the range: days, months or years. Years are also limited to
  // 100 back.
  if (offset < -3660 || offset > 0) return unexpected(fail("时间范围无效。"));

  auto nowPoint = now_();
  clock::Utc8 now = clock::utc8(nowPoint);
  clock::Days start, end;
  std::string label;
  int64_t bins;
  enum class Bin { Hour, DayOfMonth, Month } binOf;
  if (range == "day") {
    start = now.day + std::chrono::days(offset);
    end = start + std::chrono::days(1);
    label = clock::dateText(start);
    bins = 24;
    binOf = Bin::Hour;
  } else if (range == "month") {
    // This is the first day of the current month. Example: on day 17, the current day minus 16
    // days.
    clock::Days first = now.day - std::chrono::days(clock::dayOfMonth(now.day) - 1);
    start = clock::addMonths(first, static_cast<int>(offset));
    end = clock::addMonths(start, 1);
    label = clock::dateText(start).substr(0, 7);
    bins = clock::daysInMonth(clock::year(start), clock::month(start));
    binOf = Bin::DayOfMonth;
  } else if (range == "year") {
    if (offset < -100) return unexpected(fail("时间范围无效。"));
    int y = clock::year(now.day) + static_cast<int>(offset);
    start = std::chrono::sys_days{std::chrono::year(y) / 1 / 1};
    end = std::chrono::sys_days{std::chrono::year(y + 1) / 1 / 1};
    label = std::to_string(y);
    bins = 12;
    binOf = Bin::Month;
  } else {
    return unexpected(fail("时间范围无效。"));
  }

  // Keying by (bin, tool, model) merges rows across files and yields them sorted for the report.
  std::map<std::tuple<int64_t, std::string, std::string>, UsageRow> totals;
  bool writeError;
  {
    std::unique_lock lock(usageMu);
    waitWritten(lock);  // calls recorded before this report was asked for are on file first
    // Days after today are not read, so the future part of a range stays empty.
    for (clock::Days day = start; day < end && day <= now.day; day += std::chrono::days(1)) {
      auto rows = readUsage(dayFile(dir, day));
      if (!rows) return unexpected(fail("本机用量记录无法读取。"));
      for (const auto& r : *rows) {
        // Bins are zero-based: the stored hour, the day of the month minus one, or the month minus
        // one. Example: in a month report, a row from the 5th's file goes to bin 4.
        int64_t bin = binOf == Bin::Hour         ? r.Bucket
                      : binOf == Bin::DayOfMonth ? clock::dayOfMonth(day) - 1
                                                 : clock::month(day) - 1;
        UsageRow& t = totals[{bin, r.Tool, r.Model}];
        t.Bucket = bin;
        t.Tool = r.Tool;
        t.Model = r.Model;
        t.Tokens += r.Tokens;
        t.Calls += r.Calls;
        t.Missing += r.Missing;
      }
    }
    // writeError is reported only when the last failed write was in this account's directory.
    writeError = usageWriteError == dir;
  }
  json::Value rows = json::Value::array();
  for (const auto& [key, row] : totals) rows.push(row.toJSON());
  return json::sortedObject({{"label", label},
                             {"bins", static_cast<long long>(bins)},
                             {"rows", std::move(rows)},
                             {"writeError", writeError}});
}

}  // namespace vorlane::gateway
