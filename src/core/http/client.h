#pragma once
// Outgoing HTTP(S) requests on libcurl: a total time limit, redirects never followed (a redirect
// answer is returned as the answer), proxies from the environment, cancellable through a stop token,
// and either a buffered body with a size cap or a streamed body handed to a callback.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/http/headers.h"
#include "core/result.h"

namespace vorlane::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as the body when present (also when empty).
  std::optional<std::string> body;
  // Ask for a compressed answer and undo the compression. Off by default: bodies pass through byte for
  // byte, and an Accept-Encoding header of the caller is sent as is without decoding the answer.
  bool decompress = false;
  // Limit for the whole exchange: connecting, sending and reading the answer. Zero means none.
  std::chrono::milliseconds timeout{20000};
  // Abandons the transfer as soon as a stop is requested.
  std::stop_token cancel;
  // Buffered mode: at most this many body bytes are kept; the response says whether more came.
  std::size_t maxBody = 8u << 20;
  // Streaming mode (when set): called once with status and headers before any body byte...
  std::function<void(int status, const Headers& headers)> onHeaders;
  // ...then with each piece of the body as it arrives. Returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> onData;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  // Buffered mode only: the body, at most maxBody bytes.
  std::string body;
  // Buffered mode only: the answer had more than maxBody bytes (the rest was not read).
  bool truncated = false;
};

// Failures to get an answer at all (no connection, name resolution, TLS, time limit, cancellation,
// a callback abort) are plain errors whose text names the cause; callers map them to their messages.
// An answer with any status, redirects included, is a success. Only the caller's headers are sent (and
// those the protocol needs: Host, Content-Length); no User-Agent, Accept or Expect of our own.
// Connections are kept per thread and reused by later calls on the same thread. Thread-safe.
[[nodiscard]] Result<ClientResponse> perform(const ClientRequest& request);

// Whether a failed perform() ended because the stop token was triggered or onData returned false.
// Such errors are plain errors whose message begins with "http: cancelled".
bool wasCancelled(const Error& error);

}  // namespace vorlane::http
