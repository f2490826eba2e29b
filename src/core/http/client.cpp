/*
 * Performs one HTTP request with libcurl, either buffering the body up to a cap or streaming
 * headers and chunks to the caller's callbacks. perform picks the calling thread's reused handles,
 * or fresh ones for a nested call. run configures the easy handle and drives it through the multi
 * handle in a polling loop that a stop wakes. The curl callbacks share one Transfer: onHeaderLine
 * collects the final header block, onBody delivers headers once and then stores or forwards data,
 * and onProgress aborts on a stop. After the loop, cancellation is reported first, then callback
 * failures, then curl's own errors.
 */
#include "core/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorlane::http {

namespace {

constexpr std::string_view kCancelledPrefix = "http: cancelled";

void globalInit() {
  static std::once_flag once;
  // curl_global_init must run once before any handle exists, and call_once guarantees that across
  // threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One multi handle (which owns the connection cache) and one easy handle per thread, so consecutive
// requests of a thread reuse open connections.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Set while a transfer runs on these handles, so a request made from inside a callback does not
  // reset the easy handle already in use.
  bool busy = false;

  Handles() {
    globalInit();
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  bool ok() const { return multi && easy; }
};

Handles& threadHandles() {
  // Created on the thread's first request and cleaned up when the thread ends.
  thread_local Handles handles;
  return handles;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact, so list is
    // replaced only on success and the destructor frees every appended line.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What the callbacks share during one transfer.
struct Transfer {
  const ClientRequest* request = nullptr;
  ClientResponse* response = nullptr;
  bool streaming = false;
  int status = 0;
  std::vector<Headers::Entry> lines;
  Headers headers;
  // headersDone marks the blank line that ends the final header block; headersDelivered marks that
  // Headers were built, which happens once per transfer.
  bool headersDone = false;
  bool headersDelivered = false;
  bool receiverStopped = false;
  // Records that onBody stopped at maxBody; run uses it to turn the resulting write error into a
  // normal response marked truncated.
  bool truncated = false;
  std::string callbackError;

  bool stopRequested() const { return request->cancel.stop_requested(); }

  bool deliverHeaders() {
    headersDelivered = true;
    headers = Headers();
    for (const auto& [name, value] : lines) headers.add(name, value);
    // Headers are built for every transfer, but onHeaders is called only when streaming.
    if (!streaming || !request->onHeaders) return true;
    try {
      request->onHeaders(status, headers);
    } catch (const std::exception& e) {
      callbackError = e.what();
      return false;
    } catch (...) {
      callbackError = "unknown exception";
      return false;
    }
    return true;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Lines after the final header block are trailers and are ignored.
  if (t->headersDone) return n;  // trailers
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer's headers are dropped.
    t->lines.clear();
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      // Reads the digits after the first space, e.g. "HTTP/1.1 204 No Content" gives 204.
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->status = code;
    }
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    // A blank line ends the block unless it follows an interim 1xx answer; 101 counts as final,
    // and 0 covers a status line that gave no number.
    if (t->status >= 200 || t->status == 0 || t->status == 101) {
      t->headersDone = true;
      // Returning 0 instead of n makes curl abort the transfer.
      if (!t->deliverHeaders()) return 0;
    }
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->lines.empty()) {
    // An obsolete folded continuation line belongs to the previous header.
    t->lines.back().second += " ";
    t->lines.back().second += content;
    return n;
  }
  auto colon = content.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return n;
  t->lines.emplace_back(trim(content.substr(0, colon)), trim(content.substr(colon + 1)));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Returning 0 aborts the transfer; run then reports the stop from the token rather than curl's
  // error.
  if (t->stopRequested()) return 0;
  // Covers a body that arrives before the blank line was seen, so headers still reach the caller
  // before any data.
  if (!t->headersDelivered) {
    t->headersDone = true;
    if (!t->deliverHeaders()) return 0;
  }
  if (t->streaming) {
    if (!t->request->onData) return n;
    bool more = false;
    try {
      more = t->request->onData(std::string_view(data, n));
    } catch (const std::exception& e) {
      t->callbackError = e.what();
      return 0;
    } catch (...) {
      t->callbackError = "unknown exception";
      return 0;
    }
    if (!more) {
      t->receiverStopped = true;
      return 0;
    }
    return n;
  }
  std::string& body = t->response->body;
  // room never goes below zero; e.g. with maxBody 100, 90 bytes stored and a 30-byte chunk, 10
  // bytes are appended and reading stops.
  const std::size_t room = t->request->maxBody - std::min(t->request->maxBody, body.size());
  if (n > room) {
    // Past the cap: keep what fits and stop reading.
    body.append(data, room);
    t->truncated = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stopRequested() ? 1 : 0;
}

Error cancelledError(std::string_view why) {
  return plainError(std::string(kCancelledPrefix) + " (" + std::string(why) + ")");
}

Result<ClientResponse> run(Handles& h, const ClientRequest& request) {
  CURL* easy = h.easy;
  curl_easy_reset(easy);

  ClientResponse response;
  Transfer t;
  t.request = &request;
  t.response = &response;
  // Either callback switches the transfer to streaming, and then the body is not kept in the
  // response.
  t.streaming = static_cast<bool>(request.onHeaders) || static_cast<bool>(request.onData);

  Slist headerList;
  for (const auto& [name, value] : request.headers.entries()) {
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    if (!headerList.append(value.empty() ? name + ";" : name + ": " + value)) {
      return unexpected(plainError("http: out of memory"));
    }
  }
  // Headers curl would add on its own; an empty value suppresses them.
  for (const char* name : {"Accept", "Expect", "Content-Type", "User-Agent"}) {
    if (!request.headers.has(name) && !headerList.append(std::string(name) + ":")) {
      return unexpected(plainError("http: out of memory"));
    }
  }

  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  // Keeps curl from using signals for timeouts, which matters when several threads run transfers.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, and only http and https URLs are allowed.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Negative timeouts are clamped to 0, which curl takes as no timeout.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<long long>(0, request.timeout.count())));
  // An empty string makes curl advertise every encoding it supports and decode the body itself.
  if (request.decompress) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.list);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  const std::string& method = request.method;
  if (request.body) {
    // The body is sent with its explicit size, so zero bytes in it are kept; a method other than
    // POST is set as a custom verb over the same body.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (curl_multi_add_handle(h.multi, easy) != CURLM_OK) {
    return unexpected(plainError("http: cannot start the transfer"));
  }
  // A stop wakes the poll below at once, so even a stalled transfer ends promptly.
  std::stop_callback wake(request.cancel, [multi = h.multi] { curl_multi_wakeup(multi); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  std::string multiError;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      multiError = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    // Drains every queued message; only this handle's completion counts.
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || t.stopRequested()) break;
    // Waits up to one second for socket activity or a wakeup before the next perform.
    mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multiError = curl_multi_strerror(mc);
      break;
    }
  }
  // Removed in every case so the handle can be added again on the next call; open connections stay
  // with the multi handle.
  curl_multi_remove_handle(h.multi, easy);

  // A stop or a receiver that quit is checked before curl's result, because curl reports such an
  // abort as a write error of its own.
  if (t.stopRequested()) return unexpected(cancelledError("stop requested"));
  if (t.receiverStopped) return unexpected(cancelledError("the receiver stopped reading"));
  if (!t.callbackError.empty()) return unexpected(plainError("http: callback failed: " + t.callbackError));
  if (!multiError.empty()) return unexpected(plainError("http: " + multiError));
  if (!finished) return unexpected(plainError("http: the transfer did not finish"));
  // A write error caused by the body cap is not a failure: the truncated response is returned.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.truncated)) {
    std::string text = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
    return unexpected(plainError("http: " + text));
  }

  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // The status parsed from the header lines wins; curl's response code is the fallback.
  response.status = t.status != 0 ? t.status : static_cast<int>(code);
  t.status = response.status;
  // Headers not yet delivered, e.g. when the response had no body, are delivered now so onHeaders
  // still runs once.
  if (!t.headersDelivered && !t.deliverHeaders()) {
    return unexpected(plainError("http: callback failed: " + t.callbackError));
  }
  response.headers = std::move(t.headers);
  response.truncated = t.truncated;
  return response;
}

}  // namespace

Result<ClientResponse> perform(const ClientRequest& request) {
  // A stop already requested returns before any handle is touched.
  if (request.cancel.stop_requested()) return unexpected(cancelledError("stop requested"));
  Handles& shared = threadHandles();
  if (!shared.ok()) return unexpected(plainError("http: cannot initialise the transfer"));
  if (!shared.busy) {
    // Claimed for the call; a nested call from a callback gets handles of its own.
    shared.busy = true;
    auto result = run(shared, request);
    shared.busy = false;
    return result;
  }
  Handles own;
  if (!own.ok()) return unexpected(plainError("http: cannot initialise the transfer"));
  return run(own, request);
}

bool wasCancelled(const Error& error) {
  // Recognised by Status 0 and the message prefix that cancelledError writes.
  return error.Status == 0 && std::string_view(error.Message).starts_with(kCancelledPrefix);
}

}  // namespace vorlane::http
