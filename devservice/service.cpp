/*
 * Builds the local service's request handler out of three routers (control, release folder,
 * service) that all share one `State` guarded by its mutex, plus the lookups and reply helpers the
 * route files use. Each request passes, in order, through a loopback check, a size-limited body
 * read, the control routes, the request log and injected faults, the release folder, the
 * maintenance gate and finally the service routes. Routes are matched by method and
 * slash-separated segments, and their `{}` segments are captured as parameters.
 */
#include "devservice/service.h"

#include <chrono>
#include <thread>

#include "core/crypto.h"

namespace vorlane::devservice {

namespace {

// 32 << 20 is 33554432 bytes (32 MiB); readRequestBody answers 413 to any body cut at this size.
constexpr std::size_t kBodyLimit = 32u << 20;
// Once the request log holds this many entries, the oldest is dropped before each new one is
// added.
constexpr std::size_t kRequestLogLimit = 2000;

// Empty segments are kept, so "/a/b" gives "", "a", "b" and "/a/" gives "", "a", "". The `<=` lets
// the piece after the last slash count. Patterns go through the same split, so a trailing slash
// changes the segment count and a route will not match.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

json::Value logEntry(const http::Request& req, const std::string& body) {
  json::Value entry = object({{"method", req.method()}, {"path", req.path()}, {"query", req.query()}});
  // Only the headers tests look at; a missing one is left out so its absence can be checked.
  for (std::string_view name :
       {"Authorization", "Cookie", "Origin", "Content-Type", "User-Agent", "x-api-key", "anthropic-version"})
    if (auto value = req.headers().get(name)) entry.set(name, *value);
  entry.set("body", body);
  return entry;
}

// The fault's headers go on first, and a list value adds one header per item. Content-Type
// defaults to JSON only when the fault set none, and a fault without a body sends a generic
// INJECTED error.
void answerFault(Exchange& ex, const Fault& fault) {
  if (fault.headers.isObject()) {
    for (const auto& [name, value] : fault.headers.members()) {
      if (value.isArray()) {
        for (const auto& one : value.items()) ex.w.headers().add(name, one.text());
      } else {
        ex.w.headers().set(name, value.text());
      }
    }
  }
  if (!ex.w.headers().has("Content-Type")) ex.w.headers().set("Content-Type", "application/json");
  ex.w.setStatus(fault.status);
  ex.w.write(fault.body ? *fault.body
                        : json::encode(object(
                              {{"success", false},
                               {"error", object({{"code", "INJECTED"}, {"message", "injected fault"}})}})));
}

}  // namespace

json::Value object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v.set(key, value);
  return v;
}

// On null the 401 has already been written, so the caller only returns.
User* nativeUser(State& state, Exchange& ex) {
  User* user = state.userByToken(state.accessTokens, ex.bearer());
  if (!user) ex.refuse(401, "UNAUTHORIZED", "access token invalid or expired");
  return user;
}

json::Value User::profile() const {
  return object({{"id", id}, {"phone", phone}, {"name", name}, {"kind", native ? "native" : "legacy"}});
}

bool Fault::matches(std::string_view m, std::string_view p) const {
  if (!method.empty() && method != m) return false;
  if (!path.empty() && path.back() == '*')
    return p.substr(0, path.size() - 1) == std::string_view(path).substr(0, path.size() - 1);
  return p == path;
}

State::State() {
  reset();
}

// Clears everything and reseeds the groups, models and both demo users. nextKeyId goes back to 1
// first, so the native user's default key is always id 1. It does not take `mu` itself.
void State::reset() {
  users.clear();
  sessions.clear();
  accessTokens.clear();
  refreshCookies.clear();
  maintenance = false;
  nativeApi = "auto";
  lastLoginNative = true;
  faults.clear();
  requests.clear();
  nextKeyId = 1;
  payment = PaymentSettings();
  orders.clear();
  answers = AnswerSettings();
  releaseFiles.clear();

  // "auto" is not legacy, so groupByLegacyId never returns it.
  groups = {
      {"default", 1, "默认分组", true},
      {"coder", 2, "编程专享", true},
      {"auto", 3, "自动选择", false},
  };
  auto model = [](std::string id, bool tools, std::vector<std::string> in) {
    json::Value item = object({{"id", id}, {"object", "model"}, {"owned_by", "vorlane"}});
    item.set("capabilities", object({{"tool_calling", tools}}));
    return ModelEntry{std::move(item), std::move(in)};
  };
  models = {
      model("deepseek-v4.1-flash-1017", true, {"default", "auto"}),
      model("qwen3-coder-plus", true, {"default", "coder"}),
      model("glm-4.6-flash", true, {"default", "coder"}),
      model("text-embedding-v4", false, {"default"}),
  };

  User legacy;
  // Numbers are built from strings, so the exact digits are kept. At 10^-12 units the balance
  // 12500000000000 is 12.5 units of credit and the bonus is 0.5.
  legacy.id = json::Value::number("1001");
  legacy.phone = std::string(kLegacyPhone);
  legacy.password = std::string(kDemoPassword);
  legacy.name = "演示用户";
  legacy.balanceUc = json::Value::number("12500000000000");
  legacy.bonusBalanceUc = json::Value::number("500000000000");
  users.push_back(std::move(legacy));

  User native;
  native.id = json::Value::number("1002");
  native.phone = std::string(kNativePhone);
  native.password = std::string(kDemoPassword);
  native.name = "演示用户（新版）";
  native.native = true;
  native.quota = json::Value::number("5000000");
  native.quotaPerUnit = json::Value::number("500000");
  native.exchangeRate = json::Value::number("7.2");
  users.push_back(std::move(native));
  // The native demo account starts with its default group's shared key, as the website creates it.
  groupKey(users.back(), "default");
}

// Linear scan that returns the first user with this phone; the token maps store phones, not
// pointers.
User* State::userByPhone(std::string_view phone) {
  for (auto& u : users)
    if (u.phone == phone) return &u;
  return nullptr;
}

// An empty token is never looked up. A token whose phone has no user any more also yields null.
User* State::userByToken(const std::map<std::string, std::string>& tokens, const std::string& token) {
  if (token.empty()) return nullptr;
  auto it = tokens.find(token);
  return it == tokens.end() ? nullptr : userByPhone(it->second);
}

const Group* State::groupById(std::string_view id) const {
  for (const auto& g : groups)
    if (g.id == id) return &g;
  return nullptr;
}

const Group* State::groupByLegacyId(int64_t id) const {
  for (const auto& g : groups)
    if (g.legacy && g.legacyId == id) return &g;
  return nullptr;
}

// Takes the first 40 characters of a random token; if it is shorter, substr keeps all of it.
std::string State::newSecret() {
  return "sk-vorlane-" + crypto::randomToken().substr(0, 40);
}

// A token already in the map is overwritten to point at the new phone.
std::string State::issue(std::map<std::string, std::string>& tokens, std::string_view prefix,
                         const std::string& phone) {
  std::string token = std::string(prefix) + crypto::randomToken().substr(0, 48);
  tokens[token] = phone;
  return token;
}

// Returns the group's existing key, so each group gets at most one. Otherwise it adds an enabled
// key with the next id. The reference is into the user's vector and is invalidated when that
// vector grows later.
GroupKey& State::groupKey(User& user, const std::string& group) {
  for (auto& k : user.groupKeys)
    if (k.group == group) return k;
  user.groupKeys.push_back(GroupKey{nextKeyId++, group, 1, newSecret()});
  return user.groupKeys.back();
}

// Parsed on first use and cached. A body that fails to parse caches null, so it is not parsed
// again.
const json::Value& Exchange::json() {
  if (!json_) {
    auto parsed = json::parse(body);
    json_ = parsed ? std::move(*parsed) : json::Value();
  }
  return *json_;
}

// The "Bearer " prefix is case-sensitive and 7 characters long: "Bearer abc" gives "abc". Anything
// else gives "", which userByToken treats as no user.
std::string Exchange::bearer() const {
  std::string auth = req.headers().value("Authorization");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

// Pairs are split on ';' with leading spaces trimmed, and the first pair with a matching name
// wins: for "a=1; b=2", asking for b gives "2". A missing cookie and an empty value both give "".
std::string Exchange::cookie(std::string_view name) const {
  std::string header = req.headers().value("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return "";
}

void Exchange::reply(int status, const json::Value& value) {
  raw(status, json::encode(value));
}

void Exchange::raw(int status, std::string_view bytes, std::string_view contentType) {
  w.headers().set("Content-Type", contentType);
  w.setStatus(status);
  w.write(bytes);
}

void Exchange::ok(const json::Value& data) {
  reply(200, object({{"success", true}, {"data", data}}));
}

// The code is written both at the top level and inside "error".
void Exchange::refuse(int status, std::string_view code, std::string_view message) {
  reply(status,
        object(
            {{"success", false}, {"code", code}, {"error", object({{"code", code}, {"message", message}})}}));
}

void Router::add(std::string method, std::string pattern, Route route) {
  entries_.push_back(Entry{std::move(method), split(pattern), std::move(route)});
}

// The first route in the order added wins when its method and segment count match and every
// literal segment is equal. `params` is replaced only on a match.
bool Router::dispatch(Exchange& ex) const {
  std::vector<std::string> segments = split(ex.req.path());
  for (const auto& entry : entries_) {
    if (entry.method != ex.req.method() || entry.segments.size() != segments.size()) continue;
    std::vector<std::string> params;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      if (entry.segments[i] == "{}") {
        params.push_back(segments[i]);
      } else {
        match = entry.segments[i] == segments[i];
      }
    }
    if (!match) continue;
    ex.params = std::move(params);
    entry.route(ex);
    return true;
  }
  return false;
}

// Accepts any 127.x address, IPv6 ::1 and IPv4-mapped 127.x.
bool loopbackPeer(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

std::optional<std::string> readRequestBody(http::Request& req, http::ResponseWriter& w) {
  auto body = req.readBody(kBodyLimit);
  // On a read failure nothing is written; the caller just stops.
  if (!body) return std::nullopt;
  if (body->truncated) {
    w.setStatus(413);
    w.write("too large\n");
    return std::nullopt;
  }
  return std::move(body->bytes);
}

// The routers are built once and held by shared_ptr, so copies of the handler share them. `state`
// is captured by reference and must outlive the handler.
http::Handler makeHandler(State& state) {
  auto control = std::make_shared<Router>();
  addControlRoutes(*control, state);
  addPaymentControls(*control, state);
  addAnswerControls(*control, state);
  addReleaseControls(*control, state);
  auto releases = std::make_shared<Router>();
  addReleaseRoutes(*releases, state);
  auto service = std::make_shared<Router>();
  addAccountRoutes(*service, state);
  addNativeRoutes(*service, state);
  addKeyRoutes(*service, state);
  addModelRoutes(*service, state);
  addPaymentRoutes(*service, state);
  addAnswerRoutes(*service, state);

  return [&state, control, releases, service](http::Request& req, http::ResponseWriter& w) {
    if (!loopbackPeer(req.remoteAddress())) {
      w.setStatus(403);
      w.write("loopback only\n");
      return;
    }
    auto body = readRequestBody(req, w);
    if (!body) return;
    Exchange ex(req, w, std::move(*body));

    // Control requests skip the log, faults and maintenance, so tests can always reach them.
    if (req.path().rfind("/_control/", 0) == 0) {
      if (!control->dispatch(ex)) ex.refuse(404, "NOT_FOUND", "no such control");
      return;
    }

    std::optional<Fault> fault;
    bool maintenance;
    {
      std::lock_guard lock(state.mu);
      if (state.requests.size() >= kRequestLogLimit) state.requests.erase(state.requests.begin());
      state.requests.push_back(logEntry(req, ex.body));
      // The first matching fault wins and is copied before any erase. A positive `remaining`
      // counts down and the fault is removed at zero, while 0 keeps it forever. The break keeps
      // the erased iterator from being used again.
      for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
        if (!it->matches(req.method(), req.path())) continue;
        fault = *it;
        if (it->remaining > 0 && --it->remaining == 0) state.faults.erase(it);
        break;
      }
      maintenance = state.maintenance;
    }
    // The delay runs after the lock is released and applies even without a canned status; handling
    // then goes on as usual.
    if (fault && fault->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    if (fault && fault->status > 0) return answerFault(ex, *fault);

    // The release folder comes after faults but before maintenance, so faults can reach it and
    // maintenance cannot.
    if (req.path().rfind("/landing/releases/", 0) == 0) {
      if (!releases->dispatch(ex)) ex.refuse(404, "NOT_FOUND", "not found");
      return;
    }
    // The health and status paths still answer during maintenance.
    if (maintenance && req.path() != "/v1/health" && req.path() != "/api/status") {
      ex.reply(503, object({{"success", false},
                            {"maintenance", true},
                            {"error", object({{"type", "service_unavailable"},
                                              {"message", "服务升级维护中，请稍后再试"}})}}));
      return;
    }
    if (!service->dispatch(ex)) ex.refuse(404, "NOT_FOUND", "not found");
  };
}

}  // namespace vorlane::devservice
