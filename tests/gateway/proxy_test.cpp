/*
 * Tests the gateway proxy end to end. The Gateway fixture runs Proxy behind a real loopback
 * http::Server in front of FakeUpstream, with a route table, a usage store on a fixed clock and
 * per-tool tokens on a fake host. Each test builds requests from Call values and sends them
 * through http::perform, either read whole or streamed chunk by chunk. The tests check the order
 * of the request checks, the body limit, which headers are forwarded, how the body is rewritten,
 * desktop model aliases, how service errors are mapped, streaming, and usage recording after
 * aborts and timeouts. Handlers are counted so that rows() reads usage only after every handler
 * has returned, because a call is recorded only after its answer ends.
 */
#include "gateway/proxy.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/files.h"
#include "core/http/client.h"
#include "fake_upstream.h"
#include "support/temp_dir.h"

namespace vorlane::gateway {
namespace {

using namespace std::chrono_literals;
using test::FakeUpstream;

// One 64-character token per tool; the fixture gives them to the fake host, and the proxy tells
// tools apart by which one a request carries.
const std::string kClaudeToken(64, 'c');
const std::string kCodexToken(64, 'x');

// The exact refusal body, trailing newline included, that the proxy's errors are compared against;
// the message is inserted without escaping, so it only suits messages without quotes or
// backslashes.
std::string errorBody(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) + R"(","type":"vorlane_error"}})" + "\n";
}

// The defaults describe a request that passes every check: a JSON POST to chat completions for
// model m-1 with the Claude token. Each case changes only the fields it tests.
struct Call {
  std::string method = "POST";
  std::string target = "/v1/chat/completions";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = R"({"model":"m-1"})";
  bool json = true;   // sends Content-Type application/json
  bool token = true;  // sends the Claude token as a bearer
};

// The gateway on a loopback port in front of the fake service, for a signed-in account of the older
// kind whose route is the session itself (models "m-1" and "m-2", starting with "m-2").
class Gateway : public ::testing::Test {
 protected:
  Gateway() {
    host.tokens = {{"claude", kClaudeToken}, {"codex", kCodexToken}};
    // The fake legacy session carries the service key that the forwarding test later sees as
    // "legacy-key" in the Authorization header.
    session = up.legacySession({"m-1", "m-2"}, "m-2");
    host.session = session;
    RouteDeps deps;
    deps.account = up.account();
    deps.data = dir.path();
    deps.modelForTool = test::testModelChoice();
    routes = std::make_unique<RouteTable>(host, std::move(deps));
    // Midnight UTC minus six hours is 18:00 UTC on the day before, yet rows() reads the file of
    // the later day, so usage falls on the day at the existing comment's UTC+8 offset.
    usage = std::make_unique<UsageStore>(dir.path(), [] {
      // 02:xx in UTC+8 on 2026-03-07.
      return std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year(2026) / 3 / 7}) -
             6h;
    });
    start({});
  }
  ~Gateway() override {
    // Closing stops new handlers while proxy, routes and usage still exist; members are destroyed
    // only after this body runs.
    if (server) server->close();
  }

  // Can be called again to restart with other options: the old server is closed before its proxy
  // is replaced, and the new server gets a fresh OS-chosen port.
  void start(ProxyOptions options) {
    if (server) server->close();
    proxy = std::make_unique<Proxy>(host, *routes, *usage, options);
    // Counts running handlers: a call is recorded after its answer ended, so the usage is read once
    // the handlers are done.
    auto counted = [this, handle = proxy->handler()](http::Request& rq, http::ResponseWriter& rs) {
      {
        std::lock_guard lock(busyMu);
        ++busy;
      }
      // The proxy handler is captured by value, so it stays callable even if proxy is later
      // replaced.
      handle(rq, rs);
      std::lock_guard lock(busyMu);
      --busy;
      // busy is changed and idle notified under busyMu, so a waiter in rows() cannot miss the last
      // handler finishing.
      idle.notify_all();
    };
    // Port 0 lets the OS pick a free port, which base() reads back from server->port().
    auto listening = http::Server::listen("127.0.0.1:0", counted);
    ASSERT_TRUE(listening);
    server = std::move(*listening);
    server->start();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  http::ClientRequest request(const Call& c) const {
    http::ClientRequest rq;
    rq.method = c.method;
    rq.url = base() + c.target;
    if (c.json) rq.headers.set("Content-Type", "application/json");
    if (c.token) rq.headers.set("Authorization", "Bearer " + kClaudeToken);
    for (const auto& [k, v] : c.headers) rq.headers.set(k, v);
    // A GET sends no body, so the path check meets a body-less request.
    if (c.method != "GET") rq.body = c.body;
    // 64 MiB lets the client accept anything the proxy sends, well above its 24 MiB request limit.
    rq.maxBody = 64u << 20;
    return rq;
  }

  // With onData, the status and headers come from onHeaders and the body from the chunks. The
  // result of perform is then ignored, so a stream that breaks off or that the callback stops by
  // returning false still yields what arrived. Without onData, a failed perform fails the test and
  // returns an empty response.
  http::ClientResponse send(const Call& c, std::function<bool(std::string_view)> onData = {}) {
    http::ClientRequest rq = request(c);
    std::string streamed;
    http::ClientResponse head;
    if (onData) {
      rq.onHeaders = [&](int status, const http::Headers& h) {
        head.status = status;
        head.headers = h;
      };
      rq.onData = [&](std::string_view chunk) {
        streamed += chunk;
        return onData(chunk);
      };
    }
    auto got = http::perform(rq);
    if (onData) {
      head.body = streamed;
      return head;
    }
    EXPECT_TRUE(got) << got.error().Message;
    return got ? *got : http::ClientResponse{};
  }

  // What a tool gets, also when its answer breaks off.
  struct Received {
    int status = 0;
    std::string body;
    std::optional<std::string> failure;  // the answer did not end properly
  };
  // Unlike send, this keeps perform's error as failure, so an answer that broke off can be told
  // apart from a complete one with the same bytes.
  Received receive(const Call& c) {
    http::ClientRequest rq = request(c);
    Received got;
    rq.onHeaders = [&](int status, const http::Headers&) { got.status = status; };
    rq.onData = [&](std::string_view chunk) {
      got.body += chunk;
      return true;
    };
    if (auto done = http::perform(rq); !done) got.failure = done.error().Message;
    return got;
  }

  // Today's usage rows of the account.
  std::vector<UsageRow> rows() {
    {
      // Waits up to 5s for all counted handlers to return, because usage is written only after
      // each answer has ended.
      std::unique_lock lock(busyMu);
      EXPECT_TRUE(idle.wait_for(lock, 5s, [&] { return busy == 0; })) << "a handler is still running";
    }
    // Flushing before reading makes buffered rows visible in the day file.
    usage->flush();
    auto got = readUsage(usageDir(dir.path(), session) + "/2026-03-07.json");
    EXPECT_TRUE(got);
    return got ? *got : std::vector<UsageRow>{};
  }

  FakeUpstream up;
  test::TempDir dir;
  test::FakeHost host;
  service::Session session;
  std::unique_ptr<RouteTable> routes;
  std::unique_ptr<UsageStore> usage;
  std::unique_ptr<Proxy> proxy;
  std::unique_ptr<http::Server> server;
  // Guards busy, which counts handlers still running; idle wakes rows() when it drops to zero.
  std::mutex busyMu;
  std::condition_variable idle;
  int busy = 0;
};

TEST_F(Gateway, ChecksEachRequestInOrder) {
  // The port is needed to build Host values that differ only in the part before or after it.
  const std::string port = std::to_string(server->port());
  const std::string bad400 = "请求内容无效。";
  // Applies the edit to a copy of the passing default request.
  auto with = [](Call c, std::function<void(Call&)> f) {
    f(c);
    return c;
  };
  // The case order follows the proxy's check order: Host, Origin, token, session, route, tool
  // entry, path and query, content type, body, model. Pairs like "origin header, before the token"
  // and "text content type, before the model" break two rules at once, and the earlier check must
  // decide the answer.
  struct Case {
    const char* name;
    Call call;
    int status;           // 200: forwarded or answered
    std::string message;  // for refusals
  } cases[] = {
      {"host localhost",
       with({},
            [&](Call& c) {
              c.headers = {{"Host", "localhost:" + port}};
            }),
       403, "本机连接无效。"},
      {"host without port",
       with({},
            [](Call& c) {
              c.headers = {{"Host", "127.0.0.1"}};
            }),
       403, "本机连接无效。"},
      {"host with two ports",
       with({},
            [&](Call& c) {
              c.headers = {{"Host", "127.0.0.1:1:" + port}};
            }),
       403, "本机连接无效。"},
      {"origin header, before the token",
       with({},
            [](Call& c) {
              c.headers = {{"Origin", "http://127.0.0.1"}};
              c.token = false;
            }),
       403, "本机连接无效。"},
      {"no token", with({}, [](Call& c) { c.token = false; }), 401, "请通过沃岚客户端打开工具。"},
      {"wrong token",
       with({},
            [](Call& c) {
              c.headers = {{"Authorization", "Bearer " + std::string(64, 'z')}};
            }),
       401, "请通过沃岚客户端打开工具。"},
      {"token prefix",
       with({},
            [](Call& c) {
              c.headers = {{"Authorization", "Bearer " + kClaudeToken.substr(1)}};
            }),
       401, "请通过沃岚客户端打开工具。"},
      {"lower-case bearer",
       with({},
            [](Call& c) {
              c.headers = {{"Authorization", "bearer " + kClaudeToken}};
            }),
       401, "请通过沃岚客户端打开工具。"},
      {"token without Bearer",
       with({},
            [](Call& c) {
              c.headers = {{"Authorization", kClaudeToken}};
            }),
       200, ""},
      {"token in x-api-key",
       with({},
            [](Call& c) {
              c.token = false;
              c.headers = {{"x-api-key", kClaudeToken}};
            }),
       200, ""},
      {"empty authorization falls back to x-api-key",
       with({},
            [](Call& c) {
              c.headers = {{"Authorization", ""}, {"x-api-key", kClaudeToken}};
            }),
       200, ""},
      {"bare Bearer is a token of its own",
       with({},
            [](Call& c) {
              c.headers = {{"Authorization", "Bearer "}, {"x-api-key", kClaudeToken}};
            }),
       401, "请通过沃岚客户端打开工具。"},
      {"signed out", {}, 401, "请先登录沃岚。"},
      {"authorize fails internally", {}, 401, "暂时没有完成，请重试。"},
      {"route fails", {}, 403, std::string(kProfileUnreadable)},
      {"desktop entry for another tool",
       with({},
            [](Call& c) {
              c.target = "/claude-desktop/v1/messages";
              c.token = false;
              c.headers = {{"x-api-key", kCodexToken}};
            }),
       403, "工具无权使用此入口。"},
      {"unknown path", with({}, [](Call& c) { c.target = "/v1/embeddings"; }), 404, "此连接仅用于 AI 办公。"},
      {"bare desktop prefix", with({}, [](Call& c) { c.target = "/claude-desktop"; }), 404,
       "此连接仅用于 AI 办公。"},
      {"GET of a POST path", with({}, [](Call& c) { c.method = "GET"; }), 404, "此连接仅用于 AI 办公。"},
      {"DELETE models",
       with({},
            [](Call& c) {
              c.method = "DELETE";
              c.target = "/v1/models";
            }),
       404, "此连接仅用于 AI 办公。"},
      {"query on chat", with({}, [](Call& c) { c.target = "/v1/chat/completions?beta=true"; }), 404,
       "此连接仅用于 AI 办公。"},
      {"other query on messages", with({}, [](Call& c) { c.target = "/v1/messages?beta=false"; }), 404,
       "此连接仅用于 AI 办公。"},
      {"beta query on messages", with({}, [](Call& c) { c.target = "/v1/messages?beta=true"; }), 200, ""},
      {"beta query on count_tokens",
       with({}, [](Call& c) { c.target = "/v1/messages/count_tokens?beta=true"; }), 200, ""},
      {"no content type", with({}, [](Call& c) { c.json = false; }), 415, "请求格式无效。"},
      {"text content type, before the model",
       with({},
            [](Call& c) {
              c.json = false;
              c.headers = {{"Content-Type", "text/plain"}};
              c.body = R"({"model":"nope"})";
            }),
       415, "请求格式无效。"},
      {"json with charset",
       with({},
            [](Call& c) {
              c.json = false;
              c.headers = {{"Content-Type", "application/json; charset=utf-8"}};
            }),
       200, ""},
      {"null body", with({}, [](Call& c) { c.body = "null"; }), 400, bad400},
      {"array body", with({}, [](Call& c) { c.body = R"([{"model":"m-1"}])"; }), 400, bad400},
      {"string body", with({}, [](Call& c) { c.body = R"("m-1")"; }), 400, bad400},
      {"cut body", with({}, [](Call& c) { c.body = R"({"model":"m-1")"; }), 400, bad400},
      {"empty body", with({}, [](Call& c) { c.body = ""; }), 400, bad400},
      {"only the first value counts", with({}, [](Call& c) { c.body = R"({"model":"m-1"} [not json)"; }), 200,
       ""},
      {"unknown model", with({}, [](Call& c) { c.body = R"({"model":"gpt-x"})"; }), 400,
       "该模型当前不可用，请重新打开工具。"},
      {"no model", with({}, [](Call& c) { c.body = R"({"messages":[]})"; }), 400,
       "该模型当前不可用，请重新打开工具。"},
      {"model of another case", with({}, [](Call& c) { c.body = R"({"MODEL":"m-1"})"; }), 400,
       "该模型当前不可用，请重新打开工具。"},
  };
  // Every case starts from the working session; the session and route failures are chosen by case
  // name because they change fixture state, not the request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    host.session = session;
    if (name == "signed out") host.session = unexpected(failWith("请先登录沃岚。", 401));
    if (name == "authorize fails internally") host.session = unexpected(plainError("keychain exploded"));
    if (name == "route fails") {
      // A profile of {} has no group or key id, so routing the Claude tool fails with the
      // unreadable-profile message and 403.
      ASSERT_TRUE(files::atomicWrite(profileFile(dir.path(), session, "claude"), "{}"));
    }

    auto got = send(c.call);
    EXPECT_EQ(got.status, c.status);
    if (c.status != 200) {
      // Every refusal has the shared error body and a JSON content type, whatever the check that
      // made it.
      EXPECT_EQ(got.body, errorBody(c.message));
      EXPECT_EQ(got.headers.value("Content-Type"), "application/json");
    }
    // Removes the profile again so only the route case sees it; on the other cases there is no
    // file, and the failed removal is ignored.
    std::remove(profileFile(dir.path(), session, "claude").c_str());
  }
}

TEST_F(Gateway, BodyLimitIs24MiB) {
  // Builds a valid body of exactly size bytes: the prefix, padding, then the two closing
  // characters. For kMaxBody this gives 24 MiB, 25165824 bytes.
  auto sized = [](std::size_t size) {
    std::string body = R"({"model":"m-1","pad":")";
    body.append(size - body.size() - 2, 'a');
    return body + "\"}";
  };
  Call exact;
  exact.body = sized(Proxy::kMaxBody);
  ASSERT_EQ(exact.body.size(), 25165824u);
  // A body of exactly the limit is accepted and forwarded byte for byte.
  EXPECT_EQ(send(exact).status, 200);
  ASSERT_EQ(up.seen("/v1/chat/completions").size(), 1u);
  EXPECT_EQ(up.seen("/v1/chat/completions")[0].body.size(), exact.body.size());

  Call over;
  over.body = sized(Proxy::kMaxBody + 1);
  auto got = send(over);
  // One byte over the limit gives 413, and the service count staying at one shows it was never
  // forwarded.
  EXPECT_EQ(got.status, 413);
  EXPECT_EQ(got.body, errorBody("内容过大，请减少附件后重试。"));
  EXPECT_EQ(up.seen("/v1/chat/completions").size(), 1u);
}

TEST_F(Gateway, ForwardsOnlyTheAllowedHeaders) {
  // Headers the proxy must pass on to the service unchanged.
  const std::vector<std::pair<std::string, std::string>> passed = {
      {"anthropic-beta", "tools-2024"}, {"openai-beta", "assistants=v2"}, {"session_id", "s-1"},
      {"conversation_id", "c-1"},       {"x-session-affinity", "a-1"},    {"x-client-request-id", "r-1"},
      {"x-codex-turn-state", "t-1"},    {"x-codex-turn-metadata", "md"},  {"x-codex-beta-features", "bf"},
      {"originator", "codex_cli"},
  };
  // Headers the tool may send but the service must never see.
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"Cookie", "secret=1"},     {"X-Forwarded-For", "10.0.0.1"}, {"Accept-Encoding", "gzip"},
      {"X-Stainless-Lang", "js"}, {"openai-organization", "org"},  {"Connection", "keep-alive"},
  };
  struct Case {
    const char* name;
    const char* target;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string wantAgent;
    std::string wantVersion;  // empty: no Anthropic headers
  } cases[] = {
      {"chat, tool agent", "/v1/chat/completions", {{"User-Agent", "codex/1.0"}}, "codex/1.0", ""},
      {"chat, no agent", "/v1/chat/completions", {}, "VorlaneDesktop/" VORLANE_VERSION, ""},
      {"chat, agent of 513 bytes",
       "/v1/chat/completions",
       {{"User-Agent", std::string(513, 'u')}},
       "VorlaneDesktop/" VORLANE_VERSION,
       ""},
      {"chat, agent of 512 bytes",
       "/v1/chat/completions",
       {{"User-Agent", std::string(512, 'u')}},
       std::string(512, 'u'),
       ""},
      {"messages, default version", "/v1/messages", {}, "VorlaneDesktop/" VORLANE_VERSION, "2023-06-01"},
      {"count tokens, tool version",
       "/v1/messages/count_tokens",
       {{"anthropic-version", "2024-01-01"}},
       "VorlaneDesktop/" VORLANE_VERSION,
       "2024-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up.clearSeen();
    Call call;
    call.target = c.target;
    call.headers = passed;
    call.headers.insert(call.headers.end(), dropped.begin(), dropped.end());
    call.headers.insert(call.headers.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(send(call).status, 200);
    auto seen = up.seen(c.target);
    ASSERT_EQ(seen.size(), 1u);
    const http::Headers& h = seen[0].headers;

    // Header names are lower-cased before comparing, because the proxy may change their case.
    std::set<std::string> names;
    for (const auto& [name, value] : h.entries()) {
      std::string lower;
      for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.insert(lower);
    }
    // The service gets exactly these headers: the passed list, the ones the proxy sets itself, and
    // on Anthropic paths x-api-key and anthropic-version as well. Anything else the tool sent is
    // dropped.
    std::set<std::string> want = {"host", "content-length", "content-type", "authorization", "user-agent"};
    for (const auto& [name, value] : passed) want.insert(name);
    if (!c.wantVersion.empty()) {
      want.insert("x-api-key");
      want.insert("anthropic-version");
    }
    EXPECT_EQ(names, want);
    // The tool's token is replaced with the session's service key.
    EXPECT_EQ(h.value("Authorization"), "Bearer legacy-key");
    EXPECT_EQ(h.value("Content-Type"), "application/json");
    // A tool's User-Agent is kept up to 512 bytes; a longer or missing one is replaced by the
    // desktop agent.
    EXPECT_EQ(h.value("User-Agent"), c.wantAgent);
    EXPECT_EQ(h.value("session_id"), "s-1");
    if (!c.wantVersion.empty()) {
      EXPECT_EQ(h.value("x-api-key"), "legacy-key");
      // anthropic-version is the tool's own when given, otherwise a default.
      EXPECT_EQ(h.value("anthropic-version"), c.wantVersion);
    }
  }
}

// The forwarded body is re-encoded with keys sorted at every depth, the last of duplicate keys
// kept and numbers kept as written (1.50, 1e3, -0.0). <, & and > are escaped, U+2028 stays escaped
// and é is written as raw UTF-8. "vorlane-auto" becomes the session's current model m-2, and the
// "vorlane/" prefix is stripped.
TEST_F(Gateway, RewritesTheModelAndReencodesTheBodySorted) {
  struct Case {
    std::string requested;
    std::string forwarded;
  } cases[] = {{"m-1", "m-1"}, {"vorlane-auto", "m-2"}, {"vorlane/m-1", "m-1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    up.clearSeen();
    Call call;
    call.body = R"({"z":1.50,"model":")" + c.requested +
                R"(","a":{"y":1e3,"b":"<&> \u2028 \u00e9"},"list":[{"k":2,"c":-0.0}],"dup":1,"dup":2})";
    ASSERT_EQ(send(call).status, 200);
    ASSERT_EQ(up.seen("/v1/chat/completions").size(), 1u);
    EXPECT_EQ(
        up.seen("/v1/chat/completions")[0].body,
        R"({"a":{"b":"\u003c\u0026\u003e \u2028 é","y":1e3},"dup":2,"list":[{"c":-0.0,"k":2}],"model":")" +
            c.forwarded + R"(","z":1.50})");
  }
}

TEST_F(Gateway, DesktopEntryListsAliasesAndTakesThemBack) {
  Call list;
  list.method = "GET";
  list.target = "/claude-desktop/v1/models";
  auto got = send(list);
  ASSERT_EQ(got.status, 200);
  // An alias is "anthropic/vorlane-" plus the first 18 characters of the model name's hash.
  const std::string alias1 = "anthropic/vorlane-" + crypto::hash("m-1").substr(0, 18);
  const std::string alias2 = "anthropic/vorlane-" + crypto::hash("m-2").substr(0, 18);
  EXPECT_EQ(desktopAlias("m-1"), alias1);
  // The desktop list uses the Anthropic shape with a fixed created_at and the plain model name as
  // display_name.
  EXPECT_EQ(got.body,
            R"({"data":[{"created_at":"2026-01-01T00:00:00Z","display_name":"m-1","id":")" + alias1 +
                R"(","type":"model"},{"created_at":"2026-01-01T00:00:00Z","display_name":"m-2","id":")" +
                alias2 + R"(","type":"model"}],"object":"list"})" + "\n");
  EXPECT_EQ(got.headers.value("Content-Type"), "application/json");

  // The plain entry lists real names in the OpenAI shape, and a query on this GET does not make it
  // refuse.
  list.target = "/v1/models?limit=5";
  EXPECT_EQ(send(list).body, R"({"data":[{"id":"m-1","object":"model","owned_by":"vorlane"},)"
                             R"({"id":"m-2","object":"model","owned_by":"vorlane"}],"object":"list"})"
                             "\n");

  Call post;
  post.target = "/claude-desktop/v1/messages?beta=true";
  post.body = R"({"model":")" + alias2 + R"("})";
  ASSERT_EQ(send(post).status, 200);
  auto seen = up.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 1u);
  // The desktop prefix is removed from the forwarded path while the query is kept, and the alias
  // is turned back into m-2.
  EXPECT_EQ(seen[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(seen[0].body, R"({"model":"m-2"})");

  // Aliases mean nothing outside the desktop entry.
  post.target = "/v1/messages";
  EXPECT_EQ(send(post).status, 400);
}

TEST_F(Gateway, MapsServiceErrorsAndDropsTheirBodies) {
  struct Case {
    int status;
    const char* message;
  } cases[] = {
      {429, "模型有些繁忙，请稍后重试。"},   {402, "账号余额不足，请在沃岚充值。"},
      {500, "模型暂时不可用，请稍后重试。"}, {404, "模型暂时不可用，请稍后重试。"},
      {302, "模型暂时不可用，请稍后重试。"}, {300, "模型暂时不可用，请稍后重试。"},
  };
  // Any status the service answers outside 2xx keeps its status for the tool, but the body becomes
  // a fixed message. 429 and 402 have their own messages; 500, 404 and the 3xx answers share one.
  // None of the service's headers reach the tool.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeUpstream::Answers a;
    a.status = c.status;
    a.headers = {{"retry-after", "30"}, {"x-request-id", "req-1"}, {"Location", "http://elsewhere"}};
    up.setAnswers(a);
    auto got = send({});
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, errorBody(c.message));
    EXPECT_FALSE(got.headers.has("retry-after"));
    EXPECT_FALSE(got.headers.has("x-request-id"));
    EXPECT_FALSE(got.headers.has("Location"));
  }
  // Each failed call is still one recorded call, without usage.
  EXPECT_EQ(rows(), (std::vector<UsageRow>{{2, "claude", "m-1", 0, 6, 6}}));
}

// A successful answer keeps its status and body. Of the service's headers, only known ones like
// x-request-id, x-codex-turn-state and retry-after are passed on. Cache-Control: no-store is
// always added.
TEST_F(Gateway, PassesSuccessfulAnswersThroughWithTheirHeaders) {
  FakeUpstream::Answers a;
  a.status = 201;
  a.headers = {{"x-request-id", "req-1"},
               {"x-codex-turn-state", "ts"},
               {"retry-after", "5"},
               {"x-upstream-internal", "no"},
               {"Set-Cookie", "a=b"}};
  up.setAnswers(a);
  auto got = send({});
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.headers.value("x-request-id"), "req-1");
  EXPECT_EQ(got.headers.value("x-codex-turn-state"), "ts");
  EXPECT_EQ(got.headers.value("retry-after"), "5");
  EXPECT_EQ(got.headers.value("Cache-Control"), "no-store");
  EXPECT_EQ(got.headers.value("Content-Type"), "application/json");
  EXPECT_FALSE(got.headers.has("x-upstream-internal"));
  EXPECT_FALSE(got.headers.has("Set-Cookie"));
  EXPECT_EQ(got.body,
            R"({"object":"chat.completion","model":"m-1","choices":[],"usage":{"prompt_tokens":100,)"
            R"("completion_tokens":20,"total_tokens":120}})");
}

TEST_F(Gateway, StreamsEachShapeUnchangedAndCountsItsUsage) {
  struct Case {
    const char* target;
    bool stream;
    bool stopEarly;
    UsageRow want;
  } cases[] = {
      {"/v1/chat/completions", true, false, {2, "claude", "m-1", 120, 1, 0}},
      {"/v1/messages", true, false, {2, "claude", "m-1", 120, 1, 0}},
      {"/v1/responses", true, false, {2, "claude", "m-1", 120, 1, 0}},
      {"/v1/responses/compact", false, false, {2, "claude", "m-1", 120, 1, 0}},
      {"/v1/messages", false, false, {2, "claude", "m-1", 120, 1, 0}},
      {"/v1/chat/completions", false, false, {2, "claude", "m-1", 120, 1, 0}},
      {"/v1/responses", true, true, {2, "claude", "m-1", 0, 1, 1}},
      {"/v1/messages", true, true, {2, "claude", "m-1", 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.stream ? " streamed" : "") + (c.stopEarly ? " cut" : ""));
    // Resetting the day file to an empty list makes rows() return only this case's row.
    ASSERT_TRUE(files::atomicWrite(usageDir(dir.path(), session) + "/2026-03-07.json", "[]"));
    FakeUpstream::Answers a;
    a.chunks = 100;
    a.stopEarly = c.stopEarly;
    up.setAnswers(a);
    up.clearSeen();

    // The same request straight to the service gives the bytes the tool must see.
    Call call;
    call.target = c.target;
    call.body = std::string(R"({"model":"m-1","stream":)") + (c.stream ? "true" : "false") + "}";
    // The same request sent straight to the fake service, without going through the proxy.
    http::ClientRequest direct;
    direct.method = "POST";
    direct.url = up.origin() + c.target;
    direct.body = call.body;
    auto want = http::perform(direct);
    ASSERT_TRUE(want);

    int pieces = 0;
    // The callback always returns true, so the chunked path reads the whole answer without
    // stopping.
    auto got = send(call, [&](std::string_view) { return ++pieces > 0; });
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, want->body);
    EXPECT_EQ(got.headers.value("Content-Type"), c.stream ? "text/event-stream" : "application/json");
    // A full answer records the fake's 120 tokens (100 prompt plus 20 completion). An answer the
    // service ends early records none and counts in the last column, like the failed calls above.
    EXPECT_EQ(rows(), std::vector<UsageRow>{c.want});
  }
}

TEST_F(Gateway, RecordsTheServedModelAndSkipsCountTokens) {
  FakeUpstream::Answers a;
  a.model = "m-1-20260101";
  up.setAnswers(a);
  Call call;
  call.body = R"({"model":"m-1","stream":true})";
  ASSERT_EQ(send(call).status, 200);
  call.target = "/v1/messages/count_tokens";
  ASSERT_EQ(send(call).status, 200);
  // The row carries the model the service answered with, not the one asked for. Only one call is
  // counted, so count_tokens requests are not recorded.
  EXPECT_EQ(rows(), (std::vector<UsageRow>{{2, "claude", "m-1-20260101", 120, 1, 0}}));
}

TEST_F(Gateway, UnreachableServiceIs502AndOneMissingCall) {
  // Nothing answers at this address, so the proxy cannot connect.
  session.Origin = "http://127.0.0.1:1";
  host.session = session;
  auto got = send({});
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, errorBody("连接中断，请稍后重试。"));
  EXPECT_EQ(rows(), (std::vector<UsageRow>{{2, "claude", "m-1", 0, 1, 1}}));
}

TEST_F(Gateway, ToolHangingUpMidStreamAbortsTheServiceCall) {
  FakeUpstream::Answers a;
  a.chunks = 200;
  a.delay = 20ms;
  up.setAnswers(a);
  Call call;
  call.body = R"({"model":"m-1","stream":true})";
  std::chrono::steady_clock::time_point hungUp;
  auto got = send(call, [&](std::string_view) {
    hungUp = std::chrono::steady_clock::now();
    return false;  // the tool goes away after its first piece
  });
  EXPECT_EQ(got.status, 200);
  // The proxy must drop its service connection within a second of the tool going away, instead of
  // reading the rest of the answer.
  auto noticed = up.waitStreamAbandoned(3s);
  ASSERT_TRUE(noticed) << "the service kept streaming";
  EXPECT_LT(*noticed - hungUp, 1s);
  // The call is recorded as one without usage, once the handler ended.
  for (int i = 0; i < 100 && rows().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rows(), (std::vector<UsageRow>{{2, "claude", "m-1", 0, 1, 1}}));
}

TEST_F(Gateway, CutsAnswersOffAtTheTimeLimit) {
  ProxyOptions options;
  // 100 chunks at 20ms take about 2s, so the 300ms limit cuts the stream well before its [DONE]
  // event.
  options.upstreamTimeout = 300ms;
  start(options);
  FakeUpstream::Answers a;
  a.chunks = 100;
  a.delay = 20ms;
  up.setAnswers(a);
  Call call;
  call.body = R"({"model":"m-1","stream":true})";
  auto began = std::chrono::steady_clock::now();
  auto got = receive(call);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("data: "), std::string::npos);
  EXPECT_EQ(got.body.find("[DONE]"), std::string::npos);
  // The tool sees the answer broken off, not ended.
  EXPECT_TRUE(got.failure);
  EXPECT_EQ(rows(), (std::vector<UsageRow>{{2, "claude", "m-1", 0, 1, 1}}));
}

TEST_F(Gateway, AServiceAnswerBrokenOffIsBrokenOffForTheTool) {
  const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";
  const std::string part = R"({"type":"message","usage":{"input_tokens":5,)";
  // A service that sends part of its answer, then drops the connection.
  auto listening = http::Server::listen("127.0.0.1:0", [&](http::Request& rq, http::ResponseWriter& rs) {
    (void)rq.readBody(1 << 20);
    if (rq.path() == "/v1/messages") {
      rs.headers().set("Content-Type", "application/json");
      // A Content-Length of 1000 with far fewer bytes makes the JSON answer short, just as the
      // abort cuts the event stream.
      rs.headers().set("Content-Length", "1000");
      rs.write(part);
    } else {
      rs.headers().set("Content-Type", "text/event-stream");
      rs.write(event);
    }
    rs.flush();
    rs.abort();
  });
  ASSERT_TRUE(listening);
  auto cutter = std::move(*listening);
  cutter->start();
  session.Origin = "http://127.0.0.1:" + std::to_string(cutter->port());
  host.session = session;

  struct Case {
    const char* target;
    std::string sent;
  } cases[] = {{"/v1/chat/completions", event}, {"/v1/messages", part}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Call call;
    call.target = c.target;
    call.body = R"({"model":"m-1","stream":true})";
    auto got = receive(call);
    EXPECT_EQ(got.status, 200);
    // The tool gets exactly the bytes that arrived, and then its own connection breaks off instead
    // of ending normally.
    EXPECT_EQ(got.body, c.sent);
    EXPECT_TRUE(got.failure) << "the tool saw a complete answer";
  }
  // Each cut answer is one call without usage.
  EXPECT_EQ(rows(), (std::vector<UsageRow>{{2, "claude", "m-1", 0, 2, 2}}));
}

TEST_F(Gateway, TheToolHasItsAnswerBeforeTheCallIsRecorded) {
  // Recording waits at the clock until the tool has had its answer.
  std::mutex mu;
  std::condition_variable cv;
  bool toolDone = false;
  int recording = 0, recorded = 0;
  // The proxy works with the current store, so its server is closed before the store is replaced
  // and restarted against the new one.
  server->close();  // before the store it uses goes
  // This clock blocks whoever records until the tool has its answer: recording counts calls that
  // reached the clock, and recorded counts those let through.
  usage = std::make_unique<UsageStore>(dir.path(), [&] {
    std::unique_lock lock(mu);
    ++recording;
    cv.notify_all();
    cv.wait_for(lock, 3s, [&] { return toolDone; });
    ++recorded;
    return std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year(2026) / 3 / 7}) - 6h;
  });
  start({});

  struct Case {
    const char* name;
    std::function<void()> setup;
    int status;
    bool complete;
    UsageRow row;
  } cases[] = {
      {"streamed answer", [] {}, 200, true, {2, "claude", "m-1", 120, 1, 0}},
      {"service error",
       [&] {
         FakeUpstream::Answers a;
         a.status = 429;
         up.setAnswers(a);
       },
       429,
       true,
       {2, "claude", "m-1", 0, 1, 1}},
      {"answer broken off",
       [&] {
         FakeUpstream::Answers a;
         a.chunks = 50;
         a.delay = 20ms;
         up.setAnswers(a);
         // Restarts with a 200ms limit against 50 chunks at 20ms, about 1s, so the stream is cut.
         start(ProxyOptions{200ms});
       },
       200,
       false,
       {2, "claude", "m-1", 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(files::atomicWrite(usageDir(dir.path(), session) + "/2026-03-07.json", "[]"));
    {
      std::lock_guard lock(mu);
      toolDone = false;
      recording = recorded = 0;
    }
    c.setup();
    Call call;
    call.body = R"({"model":"m-1","stream":true})";
    auto got = receive(call);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(!got.failure, c.complete) << got.failure.value_or("");
    {
      std::unique_lock lock(mu);
      // The answer is over; the handler may only just be starting to record.
      EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return recording == 1; }));
      EXPECT_EQ(recorded, 0) << "the answer waited for the call to be recorded";
      toolDone = true;
      cv.notify_all();
    }
    EXPECT_EQ(rows(), std::vector<UsageRow>{c.row});
  }
}

TEST(MatchToken, FindsTheOwnerAmongAllTokens) {
  std::map<std::string, std::string> tokens = {{"a", "token-a"}, {"b", "token-b"}, {"c", ""}};
  // Only an exact match finds the owner; a prefix or a longer value matches no tool.
  EXPECT_EQ(matchToken(tokens, "token-b"), "b");
  EXPECT_EQ(matchToken(tokens, "token-"), std::nullopt);
  EXPECT_EQ(matchToken(tokens, "token-bb"), std::nullopt);
}

}  // namespace
}  // namespace vorlane::gateway
