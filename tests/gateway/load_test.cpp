// Many tools streaming through the gateway at once while the service misbehaves and some tools hang
// up. Each request's fate is planned, so every answer and every usage row can be checked exactly:
// nothing lost, nothing counted twice, nothing mixed up between concurrent streams or routes, and the
// usage directory left whole.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "core/http/client.h"
#include "core/http/server.h"
#include "core/json.h"
#include "fake_upstream.h"
#include "gateway/proxy.h"
#include "service/native_api.h"
#include "support/temp_dir.h"

namespace vorlane::gateway {
namespace {

using namespace std::chrono_literals;

// Each request runs on its own thread, and a latch releases them all together. So this is also the
// number of concurrent streams.
constexpr int kRequests = 200;
// Pieces of a stream the tool abandons; far more than it waits for.
constexpr int kLongStream = 100;
// A complete stream carries this many text pieces.
constexpr int kPieces = 6;
// A cut stream sends only this many events. For the messages shape that is the opening event and
// two pieces.
constexpr int kPiecesBeforeCut = 3;

enum class Shape { Chat, Responses, Messages };
enum class Fate { Complete, ToolHangsUp, ServiceStatus, ServiceCuts, ServiceDrops };

// requested and resolved are parallel: requested[i] must reach the service as resolved[i]. For
// example, claude's "vorlane-auto" must arrive as "m-2", the session's model.
struct Route {
  std::string tool;
  std::string key;
  std::vector<std::string> requested;  // model names the tool sends, in turn
  std::vector<std::string> resolved;   // what each stands for
};

const std::vector<Route>& routes() {
  // Two tools on the account's own key and models, two pinned to groups with keys of their own.
  static const std::vector<Route> all = {
      {"claude", "own-key", {"m-1", "vorlane-auto", "vorlane/m-1"}, {"m-1", "m-2", "m-1"}},
      {"opencode", "own-key", {"m-2", "vorlane-auto"}, {"m-2", "m-2"}},
      {"codex", "group-key-11", {"gpt-5", "vorlane-auto"}, {"gpt-5", "gpt-5"}},
      {"qwen",
       "group-key-12",
       {"qwen3-coder-plus", "vorlane/qwen3-coder-plus"},
       {"qwen3-coder-plus", "qwen3-coder-plus"}},
  };
  return all;
}

// 64 copies of the tool's first letter followed by its name, so "codex" gives 64 'c' and then
// "codex". The tools' tokens differ because their names do.
std::string tokenOf(const std::string& tool) {
  return std::string(64, tool[0]) + tool;
}

struct Plan {
  int id = 0;
  // Points into the static table from routes(), so it stays valid for the whole test.
  const Route* route = nullptr;
  std::string requested, model;
  Shape shape = Shape::Chat;
  Fate fate = Fate::Complete;
  // Used only by the ServiceStatus fate.
  int status = 0;  // ServiceStatus
  int64_t input = 0, output = 0;

  std::string path() const {
    return shape == Shape::Chat        ? "/v1/chat/completions"
           : shape == Shape::Responses ? "/v1/responses"
                                       : "/v1/messages";
  }
  // The tokens a complete answer reports.
  int64_t tokens() const { return input + output + (shape == Shape::Messages ? 7 : 0); }

  // The events of the whole answer: the opening ones, `pieces` pieces of text, the closing ones.
  std::vector<std::string> events(int pieces) const {
    // The model is pre-quoted so it drops straight into the JSON text.
    const std::string m = "\"" + model + "\"";
    const std::string in = std::to_string(input), out = std::to_string(output);
    std::vector<std::string> list;
    // The opening event also reports 7 cache-read tokens, which is why tokens() adds 7 for this
    // shape.
    if (shape == Shape::Messages) {
      list.push_back(R"(event: message_start
data: {"type":"message_start","message":{"model":)" +
                     m + R"(,"usage":{"input_tokens":)" + in +
                     R"(,"cache_read_input_tokens":7,"output_tokens":1}}})"
                     "\n\n");
    }
    for (int i = 0; i < pieces; ++i) {
      // The text names the request and the piece, so request 12's first piece is "p12.0". A piece
      // delivered to the wrong stream then shows up in the body comparison.
      const std::string text = "\"p" + std::to_string(id) + "." + std::to_string(i) + "\"";
      if (shape == Shape::Chat) {
        list.push_back(R"(data: {"model":)" + m + R"(,"choices":[{"delta":{"content":)" + text + "}}]}\n\n");
      } else if (shape == Shape::Responses) {
        list.push_back(R"(event: response.output_text.delta
data: {"type":"response.output_text.delta","delta":)" +
                       text + "}\n\n");
      } else {
        list.push_back(R"(event: content_block_delta
data: {"type":"content_block_delta","delta":{"text":)" +
                       text + "}}\n\n");
      }
    }
    // Each shape's closing events form one list entry. Chat's usage event carries [DONE], and
    // messages joins message_delta with message_stop. A list therefore holds pieces + 1 entries,
    // or pieces + 2 for messages.
    if (shape == Shape::Chat) {
      list.push_back(R"(data: {"model":)" + m + R"(,"choices":[],"usage":{"prompt_tokens":)" + in +
                     R"(,"completion_tokens":)" + out + R"(,"total_tokens":)" +
                     std::to_string(input + output) + "}}\n\ndata: [DONE]\n\n");
    } else if (shape == Shape::Responses) {
      list.push_back(R"(event: response.completed
data: {"type":"response.completed","response":{"model":)" +
                     m + R"(,"usage":{"input_tokens":)" + in + R"(,"output_tokens":)" + out +
                     R"(,"total_tokens":)" + std::to_string(input + output) + "}}}\n\n");
    } else {
      list.push_back(R"(event: message_delta
data: {"type":"message_delta","usage":{"output_tokens":)" +
                     out +
                     "}}\n\n"
                     "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    }
    return list;
  }
};

std::vector<Plan> makePlans() {
  std::vector<Plan> plans;
  const int statuses[] = {429, 402, 500, 503};
  for (int i = 0; i < kRequests; ++i) {
    Plan p;
    p.id = i;
    // Spread tools and shapes independently of the fates below.
    const unsigned mix = static_cast<unsigned>(i) * 2654435761u;
    p.route = &routes()[(mix >> 8) % routes().size()];
    p.shape = static_cast<Shape>((mix >> 16) % 3);
    // The requested name cycles with i alone. i = 1 on opencode picks "vorlane-auto", which is
    // expected to arrive as "m-2".
    const std::size_t pick = static_cast<std::size_t>(i) % p.route->requested.size();
    p.requested = p.route->requested[pick];
    p.model = p.route->resolved[pick];
    // Of each ten requests, six complete, one hangs up, one gets an error status and one is cut.
    // The last alternates by decade: dropped in even decades, complete in odd ones. So i = 9
    // drops, i = 19 completes, and i = 27 gets status 500.
    switch (i % 10) {
      case 6:
        p.fate = Fate::ToolHangsUp;
        break;
      case 7:
        p.fate = Fate::ServiceStatus;
        p.status = statuses[(i / 10) % 4];
        break;
      case 8:
        p.fate = Fate::ServiceCuts;
        break;
      case 9:
        p.fate = (i / 10) % 2 ? Fate::Complete : Fate::ServiceDrops;
        break;
      default:
        p.fate = Fate::Complete;
    }
    // Counts differ from request to request, e.g. i = 14 reports input 114 and output 2. The
    // expected totals therefore depend on exactly which requests were counted.
    p.input = 100 + i;
    p.output = 1 + i % 13;
    plans.push_back(p);
  }
  return plans;
}

// The model service: reveals the groups' keys and answers each model request as its plan says,
// checking that the request came with its route's key and model.
class PlannedService {
 public:
  // Keeps a reference to plans, which must outlive the service.
  explicit PlannedService(const std::vector<Plan>& plans) : plans_(plans) {
    auto listening = http::Server::listen(
        "127.0.0.1:0", [this](http::Request& rq, http::ResponseWriter& rs) { handle(rq, rs); });
    if (!listening) {
      ADD_FAILURE() << listening.error().Message;
      return;
    }
    server_ = std::move(*listening);
    server_->start();
  }
  ~PlannedService() {
    if (server_) server_->close();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }

  std::vector<std::string> mistakes() {
    std::lock_guard lock(mu_);
    return mistakes_;
  }
  // Request id to the piece at which a stream ended because its client went away.
  std::map<int, int> abandoned() {
    std::lock_guard lock(mu_);
    return abandoned_;
  }

 private:
  void mistake(std::string what) {
    std::lock_guard lock(mu_);
    mistakes_.push_back(std::move(what));
  }

  void handle(http::Request& rq, http::ResponseWriter& rs) {
    // A body above 1 MiB is not read, and the request then counts as unplanned.
    auto raw = rq.readBody(1 << 20);
    // Reveals any id as "group-key-" plus that id, which yields the group-key-11 and group-key-12
    // that routes() expects for groups 11 and 12.
    static const std::regex reveal("/vorlane-api/keys/(\\d+)/reveal");
    std::smatch m;
    if (std::regex_match(rq.path(), m, reveal)) {
      rs.headers().set("Content-Type", "application/json");
      rs.write(R"({"success":true,"data":{"key":"group-key-)" + m[1].str() + "\"}}");
      return;
    }
    auto body = raw ? json::parse(raw->bytes) : Result<json::Value>(unexpected(plainError("no body")));
    // The "load" field the tool sent names its plan. Requests without it, or out of range, are
    // recorded as mistakes and answered 400.
    const auto id = body ? (*body)["load"].int64() : std::nullopt;
    if (!id || *id < 0 || *id >= static_cast<int64_t>(plans_.size())) {
      mistake("unplanned request " + rq.target());
      rs.setStatus(400);
      return;
    }
    const Plan& p = plans_[static_cast<std::size_t>(*id)];
    const std::string key = p.route->key;
    std::string wrong;
    // The target is compared whole, so a query string added on the way would count as a wrong
    // path.
    if (rq.target() != p.path()) wrong += " path " + rq.target();
    if (rq.headers().value("Authorization") != "Bearer " + key) wrong += " authorization";
    // The messages shape must carry the key in x-api-key as well.
    if (p.shape == Shape::Messages && rq.headers().value("x-api-key") != key) wrong += " x-api-key";
    if ((*body)["model"].text() != p.model) wrong += " model " + (*body)["model"].text();
    if (!wrong.empty()) {
      mistake("request " + std::to_string(p.id) + ":" + wrong);
      rs.setStatus(400);
      return;
    }

    // These fates answer before any stream starts. One sends an error status with the service's
    // own message and retry-after; the other aborts the connection with no answer at all.
    switch (p.fate) {
      case Fate::ServiceStatus:
        rs.setStatus(p.status);
        rs.headers().set("Content-Type", "application/json");
        rs.headers().set("retry-after", "1");
        rs.write(R"({"error":{"message":"the service's own words"}})");
        return;
      case Fate::ServiceDrops:
        rs.abort();
        return;
      default:
        break;
    }
    rs.headers().set("Content-Type", "text/event-stream");
    // A hang-up stream is long and slow, with 10 ms between events and about 1 s in all, so the
    // tool leaves well before its end.
    const bool slow = p.fate == Fate::ToolHangsUp;
    const auto events = p.events(slow ? kLongStream : kPieces);
    // A cut stream stops after kPiecesBeforeCut events and then aborts, so the tool sees a failure
    // instead of an ordinary end.
    const std::size_t sent = p.fate == Fate::ServiceCuts ? kPiecesBeforeCut : events.size();
    for (std::size_t i = 0; i < sent; ++i) {
      if (i > 0) pause(rq, slow ? 10ms : 1ms);
      // i is the index of the first event not delivered, recorded as the point where the stream
      // was abandoned.
      if (rq.disconnected().stop_requested() || !rs.write(events[i]) || !rs.flush()) {
        std::lock_guard lock(mu_);
        abandoned_[p.id] = static_cast<int>(i);
        return;
      }
    }
    if (p.fate == Fate::ServiceCuts) rs.abort();
  }

  // Waits, waking early when the client goes away.
  static void pause(http::Request& rq, std::chrono::milliseconds time) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so this waits the full time unless the stop token fires.
    cv.wait_for(lock, rq.disconnected(), time, [] { return false; });
  }

  const std::vector<Plan>& plans_;
  std::mutex mu_;
  std::vector<std::string> mistakes_;
  // Maps a request id to that event index.
  std::map<int, int> abandoned_;
  std::unique_ptr<http::Server> server_;
};

struct Received {
  int status = 0;
  std::string body;
  // Set when http::perform reports an error, as it does for an aborted or stopped stream.
  std::optional<std::string> failure;
};

// The error body the gateway is expected to send, ending in a newline.
std::string errorBody(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":"vorlane_error"}})" + "\n";
}

// The gateway message expected for each upstream status. 429 and 402 each have their own; 500 and
// 503 share the third.
std::string statusMessage(int status) {
  if (status == 429) return "模型有些繁忙，请稍后重试。";
  if (status == 402) return "账号余额不足，请在沃岚充值。";
  return "模型暂时不可用，请稍后重试。";
}

using Totals = std::map<std::pair<std::string, std::string>, UsageRow>;

// One line per tool and model, so a difference reads plainly.
std::string describe(const Totals& totals) {
  // The map sorts rows by tool, then model, so both sides list them in the same order and
  // EXPECT_EQ shows only the differing lines.
  std::string out;
  for (const auto& [key, r] : totals) {
    out += r.Tool + " " + r.Model + ": calls " + std::to_string(r.Calls) + ", tokens " +
           std::to_string(r.Tokens) + ", missing " + std::to_string(r.Missing) + "\n";
  }
  return out;
}

// Joins the first count events, stopping at the list's end. A cut answer compares against count =
// kPiecesBeforeCut.
std::string joined(const std::vector<std::string>& events, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < events.size(); ++i) out += events[i];
  return out;
}

TEST(GatewayLoad, ConcurrentStreamsAreAnsweredAndRecordedExactlyOnce) {
  // Start time for the 40 s bound checked at the end.
  const auto began = std::chrono::steady_clock::now();
  const std::vector<Plan> plans = makePlans();
  PlannedService service(plans);
  test::TempDir dir;

  service::Session session;
  session.Origin = service.origin();
  session.Token = "service-session-token-load";
  session.NativeToken = "native-token";
  session.Mode = service::kModeNative;
  session.SharedDefault = true;
  session.Secret = "own-key";
  session.User = *json::parse(R"({"id":"load-1"})");
  session.Models = {service::Model{"m-1", "m-1", false}, service::Model{"m-2", "m-2", false}};
  session.Model = "m-2";

  test::FakeHost host;
  for (const Route& r : routes()) host.tokens[r.tool] = tokenOf(r.tool);
  host.session = session;
  // Pins codex to group 11 with "gpt-5" and qwen to group 12 with "qwen3-coder-plus". Claude and
  // opencode have no profile and use the session's own key and models.
  ASSERT_TRUE(
      writeProfile(profileFile(dir.path(), session, "codex"), ToolProfile{"coder", "gpt-5", 11, false}));
  ASSERT_TRUE(writeProfile(profileFile(dir.path(), session, "qwen"),
                           ToolProfile{"fast", "qwen3-coder-plus", 12, false}));

  RouteDeps deps;
  auto account = service::Account::NewAccount(service.origin(), true);
  ASSERT_TRUE(account);
  deps.account = *account;
  deps.data = dir.path();
  // The choice for unpinned tools. With session Model "m-2" it is expected to turn "vorlane-auto"
  // into "m-2".
  deps.modelForTool = test::testModelChoice();
  RouteTable table(host, std::move(deps));
  // Calls land in two hours of one day and one hour of the next, so two day files are written at once.
  std::atomic<int> ticks = 0;
  // Midnight UTC less 6 h is 02:00 local. Clock reads add 0, 12 and 24 h in turn, giving 02:00 and
  // 14:00 of one local day and 02:00 of the next.
  const auto start = std::chrono::sys_days{std::chrono::year(2026) / 3 / 7} - 6h;  // 02:00 in UTC+8
  // ticks counts clock reads, and the check below expects exactly one per request.
  UsageStore usage(dir.path(), [&] { return start + (ticks++ % 3) * 12h; });
  Proxy proxy(host, table, usage);
  auto listening = http::Server::listen("127.0.0.1:0", proxy.handler());
  ASSERT_TRUE(listening);
  auto gateway = std::move(*listening);
  gateway->start();
  const std::string base = "http://127.0.0.1:" + std::to_string(gateway->port());

  std::vector<Received> received(plans.size());
  {
    std::latch ready(kRequests);
    std::vector<std::jthread> tools;
    for (const Plan& p : plans) {
      // Each thread writes only its own Received slot, so no lock is needed. The jthreads join
      // when the block ends, before any result is read.
      tools.emplace_back([&, &got = received[static_cast<std::size_t>(p.id)]] {
        http::ClientRequest rq;
        rq.method = "POST";
        rq.url = base + p.path();
        rq.headers.set("Content-Type", "application/json");
        rq.headers.set("Authorization", "Bearer " + tokenOf(p.route->tool));
        rq.body = R"({"model":")" + p.requested + R"(","stream":true,"load":)" + std::to_string(p.id) + "}";
        rq.onHeaders = [&](int status, const http::Headers&) { got.status = status; };
        // Returning false stops a hang-up request after its first chunk, which ends the connection
        // from the tool's side.
        rq.onData = [&](std::string_view chunk) {
          got.body += chunk;
          return p.fate != Fate::ToolHangsUp;
        };
        // Every thread waits here, so all requests start together.
        ready.arrive_and_wait();
        if (auto done = http::perform(rq); !done) got.failure = done.error().Message;
      });
    }
  }
  // Every handler has returned, and with it recorded its call.
  gateway->close();

  // Any request the service did not plan for, or one with a wrong path, key or model, fails here.
  EXPECT_EQ(service.mistakes(), std::vector<std::string>{});
  const auto abandoned = service.abandoned();
  // want comes from the plans alone. Each request adds one call under its tool and resolved model,
  // tokens only when complete and one missing for every other fate.
  Totals want;
  for (const Plan& p : plans) {
    SCOPED_TRACE("request " + std::to_string(p.id) + " of " + p.route->tool + " to " + p.path());
    const Received& got = received[static_cast<std::size_t>(p.id)];
    const auto events = p.events(p.fate == Fate::ToolHangsUp ? kLongStream : kPieces);
    switch (p.fate) {
      case Fate::Complete:
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.failure, std::nullopt);
        EXPECT_EQ(got.body, joined(events, events.size()));
        break;
      case Fate::ToolHangsUp:
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.failure);
        // The service stopped streaming long before the end.
        ASSERT_TRUE(abandoned.contains(p.id));
        // Stopping before event 50 of 100 shows that the gateway passed the hang-up on to the
        // service promptly.
        EXPECT_LT(abandoned.at(p.id), kLongStream / 2);
        break;
      case Fate::ServiceStatus:
        EXPECT_EQ(got.status, p.status);
        // The body is the gateway's own message for the status, not the service's text.
        EXPECT_EQ(got.body, errorBody(statusMessage(p.status)));
        break;
      case Fate::ServiceCuts:
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.failure) << "a cut answer reached the tool as a complete one";
        EXPECT_EQ(got.body, joined(events, kPiecesBeforeCut));
        break;
      case Fate::ServiceDrops:
        // A dropped connection becomes a 502 with the gateway's own message.
        EXPECT_EQ(got.status, 502);
        EXPECT_EQ(got.body, errorBody("连接中断，请稍后重试。"));
        break;
    }
    UsageRow& row = want[{p.route->tool, p.model}];
    row.Tool = p.route->tool;
    row.Model = p.model;
    row.Calls += 1;
    if (p.fate == Fate::Complete) {
      row.Tokens += p.tokens();
    } else {
      row.Missing += 1;
    }
  }
  EXPECT_EQ(ticks, kRequests);

  // Whole day files only, and together exactly one call per request.
  usage.flush();
  const std::string usageFolder = usageDir(dir.path(), session);
  std::set<std::string> names;
  Totals got;
  for (const auto& entry : std::filesystem::directory_iterator(usageFolder)) {
    const std::string name = entry.path().filename().string();
    names.insert(name);
    auto rows = readUsage(entry.path().string());
    ASSERT_TRUE(rows) << name << ": " << rows.error().Message;
    std::set<std::tuple<int64_t, std::string, std::string>> keys;
    for (const UsageRow& r : *rows) {
      // Within a file, each bucket, tool and model may appear only once.
      EXPECT_TRUE(keys.emplace(r.Bucket, r.Tool, r.Model).second) << name << " repeats a row";
      UsageRow& sum = got[{r.Tool, r.Model}];
      sum.Tool = r.Tool;
      sum.Model = r.Model;
      sum.Calls += r.Calls;
      sum.Tokens += r.Tokens;
      sum.Missing += r.Missing;
    }
  }
  // Exactly the two local day files, and no other file in the folder.
  EXPECT_EQ(names, (std::set<std::string>{"2026-03-07.json", "2026-03-08.json"}));
  EXPECT_EQ(describe(got), describe(want));
  EXPECT_EQ(usage.writeError(), "");

  // The whole run must finish within 40 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 40s);
}

}  // namespace
}  // namespace vorlane::gateway
