/*
 * Validates the service origin, sends JSON requests to it and turns failures into messages with a
 * status. NewAccount accepts only a bare https origin, or http on loopback in development, and
 * stores it without trailing slashes. request appends paths to it, adds the bearer or cookie auth
 * and maps every transport or HTTP failure to a status and message. A success/data envelope is
 * unwrapped. maintenancePayload decides the 503 wording. refreshCookie picks the refresh cookie
 * out of a response's Set-Cookie headers.
 */
#include "service/account.h"

#include <algorithm>
#include <cctype>

#include "core/decimal.h"
#include "core/http/client.h"

namespace vorlane::service {

namespace {

// Only this many leading bytes of an error body are parsed to pick the message.
constexpr std::size_t kErrorBodyLimit = 4096;
// 8 MiB; a longer success body arrives truncated and is rejected as unreadable.
constexpr std::size_t kBodyLimit = 8u << 20;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// userinfo is "@" when the user part is present but empty, so an empty string always means no user
// part.
struct ParsedOrigin {
  std::string scheme, userinfo, host, port, path, query, fragment;
  bool hasQuery = false, hasFragment = false;
};

// Reads "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Only absolute URLs with an
// authority are origins; anything else is unparsable here.
std::optional<ParsedOrigin> parseOrigin(std::string_view url) {
  ParsedOrigin p;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  p.scheme = std::string(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(p.scheme[0]))) return std::nullopt;
  for (char c : p.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return std::nullopt;
  // The fragment is split off before the query, so a '?' inside the fragment stays part of the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" the rest is only a path and the host stays empty, which NewAccount then rejects.
  if (rest.substr(0, 2) != "//") {
    p.path = std::string(rest);
    return p;
  }
  rest = rest.substr(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // The last '@' separates the user part, so "a@b@host" gives user "a@b" and host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
    if (p.userinfo.empty()) p.userinfo = "@";  // an empty user part still counts as user information
  }
  // For example, "[::1]:8443" gives host "::1" and port "8443"; text after ']' that does not start
  // with ':' fails.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      p.port = std::string(after.substr(1));
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    p.host = std::string(authority.substr(0, c));
    p.port = std::string(authority.substr(c + 1));
  } else {
    p.host = std::string(authority);
  }
  // An empty port, as in "host:", passes; only non-digits fail.
  for (char c : p.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return p;
}

std::string failureMessage(int status, const json::Value& body) {
  switch (status) {
    case 503:
      return maintenancePayload(body) ? std::string(kMaintenanceMessage) : "沃岚服务暂时不可用，请稍后重试。";
    case 401:
      return "登录信息不正确或已过期，请重新登录。";
    case 403:
      // The forbidden-origin code gets its own message; any other 403 gets the generic permission
      // message.
      if (const json::Value* code = body.find("code");
          code && code->isString() && code->string() == "AUTH_ORIGIN_FORBIDDEN")
        return "客户端登录连接未完成，请更新客户端后重试。";
      return "此操作未获授权，请在沃岚确认账号权限后重试。";
    case 429:
      return "操作有些频繁，请稍后再试。";
    default:
      return "沃岚暂时没有完成请求，请稍后重试。";
  }
}

}  // namespace

// Both the status and the exact message must match, so a 503 for other reasons is not counted as
// maintenance.
bool isMaintenance(const Error& error) {
  return error.Status == kMaintenanceStatus && error.Message == kMaintenanceMessage;
}

Result<std::shared_ptr<Account>> Account::NewAccount(const std::string& origin, bool development) {
  auto parsed = parseOrigin(origin);
  if (!parsed) return unexpected(fail("服务地址无效。"));
  std::string scheme = lower(parsed->scheme);
  bool secure = scheme == "https";
  bool local =
      development && scheme == "http" && (parsed->host == "127.0.0.1" || lower(parsed->host) == "localhost");
  bool plain = parsed->userinfo.empty() && (parsed->path.empty() || parsed->path == "/") &&
               !parsed->hasQuery && !parsed->hasFragment && !parsed->host.empty();
  if (!plain || !(secure || local)) return unexpected(fail("登录需要安全连接。"));
  auto account = std::make_shared<Account>();
  // Trailing slashes are dropped so that appending a path that starts with '/' gives a single
  // slash.
  std::string trimmed = origin;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  account->Origin = trimmed;
  return account;
}

Result<Reply> Account::request(std::stop_token ctx, std::string_view path, std::string_view method,
                               std::string_view bearer, std::string_view cookie,
                               const json::Value* body) const {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = Origin + std::string(path);
  if (body) req.body = json::encode(*body);
  req.timeout = timeout;
  req.cancel = ctx;
  req.maxBody = kBodyLimit;
  req.headers.set("Content-Type", "application/json");
  if (!bearer.empty()) req.headers.set("Authorization", "Bearer " + std::string(bearer));
  // The Origin header is sent along with the cookie, so cookie-authenticated calls name this
  // origin.
  if (!cookie.empty()) {
    req.headers.set("Cookie", cookie);
    req.headers.set("Origin", Origin);
  }
  auto answer = http::perform(req);
  // A transport failure reports status 503 with the unreachable message, the same status as a
  // service that is down.
  if (!answer) return unexpected(failWith(std::string(kUnreachableMessage), 503));
  http::ClientResponse& res = *answer;

  // Every status of 300 or above, redirects included, is a failure; the first JSON value of the
  // body chooses the message, and an unparsable body leaves the value empty for the generic
  // wording.
  if (res.status >= 300) {
    json::Value decoded;
    std::string_view head = std::string_view(res.body).substr(0, kErrorBodyLimit);
    if (auto v = json::parseFirst(head)) decoded = std::move(v->value);
    return unexpected(failWith(failureMessage(res.status, decoded), res.status));
  }
  Reply reply;
  reply.status = res.status;
  reply.headers = std::move(res.headers);
  // A 204 returns the status and headers with no data.
  if (res.status == 204) return reply;

  auto decoded =
      res.truncated ? Result<json::Prefix>(unexpected(plainError("cut off"))) : json::parseFirst(res.body);
  if (!decoded) return unexpected(fail("服务返回了暂不支持的内容。"));
  json::Value value = std::move(decoded->value);
  if (value.isObject()) {
    // The exact "success" key is looked up first and find is used only as the fallback.
    const json::Value* success = value.findExact("success");
    if (!success) success = value.find("success");
    if (success && success->isBool()) {
      // An explicit false fails even on a 2xx status. When "data" is missing, the whole object
      // becomes the data.
      if (!success->boolean()) return unexpected(fail("沃岚暂时没有完成请求，请稍后重试。"));
      if (const json::Value* data = value.find("data")) {
        reply.data = *data;
        return reply;
      }
    }
  }
  reply.data = std::move(value);
  return reply;
}

// Either a top-level "maintenance": true, or an error of type service_unavailable whose message
// contains one of the two words in the code.
bool maintenancePayload(const json::Value& value) {
  if (!value.isObject()) return false;
  if (const json::Value* m = value.find("maintenance"); m && m->isBool() && m->boolean()) return true;
  const json::Value& error = value["error"];
  if (!error.isObject()) return false;
  std::string message = error["message"].text();
  const json::Value& type = error["type"];
  return type.isString() && type.string() == "service_unavailable" &&
         (message.find("升级") != std::string::npos || message.find("维护") != std::string::npos);
}

// Non-numeric or missing text gives 0.
double number(const json::Value& value) {
  return decimal::toDouble(value.text()).value_or(0);
}

// Attributes after ';' are dropped, surrounding quotes are removed and the last matching header
// wins. For example, `new_api_refresh="abc"; Path=/` gives "new_api_refresh=abc", ready for a
// Cookie header.
std::optional<std::string> refreshCookie(const http::Headers& headers) {
  std::optional<std::string> found;
  for (const auto& [name, value] : headers.entries()) {
    if (!http::equalFold(name, "Set-Cookie")) continue;
    std::string_view pair = value;
    pair = pair.substr(0, pair.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    std::string_view name_ = trim(pair.substr(0, eq)), val = trim(pair.substr(eq + 1));
    if (name_ != "new_api_refresh") continue;
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    found = std::string(name_) + "=" + std::string(val);
  }
  return found;
}

}  // namespace vorlane::service
