/*
 * Runs a loopback HTTP server that plays the model service for gateway tests. Each request is
 * recorded first, then routed to one of three places: the native account API under
 * "/vorlane-api/", the model list of a key, or the model endpoints. Test setters and request
 * handlers share mu_, so state can change while requests are in flight. Each model call answers
 * from one copy of Answers, in the chat, responses or messages shape chosen by path. A stream that
 * ends because its client left stamps abandoned_ and wakes waitStreamAbandoned through changed_.
 */
#include "fake_upstream.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace vorlane::test {

namespace {

void sendJSON(http::ResponseWriter& response, int status, const json::Value& value) {
  response.setStatus(status);
  response.headers().set("Content-Type", "application/json");
  response.write(json::encode(value));
}

// Wraps data in the native API envelope {"success":true,"data":...}, always with status 200.
void sendData(http::ResponseWriter& response, const json::Value& data) {
  sendJSON(response, 200, json::Value(json::Object{{"success", true}, {"data", data}}));
}

// A parse failure gives a default json::Value instead of an error, so callers never have to handle
// one.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  return v ? *v : json::Value();
}

// The "event:" line appears only for a non-empty name, which the chat shape never uses; the
// trailing blank line ends the event.
std::string event(std::string_view name, const json::Value& data) {
  std::string out;
  if (!name.empty()) out += "event: " + std::string(name) + "\n";
  return out + "data: " + json::encode(data) + "\n\n";
}

// The chat shape reports prompt and completion counts with a total. Input 100 and output 20 give
// total_tokens 120. The other shapes use input and output names, and the responses callers add the
// total themselves.
json::Value usageOf(int64_t input, int64_t output, bool openai) {
  if (openai) {
    return json::Value(json::Object{{"prompt_tokens", static_cast<long long>(input)},
                                    {"completion_tokens", static_cast<long long>(output)},
                                    {"total_tokens", static_cast<long long>(input + output)}});
  }
  return json::Value(json::Object{{"input_tokens", static_cast<long long>(input)},
                                  {"output_tokens", static_cast<long long>(output)}});
}

// The events of a streamed answer in each shape, content pieces first, closing events last.
std::vector<std::string> streamEvents(const std::string& path, const std::string& model,
                                      const FakeUpstream::Answers& a, std::size_t& closing) {
  // closing receives the index of the first closing event, so a caller can cut the stream just
  // before it. With chunks 3, messages has message_start plus three deltas, so closing is 4; chat
  // and responses get 3.
  std::vector<std::string> events;
  const json::Value text(a.pieceText);
  if (path == "/v1/messages") {
    json::Value start = parsed(R"({"type":"message_start","message":{"usage":{"output_tokens":1}}})");
    // The indexes follow the literal's member order: member 1 of the event is "message", and
    // member 0 of that is "usage". This line and the next fill in the model and the input count
    // beside the fixed output_tokens of 1.
    start.members()[1].value.set("model", model);
    start.members()[1].value.members()[0].value.set("input_tokens", static_cast<long long>(a.input));
    events.push_back(event("message_start", start));
    for (int i = 0; i < a.chunks; ++i) {
      events.push_back(
          event("content_block_delta", json::Value(json::Object{{"type", "content_block_delta"},
                                                                {"delta", json::Object{{"text", text}}}})));
    }
    closing = events.size();
    events.push_back(event(
        "message_delta", json::Value(json::Object{
                             {"type", "message_delta"},
                             {"usage", json::Object{{"output_tokens", static_cast<long long>(a.output)}}}})));
    events.push_back(event("message_stop", json::Value(json::Object{{"type", "message_stop"}})));
  } else if (path.starts_with("/v1/responses")) {
    for (int i = 0; i < a.chunks; ++i) {
      events.push_back(
          event("response.output_text.delta",
                json::Value(json::Object{{"type", "response.output_text.delta"}, {"delta", text}})));
    }
    closing = events.size();
    json::Value usage = usageOf(a.input, a.output, false);
    usage.set("total_tokens", static_cast<long long>(a.input + a.output));
    events.push_back(
        event("response.completed",
              json::Value(json::Object{{"type", "response.completed"},
                                       {"response", json::Object{{"model", model}, {"usage", usage}}}})));
  } else {
    for (int i = 0; i < a.chunks; ++i) {
      events.push_back(event(
          "", json::Value(json::Object{
                  {"model", model},
                  {"choices", json::Array{json::Object{{"delta", json::Object{{"content", text}}}}}}})));
    }
    closing = events.size();
    events.push_back(event(
        "", json::Value(json::Object{
                {"model", model}, {"choices", json::Array{}}, {"usage", usageOf(a.input, a.output, true)}})));
    // The chat stream ends with this literal terminator rather than an encoded event, and it
    // counts among the closing events.
    events.push_back("data: [DONE]\n\n");
  }
  return events;
}

// Plain answers carry no text, only the shape's type marker, the model and usage. count_tokens
// answers with the input count alone.
json::Value plainAnswer(const std::string& path, const std::string& model, const FakeUpstream::Answers& a) {
  if (path == "/v1/messages") {
    return json::Value(
        json::Object{{"type", "message"}, {"model", model}, {"usage", usageOf(a.input, a.output, false)}});
  }
  if (path == "/v1/messages/count_tokens") {
    return json::Value(json::Object{{"input_tokens", static_cast<long long>(a.input)}});
  }
  // starts_with gives sub-paths of /v1/responses the same answer.
  if (path.starts_with("/v1/responses")) {
    json::Value usage = usageOf(a.input, a.output, false);
    usage.set("total_tokens", static_cast<long long>(a.input + a.output));
    return json::Value(json::Object{{"object", "response"}, {"model", model}, {"usage", usage}});
  }
  // Every other path, /v1/chat/completions included, gets the chat completion shape.
  return json::Value(json::Object{{"object", "chat.completion"},
                                  {"model", model},
                                  {"choices", json::Array{}},
                                  {"usage", usageOf(a.input, a.output, true)}});
}

// Codex needs a "gpt-" model; every other tool takes what it gets.
Result<std::string> modelChoice(const std::string& tool, const service::Session* route) {
  // Fails with a user-facing message when there is no route or it lists no models.
  if (!route || route->Models.empty()) return unexpected(fail("账号暂时没有可用的模型，请刷新账户后重试。"));
  // The pinned PreferredModel wins even if it is not listed. Next comes the fixed flash model,
  // when listed.
  if (!route->PreferredModel.empty()) return route->PreferredModel;
  for (const auto& m : route->Models) {
    if (m.ID == "deepseek-v4.1-flash-1017") return m.ID;
  }
  if (tool == "codex") {
    for (const auto& m : route->Models) {
      if (m.ID.starts_with("gpt-")) return m.ID;
    }
    return unexpected(fail("账号暂时没有适合 Codex 的模型。可以先使用千问或 Kimi Code。"));
  }
  // Model counts only when it appears in Models. With Models {"a","b"} and Model "c", this falls
  // through to "a".
  for (const auto& m : route->Models) {
    if (m.ID == route->Model) return m.ID;
  }
  return route->Models.front().ID;
}

}  // namespace

// The function converts to gateway::ModelChoice, so a gateway under test uses these same choice
// rules.
gateway::ModelChoice testModelChoice() {
  return modelChoice;
}

// Builds the exact chat-shaped stream modelCall would send to /v1/chat/completions, [DONE]
// included, ignoring stopEarly and delay.
std::string chatStream(const std::string& model, const FakeUpstream::Answers& a) {
  std::size_t closing = 0;
  std::string out;
  for (const auto& e : streamEvents("/v1/chat/completions", model, a, closing)) out += e;
  return out;
}

FakeUpstream::FakeUpstream() {
  // Port 0 lets the system pick a free port, which origin() reads back. The handler captures this,
  // and the destructor body closes the server before any member it reads is destroyed.
  auto server = http::Server::listen("127.0.0.1:0",
                                     [this](http::Request& rq, http::ResponseWriter& rs) { handle(rq, rs); });
  // The test is marked failed, but construction still completes without a server, and origin()
  // then reports port 0.
  if (!server) {
    ADD_FAILURE() << server.error().Message;
    return;
  }
  server_ = std::move(*server);
  server_->start();
}

FakeUpstream::~FakeUpstream() {
  if (server_) server_->close();
}

std::string FakeUpstream::origin() const {
  return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0);
}

std::shared_ptr<service::Account> FakeUpstream::account() const {
  // Creates a fresh account pointed at this fake on every call. A creation failure fails the test
  // and returns nullptr.
  auto account = service::Account::NewAccount(origin(), true);
  EXPECT_TRUE(account.has_value());
  return account ? *account : nullptr;
}

service::Session FakeUpstream::nativeSession() const {
  service::Session s;
  s.Origin = origin();
  s.Token = "service-session-token-0001";
  s.NativeToken = "native-token";
  s.Mode = "newapi";
  s.Secret = "own-key";
  s.User = parsed(R"({"id":42,"phone":"13800000001"})");
  s.Models = {service::Model{"own-model", "own-model", false}};
  s.Model = "own-model";
  return s;
}

service::Session FakeUpstream::legacySession(std::vector<std::string> models, std::string model) const {
  service::Session s;
  s.Origin = origin();
  s.Token = "service-session-token-0002";
  s.Mode = "legacy";
  s.Secret = "legacy-key";
  s.User = parsed(R"({"id":"u-7"})");
  for (const auto& m : models) s.Models.push_back(service::Model{m, m, false});
  // With no model given, the first listed one becomes the session's model. Models {"a","b"} and ""
  // give "a"; both empty leave Model empty.
  s.Model = model.empty() && !models.empty() ? models.front() : model;
  return s;
}

void FakeUpstream::setCatalog(json::Value catalog) {
  std::lock_guard lock(mu_);
  catalog_ = std::move(catalog);
}

void FakeUpstream::setGroupKey(const std::string& group, std::optional<GroupKey> key) {
  std::lock_guard lock(mu_);
  if (key) {
    // Setting a key replaces any key the group already held. nullopt removes it, so the group key
    // request then answers 404.
    groupKeys_[group] = *key;
  } else {
    groupKeys_.erase(group);
  }
}

void FakeUpstream::setKeySecret(int64_t id, const std::string& secret) {
  std::lock_guard lock(mu_);
  secrets_[id] = secret;
}

void FakeUpstream::setKeyModels(const std::string& secret, std::vector<std::string> models) {
  std::lock_guard lock(mu_);
  keyModels_[secret] = std::move(models);
}

void FakeUpstream::setAnswers(Answers answers) {
  std::lock_guard lock(mu_);
  answers_ = std::move(answers);
}

std::vector<FakeUpstream::Seen> FakeUpstream::seen() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so callers can read it while requests keep arriving.
  return seen_;
}

std::vector<FakeUpstream::Seen> FakeUpstream::seen(const std::string& path) const {
  std::vector<Seen> out;
  for (auto& s : seen()) {
    // Compares the target without its query, so "/v1/models?x=1" matches "/v1/models". With no
    // '?', find returns npos and substr keeps the whole target.
    if (s.target.substr(0, s.target.find('?')) == path) out.push_back(s);
  }
  return out;
}

int FakeUpstream::count(const std::string& method, const std::string& path) const {
  int n = 0;
  for (const auto& s : seen(path)) n += s.method == method;
  return n;
}

void FakeUpstream::clearSeen() {
  std::lock_guard lock(mu_);
  seen_.clear();
  // Also forgets the last abandonment, so a later waitStreamAbandoned waits for a new one instead
  // of returning the old time.
  abandoned_.reset();
}

int FakeUpstream::groupKeyStatus(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = groupKeys_.find(group);
  // 0 means the group has no key; otherwise this is the status last set directly or by a status
  // PUT.
  return it == groupKeys_.end() ? 0 : it->second.status;
}

std::optional<std::chrono::steady_clock::time_point> FakeUpstream::waitStreamAbandoned(
    std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns as soon as modelCall records an abandonment. On timeout the result is whatever
  // abandoned_ held, nullopt if nothing was abandoned since clearSeen.
  changed_.wait_for(lock, limit, [&] { return abandoned_.has_value(); });
  return abandoned_;
}

void FakeUpstream::handle(http::Request& request, http::ResponseWriter& response) {
  // Reads at most 64 MiB. A failed read is recorded with an empty body instead of dropping the
  // request.
  auto body = request.readBody(64u << 20);
  Seen seen{request.method(), request.target(), body ? body->bytes : std::string(), request.headers()};
  {
    std::lock_guard lock(mu_);
    // Recorded before any routing, so requests that end in 404 still show up in seen().
    seen_.push_back(seen);
  }
  const std::string& path = request.path();
  // Huge bodies only test the size limit; what they say does not matter here.
  json::Value decoded = seen.body.size() < (1u << 20) ? parsed(seen.body) : json::Value();
  if (path.starts_with("/vorlane-api/"))
    return nativeApi(request.method(), path.substr(12), decoded, response);
  if (path == "/v1/models" && request.method() == "GET") {
    std::string auth = request.headers().value("Authorization");
    // Only a Bearer header yields a key. operator[] below answers an unknown key with an empty
    // list and adds that key to the map.
    std::string secret = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
    json::Value data = json::Value::array();
    {
      std::lock_guard lock(mu_);
      for (const auto& m : keyModels_[secret]) data.push(json::Value(json::Object{{"id", m}}));
    }
    return sendJSON(response, 200, json::Value(json::Object{{"data", data}}));
  }
  // Any other POST under /v1/ is a model call; GETs other than /v1/models fall through to 404.
  if (request.method() == "POST" && path.starts_with("/v1/"))
    return modelCall(path, decoded, request, response);
  sendJSON(response, 404, json::Value(json::Object{{"message", "no such path"}}));
}

void FakeUpstream::nativeApi(const std::string& method, const std::string& path, const json::Value& body,
                             http::ResponseWriter& response) {
  // The lock is held through the whole answer, since every branch reads or changes the shared
  // maps.
  std::unique_lock lock(mu_);
  if (method == "GET" && path == "/catalog") return sendData(response, catalog_);
  if (method == "POST" && path == "/desktop/group-key") {
    std::string group = body["group"].text();
    auto it = groupKeys_.find(group);
    if (it == groupKeys_.end())
      return sendJSON(response, 404, json::Value(json::Object{{"message", "none"}}));
    return sendData(response, json::Value(json::Object{{"group", group},
                                                       {"kind", "desktop"},
                                                       {"id", static_cast<long long>(it->second.id)},
                                                       {"status", it->second.status}}));
  }
  std::smatch m;
  // regex_match must cover the whole path, so "/keys/5/reveal" matches and "/keys/5/reveal/x" does
  // not. m[1] is the id and m[2] the action.
  static const std::regex keyPath("/keys/(\\d+)/(status|reveal)");
  if (std::regex_match(path, m, keyPath)) {
    int64_t id = std::stoll(m[1]);
    if (m[2] == "reveal" && method == "POST")
      return sendData(response, json::Value(json::Object{{"key", secrets_[id]}}));
    if (m[2] == "status" && method == "PUT") {
      // Every group whose key has this id takes the new status. A missing or non-integer status
      // becomes 0.
      for (auto& [group, key] : groupKeys_) {
        if (key.id == id) key.status = static_cast<int>(body["status"].int64().value_or(0));
      }
      return sendData(response, json::Value::object());
    }
  }
  sendJSON(response, 404, json::Value(json::Object{{"message", "no such path"}}));
}

void FakeUpstream::modelCall(const std::string& path, const json::Value& body, http::Request& request,
                             http::ResponseWriter& response) {
  Answers a;
  {
    std::lock_guard lock(mu_);
    // One copy per request keeps the whole response on one setting, even if a test changes the
    // answers mid-stream.
    a = answers_;
  }
  for (const auto& [name, value] : a.headers) response.headers().set(name, value);
  if (a.status > 299) {
    return sendJSON(response, a.status, json::Value(json::Object{{"error", "upstream says no"}}));
  }
  // An empty a.model echoes the request, so {"model":"m-1"} is answered as "m-1".
  const std::string model = a.model.empty() ? body["model"].text() : a.model;
  // Without "stream":true the plain answer goes out with a.status, which is at most 299 here.
  if (!body["stream"].boolean()) return sendJSON(response, a.status, plainAnswer(path, model, a));

  response.setStatus(a.status);
  response.headers().set("Content-Type", "text/event-stream");
  std::size_t closing = 0;
  auto events = streamEvents(path, model, a, closing);
  // Drops the closing events, so the stream ends normally but with no usage or end marker. This
  // does not count as abandoned.
  if (a.stopEarly) events.resize(closing);
  for (const auto& e : events) {
    if (a.delay.count() > 0) {
      // Wakes early when the client goes away.
      std::mutex sleepMu;
      std::condition_variable_any wake;
      std::unique_lock sleepLock(sleepMu);
      // The predicate is always false, so this waits the full delay unless the request's stop
      // token fires first.
      wake.wait_for(sleepLock, request.disconnected(), a.delay, [] { return false; });
    }
    // A client that left, a failed write or a failed flush each end the stream, stamp the time and
    // wake waitStreamAbandoned.
    if (request.disconnected().stop_requested() || !response.write(e) || !response.flush()) {
      std::lock_guard lock(mu_);
      abandoned_ = std::chrono::steady_clock::now();
      changed_.notify_all();
      return;
    }
  }
}

}  // namespace vorlane::test
