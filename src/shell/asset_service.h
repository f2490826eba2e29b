#pragma once
// The web view's asset service: every request the page makes inside the window arrives here. The
// shell's own runtime script is answered directly; everything else goes to the page handler. Action
// calls can take seconds (an "open" configures and starts a tool), so they run on a worker thread and
// their answer is handed back to the main thread; files are answered at once.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/http/headers.h"
#include "core/http/server.h"

namespace vorlane::shell {

// The custom scheme the window loads the page from, and the page's address.
inline constexpr std::string_view kScheme = "vorlane";
inline constexpr std::string_view kStartURL = "vorlane://app/";

// The name of the script message channel through which the runtime script asks the window for a drag
// ("drag") or a maximise toggle ("maximize").
inline constexpr std::string_view kMessageChannel = "vorlaneShell";

// The most a request body may bring; more is cut and marked truncated (the action API refuses it).
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

struct AssetRequest {
  std::string method = "GET";
  std::string target;  // path and query, e.g. "/desktop-bootstrap.js?x=1"
  std::string path;
  std::string query;
  http::Headers headers;
  std::string body;
  bool bodyTruncated = false;
};

struct AssetResponse {
  int status = 200;
  http::Headers headers;
  std::string body;
};

// Splits a URI of the page's scheme ("vorlane://app/a/b?q#f") into path ("/a/b") and query ("q").
// A URI without a path is the root "/".
void splitURI(std::string_view uri, std::string& path, std::string& query);

// The runtime script: connects the page's title bar to the window (drag, double-click maximise). It
// leaves the page's own choice of client alone: with the token script in place the page talks to the
// action endpoint.
std::string_view runtimeScript();

class AssetService {
 public:
  using Finish = std::function<void(AssetResponse)>;
  // Runs a function on the main thread, soon, without waiting for it.
  using Dispatch = std::function<void(std::function<void()>)>;

  AssetService(http::Handler pages, Dispatch toMain);
  // Joins the workers (call stop() first so they end promptly).
  ~AssetService();
  AssetService(const AssetService&) = delete;
  AssetService& operator=(const AssetService&) = delete;

  // Answers the request. `finish` is called once, on the main thread: directly for files, through the
  // dispatcher for action calls (whose workers let go of `finish` only inside the dispatched call).
  void handle(AssetRequest request, Finish finish);
  // Answers synchronously on the calling thread, whatever the path.
  AssetResponse serve(AssetRequest request) const;

  // Tells running action calls that their client is gone (the window is closing down).
  void stop();
  // Waits for every worker to end.
  void join();

  struct Shared;

 private:
  // Held by the service and by each worker, so a worker that ends after the service is gone still has
  // what it touches last.
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorlane::shell
