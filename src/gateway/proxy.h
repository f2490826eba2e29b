#pragma once
// The loopback gateway every connected tool calls: it identifies the tool by its local token, resolves
// the tool's route, checks and rewrites the model, forwards the request to the service with the
// route's key, streams the answer back through the usage meter and records the call. Every refusal is
// answered with one JSON error shape and a message the tool shows to the user.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/http/server.h"
#include "gateway/host.h"
#include "gateway/routes.h"
#include "gateway/usage_store.h"

namespace vorlane::gateway {

// How the desktop application names model M: "anthropic/vorlane-" and the first 18 hexadecimal
// digits of M's SHA-256.
std::string desktopAlias(std::string_view model);

struct ProxyOptions {
  // Limit for a whole exchange with the service, the streamed answer included.
  std::chrono::milliseconds upstreamTimeout{600000};
};

class Proxy {
 public:
  static constexpr std::size_t kMaxBody = 25165824;  // 24 MiB
  static constexpr std::size_t kChunk = 32768;

  Proxy(GatewayHost& host, RouteTable& routes, UsageStore& usage, ProxyOptions options = {});

  // The handler of every request of the gateway server; runs on the request's own thread.
  void handle(http::Request& request, http::ResponseWriter& response);
  http::Handler handler() {
    return [this](http::Request& rq, http::ResponseWriter& rs) { handle(rq, rs); };
  }

 private:
  GatewayHost& host_;
  RouteTable& routes_;
  UsageStore& usage_;
  ProxyOptions options_;
};

}  // namespace vorlane::gateway
