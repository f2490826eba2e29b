/*
 * Handles each gateway request as a fixed sequence of checks followed by one streamed call to the
 * service. Each early check answers through answerError with the same JSON error shape. A request
 * reaches the service only when host, token, session, route, endpoint, content type, body and
 * model all pass. The forwarded request carries the route's secret, a bounded User-Agent and the
 * listed tool headers. The answer is copied back in bounded pieces through a UsageMeter, and a
 * UsageRecord created before the call records it when handle returns.
 */
#include "gateway/proxy.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "core/crypto.h"
#include "core/http/client.h"
#include "core/json.h"
#include "gateway/request_body.h"
#include "gateway/usage_meter.h"

namespace vorlane::gateway {

namespace {

constexpr std::string_view kDesktopPrefix = "/claude-desktop";
constexpr std::string_view kUserAgent = "VorlaneDesktop/" VORLANE_VERSION;
// A tool's User-Agent longer than this is replaced by the gateway's own.
constexpr std::size_t kMaxUserAgent = 512;
// Used instead of an error's own message when that error is not marked for users.
constexpr std::string_view kRetryText = "暂时没有完成，请重试。";

// Tool headers passed on to the service (first value, when not empty). Nothing else of the tool's
// request reaches the service.
constexpr std::array<std::string_view, 10> kForwarded = {
    "anthropic-beta",        "openai-beta",         "session_id",         "conversation_id",
    "x-session-affinity",    "x-client-request-id", "x-codex-turn-state", "x-codex-turn-metadata",
    "x-codex-beta-features", "originator"};
// Service headers passed back to the tool on success.
constexpr std::array<std::string_view, 3> kReturned = {"x-request-id", "x-codex-turn-state", "retry-after"};

// The message goes through json::quote, so any text gives a well-formed body.
void answerError(http::ResponseWriter& response, int status, std::string_view message) {
  std::string body = R"({"error":{"message":)";
  body += json::quote(message);
  body += R"(,"type":"vorlane_error"}})";
  body += '\n';
  response.setStatus(status);
  response.headers().set("Content-Type", "application/json");
  response.write(body);
}

std::string_view userMessage(const Error& error) {
  return error.userFacing() ? std::string_view(error.Message) : kRetryText;
}

// The request must name 127.0.0.1 with a port, as a browser page on another name cannot.
bool loopbackHost(std::string_view host) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!host.starts_with(kHost)) return false;
  return host.substr(kHost.size()).find_first_of(":[]") == std::string_view::npos;
}

enum class Endpoint { None, Models, Forward, Messages, CountTokens };

// The three forwarding paths accept no query at all; the message paths accept none or exactly
// beta=true, which is later forwarded with the URL.
Endpoint endpointOf(const std::string& method, std::string_view path, std::string_view query) {
  if (method == "GET") return path == "/v1/models" ? Endpoint::Models : Endpoint::None;
  if (method != "POST") return Endpoint::None;
  if (path == "/v1/chat/completions" || path == "/v1/responses" || path == "/v1/responses/compact") {
    return query.empty() ? Endpoint::Forward : Endpoint::None;
  }
  if (!query.empty() && query != "beta=true") return Endpoint::None;
  if (path == "/v1/messages") return Endpoint::Messages;
  if (path == "/v1/messages/count_tokens") return Endpoint::CountTokens;
  return Endpoint::None;
}

// The desktop entry lists each model under its desktopAlias, with the real id as display name;
// other tools see the real ids.
void answerModels(http::ResponseWriter& response, const service::Session& route, bool desktop) {
  json::Value data = json::Value::array();
  for (const service::Model& m : route.Models) {
    if (desktop) {
      data.push(json::Value(json::Object{{"created_at", "2026-01-01T00:00:00Z"},
                                         {"display_name", m.ID},
                                         {"id", desktopAlias(m.ID)},
                                         {"type", "model"}}));
    } else {
      data.push(json::Value(json::Object{{"id", m.ID}, {"object", "model"}, {"owned_by", "vorlane"}}));
    }
  }
  std::string body = json::encode(json::Value(json::Object{{"data", std::move(data)}, {"object", "list"}}));
  body += '\n';
  response.setStatus(200);
  response.headers().set("Content-Type", "application/json");
  response.write(body);
}

// The route's model id the requested name stands for, if any.
std::optional<std::string> resolveModel(std::string requested, const service::Session& route, bool desktop) {
  // "vorlane-auto" stands for the route's default model, and a "vorlane/" prefix is dropped:
  // "vorlane/m1" becomes "m1", returned only when the route lists a model m1.
  if (requested == "vorlane-auto") {
    requested = route.Model;
  } else if (requested.starts_with("vorlane/")) {
    requested.erase(0, 8);
  }
  for (const service::Model& m : route.Models) {
    // For the desktop entry, an alias is turned back into the id it was made from before the
    // comparison.
    if (desktop && requested == desktopAlias(m.ID)) requested = m.ID;
    if (requested == m.ID) return requested;
  }
  return std::nullopt;
}

http::Headers upstreamHeaders(const http::Headers& tool, const service::Session& route, bool anthropic) {
  http::Headers out;
  out.set("Content-Type", "application/json");
  // The tool's own credentials are never passed on: every authorization header sent is built from
  // the route's secret.
  out.set("Authorization", "Bearer " + route.Secret);
  std::string agent = tool.value("User-Agent");
  out.set("User-Agent",
          !agent.empty() && agent.size() <= kMaxUserAgent ? std::string_view(agent) : kUserAgent);
  // The flag comes from the path, so count_tokens calls also get x-api-key and a version header,
  // with a fixed version when the tool sends none.
  if (anthropic) {
    out.set("x-api-key", route.Secret);
    std::string version = tool.value("anthropic-version");
    out.set("anthropic-version",
            version.empty() ? std::string_view("2023-06-01") : std::string_view(version));
  }
  // Only the listed headers are copied, and only when the value is not empty.
  for (std::string_view name : kForwarded) {
    if (auto v = tool.get(name); v && !v->empty()) out.set(name, *v);
  }
  return out;
}

// Any other failing status gets the general message; the service's own error body is never shown.
std::string_view statusMessage(int status) {
  if (status == 429) return "模型有些繁忙，请稍后重试。";
  if (status == 402) return "账号余额不足，请在沃岚充值。";
  return "模型暂时不可用，请稍后重试。";
}

// Records the call when the handler ends, however it ends (an exception included).
class UsageRecord {
 public:
  UsageRecord(UsageStore& store, const service::Session& session, const std::string& tool,
              const UsageMeter& meter)
      : store_(store), session_(session), tool_(tool), meter_(meter) {}
  // Recording in the destructor covers every way handle leaves once the record exists, error
  // answers and exceptions included.
  ~UsageRecord() { store_.recordUsage(session_, tool_, meter_); }
  UsageRecord(const UsageRecord&) = delete;
  UsageRecord& operator=(const UsageRecord&) = delete;

 private:
  // References only: the store, session, tool and meter all outlive this object, which handle
  // declares after them, so it is destroyed first.
  UsageStore& store_;
  const service::Session& session_;
  const std::string& tool_;
  const UsageMeter& meter_;
};

}  // namespace

std::string desktopAlias(std::string_view model) {
  // The alias depends only on the id, so resolveModel can map it back by computing the alias of
  // each route model.
  return "anthropic/vorlane-" + crypto::hash(model).substr(0, 18);
}

Proxy::Proxy(GatewayHost& host, RouteTable& routes, UsageStore& usage, ProxyOptions options)
    : host_(host), routes_(routes), usage_(usage), options_(options) {}

void Proxy::handle(http::Request& request, http::ResponseWriter& response) {
  const http::Headers& in = request.headers();

  // 1. Only a local client addressing 127.0.0.1, and no web page.
  if (!loopbackHost(in.value("Host")) || in.has("Origin"))
    return answerError(response, 403, "本机连接无效。");

  // 2. The tool, by its local token.
  std::string token = in.value("Authorization");
  // "Bearer " is 7 characters; x-api-key is read only when Authorization gives no token.
  if (token.starts_with("Bearer ")) token.erase(0, 7);
  if (token.empty()) token = in.value("x-api-key");
  // An empty token is refused without asking the host.
  std::optional<std::string> tool = token.empty() ? std::nullopt : host_.toolForToken(token);
  if (!tool) return answerError(response, 401, "请通过沃岚客户端打开工具。");

  // 3, 4. The signed-in session and the tool's route.
  auto session = host_.authorize();
  if (!session) return answerError(response, 401, userMessage(session.error()));
  // The request's disconnection signal is passed to the route lookup.
  auto route = routes_.route(request.disconnected(), *session, *tool);
  if (!route) return answerError(response, 403, userMessage(route.error()));

  // 5. The desktop application's entry.
  std::string_view path = request.path();
  // The prefix counts only when a slash follows it: "/claude-desktop/v1/models" becomes
  // "/v1/models", while "/claude-desktopx" stays as it is and ends as 404.
  const bool desktop = path.size() >= kDesktopPrefix.size() + 1 && path.starts_with(kDesktopPrefix) &&
                       path[kDesktopPrefix.size()] == '/';
  if (desktop) {
    if (*tool != "claude") return answerError(response, 403, "工具无权使用此入口。");
    path.remove_prefix(kDesktopPrefix.size());
  }

  // 6. What the gateway serves.
  const Endpoint endpoint = endpointOf(request.method(), path, request.query());
  if (endpoint == Endpoint::None) return answerError(response, 404, "此连接仅用于 AI 办公。");
  // Listing models needs no body, so it is answered before the content-type and body checks.
  if (endpoint == Endpoint::Models) return answerModels(response, *route, desktop);

  // 7-9. A JSON object of bounded size.
  if (!in.value("Content-Type").starts_with("application/json")) {
    return answerError(response, 415, "请求格式无效。");
  }
  std::optional<std::string> model;
  std::string forwarded;
  {
    auto raw = request.readBody(kMaxBody);
    // A body over kMaxBody comes back truncated, and a failed read gets the same 413.
    if (!raw || raw->truncated) return answerError(response, 413, "内容过大，请减少附件后重试。");
    auto body = RequestBody::parse(raw->bytes);
    if (!body) return answerError(response, 400, "请求内容无效。");

    // 10. A model of the route.
    model = resolveModel(body->model(), *route, desktop);
    if (!model) return answerError(response, 400, "该模型当前不可用，请重新打开工具。");
    // The body is written again with the resolved model id; the raw bytes and parsed body end with
    // this block, before the call.
    forwarded = body->encode(*model);
  }

  const std::string& origin = route->Origin;
  // An origin without an http or https scheme is refused before any connection is made.
  if (!origin.starts_with("http://") && !origin.starts_with("https://")) {
    return answerError(response, 502, "连接暂时不可用。");
  }
  http::ClientRequest call;
  call.method = "POST";
  call.url.reserve(origin.size() + path.size() + request.query().size() + 1);
  call.url.append(origin).append(path);
  if (!request.query().empty()) call.url.append("?").append(request.query());
  // path has the desktop prefix removed here, so the service sees the plain API path.
  call.headers = upstreamHeaders(in, *route, path.starts_with("/v1/messages"));
  call.body = std::move(forwarded);
  call.timeout = options_.upstreamTimeout;
  // A tool that disconnects cancels the call to the service.
  call.cancel = request.disconnected();

  const bool anthropic = endpoint == Endpoint::Messages;
  // Starts out as non-streaming; onHeaders replaces it with one that matches the answer's content
  // type.
  UsageMeter meter(*model, anthropic, false);
  std::optional<UsageRecord> record;
  // Token counting creates no UsageRecord, so it is never recorded.
  if (endpoint != Endpoint::CountTokens) record.emplace(usage_, *session, *tool, meter);

  int status = 0;
  bool toolGone = false;
  call.onHeaders = [&](int code, const http::Headers& headers) {
    status = code;
    // For a status above 299 only the code is kept: no header is copied and no status is set, so
    // the error answer after perform can still be written.
    if (code > 299) return;
    for (std::string_view name : kReturned) {
      if (auto v = headers.get(name)) response.headers().set(name, *v);
    }
    std::string type = headers.value("Content-Type");
    // The UsageRecord holds a reference to this variable, so it records with the replacement
    // meter.
    meter = UsageMeter(*model, anthropic, type.starts_with("text/event-stream"));
    response.headers().set("Content-Type", type);
    response.headers().set("Cache-Control", "no-store");
    response.setStatus(code);
  };
  call.onData = [&](std::string_view chunk) {
    // An error answer's body is never shown; stop reading it.
    if (status > 299) return false;
    while (!chunk.empty()) {
      // At most kChunk bytes are metered, written and flushed per step: a 70000-byte chunk goes as
      // 32768, 32768 and 4464.
      std::string_view piece = chunk.substr(0, kChunk);
      chunk.remove_prefix(piece.size());
      meter.feed(piece);
      // A failed write or flush means the tool is gone; returning false stops reading from the
      // service.
      if (!response.write(piece) || !response.flush()) {
        toolGone = true;
        return false;
      }
    }
    return true;
  };

  auto answer = http::perform(call);
  // An error status from the service wins over the outcome of the transfer.
  if (status > 299) {
    answerError(response, status, statusMessage(status));
  } else if (!answer) {
    if (toolGone || response.headerSent()) {
      // The answer has begun: the tool must see it broken off, not complete.
      response.abort();
      return;
    }
    // Before that the tool is told, rather than sent an empty success.
    for (std::string_view name : kReturned) response.headers().remove(name);
    response.headers().remove("Cache-Control");
    answerError(response, 502, "连接中断，请稍后重试。");
  } else {
    // The meter is finished only on a completed call, before the record is written on return.
    meter.finish();
  }
  // The tool has its whole answer before the call is recorded (on return), so writing the usage file
  // never holds up the end of the answer.
  response.finish();
}

}  // namespace vorlane::gateway
