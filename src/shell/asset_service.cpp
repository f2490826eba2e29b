/*
 * Answers the web view's in-memory requests. The runtime script path gets the built-in script. Any
 * other path goes to the page handler through adapters that read an AssetRequest and fill an
 * AssetResponse. handle answers most paths at once but runs each action call on a detached thread,
 * which hands its response to the main thread through the Dispatch function and then lowers a
 * shared running count. stop fires the stop token every call sees, and join waits until that count
 * reaches zero.
 */
#include "shell/asset_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "web/page_handler.h"

namespace vorlane::shell {

namespace {

// Drags start on the first move of a few pixels after a press, not on the press itself, so that a
// double click on the title bar still reaches the page (and toggles maximise here).
constexpr std::string_view kRuntimeScript = R"js(// Connects the page's title bar to the desktop window.
const channel = window.webkit?.messageHandlers?.vorlaneShell;
const threshold = 4;
let press = null;

function inDragRegion(target) {
  if (!(target instanceof Element)) return false;
  if (!target.closest('[data-drag-region]')) return false;
  return !target.closest('[data-no-drag], button, a, input, select, textarea, [role="button"]');
}

if (channel) {
  document.addEventListener('mousedown', (event) => {
    press = event.button === 0 && event.detail === 1 && inDragRegion(event.target)
      ? { x: event.screenX, y: event.screenY }
      : null;
  }, true);
  document.addEventListener('mousemove', (event) => {
    if (!press) return;
    if ((event.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (Math.abs(event.screenX - press.x) >= threshold || Math.abs(event.screenY - press.y) >= threshold) {
      press = null;
      channel.postMessage('drag');
    }
  }, true);
  document.addEventListener('mouseup', () => {
    press = null;
  }, true);
  document.addEventListener('dblclick', (event) => {
    if (event.button === 0 && inDragRegion(event.target)) channel.postMessage('maximize');
  }, true);
}
)js";

// Holds a reference to the AssetRequest, which must outlive it; both addresses are empty strings.
class MemoryRequest final : public http::Request {
 public:
  MemoryRequest(AssetRequest& r, std::stop_token disconnected) : r_(r), disconnected_(disconnected) {}

  const std::string& method() const override { return r_.method; }
  const std::string& target() const override { return r_.target; }
  const std::string& path() const override { return r_.path; }
  const std::string& query() const override { return r_.query; }
  const http::Headers& headers() const override { return r_.headers; }
  const std::string& remoteAddress() const override { return address_; }
  const std::string& localAddress() const override { return address_; }

  // A second read fails. With limit 4 and a 10-byte body, 4 bytes come back marked truncated; a
  // body within the limit is moved out instead.
  Result<Body> readBody(std::size_t limit) override {
    if (read_) return unexpected(plainError("body already read"));
    read_ = true;
    Body body;
    body.truncated = r_.bodyTruncated || r_.body.size() > limit;
    body.bytes = r_.body.size() > limit ? r_.body.substr(0, limit) : std::move(r_.body);
    return body;
  }

  std::stop_token disconnected() const override { return disconnected_; }

 private:
  AssetRequest& r_;
  std::stop_token disconnected_;
  std::string address_;
  bool read_ = false;
};

// The status can change only until flush marks the header sent; writes keep appending after that.
class MemoryResponse final : public http::ResponseWriter {
 public:
  explicit MemoryResponse(AssetResponse& r) : r_(r) {}

  http::Headers& headers() override { return r_.headers; }
  void setStatus(int status) override {
    if (!sent_) r_.status = status;
  }
  bool write(std::string_view bytes) override {
    r_.body.append(bytes);
    return true;
  }
  // The scheme answers in one piece; a flush only fixes the header.
  bool flush() override {
    sent_ = true;
    return true;
  }
  bool headerSent() const override { return sent_; }

 private:
  AssetResponse& r_;
  bool sent_ = false;
};

// The script is answered with status 200 whatever the method, and no-store keeps the view from
// caching it. The adapters refer to locals, so the handler must be done writing when it returns.
AssetResponse answer(const http::Handler& pages, AssetRequest request, std::stop_token disconnected) {
  AssetResponse response;
  if (request.path == web::kShellRuntimePath) {
    response.headers.set("Content-Type", "text/javascript; charset=utf-8");
    response.headers.set("Cache-Control", "no-store");
    response.body = std::string(kRuntimeScript);
    return response;
  }
  MemoryRequest in(request, disconnected);
  MemoryResponse out(response);
  pages(in, out);
  return response;
}

}  // namespace

// running counts unfinished workers and is touched only under mu; idle is notified when it drops
// to zero.
struct AssetService::Shared {
  http::Handler pages;
  Dispatch toMain;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};

void splitURI(std::string_view uri, std::string& path, std::string& query) {
  if (auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  // Skip "scheme://authority"; what remains is the path and the query.
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri = uri.substr(scheme + 3);
    auto slash = uri.find_first_of("/?");
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  auto q = uri.find('?');
  path = std::string(uri.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(uri.substr(q + 1));
  if (path.empty()) path = "/";
}

std::string_view runtimeScript() {
  return kRuntimeScript;
}

AssetService::AssetService(http::Handler pages, Dispatch toMain) : shared_(std::make_shared<Shared>()) {
  shared_->pages = std::move(pages);
  shared_->toMain = std::move(toMain);
}

// Blocks while any action call is still inside the handler.
AssetService::~AssetService() {
  stop();
  join();
}

AssetResponse AssetService::serve(AssetRequest request) const {
  return answer(shared_->pages, std::move(request), shared_->stop.get_token());
}

void AssetService::handle(AssetRequest request, Finish finish) {
  if (request.path != web::kActionPath) {
    finish(serve(std::move(request)));
    return;
  }
  {
    // Counted before the thread starts, so a join right after handle already waits for this
    // worker.
    std::lock_guard lock(shared_->mu);
    ++shared_->running;
  }
  // One thread per call, like the loopback servers: the page's state poll must not wait behind a
  // long "open".
  std::thread([shared = shared_, request = std::move(request), finish = std::move(finish)]() mutable {
    AssetResponse response = answer(shared->pages, std::move(request), shared->stop.get_token());
    // Even after stop(): the finisher may hold main-thread objects that must not be let go here.
    shared->toMain([finish = std::move(finish), response = std::move(response)]() mutable {
      finish(std::move(response));
    });
    // Lowered only after the answer is queued, so join returning means every worker has passed its
    // dispatch.
    std::lock_guard lock(shared->mu);
    if (--shared->running == 0) shared->idle.notify_all();
  }).detach();
}

// Only signals: it does not wait, and a later action call still starts, with its token already
// stopped.
void AssetService::stop() {
  shared_->stop.request_stop();
}

void AssetService::join() {
  std::unique_lock lock(shared_->mu);
  shared_->idle.wait(lock, [this] { return shared_->running == 0; });
}

}  // namespace vorlane::shell
