/*
 * Drives the HTTP server end to end over loopback TCP. The fixture binds a server to port 0 with a
 * given handler and options, starts it, and lets each test act as the client. RawClient sends
 * exact bytes and keeps every byte the server writes back, so status lines, framing and connection
 * closes can be checked precisely. The library's own client (perform) checks how the server works
 * with a real client. Handlers run on server threads and share results with the test thread
 * through atomics, mutexes and Signals, and each result is read only after the handler has set it.
 */
#include "core/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/client.h"
#include "support/signal.h"

namespace vorlane::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::msSince;
using test::Signal;
using test::waitForStop;

// A plain TCP client that shows exactly what goes over the wire.
class RawClient {
 public:
  // A failed connect is only recorded in connected_; the descriptor is still closed later by
  // hangUp.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { hangUp(); }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
      // which would kill the test process; partial sends loop until every byte is out.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `done(received)` holds, the peer closes, or the time is up.
  template <class Done>
  bool readUntil(Done done, std::chrono::milliseconds timeout = 2000ms) {
    const auto deadline = Clock::now() + timeout;
    while (!done(received_)) {
      // readSome fails on timeout or close, and the condition is checked once more so bytes from
      // the last successful read still count.
      if (!readSome(deadline)) return done(received_);
    }
    return true;
  }

  // One whole answer with a Content-Length or chunked body; it is removed from what was received.
  std::string readResponse(std::chrono::milliseconds timeout = 2000ms) {
    std::size_t end = 0;
    // The lambda keeps the length complete() found; on timeout end stays 0, so an empty string
    // comes back and received_ is left as it was.
    readUntil([&](const std::string& r) { return (end = complete(r)) != 0; }, timeout);
    std::string response = received_.substr(0, end);
    received_.erase(0, end);
    return response;
  }

  // True when the peer closes the connection within the time (any bytes before are kept).
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Reads until readSome fails; only a recv of 0 or an error sets closed_, so running out of
    // time gives false.
    while (readSome(deadline)) {
    }
    return closed_;
  }

  void hangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& received() const { return received_; }

 private:
  bool readSome(Clock::time_point deadline) {
    // The remaining time is rounded down to milliseconds, so less than 1 ms left counts as
    // expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll timeout or error stops reading without marking the peer as closed.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An orderly shutdown (0) or an error such as a reset both count as the peer having closed.
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Length of the first complete answer in `r`, 0 when incomplete.
  static std::size_t complete(const std::string& r) {
    // Parses only enough to find where the answer ends: the head up to the blank line, then a
    // Content-Length body, a chunked body up to its last chunk, or no body.
    auto headEnd = r.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    std::string head = r.substr(0, headEnd);
    auto bodyStart = headEnd + 4;
    auto cl = head.find("Content-Length: ");
    if (cl != std::string::npos) {
      // 16 is the length of "Content-Length: ", and stoul stops at the following "\r". Example: a
      // 40-byte head gives bodyStart 44, so a length of 8 ends the answer at 52.
      std::size_t length = std::stoul(head.substr(cl + 16));
      return r.size() >= bodyStart + length ? bodyStart + length : 0;
    }
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      auto last = r.find("\r\n0\r\n\r\n", headEnd);
      // A chunked body with no data chunks is just "0\r\n\r\n" at bodyStart, which takes 5 bytes;
      // otherwise last + 7 ends the answer right after the seven-byte "\r\n0\r\n\r\n".
      if (last == std::string::npos && r.compare(bodyStart, 5, "0\r\n\r\n") == 0) return bodyStart + 5;
      return last == std::string::npos ? 0 : last + 7;
    }
    // With neither header the answer is taken to end at the blank line, which fits bodiless
    // answers such as 204; close-delimited bodies are read with closedWithin instead.
    return bodyStart;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

class HttpServer : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which url() and connect() then get from port().
  // start() leaves the test thread free to act as the client.
  void serve(Handler handler, ServerOptions options = {}) {
    auto listened = Server::listen("127.0.0.1:0", std::move(handler), options);
    // A failing ASSERT here returns only from this helper, and server_ then stays null.
    ASSERT_TRUE(listened) << listened.error().Message;
    server_ = std::move(*listened);
    server_->start();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::unique_ptr<RawClient> connect() {
    auto client = std::make_unique<RawClient>(server_->port());
    EXPECT_TRUE(client->connected());
    return client;
  }

  std::unique_ptr<Server> server_;
};

TEST_F(HttpServer, RequestDescribesWhatArrived) {
  std::mutex mu;
  std::vector<std::string> seen;
  serve([&](Request& req, ResponseWriter& w) {
    std::lock_guard lock(mu);
    seen = {req.method(),
            req.target(),
            req.path(),
            req.query(),
            req.remoteAddress(),
            req.localAddress(),
            req.headers().value("x-one"),
            req.headers().entries().back().first};
    w.write("ok");
  });
  auto client = connect();
  client->send("GET /v1/messages?beta=true HTTP/1.1\r\nHost: 127.0.0.1\r\nX-One: 1\r\nx-Last: 2\r\n\r\n");
  EXPECT_TRUE(client->readResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  // The answer arrives only after the handler has filled seen, and the lock orders this read after
  // the handler's write.
  std::lock_guard lock(mu);
  // The target keeps the query, while path and query are split at '?'. Both addresses are
  // loopback. Header lookup ignores case, and entries keep the name as sent ("x-Last") in the
  // order it arrived.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET", "/v1/messages?beta=true", "/v1/messages", "beta=true",
                                            "127.0.0.1", "127.0.0.1", "1", "x-Last"}));
}

TEST_F(HttpServer, KeepAliveServesRequestsInTurnAndDrainsUnreadBodies) {
  std::atomic<int> count = 0;
  serve([&](Request& req, ResponseWriter& w) {
    if (req.path() == "/read") {
      auto body = req.readBody(100);
      w.write(body ? body->bytes : "failed");
      return;
    }
    w.write("answer " + std::to_string(++count));
  });
  auto client = connect();
  client->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = client->readResponse();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  // 8 is the length of "answer 1". Without a Connection: close header the connection stays open
  // for the next request.
  EXPECT_NE(first.find("Content-Length: 8\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\nanswer 1"));
  EXPECT_EQ(first.find("Connection: close"), std::string::npos);

  // A body the handler ignores must not be taken for the next request.
  client->send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nGET /evil\r\n");
  // The server skips the 11 unread bytes ("GET /evil\r\n"), so this is the counter's second answer
  // and not a reply to /evil.
  EXPECT_TRUE(client->readResponse().ends_with("answer 2"));
  client->send(
      "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // Chunks of 3 and 2 bytes decode to "abcde", well under the readBody limit of 100.
  EXPECT_TRUE(client->readResponse().ends_with("\r\n\r\nabcde"));
  // Two requests sent at once are answered in order.
  client->send("GET /b HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client->readResponse().ends_with("answer 3"));
  EXPECT_TRUE(client->readResponse().ends_with("answer 4"));

  // When the client asks to close, the server repeats Connection: close in its answer and then
  // shuts the socket.
  client->send("GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = client->readResponse();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos) << last;
  EXPECT_TRUE(client->closedWithin(1s));
}

TEST_F(HttpServer, HeaderTimeLimitClosesTheConnection) {
  ServerOptions options;
  options.headerTimeout = 200ms;
  std::atomic<int> handled = 0;
  serve(
      [&](Request&, ResponseWriter& w) {
        ++handled;
        w.write("ok");
      },
      options);
  // Both an idle connection and one stuck in the middle of a header are cut after about 200 ms
  // with no answer at all; the bound of 150 leaves slack for timing.
  for (std::string sent : {"", "GET / HTTP/1.1\r\nHost:"}) {
    SCOPED_TRACE(sent);
    auto client = connect();
    const auto start = Clock::now();
    client->send(sent);
    EXPECT_TRUE(client->closedWithin(2s));
    EXPECT_GE(msSince(start), 150);
    EXPECT_EQ(client->received(), "");
  }
  // The limit starts again after each answer: a second request sent later than the limit after the
  // connection opened still gets served.
  auto client = connect();
  // Each pause is 120 ms, so the second request goes out about 240 ms after connecting, past the
  // 200 ms limit but within the limit counted from the first answer.
  std::this_thread::sleep_for(120ms);
  client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client->readResponse().ends_with("ok"));
  std::this_thread::sleep_for(120ms);
  client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client->readResponse().ends_with("ok"));
  EXPECT_EQ(handled, 2);
}

TEST_F(HttpServer, ReadBodyKeepsAtMostTheLimit) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t limit;
    bool chunked;
    bool truncated;
  };
  // Each case posts size bytes with the limit in the query. truncated is expected exactly when
  // size exceeds limit, including one byte against a limit of 0.
  const std::vector<Case> cases = {
      {"over the limit", 70000, 65536, false, true},
      {"chunked over the limit", 70000, 65536, true, true},
      {"exactly the limit", 65536, 65536, false, false},
      {"chunked exactly the limit", 65536, 65536, true, false},
      {"under the limit", 100, 65536, false, false},
      {"empty", 0, 65536, false, false},
      {"zero limit", 1, 0, false, true},
  };
  std::mutex mu;
  std::optional<Request::Body> seen;
  serve([&](Request& req, ResponseWriter& w) {
    auto body = req.readBody(std::stoul(req.query()));
    // The second read must fail, because the body can be read only once; if it succeeded the
    // answer would be "second read worked" instead of the expected "ok".
    auto again = req.readBody(10);
    std::lock_guard lock(mu);
    seen = body ? std::optional(*body) : std::nullopt;
    w.write(again ? "second read worked" : "ok");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.size, 'p');
    // Every 1000th byte gets a letter from a cycling alphabet, so a wrong offset or a dropped
    // block changes the compared substring. Example: byte 27000 is 'a' + 27 % 26 = 'b'.
    for (std::size_t i = 0; i < payload.size(); i += 1000)
      payload[i] = static_cast<char>('a' + i / 1000 % 26);
    ClientRequest request;
    request.method = "POST";
    request.url = url("/?" + std::to_string(c.limit));
    request.body = payload;
    if (c.chunked) request.headers.add("Transfer-Encoding", "chunked");
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().Message;
    EXPECT_EQ(response->body, "ok");
    // A connection whose body was cut short cannot carry another request.
    EXPECT_EQ(response->headers.value("Connection"), c.truncated ? "close" : "");
    std::lock_guard lock(mu);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->truncated, c.truncated);
    // substr stops at the end of the payload, so cases under the limit expect the whole payload
    // and the zero limit expects an empty string.
    EXPECT_EQ(seen->bytes, payload.substr(0, c.limit));
  }
}

TEST_F(HttpServer, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  serve([](Request& req, ResponseWriter& w) {
    auto body = req.readBody(1 << 20);
    w.write(body ? std::to_string(body->bytes.size()) : "failed");
  });
  ClientRequest request;
  request.method = "POST";
  request.url = url("/");
  request.body = std::string(5000, 'e');
  // With this header the client holds back the body until it gets an interim 100 answer, which the
  // server has to send once the handler calls readBody.
  request.headers.add("Expect", "100-continue");
  const auto start = Clock::now();
  auto response = perform(request);
  ASSERT_TRUE(response) << response.error().Message;
  EXPECT_EQ(response->body, "5000");
  // Without the interim answer the client would wait a whole second before sending.
  EXPECT_LT(msSince(start), 800);
}

TEST_F(HttpServer, AnswerFramingFollowsHowTheHandlerWrote) {
  struct Case {
    std::string name;
    std::string request;
    std::function<void(ResponseWriter&)> write;
    std::vector<std::string> expected;  // pieces the answer must contain
    std::vector<std::string> absent;
  };
  // Answers that are never flushed get Content-Length, and a flush before the end switches to
  // chunked. A Content-Length set by the handler is kept. The injected line from a header value
  // containing CR/LF never reaches the wire. A 204 gets neither a length nor chunking, and HEAD
  // gets the length but no body.
  const std::vector<Case> cases = {
      {"buffered",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) { w.write("hello"); },
       {"Content-Length: 5\r\n", "\r\n\r\nhello"},
       {"chunked"}},
      {"flushed",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) {
         w.write("hel");
         w.flush();
         w.write("lo");
       },
       {"Transfer-Encoding: chunked\r\n", "\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"own length",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) {
         w.headers().set("Content-Length", "5");
         w.write("hel");
         w.flush();
         w.write("lo");
       },
       {"Content-Length: 5\r\n", "\r\n\r\nhello"},
       {"chunked"}},
      {"status and headers",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) {
         w.setStatus(429);
         w.headers().add("Retry-After", "3");
         w.headers().add("Bad", "a\r\nInjected: yes");
         w.write("{}");
       },
       {"HTTP/1.1 429 Too Many Requests\r\n", "Retry-After: 3\r\n"},
       {"Injected"}},
      {"no content",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) { w.setStatus(204); },
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "chunked"}},
      {"head",
       "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) { w.write("hello"); },
       {"Content-Length: 5\r\n"},
       {"hello"}},
  };
  std::atomic<const Case*> current = nullptr;
  // The handler runs on a server thread and reads the current case through an atomic pointer; each
  // case's connection opens only after the pointer is set.
  serve([&](Request&, ResponseWriter& w) { current.load()->write(w); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    auto client = connect();
    client->send(c.request);
    // Waiting for the end of the head first makes the 100 ms window below start once the answer
    // has begun.
    client->readUntil([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
    // Whatever else arrives within a moment belongs to this answer.
    client->readUntil([](const std::string&) { return false; }, 100ms);
    for (const auto& piece : c.expected)
      EXPECT_NE(client->received().find(piece), std::string::npos) << piece;
    for (const auto& piece : c.absent) EXPECT_EQ(client->received().find(piece), std::string::npos) << piece;
  }

  // An HTTP/1.0 client cannot take chunks: the body ends with the connection.
  current = &cases[1];
  auto client = connect();
  client->send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(client->closedWithin(1s));
  EXPECT_NE(client->received().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(client->received().ends_with("\r\n\r\nhello"));
}

TEST_F(HttpServer, BadRequestsAndFailingHandlers) {
  ServerOptions options;
  // With 1024 bytes allowed for the head, the 2000-byte X-Big header draws a 431.
  options.maxHeaderBytes = 1024;
  serve(
      [](Request& req, ResponseWriter& w) {
        if (req.path() == "/throw") throw std::runtime_error("boom");
        if (req.path() == "/throw-late") {
          w.write("partial");
          w.flush();
          throw std::runtime_error("boom");
        }
        w.write("ok");
      },
      options);
  struct Case {
    std::string request;
    std::string statusLine;  // empty: the connection just closes after what was sent
  };
  // /throw fails before anything is written, so a 500 can still be sent. /throw-late has already
  // flushed a 200 head, so the client sees that 200 and then the close.
  const std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error\r\n"},
      {"GET /throw-late HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    auto client = connect();
    client->send(c.request);
    // Every case, the 500 included, must end with the server closing the connection.
    EXPECT_TRUE(client->closedWithin(1s));
    EXPECT_TRUE(client->received().starts_with(c.statusLine)) << client->received();
  }
  // The server goes on serving.
  auto client = connect();
  client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client->readResponse().ends_with("ok"));
}

TEST_F(HttpServer, FlushedPiecesArriveWhileTheHandlerRuns) {
  Signal clientGotFirst;
  std::atomic<bool> handlerWaitedInVain = false;
  serve([&](Request&, ResponseWriter& w) {
    w.headers().set("Content-Type", "text/event-stream");
    w.write("chunk 1\n");
    w.flush();
    // The handler blocks until the client has seen chunk 1, which shows flush delivered it while
    // the handler was still running. A timeout is recorded rather than asserted on the server
    // thread.
    if (!clientGotFirst.wait(2s)) handlerWaitedInVain = true;
    w.write("chunk 2\n");
  });
  std::vector<std::string> pieces;
  ClientRequest request;
  request.url = url("/");
  request.onData = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    if (piece.find("chunk 1") != std::string_view::npos) clientGotFirst.set();
    return true;
  };
  auto response = perform(request);
  ASSERT_TRUE(response) << response.error().Message;
  EXPECT_FALSE(handlerWaitedInVain);
  // Each flushed piece reaches onData as its own call.
  EXPECT_EQ(pieces, (std::vector<std::string>{"chunk 1\n", "chunk 2\n"}));
}

// One request's exchange with a handler that goes on after ending its answer: the client's side
// releases the handler, which then reports how it ended.
struct Round {
  explicit Round(std::function<void(ResponseWriter&)> w) : write(std::move(w)) {}
  std::function<void(ResponseWriter&)> write;
  // The test sets release to let the handler return. The handler sets ended after storing its
  // results, so the flags below are read only after ended.wait succeeds.
  Signal release, ended;
  bool endedOk = false, laterWriteFailed = false, waitedInVain = false;
};

TEST_F(HttpServer, FinishEndsTheAnswerWhileTheHandlerGoesOn) {
  struct Case {
    std::string name;
    std::string request;
    std::function<void(ResponseWriter&)> write;
    std::string ending;   // what the answer must end with
    bool closes = false;  // the connection ends with the answer
  };
  // When a promised length of 10 gets only 3 bytes, the server can end the answer only by closing.
  // For HTTP/1.0 the close is the only marker of the end, and the status line still reads
  // HTTP/1.1.
  const std::vector<Case> cases = {
      {"buffered", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", [](ResponseWriter& w) { w.write("hello"); },
       "Content-Length: 5\r\n\r\nhello"},
      {"chunked", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) {
         w.write("hel");
         w.flush();
         w.write("lo");
       },
       "\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"},
      {"own length short of its promise", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       [](ResponseWriter& w) {
         w.headers().set("Content-Length", "10");
         w.write("hel");
         w.flush();
       },
       "\r\n\r\nhel", true},
      {"ended by the close (HTTP/1.0)", "GET / HTTP/1.0\r\n\r\n",
       [](ResponseWriter& w) {
         w.write("hel");
         w.flush();
         w.write("lo");
       },
       "\r\n\r\nhello", true},
  };
  std::atomic<Round*> round = nullptr;
  serve([&](Request&, ResponseWriter& w) {
    Round& r = *round.load();
    r.write(w);
    // finish must succeed and complete the answer while the handler keeps running. Writes and
    // flushes after it must fail, and the later setStatus must not change the 200 already sent.
    r.endedOk = w.finish();
    r.laterWriteFailed = !w.write("late") && !w.flush();
    w.setStatus(500);  // too late to matter
    // The handler stays blocked until the test releases it, so the answer is checked while the
    // handler is still running.
    r.waitedInVain = !r.release.wait(2s);
    r.ended.set();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Round first(c.write);
    round = &first;
    auto client = connect();
    client->send(c.request);
    if (c.closes) {
      EXPECT_TRUE(client->closedWithin(1s));
    } else {
      // On keep-alive connections the test waits for the expected ending instead of a close, since
      // the connection stays open.
      client->readUntil([&](const std::string& r) { return r.ends_with(c.ending); }, 1s);
    }
    // The release comes only after the client holds the whole answer, so finish, not the handler's
    // return, must have delivered it.
    first.release.set();
    ASSERT_TRUE(first.ended.wait(3s));
    EXPECT_TRUE(client->received().starts_with("HTTP/1.1 200 OK\r\n")) << client->received();
    EXPECT_TRUE(client->received().ends_with(c.ending)) << client->received();
    EXPECT_FALSE(first.waitedInVain);
    EXPECT_TRUE(first.endedOk);
    EXPECT_TRUE(first.laterWriteFailed);
    if (!c.closes) {
      // The connection serves the next request once the handler is done.
      Round second(c.write);
      // second is released up front, so its handler returns at once and only the reuse of the
      // connection is checked.
      second.release.set();
      round = &second;
      client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(client->readResponse().ends_with(c.ending));
      ASSERT_TRUE(second.ended.wait(3s));
    }
  }
}

TEST_F(HttpServer, AbortCutsTheAnswerAndTheConnection) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> write;  // before the abort
    std::string received;                        // how what the client gets ends; empty: nothing at all
  };
  // Expected endings: only the chunk flushed before the abort, with no last chunk; 3 of the 10
  // promised bytes; or nothing at all when no head was flushed.
  const std::vector<Case> cases = {
      {"chunked",
       [](ResponseWriter& w) {
         w.write("abc");
         w.flush();
         w.write("unsent");
       },
       "\r\n\r\n3\r\nabc\r\n"},
      {"own length",
       [](ResponseWriter& w) {
         w.headers().set("Content-Length", "10");
         w.write("abc");
         w.flush();
       },
       "Content-Length: 10\r\n\r\nabc"},
      {"nothing sent yet", [](ResponseWriter& w) { w.write("abc"); }, ""},
  };
  std::atomic<Round*> round = nullptr;
  serve([&](Request&, ResponseWriter& w) {
    Round* r = round.load();
    if (!r) {
      // Answered whole, then aborted: the abort changes nothing.
      w.write("whole");
      // finish has already ended the answer, so the abort that follows must leave the connection
      // open; the two requests at the end of the test rely on this.
      w.finish();
      w.abort();
      return;
    }
    r->write(w);
    w.abort();
    // After abort, write, flush and finish must all fail.
    r->laterWriteFailed = !w.write("late") && !w.flush();
    r->endedOk = w.finish();
    r->waitedInVain = !r->release.wait(2s);
    r->ended.set();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Round cut(c.write);
    round = &cut;
    auto client = connect();
    client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The connection ends while the handler still runs.
    EXPECT_TRUE(client->closedWithin(1s));
    cut.release.set();
    ASSERT_TRUE(cut.ended.wait(3s));
    if (c.received.empty()) {
      EXPECT_EQ(client->received(), "");
    } else {
      EXPECT_TRUE(client->received().starts_with("HTTP/1.1 200 OK\r\n")) << client->received();
      EXPECT_TRUE(client->received().ends_with(c.received)) << client->received();
    }
    EXPECT_TRUE(cut.laterWriteFailed);
    EXPECT_FALSE(cut.endedOk);
    EXPECT_FALSE(cut.waitedInVain);
  }

  // An HTTP client reports the cut stream as a failure, not as a complete answer.
  Round cut(cases[0].write);
  cut.release.set();
  round = &cut;
  std::string streamed;
  ClientRequest request;
  request.url = url("/");
  request.onData = [&](std::string_view piece) {
    streamed += piece;
    return true;
  };
  // perform fails because the chunked stream never got its last chunk, even though onData has
  // already seen "abc".
  EXPECT_FALSE(perform(request));
  EXPECT_EQ(streamed, "abc");
  ASSERT_TRUE(cut.ended.wait(3s));

  // With no Round the handler answers in full, and the second request on the same connection shows
  // the connection outlived the abort.
  round = nullptr;
  auto client = connect();
  client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client->readResponse().ends_with("Content-Length: 5\r\n\r\nwhole"));
  client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client->readResponse().ends_with("whole"));
}

TEST_F(HttpServer, DisconnectedFiresWhenTheClientHangsUp) {
  Signal started;
  std::atomic<long long> noticedAfterMs = -1;
  std::atomic<bool> writeFailed = false;
  Signal done;
  // The test thread stores the hang-up time and the handler reads it, so the time point is atomic.
  std::atomic<Clock::time_point> hungUpAt{};
  serve([&](Request& req, ResponseWriter& w) {
    // The body stays unread: the client's bytes must not hide its hang-up.
    started.set();
    if (waitForStop(req.disconnected(), 3s)) {
      noticedAfterMs = msSince(hungUpAt.load());
      writeFailed = !w.write("late") || !w.flush();
    }
    done.set();
  });
  auto client = connect();
  // Content-Length promises 100000 bytes but only 4 arrive, and the handler never reads them.
  client->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nsome");
  ASSERT_TRUE(started.wait(2s));
  hungUpAt = Clock::now();
  client->hangUp();
  ASSERT_TRUE(done.wait(3s));
  EXPECT_GE(noticedAfterMs, 0);
  // noticedAfterMs stays -1 unless the handler's wait ends through the token, so these checks
  // require the hang-up to be noticed within 300 ms and later writes to fail.
  EXPECT_LT(noticedAfterMs, 300);
  EXPECT_TRUE(writeFailed);
}

TEST_F(HttpServer, CloseEndsActiveStreamsPromptly) {
  constexpr int kStreams = 6;
  std::atomic<int> started = 0;
  std::atomic<int> endedByFailure = 0;
  serve([&](Request& req, ResponseWriter& w) {
    ++started;
    // The /fast handlers send 64 KiB at a time without pausing and soon block in a write, while
    // the /slow ones pause 5 ms between pieces.
    const std::string piece(64 * 1024, 's');
    // Half the clients never read, so their handlers end up blocked in a write.
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (!w.write(piece) || !w.flush()) {
        // Only failures that come with a stopped disconnected token are counted, which ties each
        // count to the server's close.
        if (req.disconnected().stop_requested()) ++endedByFailure;
        return;
      }
      if (req.path() == "/slow") std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(connect());
    clients.back()->send(i % 2 ? "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                               : "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // An idle keep-alive connection is closed too.
  auto idle = connect();
  const auto deadline = Clock::now() + 2s;
  while (started < kStreams && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(started, kStreams);
  std::this_thread::sleep_for(100ms);  // let the writers of the silent clients fill the socket buffers

  const auto start = Clock::now();
  server_->close();
  // close must return within a second, and by then all six handlers must have counted their failed
  // write, whether or not they were blocked.
  EXPECT_LT(msSince(start), 1000);
  EXPECT_EQ(endedByFailure, kStreams);
  EXPECT_TRUE(idle->closedWithin(500ms));
  server_->close();  // a second close is harmless

  // After close nothing listens on the port any more, so a new connection is refused.
  RawClient late(server_->port());
  EXPECT_FALSE(late.connected());
}

TEST_F(HttpServer, ServeReturnsWhenClosed) {
  auto listened = Server::listen("127.0.0.1:0", [](Request&, ResponseWriter&) {});
  ASSERT_TRUE(listened);
  auto& server = **listened;
  std::optional<Error> ended;
  // serve blocks this thread until close. Its result is not user-facing, and a second serve
  // returns at once with a non-empty message.
  std::thread serving([&] { ended = server.serve(); });
  std::this_thread::sleep_for(50ms);
  server.close();
  serving.join();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->userFacing());
  EXPECT_FALSE(server.serve().Message.empty());

  auto taken = Server::listen("127.0.0.1:0", [](Request&, ResponseWriter&) {});
  ASSERT_TRUE(taken);
  // Binding the port that taken already holds must fail.
  auto busy =
      Server::listen("127.0.0.1:" + std::to_string((*taken)->port()), [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(busy);
  EXPECT_FALSE(busy.error().userFacing());
  // A missing port, a port out of range, a host that is not an address and a port that is not a
  // number are all rejected, even with a null handler.
  for (std::string bad : {"127.0.0.1", "127.0.0.1:99999", "not an address:80", "127.0.0.1:x"}) {
    EXPECT_FALSE(Server::listen(bad, nullptr)) << bad;
  }
}

TEST_F(HttpServer, AHandlerCanCloseItsServer) {
  Signal closed;
  std::atomic<bool> writeAfterClose = true;
  serve([&](Request&, ResponseWriter& w) {
    // Closing from inside the handler must not deadlock, and the handler's own writes fail after
    // it.
    server_->close();
    writeAfterClose = w.write("x") && w.flush();
    closed.set();
  });
  auto client = connect();
  client->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(closed.wait(2s));
  EXPECT_FALSE(writeAfterClose);
  EXPECT_TRUE(client->closedWithin(1s));
  server_.reset();  // joins the handler's thread
}

TEST_F(HttpServer, ManyConcurrentStreams) {
  serve([](Request& req, ResponseWriter& w) {
    for (int i = 0; i < 10; ++i) {
      // Each handler writes its query number with line numbers 0 to 9, so streams that got mixed
      // up would show in the bodies.
      if (!w.write(req.query() + ":" + std::to_string(i) + "\n") || !w.flush()) return;
      std::this_thread::sleep_for(2ms);
    }
  });
  constexpr int kClients = 50;
  std::vector<std::string> bodies(kClients);
  std::vector<std::string> errors(kClients);
  {
    // The jthreads join at the end of the block, so all 50 requests are done before the checks.
    // Each thread writes only its own slot in bodies and errors.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        ClientRequest request;
        request.url = url("/?" + std::to_string(i));
        request.onData = [&](std::string_view piece) {
          bodies[i] += piece;
          return true;
        };
        auto response = perform(request);
        if (!response) errors[i] = response.error().Message;
      });
    }
  }
  for (int i = 0; i < kClients; ++i) {
    std::string expected;
    for (int j = 0; j < 10; ++j) expected += std::to_string(i) + ":" + std::to_string(j) + "\n";
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(bodies[i], expected) << i;
  }
}

}  // namespace
}  // namespace vorlane::http
