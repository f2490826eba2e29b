#include "core/http/server.h"

// g++ 12 at -O2 reports Beast's parser (its boost::optional content length) as maybe uninitialized:
// a known false positive inside the library, instantiated in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorlane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// An unread body up to this size is read and dropped so the connection can serve the next request;
// a bigger one closes the connection instead.
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// Body bytes read from the socket per step.
constexpr std::size_t kReadChunk = 32 * 1024;
// After the header went out, written bytes are pushed out once this many are pending even without
// a flush, so a handler that never flushes cannot make the buffer grow without bound.
constexpr std::size_t kAutoSend = 64 * 1024;

std::string errnoText(int err) {
  return std::error_code(err, std::system_category()).message();
}

// Blocking socket reads with an optional deadline, in the shape Beast's synchronous read functions
// expect. Writes do not go through it: the response writer sends its own bytes.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() > 0) return readInto(b.data(), b.size(), ec);
    }
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::size_t readInto(void* data, std::size_t size, beast::error_code& ec) {
    while (true) {
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r < 0 && errno != EINTR) {
          ec = beast::error_code(errno, beast::system_category());
          return 0;
        }
        if (r <= 0) continue;
      }
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec = beast::error_code(errno, beast::system_category());
      return 0;
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// Sends all pieces, in one system call when the socket takes them. False when the peer is gone or the
// connection was shut down.
bool sendPieces(int fd, std::initializer_list<std::string_view> pieces) {
  std::array<iovec, 8> iov{};
  std::size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == iov.size()) return false;
    iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// Closing a socket with unread input makes the kernel reset the connection, and a reset can destroy
// the answer before the client read it. So the sending side is closed first and what the client still
// sends is read and dropped for a short while.
void lingeringShutdown(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  std::array<char, 8192> scratch;
  std::size_t total = 0;
  while (total < (4u << 20)) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

std::string addressText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a6.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

std::string peerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return addressText(addr);
}

std::string ownAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  return addressText(addr);
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (equalFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string hexSize(std::size_t n) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, n, 16);
  (void)ec;
  return std::string(text, end);
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class ResponseWriterImpl;

class RequestImpl final : public Request {
 public:
  RequestImpl(Parser& parser, SocketStream& stream, beast::flat_buffer& buffer, int fd, std::string remote,
              std::string local, std::stop_token stop)
      : parser_(parser),
        stream_(stream),
        buffer_(buffer),
        fd_(fd),
        remote_(std::move(remote)),
        local_(std::move(local)),
        stop_(std::move(stop)) {
    const auto& message = parser.get();
    method_ = std::string(message.method_string());
    target_ = std::string(message.target());
    auto q = target_.find('?');
    path_ = target_.substr(0, q);
    if (q != std::string::npos) query_ = target_.substr(q + 1);
    for (const auto& field : message) headers_.add(field.name_string(), field.value());
    expectContinue_ = equalFold(headers_.value("Expect"), "100-continue");
  }

  const std::string& method() const override { return method_; }
  const std::string& target() const override { return target_; }
  const std::string& path() const override { return path_; }
  const std::string& query() const override { return query_; }
  const Headers& headers() const override { return headers_; }
  const std::string& remoteAddress() const override { return remote_; }
  const std::string& localAddress() const override { return local_; }
  std::stop_token disconnected() const override { return stop_; }

  Result<Body> readBody(std::size_t limit) override;

  void setWriter(ResponseWriterImpl* writer) { writer_ = writer; }
  bool bodyDone() const { return parser_.is_done(); }
  // The connection cannot carry another request after this one.
  bool bodySpoiled() const { return truncated_ || failed_; }
  // The client may still be holding the body back, waiting for a 100 Continue it never got.
  bool bodyWithheld() const { return expectContinue_ && !continueSent_ && !parser_.is_done(); }
  boost::optional<std::uint64_t> bodyRemaining() const { return parser_.content_length_remaining(); }
  bool headRequest() const { return method_ == "HEAD"; }
  bool http11() const { return parser_.get().version() >= 11; }
  bool keepAliveWanted() const { return parser_.keep_alive(); }

  // Reads and drops what is left of an unread body; false when the connection cannot be reused.
  bool drain(std::chrono::milliseconds timeout);

 private:
  Parser& parser_;
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  int fd_;
  std::string method_, target_, path_, query_, remote_, local_;
  Headers headers_;
  std::stop_token stop_;
  ResponseWriterImpl* writer_ = nullptr;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyCalled_ = false;
  bool truncated_ = false;
  bool failed_ = false;
};

class ResponseWriterImpl final : public ResponseWriter {
 public:
  ResponseWriterImpl(int fd, RequestImpl& request, bool serverClosing)
      : fd_(fd), request_(request), serverClosing_(serverClosing) {}

  Headers& headers() override { return headers_; }
  void setStatus(int status) override {
    if (!headerSent_) status_ = status;
  }
  bool headerSent() const override { return headerSent_; }

  bool write(std::string_view bytes) override {
    if (ended_ || !usable()) return false;
    if (headerSent_ && noBody_) return true;
    if (declaredLength_ && bodyBytes_ + pending_.size() + bytes.size() > *declaredLength_) {
      // More than the Content-Length the handler announced would corrupt the connection.
      closeAfter_ = true;
      return false;
    }
    pending_.append(bytes);
    if (headerSent_ && pending_.size() >= kAutoSend) return sendPending(false);
    return true;
  }

  bool flush() override {
    if (ended_ || !usable()) return false;
    if (!headerSent_) return sendHeader(false);
    return sendPending(false);
  }

  // Completes the answer; the server calls it again (to no effect) when the handler returns.
  bool finish() override {
    if (ended_) return !broken_;
    ended_ = true;
    if (broken_) return false;
    if (!headerSent_) {
      sendHeader(true);
    } else {
      sendPending(true);
    }
    if (declaredLength_ && !noBody_ && bodyBytes_ != *declaredLength_) closeAfter_ = true;
    // When the connection carries nothing more, the client learns it now rather than when the handler
    // returns: an answer that ends with the connection is complete at this point.
    if (closeAfter_ && !broken_) ::shutdown(fd_, SHUT_WR);
    return !broken_;
  }

  void abort() override {
    if (ended_) return;
    ended_ = true;
    broken_ = true;
    pending_.clear();
    // A close without the answer's end; the descriptor itself stays open until the handler returns.
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Replaces whatever the handler prepared by an empty error answer; only before the header went out.
  void failWith(int status) {
    status_ = status;
    headers_ = Headers();
    pending_.clear();
    closeAfter_ = true;
    finish();
  }

  bool reusable() const { return !broken_ && !closeAfter_; }

 private:
  bool usable() {
    if (!broken_ && request_.disconnected().stop_requested()) broken_ = true;
    return !broken_;
  }

  bool sendHeader(bool final) {
    headerSent_ = true;
    int status = (status_ >= 100 && status_ <= 999) ? status_ : 500;
    noBody_ = request_.headRequest() || (status >= 100 && status < 200) || status == 204 || status == 304;

    Headers out;
    bool handlerSaysClose = false;
    for (const auto& [name, value] : headers_.entries()) {
      // Header text with line breaks would split the answer; such entries are dropped.
      if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        continue;
      }
      if (equalFold(name, "Transfer-Encoding")) continue;
      if (equalFold(name, "Content-Length")) {
        if (declaredLength_) continue;
        declaredLength_ = parseLength(value);
        if (!declaredLength_) continue;
      }
      if (equalFold(name, "Connection") && hasToken(value, "close")) handlerSaysClose = true;
      out.add(name, value);
    }

    if (noBody_) {
      if (request_.headRequest() && final && !declaredLength_ && !pending_.empty()) {
        out.add("Content-Length", std::to_string(pending_.size()));
      }
      pending_.clear();
    } else if (declaredLength_) {
      if (pending_.size() > *declaredLength_) {
        pending_.resize(*declaredLength_);
        closeAfter_ = true;
      }
    } else if (final) {
      out.add("Content-Length", std::to_string(pending_.size()));
    } else if (request_.http11()) {
      chunked_ = true;
      out.add("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;  // the body ends with the connection
    }

    if (handlerSaysClose || !request_.keepAliveWanted() || request_.bodySpoiled() ||
        request_.bodyWithheld() || serverClosing_) {
      closeAfter_ = true;
    }
    if (!request_.bodyDone() && !request_.bodySpoiled()) {
      auto remaining = request_.bodyRemaining();
      if (!remaining || *remaining > kDrainLimit) closeAfter_ = true;
    }
    if (!out.has("Connection")) {
      if (closeAfter_) {
        out.add("Connection", "close");
      } else if (!request_.http11()) {
        out.add("Connection", "keep-alive");
      }
    }

    std::string head = "HTTP/1.1 " + std::to_string(status);
    std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
    head += ' ';
    if (reason != "<unknown-status>") head += reason;
    head += "\r\n";
    for (const auto& [name, value] : out.entries()) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "\r\n";
    return sendBody(head, final);
  }

  bool sendPending(bool final) { return sendBody({}, final); }

  // Sends `head` (if any) with the pending body bytes in the framing chosen for this answer.
  bool sendBody(std::string_view head, bool final) {
    bool ok = true;
    if (noBody_) {
      pending_.clear();
      ok = sendPieces(fd_, {head});
    } else if (chunked_) {
      std::string size = pending_.empty() ? std::string() : hexSize(pending_.size()) + "\r\n";
      std::string_view dataEnd = pending_.empty() ? std::string_view() : std::string_view("\r\n");
      std::string_view last = final ? std::string_view("0\r\n\r\n") : std::string_view();
      ok = sendPieces(fd_, {head, size, pending_, dataEnd, last});
    } else {
      ok = sendPieces(fd_, {head, pending_});
    }
    bodyBytes_ += noBody_ ? 0 : pending_.size();
    pending_.clear();
    if (pending_.capacity() > kAutoSend) pending_.shrink_to_fit();
    if (!ok) broken_ = true;
    return ok;
  }

  int fd_;
  RequestImpl& request_;
  bool serverClosing_;
  int status_ = 200;
  Headers headers_;
  std::string pending_;
  bool headerSent_ = false;
  bool noBody_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  // finish() or abort() ended the answer.
  bool ended_ = false;
  bool closeAfter_ = false;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t bodyBytes_ = 0;
};

Result<Request::Body> RequestImpl::readBody(std::size_t limit) {
  if (bodyCalled_) return unexpected(plainError("http: the request body was already read"));
  bodyCalled_ = true;
  Body body;
  if (parser_.is_done()) return body;
  if (expectContinue_ && writer_ && !writer_->headerSent()) {
    continueSent_ = true;
    if (!sendPieces(fd_, {"HTTP/1.1 100 Continue\r\n\r\n"})) {
      failed_ = true;
      return unexpected(plainError("http: reading the request body: the connection is closed"));
    }
  }
  std::string& bytes = body.bytes;
  if (auto length = parser_.content_length(); length && *length <= limit) {
    bytes.reserve(static_cast<std::size_t>(*length));
  }
  // One byte past the limit tells a body of exactly `limit` bytes from a bigger one.
  const std::size_t wanted = limit == SIZE_MAX ? limit : limit + 1;
  // Socket reads go through the connection's buffer and are as big as its free room: without room
  // made here, a large body would be read a few hundred bytes at a time.
  buffer_.reserve(kReadChunk);
  while (!parser_.is_done() && bytes.size() < wanted) {
    const std::size_t old = bytes.size();
    const std::size_t step = std::min(kReadChunk, wanted - old);
    bytes.resize(old + step);
    auto& target = parser_.get().body();
    target.data = bytes.data() + old;
    target.size = step;
    target.more = true;
    beast::error_code ec;
    bhttp::read(stream_, buffer_, parser_, ec);
    bytes.resize(old + (step - target.size));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      return unexpected(plainError("http: reading the request body: " + ec.message()));
    }
  }
  if (bytes.size() > limit) {
    bytes.resize(limit);
    body.truncated = true;
    truncated_ = true;
  }
  return body;
}

bool RequestImpl::drain(std::chrono::milliseconds timeout) {
  if (parser_.is_done()) return true;
  if (bodySpoiled() || bodyWithheld()) return false;
  if (auto remaining = parser_.content_length_remaining(); !remaining || *remaining > kDrainLimit)
    return false;
  if (timeout.count() > 0) stream_.setDeadline(Clock::now() + timeout);
  std::array<char, 8192> scratch;
  std::uint64_t total = 0;
  while (!parser_.is_done()) {
    auto& target = parser_.get().body();
    target.data = scratch.data();
    target.size = scratch.size();
    target.more = true;
    beast::error_code ec;
    bhttp::read(stream_, buffer_, parser_, ec);
    total += scratch.size() - target.size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || total > kDrainLimit) return false;
  }
  return true;
}

}  // namespace

struct Server::Impl {
  struct Connection {
    int fd = -1;
    std::thread thread;
  };

  Handler handler;
  ServerOptions options;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  uint16_t port = 0;
  // Written once by close(), never drained: wakes the accept loop and the watcher for good.
  int closeFd = -1;
  // Watches the sockets of running handlers for the client hanging up.
  int epollFd = -1;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  bool serving = false;
  bool closed = false;
  std::mutex closeMu;
  std::thread background;
  std::thread watcher;
  std::list<Connection> connections;
  // The last finished connection thread, joined by the next one to finish (or by close()).
  std::thread finished;
  std::unordered_map<std::uint64_t, std::stop_source> watched;
  std::uint64_t nextWatchId = 0;

  ~Impl() {
    // Only a thread left by a close() from inside a handler can remain here.
    std::vector<std::thread> left;
    {
      std::lock_guard lock(mu);
      for (auto& c : connections) left.push_back(std::move(c.thread));
      left.push_back(std::move(finished));
    }
    for (auto& t : left) {
      if (t.joinable()) t.join();
    }
    if (epollFd >= 0) ::close(epollFd);
    if (closeFd >= 0) ::close(closeFd);
  }

  Status open(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return unexpected(plainError("http: invalid listen address " + address));
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto portNumber = parseLength(std::string_view(address).substr(colon + 1));
    if (!portNumber || *portNumber > 65535) {
      return unexpected(plainError("http: invalid listen address " + address));
    }
    boost::system::error_code ec;
    asio::ip::address ip;
    if (host.empty()) {
      ip = asio::ip::address_v4::any();
    } else if (host == "localhost") {
      ip = asio::ip::address_v4::loopback();
    } else {
      ip = asio::ip::make_address(host, ec);
      if (ec) return unexpected(plainError("http: invalid listen address " + address));
    }
    asio::ip::tcp::endpoint endpoint(ip, static_cast<uint16_t>(*portNumber));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return unexpected(plainError("http: listen: " + ec.message()));
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected(plainError("http: listen on " + address + ": " + ec.message()));
    port = acceptor.local_endpoint(ec).port();
    closeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (closeFd < 0 || epollFd < 0) return unexpected(plainError("http: listen: " + errnoText(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, closeFd, &ev) != 0) {
      return unexpected(plainError("http: listen: " + errnoText(errno)));
    }
    return {};
  }

  Error serveLoop() {
    {
      std::lock_guard lock(mu);
      if (closing) return plainError("http: server closed");
      if (serving) return plainError("http: server already serving");
      serving = true;
      if (!watcher.joinable()) {
        try {
          watcher = std::thread([this] { watchLoop(); });
        } catch (const std::exception& e) {
          serving = false;
          cv.notify_all();
          return plainError(std::string("http: cannot start the watcher: ") + e.what());
        }
      }
    }
    Error result;
    try {
      result = acceptLoop();
    } catch (const std::exception& e) {
      result = plainError(std::string("http: serving: ") + e.what());
    }
    std::lock_guard lock(mu);
    serving = false;
    cv.notify_all();
    return result;
  }

  Error acceptLoop() {
    const int listenFd = acceptor.native_handle();
    while (true) {
      std::array<pollfd, 2> fds{pollfd{listenFd, POLLIN, 0}, pollfd{closeFd, POLLIN, 0}};
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return plainError("http: accept: " + errnoText(errno));
      }
      if (fds[1].revents != 0) return plainError("http: server closed");
      if (fds[0].revents == 0) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO)
          continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of resources for now: wait a little (or for close) and try again.
          pollfd p{closeFd, POLLIN, 0};
          ::poll(&p, 1, 50);
          continue;
        }
        return plainError("http: accept: " + errnoText(err));
      }
      spawn(fd);
    }
  }

  void spawn(int fd) {
    std::lock_guard lock(mu);
    if (closing) {
      ::close(fd);
      return;
    }
    connections.emplace_back();
    auto it = std::prev(connections.end());
    it->fd = fd;
    try {
      it->thread = std::thread([this, it] { runConnection(it); });
    } catch (const std::exception&) {
      connections.erase(it);
      ::close(fd);
    }
  }

  void runConnection(std::list<Connection>::iterator it) {
    const int fd = it->fd;
    try {
      serveConnection(fd);
    } catch (...) {
      // Nothing may escape a connection thread; the connection just ends.
    }
    std::thread previous;
    {
      std::lock_guard lock(mu);
      previous = std::exchange(finished, std::move(it->thread));
      connections.erase(it);
    }
    ::close(fd);
    if (previous.joinable()) previous.join();
  }

  // Registers the socket of a running handler with the watcher.
  std::uint64_t beginHandler(int fd, const std::stop_source& stop) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu);
      if (closing) {
        stop.request_stop();
        return 0;
      }
      id = ++nextWatchId;
      watched.emplace(id, stop);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(mu);
      watched.erase(id);
      return 0;
    }
    return id;
  }

  void endHandler(int fd, std::uint64_t id) {
    if (id == 0) return;
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mu);
    watched.erase(id);
  }

  void watchLoop() {
    std::array<epoll_event, 64> events;
    while (true) {
      int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == 0) return;  // the server is closing
        std::stop_source stop;
        {
          std::lock_guard lock(mu);
          auto found = watched.find(id);
          if (found == watched.end()) continue;
          stop = found->second;
          watched.erase(found);
        }
        stop.request_stop();
      }
    }
  }

  void serveConnection(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string remote = peerAddress(fd);
    const std::string local = ownAddress(fd);
    SocketStream stream(fd);
    beast::flat_buffer buffer;
    const auto timeout = options.headerTimeout;

    while (true) {
      stream.setDeadline(timeout.count() > 0 ? std::optional(Clock::now() + timeout) : std::nullopt);
      Parser parser;
      if (options.maxHeaderBytes > 0) {
        parser.header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(options.maxHeaderBytes, UINT32_MAX)));
      }
      // Body sizes are the handler's business (readBody's limit).
      parser.body_limit(boost::none);
      beast::error_code ec;
      bhttp::read_header(stream, buffer, parser, ec);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          sendPieces(fd, {"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
                          "close\r\n\r\n"});
          lingeringShutdown(fd);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          sendPieces(fd, {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
          lingeringShutdown(fd);
        }
        return;
      }
      stream.setDeadline(std::nullopt);

      std::stop_source stop;
      bool closingNow = false;
      {
        std::lock_guard lock(mu);
        closingNow = closing;
      }
      RequestImpl request(parser, stream, buffer, fd, remote, local, stop.get_token());
      ResponseWriterImpl writer(fd, request, closingNow);
      request.setWriter(&writer);

      const std::uint64_t watchId = beginHandler(fd, stop);
      bool threw = false;
      try {
        handler(request, writer);
      } catch (...) {
        threw = true;
      }
      endHandler(fd, watchId);

      if (threw && !writer.headerSent()) writer.failWith(500);
      if (!threw) (void)writer.finish();
      const bool reusable = !threw && writer.reusable() && !request.bodySpoiled();
      if (!reusable || !request.drain(timeout)) {
        if (!request.bodyDone()) lingeringShutdown(fd);
        return;
      }
      {
        std::lock_guard lock(mu);
        if (closing) return;
      }
      // Pipelined bytes stay in the buffer; its memory does not need to outlive this request.
      if (buffer.size() == 0) buffer.shrink_to_fit();
    }
  }

  void startBackground() {
    std::lock_guard lock(closeMu);
    if (closed || background.joinable()) return;
    try {
      background = std::thread([this] { (void)serveLoop(); });
    } catch (const std::exception&) {
      // Without a thread nothing is served; close() still works.
    }
  }

  void close() {
    std::lock_guard closeLock(closeMu);
    if (closed) return;
    closed = true;
    std::vector<std::stop_source> stops;
    {
      std::lock_guard lock(mu);
      closing = true;
      if (closeFd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(closeFd, &one, sizeof one);
      }
      for (auto& [id, stop] : watched) stops.push_back(stop);
      watched.clear();
    }
    // Handlers learn first that their clients are gone, so a write failing below reads as such.
    for (auto& stop : stops) stop.request_stop();
    {
      std::lock_guard lock(mu);
      // Blocked reads and writes of every connection fail at once.
      for (const auto& c : connections) ::shutdown(c.fd, SHUT_RDWR);
    }
    if (background.joinable()) background.join();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return !serving; });
    }
    if (watcher.joinable()) watcher.join();
    boost::system::error_code ec;
    acceptor.close(ec);
    // A handler may close its own server: its thread cannot wait for itself and is joined later.
    const auto self = std::this_thread::get_id();
    while (true) {
      std::vector<std::thread> threads;
      bool othersLeft = false;
      {
        std::lock_guard lock(mu);
        for (auto& c : connections) {
          if (c.thread.get_id() == self) continue;
          othersLeft = true;
          if (c.thread.joinable()) threads.push_back(std::move(c.thread));
        }
        if (finished.joinable() && finished.get_id() != self) threads.push_back(std::move(finished));
        if (threads.empty() && !othersLeft) break;
      }
      for (auto& t : threads) t.join();
      if (threads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};
Result<std::unique_ptr<Server>> Server::listen(const std::string& address, Handler handler,
                                               ServerOptions options) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->options = options;
    VORLANE_CHECK(impl->open(address));
    return std::unique_ptr<Server>(new Server(std::move(impl)));
  } catch (const std::exception& e) {
    return unexpected(plainError(std::string("http: listen: ") + e.what()));
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  close();
}

uint16_t Server::port() const {
  return impl_->port;
}

void Server::start() {
  impl_->startBackground();
}

Error Server::serve() {
  return impl_->serveLoop();
}

void Server::close() {
  impl_->close();
}

}  // namespace vorlane::http
