#pragma once
// A loopback HTTP/1.1 server on Boost.Beast: one thread per connection, keep-alive, a limit for
// reading a request's header, the body read on demand with the caller's limit, and a response writer
// that can stream (chunked), flush, end the answer before the handler returns, or cut it. Built for
// many concurrent long-lived streams (the gateway).
// Malformed requests get 400 (an oversized header 431) and the connection closes; a handler that
// throws gets 500 when nothing was sent yet, and its connection closes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/http/headers.h"
#include "core/result.h"

namespace vorlane::http {

class Request {
 public:
  virtual ~Request() = default;
  virtual const std::string& method() const = 0;
  // The request target as sent, e.g. "/v1/messages?beta=true".
  virtual const std::string& target() const = 0;
  // The target's path without the query, not decoded.
  virtual const std::string& path() const = 0;
  virtual const std::string& query() const = 0;
  virtual const Headers& headers() const = 0;
  // The peer's address text, e.g. "127.0.0.1", and the address the connection arrived on.
  virtual const std::string& remoteAddress() const = 0;
  virtual const std::string& localAddress() const = 0;

  struct Body {
    std::string bytes;
    // True when the body had more than the limit; only the first `limit` bytes are in `bytes`.
    bool truncated = false;
  };
  // Reads the body, keeping at most `limit` bytes. Call at most once (a second call fails). A failure
  // means the connection broke or the body was malformed. A body over the limit, or one the handler
  // leaves unread and that is too big to skip, ends the connection after this answer.
  [[nodiscard]] virtual Result<Body> readBody(std::size_t limit) = 0;

  // Triggered when the client goes away (or the server closes) while the handler is still running, so
  // work on its behalf (an upstream transfer) can stop at once. Stop callbacks run on the server's
  // watcher thread and must be quick.
  virtual std::stop_token disconnected() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Status and header changes take effect until the header is sent (the first flush, or the
  // handler's return).
  virtual Headers& headers() = 0;
  virtual void setStatus(int status) = 0;
  // Appends body bytes. Before the header has been sent the bytes are buffered, and when the handler
  // returns without a flush the answer carries a Content-Length; after a flush the body is sent
  // chunked (or as given by a Content-Length header the handler set). False when the client is gone,
  // or when the bytes would exceed the Content-Length the handler set. HEAD answers send no body.
  virtual bool write(std::string_view bytes) = 0;
  // Sends the header (if not yet sent) and everything written so far at once. False when the client
  // is gone.
  virtual bool flush() = 0;
  virtual bool headerSent() const = 0;

  // Ends the answer now, as the handler's return would (the last chunk of a chunked answer goes out),
  // so the handler can go on working after the client has its whole answer. Later writes and flushes
  // fail. False when the client is gone. Writers that hand the answer over only when the handler
  // returns (in memory) just fix the header.
  virtual bool finish() { return flush(); }
  // Ends the connection at once without ending the answer, so the client sees it cut rather than
  // complete: a chunked answer lacks its last chunk, one with a Content-Length lacks bytes, and before
  // the header nothing at all arrives. Bytes written since the last flush are dropped. An answer that
  // ends with its connection (to an HTTP/1.0 client) cannot show the difference. No effect after
  // finish(); later writes fail. In-memory writers keep what they have.
  virtual void abort() {}
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct ServerOptions {
  // Time to read a request's header (from the connection's start or the previous answer's end).
  // Zero means no limit.
  std::chrono::milliseconds headerTimeout{10000};
  // 0: no limit on the header size beyond Beast's default.
  std::size_t maxHeaderBytes = 64 * 1024;
};

class Server {
 public:
  // Opens a listener on "HOST:PORT" (port 0 picks a free one) without serving yet.
  [[nodiscard]] static Result<std::unique_ptr<Server>> listen(const std::string& address, Handler handler,
                                                              ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // Starts accepting on a background thread and returns.
  void start();
  // Accepts on the calling thread until close(); returns the error that ended serving ("http: server
  // closed" after close()). Only one serve() or start() at a time.
  Error serve();
  // Stops accepting and closes every open connection at once (running handlers see disconnected()
  // and failing writes); waits for the connection threads. Harmless to call more than once. A handler
  // may call it (its own thread is then joined by the destructor), but must not destroy the server.
  void close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlane::http
