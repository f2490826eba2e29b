/*
 * Runs the HTTP client against a real server on a loopback port, with one server per test through
 * the HttpClient fixture. Handlers record what arrived, and the tests check what perform returned:
 * redirects are not followed, methods and bodies are sent, only the caller's headers go out, one
 * time limit covers the exchange, stop tokens and receivers can cancel, buffered bodies are
 * capped, streaming callbacks come in order, connections are reused and transport errors stay
 * plain. State shared with handler threads is guarded by a mutex or held in an atomic.
 */
#include "core/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/server.h"
#include "support/signal.h"

namespace vorlane::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::msSince;
using test::Signal;
using test::waitForStop;

class HttpClient : public ::testing::Test {
 protected:
  void serve(Handler handler) {
    // Port 0 lets the system choose a free port, which url() reads back from server_->port().
    auto listened = Server::listen("127.0.0.1:0", std::move(handler));
    ASSERT_TRUE(listened) << listened.error().Message;
    server_ = std::move(*listened);
    server_->start();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  ClientRequest get(const std::string& path) const {
    ClientRequest request;
    request.url = url(path);
    // A 5s limit keeps a hung exchange from stalling the suite; tests that time out on purpose
    // lower it.
    request.timeout = 5s;
    return request;
  }

  std::unique_ptr<Server> server_;
};

TEST_F(HttpClient, RedirectIsReturnedNotFollowed) {
  std::atomic<int> targetHits = 0;
  serve([&](Request& req, ResponseWriter& w) {
    if (req.path() == "/from") {
      w.setStatus(302);
      w.headers().set("Location", url("/to"));
      w.write("moved");
      return;
    }
    ++targetHits;
    w.write("target");
  });
  auto response = perform(get("/from"));
  ASSERT_TRUE(response) << response.error().Message;
  EXPECT_EQ(response->status, 302);
  // Looked up as "location" though it was set as "Location", so header lookup must ignore case.
  EXPECT_EQ(response->headers.value("location"), url("/to"));
  EXPECT_EQ(response->body, "moved");
  // targetHits staying 0 shows that no second request was made to the Location target.
  EXPECT_EQ(targetHits, 0);
}

TEST_F(HttpClient, MethodsAndBodiesReachTheServer) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string seenBody;
    std::string contentLength;  // as the server saw it ("-" for none)
  };
  // nullopt sends no body and no Content-Length, while an empty string still sends
  // "Content-Length: 0", so "no body" and "empty body" stay distinct on the wire.
  const std::vector<Case> cases = {
      {"GET", std::nullopt, "", "-"},    {"POST", std::string("{\"a\":1}"), "{\"a\":1}", "7"},
      {"POST", std::string(), "", "0"},  {"PUT", std::string("put body"), "put body", "8"},
      {"DELETE", std::nullopt, "", "-"}, {"PATCH", std::string("x"), "x", "1"},
  };
  serve([](Request& req, ResponseWriter& w) {
    // 1 << 20 is a 1 MiB read limit, larger than any body in these rows.
    auto body = req.readBody(1 << 20);
    w.headers().set("X-Method", req.method());
    w.headers().set("X-Length", req.headers().get("Content-Length").value_or("-"));
    w.write(body ? body->bytes : "read failed");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ClientRequest request = get("/echo");
    request.method = c.method;
    request.body = c.body;
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().Message;
    EXPECT_EQ(response->headers.value("X-Method"), c.method);
    EXPECT_EQ(response->headers.value("X-Length"), c.contentLength);
    EXPECT_EQ(response->body, c.seenBody);
  }

  // HEAD is checked on its own: the handler still writes its echo, but the client's result must
  // carry an empty body.
  ClientRequest head = get("/echo");
  head.method = "HEAD";
  auto response = perform(head);
  ASSERT_TRUE(response) << response.error().Message;
  EXPECT_EQ(response->headers.value("X-Method"), "HEAD");
  EXPECT_EQ(response->body, "");
}

TEST_F(HttpClient, SendsOnlyTheCallersHeaders) {
  std::mutex mu;
  std::vector<Headers> seen;
  std::vector<std::size_t> bodySizes;
  serve([&](Request& req, ResponseWriter& w) {
    auto body = req.readBody(4 << 20);
    std::lock_guard lock(mu);
    seen.push_back(req.headers());
    bodySizes.push_back(body ? body->bytes.size() : 0);
    w.write("ok");
  });

  // A body over 1 MiB is where curl would add "Expect: 100-continue" on its own.
  ClientRequest plain = get("/");
  plain.method = "POST";
  // 2 << 20 is 2 MiB, above the 1 MiB mark named in the comment above.
  plain.body = std::string(2 << 20, 'b');
  plain.headers.add("X-Custom", "yes");
  plain.headers.add("X-Empty", "");
  auto response = perform(plain);
  ASSERT_TRUE(response) << response.error().Message;

  ClientRequest own = get("/");
  own.headers.add("User-Agent", "tool/1.0");
  own.headers.add("Accept", "text/event-stream");
  own.headers.add("Content-Type", "application/json");
  response = perform(own);
  ASSERT_TRUE(response) << response.error().Message;

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  std::vector<std::string> names;
  for (const auto& [name, value] : seen[0].entries()) names.push_back(name);
  // The exact names, in order: Host and Content-Length are the only ones added beyond the
  // caller's, so the client adds no Expect, Accept or User-Agent of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Custom", "X-Empty", "Content-Length"}));
  // A header with an empty value must still be sent, not dropped.
  EXPECT_EQ(seen[0].get("X-Empty"), "");
  EXPECT_EQ(bodySizes[0], 2u << 20);

  EXPECT_EQ(seen[1].value("User-Agent"), "tool/1.0");
  EXPECT_EQ(seen[1].value("Accept"), "text/event-stream");
  EXPECT_EQ(seen[1].value("Content-Type"), "application/json");
  // The caller's own values for these headers must arrive as given, and no Expect header is added.
  EXPECT_FALSE(seen[1].has("Expect"));
}

TEST_F(HttpClient, TimeLimitCoversTheWholeExchange) {
  serve([](Request& req, ResponseWriter& w) {
    if (req.path() == "/mid-body") {
      w.write("first");
      w.flush();
    }
    // The handler keeps the exchange open for up to 3s, well past the 200ms limit each request
    // uses.
    waitForStop(req.disconnected(), 3s);
  });
  // "/before-header" times out before any status line arrives and "/mid-body" after headers and
  // "first" were sent; both must count against the same limit.
  for (std::string path : {"/before-header", "/mid-body"}) {
    SCOPED_TRACE(path);
    ClientRequest request = get(path);
    request.timeout = 200ms;
    const auto start = Clock::now();
    auto response = perform(request);
    ASSERT_FALSE(response);
    // A timeout is neither a cancellation nor a user-facing error.
    EXPECT_FALSE(wasCancelled(response.error()));
    EXPECT_FALSE(response.error().userFacing());
    // 190 to 1500 ms: near the 200ms limit with slack for scheduling, and far below the handler's
    // 3s.
    EXPECT_GE(msSince(start), 190);
    EXPECT_LT(msSince(start), 1500);
  }
}

TEST_F(HttpClient, StopTokenAbandonsAStalledTransferAtOnce) {
  Signal started;
  serve([&](Request& req, ResponseWriter& w) {
    if (req.path() == "/mid-body") {
      w.write("first");
      w.flush();
    }
    started.set();
    waitForStop(req.disconnected(), 3s);
  });
  for (std::string path : {"/before-header", "/mid-body"}) {
    SCOPED_TRACE(path);
    // started is reset each round, so the stopper waits for this request's handler and not the
    // previous one.
    started.reset();
    std::stop_source stop;
    ClientRequest request = get(path);
    request.cancel = stop.get_token();
    std::string received;
    request.onData = [&](std::string_view chunk) {
      received += chunk;
      return true;
    };
    Clock::time_point stoppedAt;
    std::jthread stopper([&] {
      started.wait(3s);
      // The 50ms pause gives "first" time to reach onData before the stop.
      if (path == "/mid-body") std::this_thread::sleep_for(50ms);  // let "first" arrive
      stoppedAt = Clock::now();
      stop.request_stop();
    });
    auto response = perform(request);
    const auto returnedAt = Clock::now();
    stopper.join();
    ASSERT_FALSE(response);
    EXPECT_TRUE(wasCancelled(response.error())) << response.error().Message;
    // Under 100ms from the stop to the return, so the client has to notice the token while it is
    // blocked, not at some later timeout.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - stoppedAt).count(), 100);
    if (path == "/mid-body") {
      EXPECT_EQ(received, "first");
    }
  }

  // A token that is already stopped must still make perform return a cancellation.
  std::stop_source already;
  already.request_stop();
  ClientRequest request = get("/before-header");
  request.cancel = already.get_token();
  auto response = perform(request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(wasCancelled(response.error()));
}

TEST_F(HttpClient, BufferedBodyIsCappedAndMarkedTruncated) {
  serve([](Request& req, ResponseWriter& w) {
    // The query is the body size, for example "/?3001".
    std::size_t size = std::stoul(req.query());
    // Sent in pieces so the cap falls inside a later piece too.
    for (std::size_t sent = 0; sent < size; sent += 1000) {
      // Sending stops once a write or flush fails, for example after the client stopped reading at
      // its cap.
      if (!w.write(std::string(std::min<std::size_t>(1000, size - sent), 'x'))) return;
      if (!w.flush()) return;
    }
  });
  struct Case {
    std::size_t size;
    std::size_t cap;
    std::size_t kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {0, 10, 0, false},        {2999, 3000, 2999, false},   {3000, 3000, 3000, false},
      {3001, 3000, 3000, true}, {1 << 20, 2500, 2500, true}, {10, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.cap));
    ClientRequest request = get("/?" + std::to_string(c.size));
    request.maxBody = c.cap;
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().Message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), c.kept);
    EXPECT_EQ(response->truncated, c.truncated);
  }
}

TEST_F(HttpClient, StreamingGivesHeadersFirstThenEachPiece) {
  serve([](Request&, ResponseWriter& w) {
    w.setStatus(201);
    w.headers().set("Content-Type", "text/event-stream");
    for (std::string piece : {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}) {
      w.write(piece);
      w.flush();
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::string> events;
  ClientRequest request = get("/");
  // onHeaders runs before any data, with the status and headers as received.
  request.onHeaders = [&](int status, const Headers& headers) {
    events.push_back("headers " + std::to_string(status) + " " + headers.value("content-type"));
  };
  request.onData = [&](std::string_view chunk) {
    events.emplace_back(chunk);
    return true;
  };
  auto response = perform(request);
  ASSERT_TRUE(response) << response.error().Message;
  EXPECT_EQ(response->status, 201);
  // No length was set, so the server streamed the body chunked, and the client's headers keep that
  // value.
  EXPECT_EQ(response->headers.value("Transfer-Encoding"), "chunked");
  // With onData set, the pieces go to the callback and response->body stays empty.
  EXPECT_EQ(response->body, "");
  // Each flush arrives as its own onData call here; the 10ms pauses between writes keep the pieces
  // apart.
  EXPECT_EQ(events, (std::vector<std::string>{"headers 201 text/event-stream", "data: 1\n\n", "data: 2\n\n",
                                              "data: 3\n\n"}));
}

TEST_F(HttpClient, StreamingReceiverCanAbort) {
  Signal handlerSawFailure;
  serve([&](Request& req, ResponseWriter& w) {
    // Streams until the client is gone (bounded so a fault cannot hang the test).
    for (int i = 0; i < 300; ++i) {
      if (!w.write("tick\n") || !w.flush() || req.disconnected().stop_requested()) {
        handlerSawFailure.set();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  int pieces = 0;
  ClientRequest request = get("/");
  // Returning false from onData stops the transfer: true for the first piece and false for the
  // second, so exactly two arrive and the result is a cancellation.
  request.onData = [&](std::string_view) { return ++pieces < 2; };
  auto response = perform(request);
  ASSERT_FALSE(response);
  EXPECT_TRUE(wasCancelled(response.error())) << response.error().Message;
  EXPECT_EQ(pieces, 2);
  // The server must notice within 1.5s that the client left, through a failed write or flush or
  // its disconnected token.
  EXPECT_TRUE(handlerSawFailure.wait(1500ms));
}

TEST_F(HttpClient, ReusesTheConnectionOnTheSameThread) {
  std::mutex mu;
  std::vector<std::thread::id> handlerThreads;
  serve([&](Request&, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      handlerThreads.push_back(std::this_thread::get_id());
    }
    w.write("ok");
  });
  for (int i = 0; i < 3; ++i) {
    // The three calls run one after another on this thread.
    auto response = perform(get("/"));
    ASSERT_TRUE(response) << response.error().Message;
  }
  // The server runs one thread per connection, so one thread means one connection.
  std::lock_guard lock(mu);
  ASSERT_EQ(handlerThreads.size(), 3u);
  // Equal thread ids across all three requests show that one connection was kept and reused.
  EXPECT_EQ(handlerThreads[0], handlerThreads[1]);
  EXPECT_EQ(handlerThreads[1], handlerThreads[2]);
}

TEST_F(HttpClient, TransportFailuresArePlainErrors) {
  serve([](Request&, ResponseWriter&) {});
  const std::string deadUrl = url("/");
  // Closing the server after reading its URL leaves a port that nothing listens on, so the next
  // request is refused.
  server_->close();

  ClientRequest refused;
  refused.url = deadUrl;
  auto response = perform(refused);
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().userFacing());
  EXPECT_FALSE(wasCancelled(response.error()));
  // Transport failures carry the "http: " prefix and are neither user-facing nor cancellations.
  EXPECT_TRUE(response.error().Message.starts_with("http: ")) << response.error().Message;

  ClientRequest otherScheme;
  otherScheme.url = "file:///etc/hostname";
  // A non-HTTP scheme must fail as well, with a plain error that is not user-facing.
  response = perform(otherScheme);
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().userFacing());
}

}  // namespace
}  // namespace vorlane::http
