// The gateway against a direct call to the same upstream, measured side by side: every iteration
// makes one direct call and one call through the gateway, alternating, so both see the same machine
// load. Reported per scenario: the mean time of each path, the time the gateway adds and the ratio.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/http/client.h"
#include "core/http/server.h"
#include "core/json.h"
#include "gateway/proxy.h"
#include "gateway/request_body.h"

namespace vorlane::gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-token-0123456789abcdef0123456789abcdef0123456789abcdef0000";
constexpr int kStreamChunks = 100;

// A model service that answers at once from precomputed bytes: a small chat answer, or a stream of
// 100 chunks and the usage chunk. No parsing beyond looking for "stream":true.
class FastUpstream {
 public:
  FastUpstream() {
    small_ = R"({"id":"c-1","object":"chat.completion","model":"bench-model","choices":[{"index":0,)"
             R"("message":{"role":"assistant","content":"Hello from the bench."},"finish_reason":"stop"}],)"
             R"("usage":{"prompt_tokens":12,"completion_tokens":6,"total_tokens":18}})";
    for (int i = 0; i < kStreamChunks; ++i) {
      chunks_.push_back(
          R"(data: {"id":"c-1","object":"chat.completion.chunk","model":"bench-model","choices":)"
          R"([{"index":0,"delta":{"content":"token )" +
          std::to_string(i) + "\"}}]}\n\n");
    }
    chunks_.push_back(R"(data: {"id":"c-1","model":"bench-model","choices":[],)"
                      R"("usage":{"prompt_tokens":12,"completion_tokens":100,"total_tokens":112}})"
                      "\n\ndata: [DONE]\n\n");
    auto server = http::Server::listen("127.0.0.1:0", [this](http::Request& rq, http::ResponseWriter& rs) {
      auto body = rq.readBody(64u << 20);
      bool stream = body && body->bytes.find(R"("stream":true)") != std::string::npos;
      if (!stream) {
        rs.headers().set("Content-Type", "application/json");
        rs.write(small_);
        return;
      }
      rs.headers().set("Content-Type", "text/event-stream");
      for (const auto& c : chunks_) {
        if (!rs.write(c) || !rs.flush()) return;
      }
    });
    if (!server) {
      std::fprintf(stderr, "upstream: %s\n", server.error().Message.c_str());
      std::abort();
    }
    server_ = std::move(*server);
    server_->start();
  }
  ~FastUpstream() { server_->close(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  std::string small_;
  std::vector<std::string> chunks_;
  std::unique_ptr<http::Server> server_;
};

class BenchHost : public GatewayHost {
 public:
  explicit BenchHost(service::Session session) : session_(std::move(session)) {}
  Result<service::Session> authorize() override {
    std::lock_guard lock(mu_);
    return session_;
  }
  std::optional<std::string> toolForToken(std::string_view token) override {
    std::lock_guard lock(mu_);
    return matchToken(tokens_, token);
  }

 private:
  std::mutex mu_;
  service::Session session_;
  std::map<std::string, std::string> tokens_ = {{"claude", std::string(kToken)},
                                                {"codex", std::string(64, 'x')}};
};

// The upstream and the gateway in front of it, for an account of the older kind (its route is the
// session itself, as the default route is once cached). Usage files go to a temporary directory.
struct World {
  World() {
    // VORLANE_BENCH_DATA picks the file system of the usage files (default /tmp).
    const char* parent = std::getenv("VORLANE_BENCH_DATA");
    std::string dirTemplate = std::string(parent && *parent ? parent : "/tmp") + "/vorlane-bench-XXXXXX";
    if (!::mkdtemp(dirTemplate.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    data = dirTemplate;
    service::Session s;
    s.Origin = upstream.origin();
    s.Token = "bench-session-token-000001";
    s.Mode = "legacy";
    s.Secret = "bench-key";
    s.User = json::Value(json::Object{{"id", "bench-user"}});
    s.Models = {service::Model{"bench-model", "bench-model", false}};
    s.Model = "bench-model";
    host = std::make_unique<BenchHost>(s);
    auto account = service::Account::NewAccount(s.Origin, true);
    RouteDeps deps;
    deps.account = *account;
    deps.data = data;
    deps.modelForTool = [](const std::string&, const service::Session* r) -> Result<std::string> {
      return r->Models.front().ID;
    };
    routes = std::make_unique<RouteTable>(*host, std::move(deps));
    usage = std::make_unique<UsageStore>(data);
    proxy = std::make_unique<Proxy>(*host, *routes, *usage);
    auto server = http::Server::listen("127.0.0.1:0", proxy->handler());
    gateway = std::move(*server);
    gateway->start();
  }
  ~World() {
    gateway->close();
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }

  FastUpstream upstream;
  std::string data;
  std::unique_ptr<BenchHost> host;
  std::unique_ptr<RouteTable> routes;
  std::unique_ptr<UsageStore> usage;
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<http::Server> gateway;
};

World& world() {
  static World w;
  return w;
}

http::ClientRequest request(const std::string& url, const std::string& body) {
  http::ClientRequest rq;
  rq.method = "POST";
  rq.url = url;
  rq.headers.set("Content-Type", "application/json");
  rq.headers.set("Authorization", "Bearer " + std::string(kToken));
  rq.body = body;
  return rq;
}

// Streams are read through the callback without keeping the bytes; small answers are buffered.
Clock::duration timed(const http::ClientRequest& rq, benchmark::State& state) {
  const auto start = Clock::now();
  auto got = http::perform(rq);
  const auto took = Clock::now() - start;
  if (!got || got->status != 200) state.SkipWithError("a call failed");
  return took;
}

void sideBySide(benchmark::State& state, const std::string& body, bool stream) {
  World& w = world();
  auto direct = request(w.upstream.origin() + "/v1/chat/completions", body);
  auto viaGateway =
      request("http://127.0.0.1:" + std::to_string(w.gateway->port()) + "/v1/chat/completions", body);
  std::size_t bytes = 0;
  if (stream) {
    for (auto* rq : {&direct, &viaGateway})
      rq->onData = [&bytes](std::string_view c) {
        bytes += c.size();
        return true;
      };
  }
  // Warm both paths' connections.
  (void)timed(direct, state);
  (void)timed(viaGateway, state);

  Clock::duration directTotal{}, gatewayTotal{};
  for (auto _ : state) {
    directTotal += timed(direct, state);
    gatewayTotal += timed(viaGateway, state);
  }
  const double n = static_cast<double>(state.iterations());
  const double directUs = std::chrono::duration<double, std::micro>(directTotal).count() / n;
  const double gatewayUs = std::chrono::duration<double, std::micro>(gatewayTotal).count() / n;
  state.counters["direct_us"] = benchmark::Counter(directUs, benchmark::Counter::kAvgThreads);
  state.counters["gateway_us"] = benchmark::Counter(gatewayUs, benchmark::Counter::kAvgThreads);
  state.counters["added_us"] = benchmark::Counter(gatewayUs - directUs, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(gatewayUs / directUs, benchmark::Counter::kAvgThreads);
  benchmark::DoNotOptimize(bytes);
}

void BM_SmallAnswer(benchmark::State& state) {
  sideBySide(state, R"({"model":"bench-model","messages":[{"role":"user","content":"hi"}]})", false);
}

void BM_StreamOf100Chunks(benchmark::State& state) {
  sideBySide(state, R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"hi"}]})",
             true);
}

// A request body of about 1 MB in the shape tools send: many messages, some non-ASCII text.
std::string megabyteBody() {
  std::string body = R"({"model":"bench-model","stream":false,"messages":[)";
  for (int i = 0; body.size() < (1u << 20); ++i) {
    if (i) body += ',';
    body += R"({"role":"user","content":"message )" + std::to_string(i) +
            R"( with some text to carry, 以及一些中文","cache_control":{"type":"ephemeral","ttl":3600.5}})";
  }
  return body + "]}";
}

// Through the gateway, which decodes, sorts and encodes it again, against straight to the service.
void BM_OneMegabyteBody(benchmark::State& state) {
  sideBySide(state, megabyteBody(), false);
}

// The re-encoding alone, in process and in CPU time: the gateway's body index against a tree of JSON
// values (decode, sort every object, encode), on the same 1 MB body.
void sortTree(json::Value& v) {
  if (v.isArray()) {
    for (auto& item : v.items()) sortTree(item);
  } else if (v.isObject()) {
    for (auto& m : v.members()) sortTree(m.value);
    v = json::sortedObject(std::move(v.members()));
  }
}

// Time this thread spent on the CPU: steady on a busy machine, where wall time is not.
Clock::duration threadTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BM_ReencodeOneMegabyte(benchmark::State& state) {
  const std::string body = megabyteBody();
  Clock::duration indexTotal{}, treeTotal{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = threadTime();
    auto indexed = RequestBody::parse(body);
    std::string out = indexed->encode("bench-model");
    indexTotal += threadTime() - start;
    bytes += out.size();

    start = threadTime();
    auto tree = json::parseFirst(body);
    sortTree(tree->value);
    out = json::encode(tree->value);
    treeTotal += threadTime() - start;
    bytes += out.size();
  }
  const double n = static_cast<double>(state.iterations());
  const double indexMs = std::chrono::duration<double, std::milli>(indexTotal).count() / n;
  const double treeMs = std::chrono::duration<double, std::milli>(treeTotal).count() / n;
  state.counters["gateway_ms"] = indexMs;
  state.counters["value_tree_ms"] = treeMs;
  state.counters["ratio"] = indexMs / treeMs;
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_SmallAnswer)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_StreamOf100Chunks)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_OneMegabyteBody)->UseRealTime()->Threads(1);
BENCHMARK(BM_ReencodeOneMegabyte)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlane::gateway
