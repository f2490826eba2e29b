#include "shell/asset_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "web/page_handler.h"

namespace vorlane::shell {
namespace {

using namespace std::chrono_literals;

// The host is dropped, a missing or bare path becomes "/", the query is the text after '?', a
// fragment is discarded, and a doubled slash is kept as part of the path.
TEST(SplitURI, PathAndQuery) {
  struct Case {
    std::string_view uri, path, query;
  } cases[] = {
      {"vorlane://app/", "/", ""},
      {"vorlane://app", "/", ""},
      {"vorlane://app/index.html", "/index.html", ""},
      {"vorlane://app/desktop-bootstrap.js?x=1&y=2", "/desktop-bootstrap.js", "x=1&y=2"},
      {"vorlane://app?x=1", "/", "x=1"},
      {"vorlane://app/assets/a.js#top", "/assets/a.js", ""},
      {"vorlane://app/desktop-api/action/", "/desktop-api/action/", ""},
      {"vorlane://app//double", "//double", ""},
  };
  for (const auto& c : cases) {
    std::string path, query;
    splitURI(c.uri, path, query);
    EXPECT_EQ(path, c.path) << c.uri;
    EXPECT_EQ(query, c.query) << c.uri;
  }
}

// The main thread of a window, played by the test: dispatched work waits here until run.
class MainQueue {
 public:
  // The dispatcher captures `this`, so the MainQueue must outlive every service that can still
  // dispatch through it.
  AssetService::Dispatch dispatcher() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  // Runs dispatched work until `n` items ran or the time is up.
  int run(int n, std::chrono::milliseconds timeout = 5s) {
    // Returns how many items ran; fewer than `n` means the deadline passed with the queue empty.
    int ran = 0;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (ran < n) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        // The predicate form returns false only when the deadline passes with nothing queued,
        // which ends the loop early.
        if (!cv_.wait_until(lock, until, [&] { return !queue_.empty(); })) break;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Each item runs outside the lock, so a dispatched function can dispatch more work without
      // deadlocking on mu_.
      fn();
      ++ran;
    }
    return ran;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// index.html has a closing head tag, which is where the page handler inserts the runtime script
// tag checked below.
web::PageTree tree() {
  return web::PageTree({{"index.html", "<html><head><title>沃岚</title></head><body></body></html>"},
                        {"assets/app.js", "console.log(1)"}});
}

// The target is rebuilt as path plus "?query" when a query exists, so a fragment never reaches the
// handler.
AssetRequest get(std::string uri) {
  AssetRequest r;
  splitURI(uri, r.path, r.query);
  r.target = r.query.empty() ? r.path : r.path + "?" + r.query;
  return r;
}

// The runtime script is matched by path alone, so "?v=1" still finds it, while any other name
// under vorlane-shell is a 404. The bootstrap script embeds the 64-character token and is marked
// no-store. `actions` staying 0 shows that none of these requests reached the action callback.
TEST(AssetService, ServesTheRuntimeScriptAndPassesEverythingElseToThePage) {
  MainQueue main;
  int actions = 0;
  web::PageHandler pages(tree(), std::string(64, 'a'), "",
                         [&](http::Request&, http::ResponseWriter&) { ++actions; });
  AssetService service(pages, main.dispatcher());

  AssetResponse runtime = service.serve(get("vorlane://app/vorlane-shell/runtime.js?v=1"));
  EXPECT_EQ(runtime.status, 200);
  EXPECT_EQ(runtime.headers.value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(runtime.body, runtimeScript());
  EXPECT_NE(runtime.body.find("vorlaneShell"), std::string::npos);
  EXPECT_NE(runtime.body.find("data-drag-region"), std::string::npos);
  EXPECT_NE(runtime.body.find("data-no-drag"), std::string::npos);

  // The page document names the runtime script the service answers.
  AssetResponse page = service.serve(get("vorlane://app/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<script type=\"module\" src=\"" + std::string(web::kShellRuntimePath) +
                           "\"></script></head>"),
            std::string::npos)
      << page.body;

  AssetResponse token = service.serve(get("vorlane://app/desktop-bootstrap.js"));
  EXPECT_EQ(token.body, "window.__VORLANE_DESKTOP__={token:\"" + std::string(64, 'a') + "\"};");
  EXPECT_EQ(token.headers.value("Cache-Control"), "no-store");

  EXPECT_EQ(service.serve(get("vorlane://app/assets/app.js")).body, "console.log(1)");
  EXPECT_EQ(service.serve(get("vorlane://app/vorlane-shell/other.js")).status, 404);
  EXPECT_EQ(actions, 0);
}

// The action reads at most 8 bytes of a 10-byte body, so it gets "01234567" and the truncated
// flag. The status is fixed by the first flush, so the later 500 is ignored while both writes
// reach the body.
TEST(AssetService, FilesAnswerAtOnceActionsOnAWorkerFinishedOnTheMainThread) {
  MainQueue main;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> onWorker{false};
  std::string seen;
  web::PageHandler pages(tree(), "t", "", [&](http::Request& req, http::ResponseWriter& res) {
    onWorker = std::this_thread::get_id() != caller;
    auto body = req.readBody(8);
    seen = req.method() + " " + req.target() + " " + req.headers().value("X-Vorlane-Desktop") + " " +
           (body ? body->bytes + (body->truncated ? " (cut)" : "") : "error");
    res.headers().set("Content-Type", "application/json");
    res.setStatus(201);
    res.write("{\"ok\":");
    res.flush();
    res.setStatus(500);  // after the header is fixed: no effect
    res.write("true}");
  });
  AssetService service(pages, main.dispatcher());

  std::optional<AssetResponse> file;
  // Files complete synchronously inside handle, so the completion has already run when handle
  // returns.
  service.handle(get("vorlane://app/assets/app.js"), [&](AssetResponse r) { file = std::move(r); });
  ASSERT_TRUE(file) << "files are answered in place";
  EXPECT_EQ(file->body, "console.log(1)");

  std::optional<AssetResponse> action;
  std::thread::id finishedOn;
  AssetRequest request = get("vorlane://app/desktop-api/action?q=1");
  request.method = "POST";
  request.headers.set("X-Vorlane-Desktop", "t");
  request.body = "0123456789";
  service.handle(std::move(request), [&](AssetResponse r) {
    finishedOn = std::this_thread::get_id();
    action = std::move(r);
  });
  // The action runs on a worker, and its completion waits in the main queue until run() executes
  // it. That is why finishedOn equals the test thread while onWorker is true.
  EXPECT_FALSE(action) << "an action call must not be answered on the calling thread";
  ASSERT_EQ(main.run(1), 1);
  ASSERT_TRUE(action);
  EXPECT_EQ(finishedOn, caller);
  EXPECT_TRUE(onWorker);
  EXPECT_EQ(seen, "POST /desktop-api/action?q=1 t 01234567 (cut)");
  EXPECT_EQ(action->status, 201);
  EXPECT_EQ(action->body, "{\"ok\":true}");
  EXPECT_EQ(action->headers.value("Content-Type"), "application/json");
}

// The "slow" action blocks until its disconnect token is stopped, and the "state" action still
// completes first, so actions do not run one after another. stop() signals the slow action's token
// and join() waits for its worker. Its answer is then dispatched like any other answer.
TEST(AssetService, ASlowActionDoesNotHoldUpOthersAndStopReachesIt) {
  MainQueue main;
  std::atomic<bool> cancelled{false};
  web::PageHandler pages(tree(), "t", "", [&](http::Request& req, http::ResponseWriter& res) {
    auto body = req.readBody(100);
    if (body && body->bytes == "slow") {
      // Waits like a long "open" until the window goes away.
      while (!req.disconnected().stop_requested()) std::this_thread::sleep_for(5ms);
      cancelled = true;
    }
    res.write(body ? body->bytes : "");
  });
  auto service = std::make_unique<AssetService>(pages, main.dispatcher());

  std::vector<std::string> answers;
  auto post = [&](std::string body) {
    AssetRequest r = get("vorlane://app/desktop-api/action");
    r.method = "POST";
    r.body = std::move(body);
    // Completions run only on the thread calling main.run, so `answers` needs no lock.
    service->handle(std::move(r), [&](AssetResponse a) { answers.push_back(a.body); });
  };
  post("slow");
  post("state");
  ASSERT_EQ(main.run(1), 1);
  EXPECT_EQ(answers, std::vector<std::string>{"state"});

  service->stop();
  service->join();
  EXPECT_TRUE(cancelled);
  // The slow call's answer still arrives on the main thread, never on its worker.
  EXPECT_EQ(main.run(1), 1);
  EXPECT_EQ(answers.size(), 2u);
  // The service is destroyed explicitly while `main` and the page handler it refers to are still
  // alive.
  service.reset();
}

}  // namespace
}  // namespace vorlane::shell
