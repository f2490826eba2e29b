// Model answers for the gateway's upstream: Chat Completions, Responses (and its compaction), Anthropic
// Messages and token counting, as one JSON body or, with "stream": true, as server-sent events, each
// carrying usage the way the real services report it. Unknown request members are ignored, so the
// bodies real coding tools send are accepted as they are.
//
// What tests can rely on:
// - The text is kGreeting followed by the first 40 characters of the last text of the last user
//   message that has text (white space around it removed).
// - P = (request body bytes + 3) / 4 prompt tokens and C = the characters of the text as output
//   tokens. An Anthropic request that marks anything with "cache_control" reads P/2 of its prompt
//   from the cache and writes P/4 to it; its input_tokens is the rest. Every shape therefore reports
//   P + C tokens in all.
// - Streams send the text in pieces of 4 characters. A cut stream (control) sends every piece and then
//   drops the connection, before anything that closes the answer or reports its final usage.
// - The controls can size the text (answerBytes) and set the number of pieces (chunks); the token
//   figures follow the text as above.
// - Fast mode (control, or --fast on the command line) answers every model request from bytes made
//   when the settings changed: the usual answer shapes with the model kFastModel, the text kGreeting
//   (sized by answerBytes, in `chunks` pieces), kFastPrompt prompt tokens and no cache figures. The
//   body is only read and searched for "stream": true; nothing is logged or checked. A streamed fast
//   answer is written in one write per piece of text (the events around a piece go with it).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/crypto.h"
#include "devservice/service.h"

namespace vorlane::devservice {

struct FastAnswers {
  struct Shaped {
    std::string whole;                  // the JSON body
    std::vector<std::string> segments;  // the streamed answer, one write each
  };
  Shaped chat, responses, messages, countTokens;
};

namespace {

constexpr std::string_view kGreeting = "你好，我是沃岚测试模型。";
constexpr std::size_t kEchoCharacters = 40;
constexpr std::size_t kPieceCharacters = 4;
constexpr std::string_view kFastModel = "vorlane-fast";
constexpr int64_t kFastPrompt = 16;
constexpr int kMaxAnswerBytes = 16 << 20;
constexpr int kMaxChunks = 100000;

enum class Shape { Chat, Responses, Messages, CountTokens };

struct Endpoint {
  std::string_view path;
  Shape shape;
};
constexpr Endpoint kEndpoints[] = {
    {"/v1/chat/completions", Shape::Chat},
    {"/v1/responses", Shape::Responses},
    {"/v1/responses/compact", Shape::Responses},
    {"/v1/messages", Shape::Messages},
    {"/v1/messages/count_tokens", Shape::CountTokens},
};

bool continuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

int64_t characters(std::string_view text) {
  int64_t n = 0;
  for (char c : text)
    if (!continuationByte(c)) ++n;
  return n;
}

// The first `count` characters of UTF-8 text.
std::string_view firstCharacters(std::string_view text, std::size_t count) {
  std::size_t end = 0, seen = 0;
  while (end < text.size()) {
    if (!continuationByte(text[end]) && seen++ == count) break;
    ++end;
  }
  return text.substr(0, end);
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The last text of a message's content: the content itself when it is a string, else the last text
// part (Claude Code puts its reminders first and the prompt last; tool results have no text).
std::string lastText(const json::Value& content) {
  if (content.isString()) return content.string();
  std::string found;
  for (const auto& part : content.items()) {
    std::string type = part["type"].text();
    if ((type == "text" || type == "input_text") && part["text"].isString() && !part["text"].string().empty())
      found = part["text"].string();
  }
  return found;
}

std::string lastUserText(const json::Value& body, Shape shape) {
  const json::Value& list = shape == Shape::Responses ? body["input"] : body["messages"];
  if (list.isString()) return list.string();
  std::string found;
  for (const auto& item : list.items()) {
    if (item["role"].text() != "user") continue;
    std::string text = lastText(item["content"]);
    if (!text.empty()) found = std::move(text);
  }
  return found;
}

bool mentions(const json::Value& value, std::string_view key) {
  if (value.isObject()) {
    for (const auto& m : value.members())
      if (m.key == key || mentions(m.value, key)) return true;
  } else if (value.isArray()) {
    for (const auto& item : value.items())
      if (mentions(item, key)) return true;
  }
  return false;
}

struct Answer {
  std::string model, text;
  int chunks = 0;  // pieces of a streamed text; 0: pieces of kPieceCharacters
  int64_t prompt = 0, output = 0, cacheRead = 0, cacheWrite = 0;
  int64_t input() const { return prompt - cacheRead - cacheWrite; }
};

// Waits, ending early when the client goes away; false then.
bool pause(Exchange& ex, int ms) {
  std::stop_token gone = ex.req.disconnected();
  if (ms > 0) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, gone, std::chrono::milliseconds(ms), [] { return false; });
  }
  return !gone.stop_requested();
}

// The text in `count` pieces whose character counts differ by at most one, or, for a count of 0, in
// pieces of kPieceCharacters.
std::vector<std::string> pieces(std::string_view text, int count) {
  std::vector<std::string> out;
  if (count <= 0) {
    while (!text.empty()) {
      std::string_view piece = firstCharacters(text, kPieceCharacters);
      out.emplace_back(piece);
      text.remove_prefix(piece.size());
    }
    return out;
  }
  const auto total = static_cast<std::size_t>(characters(text));
  const auto n = static_cast<std::size_t>(count);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t next = (i + 1) * total / n;
    std::string_view piece = firstCharacters(text, next - taken);
    out.emplace_back(piece);
    text.remove_prefix(piece.size());
    taken = next;
  }
  return out;
}

// The text filled up with ASCII text to `bytes`, or cut to at most `bytes` without splitting a
// character; `bytes` of 0 leaves it as it is.
std::string sizedText(std::string text, int bytes) {
  if (bytes <= 0) return text;
  const auto size = static_cast<std::size_t>(bytes);
  if (text.size() > size) {
    std::size_t end = size;
    while (end > 0 && continuationByte(text[end])) --end;
    text.resize(end);
    return text;
  }
  static constexpr std::string_view kFill = " lorem ipsum dolor sit amet";
  text.reserve(size);
  while (text.size() < size) text.append(kFill.substr(0, std::min(kFill.size(), size - text.size())));
  return text;
}

std::string newId(std::string_view prefix) {
  return std::string(prefix) + crypto::randomToken().substr(0, 24);
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The error bodies of the two kinds of service.
void refuseModel(Exchange& ex, Shape shape, int status, std::string_view type, std::string_view message) {
  if (shape == Shape::Messages || shape == Shape::CountTokens) {
    ex.reply(status, object({{"type", "error"}, {"error", object({{"type", type}, {"message", message}})}}));
    return;
  }
  std::string_view code = status == 401 ? "invalid_api_key" : status == 404 ? "model_not_found" : "";
  json::Value error = object({{"message", message}, {"type", type}, {"param", nullptr}});
  error.set("code", code.empty() ? json::Value() : json::Value(code));
  ex.reply(status, object({{"error", std::move(error)}}));
}

// --- Chat Completions ---

json::Value chatUsage(const Answer& a) {
  return object({{"prompt_tokens", a.prompt},
                 {"completion_tokens", a.output},
                 {"total_tokens", a.prompt + a.output},
                 {"prompt_tokens_details", object({{"cached_tokens", 0}})}});
}

json::Value chatChunk(const std::string& id, int64_t created, const Answer& a, json::Value delta,
                      json::Value finish) {
  json::Value choice =
      object({{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}});
  json::Value choices = json::Value::array();
  choices.push(std::move(choice));
  return object({{"id", id},
                 {"object", "chat.completion.chunk"},
                 {"created", created},
                 {"model", a.model},
                 {"choices", std::move(choices)}});
}

// --- Responses ---

json::Value responsesUsage(const Answer& a) {
  return object({{"input_tokens", a.prompt},
                 {"input_tokens_details", object({{"cached_tokens", 0}})},
                 {"output_tokens", a.output},
                 {"output_tokens_details", object({{"reasoning_tokens", 0}})},
                 {"total_tokens", a.prompt + a.output}});
}

json::Value outputText(std::string_view text) {
  return object({{"type", "output_text"}, {"text", text}, {"annotations", json::Value::array()}});
}

json::Value messageItem(const std::string& itemId, std::string_view status, const std::string& text,
                        bool withContent) {
  json::Value content = json::Value::array();
  if (withContent) content.push(outputText(text));
  return object({{"id", itemId},
                 {"type", "message"},
                 {"status", status},
                 {"role", "assistant"},
                 {"content", std::move(content)}});
}

json::Value responseObject(const std::string& id, int64_t created, const Answer& a, std::string_view status,
                           json::Value output, json::Value usage) {
  return object({{"id", id},
                 {"object", "response"},
                 {"created_at", created},
                 {"status", status},
                 {"error", nullptr},
                 {"incomplete_details", nullptr},
                 {"model", a.model},
                 {"output", std::move(output)},
                 {"usage", std::move(usage)}});
}

// --- Anthropic Messages ---

json::Value messagesUsage(const Answer& a, int64_t output) {
  return object({{"input_tokens", a.input()},
                 {"cache_creation_input_tokens", a.cacheWrite},
                 {"cache_read_input_tokens", a.cacheRead},
                 {"output_tokens", output}});
}

json::Value messageObject(const std::string& id, const Answer& a, json::Value content, json::Value stop,
                          int64_t output) {
  return object({{"id", id},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", a.model},
                 {"content", std::move(content)},
                 {"stop_reason", std::move(stop)},
                 {"stop_sequence", nullptr},
                 {"usage", messagesUsage(a, output)}});
}

// --- Answering ---

json::Value wholeAnswer(Shape shape, const Answer& a) {
  int64_t created = unixNow();
  switch (shape) {
    case Shape::CountTokens:
      return object({{"input_tokens", a.prompt}});
    case Shape::Chat: {
      json::Value choice = object({{"index", 0},
                                   {"message", object({{"role", "assistant"}, {"content", a.text}})},
                                   {"finish_reason", "stop"}});
      json::Value choices = json::Value::array();
      choices.push(std::move(choice));
      return object({{"id", newId("chatcmpl-")},
                     {"object", "chat.completion"},
                     {"created", created},
                     {"model", a.model},
                     {"choices", std::move(choices)},
                     {"usage", chatUsage(a)}});
    }
    case Shape::Responses: {
      json::Value output = json::Value::array();
      output.push(messageItem(newId("msg_"), "completed", a.text, true));
      return responseObject(newId("resp_"), created, a, "completed", std::move(output), responsesUsage(a));
    }
    case Shape::Messages: {
      json::Value content = json::Value::array();
      content.push(object({{"type", "text"}, {"text", a.text}}));
      return messageObject(newId("msg_"), a, std::move(content), "end_turn", a.output);
    }
  }
  return nullptr;
}

void streamHeaders(http::ResponseWriter& w) {
  w.headers().set("Content-Type", "text/event-stream");
  w.headers().set("Cache-Control", "no-cache");
  w.setStatus(200);
}

// Writes the events of one answer to the client, or records them for fast mode.
class EventStream {
 public:
  EventStream(Exchange& ex, int chunkDelayMs) : ex_(&ex), chunkDelayMs_(chunkDelayMs) { streamHeaders(ex.w); }
  // Records the bytes instead, in segments that each start with a piece of text (the first one also
  // with the events before it).
  explicit EventStream(std::vector<std::string>& segments) : segments_(&segments) {
    segments_->emplace_back();
  }

  // One event, flushed at once; false when the client is gone.
  bool send(std::string_view name, const json::Value& data) { return sendRaw(name, json::encode(data)); }
  bool sendRaw(std::string_view name, std::string_view data) {
    std::string out;
    if (!name.empty()) out.append("event: ").append(name).append("\n");
    out.append("data: ").append(data).append("\n\n");
    if (segments_) {
      segments_->back() += out;
      return true;
    }
    return ex_->w.write(out) && ex_->w.flush();
  }
  // Before each piece of text after the first.
  bool between() {
    if (segments_) {
      segments_->emplace_back();
      return true;
    }
    return pause(*ex_, chunkDelayMs_);
  }

  // Ends the answer without closing it properly. The server drops a connection whose handler throws
  // after the header went out, which is exactly an upstream that breaks off mid-stream.
  [[noreturn]] void cut() {
    if (ex_) ex_->w.flush();
    throw std::runtime_error("stream cut on purpose");
  }

 private:
  Exchange* ex_ = nullptr;
  std::vector<std::string>* segments_ = nullptr;
  int chunkDelayMs_ = 0;
};

void streamChat(EventStream& s, const Answer& a, bool cut) {
  std::string id = newId("chatcmpl-");
  int64_t created = unixNow();
  if (!s.send("", chatChunk(id, created, a, object({{"role", "assistant"}, {"content", ""}}), nullptr)))
    return;
  bool first = true;
  for (const auto& piece : pieces(a.text, a.chunks)) {
    if (!first && !s.between()) return;
    first = false;
    if (!s.send("", chatChunk(id, created, a, object({{"content", piece}}), nullptr))) return;
  }
  if (cut) s.cut();
  if (!s.send("", chatChunk(id, created, a, json::Value::object(), "stop"))) return;
  json::Value last = object({{"id", id},
                             {"object", "chat.completion.chunk"},
                             {"created", created},
                             {"model", a.model},
                             {"choices", json::Value::array()},
                             {"usage", chatUsage(a)}});
  if (!s.send("", last)) return;
  s.sendRaw("", "[DONE]");
}

void streamResponses(EventStream& s, const Answer& a, bool cut) {
  std::string id = newId("resp_"), itemId = newId("msg_");
  int64_t created = unixNow();
  int64_t sequence = 0;
  auto send = [&](std::string_view type, json::Value data) {
    json::Value event = object({{"type", type}, {"sequence_number", sequence++}});
    for (auto& m : data.members()) event.set(m.key, std::move(m.value));
    return s.send(type, event);
  };
  auto position = [&](json::Value more) {
    json::Value v = object({{"item_id", itemId}, {"output_index", 0}, {"content_index", 0}});
    for (auto& m : more.members()) v.set(m.key, std::move(m.value));
    return v;
  };

  json::Value started = responseObject(id, created, a, "in_progress", json::Value::array(), nullptr);
  if (!send("response.created", object({{"response", started}}))) return;
  if (!send("response.in_progress", object({{"response", started}}))) return;
  if (!send("response.output_item.added",
            object({{"output_index", 0}, {"item", messageItem(itemId, "in_progress", a.text, false)}})))
    return;
  if (!send("response.content_part.added", position(object({{"part", outputText("")}})))) return;
  bool first = true;
  for (const auto& piece : pieces(a.text, a.chunks)) {
    if (!first && !s.between()) return;
    first = false;
    if (!send("response.output_text.delta", position(object({{"delta", piece}})))) return;
  }
  if (cut) s.cut();
  if (!send("response.output_text.done", position(object({{"text", a.text}})))) return;
  if (!send("response.content_part.done", position(object({{"part", outputText(a.text)}})))) return;
  json::Value item = messageItem(itemId, "completed", a.text, true);
  if (!send("response.output_item.done", object({{"output_index", 0}, {"item", item}}))) return;
  json::Value output = json::Value::array();
  output.push(std::move(item));
  send("response.completed", object({{"response", responseObject(id, created, a, "completed",
                                                                 std::move(output), responsesUsage(a))}}));
}

void streamMessages(EventStream& s, const Answer& a, bool cut) {
  json::Value start = messageObject(newId("msg_"), a, json::Value::array(), nullptr, 1);
  if (!s.send("message_start", object({{"type", "message_start"}, {"message", std::move(start)}}))) return;
  if (!s.send("content_block_start", object({{"type", "content_block_start"},
                                             {"index", 0},
                                             {"content_block", object({{"type", "text"}, {"text", ""}})}})))
    return;
  if (!s.send("ping", object({{"type", "ping"}}))) return;
  bool first = true;
  for (const auto& piece : pieces(a.text, a.chunks)) {
    if (!first && !s.between()) return;
    first = false;
    if (!s.send("content_block_delta",
                object({{"type", "content_block_delta"},
                        {"index", 0},
                        {"delta", object({{"type", "text_delta"}, {"text", piece}})}})))
      return;
  }
  if (cut) s.cut();
  if (!s.send("content_block_stop", object({{"type", "content_block_stop"}, {"index", 0}}))) return;
  if (!s.send("message_delta",
              object({{"type", "message_delta"},
                      {"delta", object({{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}})},
                      {"usage", object({{"output_tokens", a.output}})}})))
    return;
  s.send("message_stop", object({{"type", "message_stop"}}));
}

void streamAnswer(EventStream& s, Shape shape, const Answer& a, bool cut) {
  switch (shape) {
    case Shape::Chat:
      return streamChat(s, a, cut);
    case Shape::Responses:
      return streamResponses(s, a, cut);
    case Shape::Messages:
      return streamMessages(s, a, cut);
    case Shape::CountTokens:
      return;
  }
}

// The key of the request: the bearer token, or the Anthropic header.
std::string keyOf(Exchange& ex) {
  std::string key = ex.bearer();
  return key.empty() ? ex.req.headers().value("x-api-key") : key;
}

void answer(State& state, Exchange& ex, Shape shape) {
  const json::Value& body = ex.json();
  std::string model = body["model"].text();
  bool stream = shape != Shape::CountTokens && body["stream"].isBool() && body["stream"].boolean();

  bool keyOk = false, modelOk = false, cut = false;
  AnswerSettings settings;
  {
    std::lock_guard lock(state.mu);
    const Group* group = groupOfKey(state, keyOf(ex));
    keyOk = group != nullptr;
    for (const auto& m : state.models) {
      if (!keyOk || m.item["id"].text() != model) continue;
      for (const auto& g : m.groups) modelOk = modelOk || g == group->id;
    }
    settings = state.answers;
    if (keyOk && modelOk && stream && state.answers.cutStreams != 0) {
      cut = true;
      if (state.answers.cutStreams > 0) --state.answers.cutStreams;
    }
  }
  bool anthropic = shape == Shape::Messages || shape == Shape::CountTokens;
  if (!keyOk) {
    return refuseModel(ex, shape, 401, anthropic ? "authentication_error" : "invalid_request_error",
                       "invalid api key");
  }
  if (!body.isObject()) return refuseModel(ex, shape, 400, "invalid_request_error", "invalid request body");
  if (model.empty()) return refuseModel(ex, shape, 400, "invalid_request_error", "model is required");
  if (!modelOk) {
    return refuseModel(ex, shape, 404, anthropic ? "not_found_error" : "invalid_request_error",
                       "model not found: " + model);
  }

  Answer a;
  a.model = model;
  std::string echo(firstCharacters(trimSpace(lastUserText(body, shape)), kEchoCharacters));
  a.text = sizedText(std::string(kGreeting) + echo, settings.answerBytes);
  a.chunks = settings.chunks;
  a.prompt = static_cast<int64_t>((ex.body.size() + 3) / 4);
  a.output = characters(a.text);
  if (anthropic && mentions(body, "cache_control")) {
    a.cacheRead = a.prompt / 2;
    a.cacheWrite = a.prompt / 4;
  }

  if (!pause(ex, settings.delayMs)) return;
  ex.w.headers().set("x-request-id", newId("req_"));
  if (!stream) return ex.reply(200, wholeAnswer(shape, a));
  EventStream s(ex, settings.chunkDelayMs);
  streamAnswer(s, shape, a, cut);
}

json::Value settingsJSON(const AnswerSettings& a) {
  return object({{"delayMs", a.delayMs},
                 {"chunkDelayMs", a.chunkDelayMs},
                 {"cutStreams", a.cutStreams},
                 {"answerBytes", a.answerBytes},
                 {"chunks", a.chunks},
                 {"fast", a.fast}});
}

// --- Fast mode ---

std::shared_ptr<const FastAnswers> makeFastAnswers(const AnswerSettings& settings) {
  Answer a;
  a.model = std::string(kFastModel);
  a.text = sizedText(std::string(kGreeting), settings.answerBytes);
  a.chunks = settings.chunks;
  a.prompt = kFastPrompt;
  a.output = characters(a.text);
  auto fast = std::make_shared<FastAnswers>();
  auto make = [&](FastAnswers::Shaped& out, Shape shape) {
    out.whole = json::encode(wholeAnswer(shape, a));
    if (shape == Shape::CountTokens) return;
    EventStream recorder(out.segments);
    streamAnswer(recorder, shape, a, false);
  };
  make(fast->chat, Shape::Chat);
  make(fast->responses, Shape::Responses);
  make(fast->messages, Shape::Messages);
  make(fast->countTokens, Shape::CountTokens);
  return fast;
}

const FastAnswers::Shaped& shaped(const FastAnswers& fast, Shape shape) {
  switch (shape) {
    case Shape::Chat:
      return fast.chat;
    case Shape::Responses:
      return fast.responses;
    case Shape::Messages:
      return fast.messages;
    case Shape::CountTokens:
      break;
  }
  return fast.countTokens;
}

std::optional<Shape> shapeOf(std::string_view path) {
  for (const auto& e : kEndpoints)
    if (e.path == path) return e.shape;
  return std::nullopt;
}

// Whether a member "stream" is true, found by looking at the text only: enough for the bodies
// benchmarks send, and far cheaper than decoding them.
bool wantsStream(std::string_view body) {
  constexpr std::string_view kName = "\"stream\"";
  for (std::size_t at = body.find(kName); at != std::string_view::npos; at = body.find(kName, at + 1)) {
    std::string_view rest = trimSpace(body.substr(at + kName.size()));
    if (rest.empty() || rest.front() != ':') continue;
    return trimSpace(rest.substr(1)).starts_with("true");
  }
  return false;
}

void answerFast(http::Request& req, http::ResponseWriter& w, const FastAnswers& fast, Shape shape,
                int delayMs, int chunkDelayMs) {
  auto body = readRequestBody(req, w);
  if (!body) return;
  Exchange ex(req, w, {});
  if (!pause(ex, delayMs)) return;
  w.headers().set("x-request-id", "req_fast");
  const FastAnswers::Shaped& answer = shaped(fast, shape);
  if (shape == Shape::CountTokens || !wantsStream(*body)) {
    w.headers().set("Content-Type", "application/json");
    w.setStatus(200);
    w.write(answer.whole);
    return;
  }
  streamHeaders(w);
  bool first = true;
  for (const auto& segment : answer.segments) {
    if (!first && !pause(ex, chunkDelayMs)) return;
    first = false;
    if (!w.write(segment) || !w.flush()) return;
  }
}

}  // namespace

void addAnswerRoutes(Router& router, State& state) {
  for (const auto& [path, shape] : kEndpoints)
    router.add("POST", std::string(path),
               [&state, shape = shape](Exchange& ex) { answer(state, ex, shape); });
}

void useFastAnswers(State& state) {
  std::lock_guard lock(state.mu);
  state.answers.fast = true;
  state.answers.fastAnswers = makeFastAnswers(state.answers);
}

http::Handler withFastAnswers(State& state, http::Handler next) {
  return [&state, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    std::optional<Shape> shape;
    if (req.method() == "POST" && loopbackPeer(req.remoteAddress())) shape = shapeOf(req.path());
    if (shape) {
      std::shared_ptr<const FastAnswers> fast;
      int delayMs = 0, chunkDelayMs = 0;
      {
        std::lock_guard lock(state.mu);
        fast = state.answers.fastAnswers;
        delayMs = state.answers.delayMs;
        chunkDelayMs = state.answers.chunkDelayMs;
      }
      if (fast) return answerFast(req, w, *fast, *shape, delayMs, chunkDelayMs);
    }
    next(req, w);
  };
}

void addAnswerControls(Router& router, State& state) {
  // {"delayMs"?, "chunkDelayMs"?, "cutStreams"?, "answerBytes"?, "chunks"?, "fast"?}: a wait before
  // each model answer, a wait between the pieces of a streamed one, how many of the next streamed
  // answers break off before their end (-1: all of them, 0: none), the size of the text, the number
  // of pieces of a stream (0 for both: as usual), and fast mode (see the top of this file). Answers the
  // settings. Received model requests are in the request log, except in fast mode.
  router.add("POST", "/_control/answers", [&state](Exchange& ex) {
    const json::Value& body = ex.json();
    std::lock_guard lock(state.mu);
    AnswerSettings next = state.answers;
    auto read = [&](std::string_view name, int& field, int64_t low, int64_t high) {
      const json::Value* v = body.find(name);
      if (!v) return true;
      auto n = v->int64();
      if (!n || *n < low || *n > high) return false;
      field = static_cast<int>(*n);
      return true;
    };
    if (!read("delayMs", next.delayMs, 0, 600000) || !read("chunkDelayMs", next.chunkDelayMs, 0, 600000) ||
        !read("cutStreams", next.cutStreams, -1, 1000000) ||
        !read("answerBytes", next.answerBytes, 0, kMaxAnswerBytes) ||
        !read("chunks", next.chunks, 0, kMaxChunks))
      return ex.refuse(400, "INVALID", "answers");
    if (const json::Value* fast = body.find("fast")) {
      if (!fast->isBool()) return ex.refuse(400, "INVALID", "answers");
      next.fast = fast->boolean();
    }
    next.fastAnswers = next.fast ? makeFastAnswers(next) : nullptr;
    state.answers = next;
    ex.ok(settingsJSON(state.answers));
  });
  router.add("GET", "/_control/answers", [&state](Exchange& ex) {
    std::lock_guard lock(state.mu);
    ex.ok(settingsJSON(state.answers));
  });
}

}  // namespace vorlane::devservice
