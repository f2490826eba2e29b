// The development service's model answers, read the way the gateway reads them: each shape, streamed
// and not, must carry the text tests rely on and usage that the usage meter counts.
#include <chrono>

#include <gtest/gtest.h>

#include "core/http/client.h"
#include "gateway/usage_meter.h"
#include "service/native_api.h"
#include "service/signin.h"
#include "support/answer_text.h"
#include "support/demo_account.h"

namespace vorlane::gateway {
namespace {

// Sent as the model of every request and given to the meter by default.
constexpr const char* kModel = "qwen3-coder-plus";

// 40 characters are echoed: the Chinese letters count one each, and the tail is cut.
constexpr const char* kPrompt = " \n0123456789你好世界abcdefghijklmnopqrstuvwxyz和更多的字\n";
// The greeting's 12 characters followed by the prompt's first 40 characters after its leading
// blank and newline: 12 + 40 = 52 = kAnswerTokens.
constexpr const char* kAnswer = "你好，我是沃岚测试模型。0123456789你好世界abcdefghijklmnopqrstuvwxyz";
constexpr int64_t kAnswerTokens = 52;

// A parse failure records a test failure and yields a default Value, so the test can go on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Chunks are kept as delivered so tests can tell that a stream was flushed in pieces.
struct Reply {
  bool complete = false;  // the body ended normally
  int status = 0;
  http::Headers headers;
  std::vector<std::string> chunks;
  std::string body() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

// The data lines of an event stream, in order.
std::vector<json::Value> events(const std::string& body, std::vector<std::string>* names = nullptr) {
  // Splits on '\n'. "event: " lines are collected into `names` when it is given, and "data: "
  // payloads are parsed as JSON except "[DONE]", which is kept as a string. Other lines are
  // skipped, and a last line without a newline is still read.
  std::vector<json::Value> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    start = end + 1;
    if (line.starts_with("event: ") && names) names->emplace_back(line.substr(7));
    if (!line.starts_with("data: ")) continue;
    std::string_view data = line.substr(6);
    out.push_back(data == "[DONE]" ? json::Value("[DONE]") : parse(data));
  }
  return out;
}

std::string answerText(const std::string& path, bool stream, const std::string& body) {
  return test::answerText(path, body, stream).whole;
}

class DevServiceAnswers : public test::DemoAccountSuite {
 protected:
  // Stops if the base setup failed; each test needs a native key.
  void SetUp() override {
    DemoAccountSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(signInNative());
    ASSERT_FALSE(native_.Secret.empty());
  }

  // POSTs the body with the key as the bearer token (or in "x-api-key"); the body is read in pieces
  // as they arrive.
  Reply post(const std::string& path, const json::Value& body, const std::string& key,
             bool anthropicHeader = false) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = service_->origin() + path;
    req.body = json::encode(body);
    req.headers.set("Content-Type", "application/json");
    // With `anthropicHeader` the key goes in "x-api-key" even when empty; otherwise
    // "Authorization" is set only for a non-empty key, so "" sends no credentials.
    if (anthropicHeader) {
      req.headers.set("x-api-key", key);
    } else if (!key.empty()) {
      req.headers.set("Authorization", "Bearer " + key);
    }
    Reply reply;
    req.onHeaders = [&](int status, const http::Headers& headers) {
      reply.status = status;
      reply.headers = headers;
    };
    req.onData = [&](std::string_view chunk) {
      reply.chunks.emplace_back(chunk);
      return true;
    };
    // `complete` is true only when perform succeeds; a cut stream can still have status 200.
    reply.complete = http::perform(req).has_value();
    return reply;
  }

  // Feeds the answer to a meter as the gateway would, in small pieces so lines split across chunks.
  static UsageMeter::Count meter(const std::string& path, const Reply& reply, std::string model = kModel) {
    // Whether the answer is a stream comes from the response's Content-Type, not from the request.
    bool stream = reply.headers.value("Content-Type").starts_with("text/event-stream");
    UsageMeter m(std::move(model), path == "/v1/messages", stream);
    std::string body = reply.body();
    // Seven-byte pieces split lines and JSON across feeds. finish() is called only on a complete
    // body, so a cut stream is never finished.
    for (std::size_t i = 0; i < body.size(); i += 7) m.feed(std::string_view(body).substr(i, 7));
    if (reply.complete) m.finish();
    return m.count();
  }

  // Responses paths, including "/compact", send "input"; the others send "messages" together with
  // max_tokens 64.
  static json::Value request(const std::string& path, bool stream, const std::string& prompt = kPrompt) {
    json::Value message = json::Value::object();
    message.set("role", "user");
    message.set("content", prompt);
    json::Value body = json::Value::object();
    body.set("model", kModel);
    if (path.starts_with("/v1/responses")) {
      json::Value input = json::Value::array();
      input.push(message);
      body.set("input", input);
    } else {
      json::Value messages = json::Value::array();
      messages.push(message);
      body.set("messages", messages);
      body.set("max_tokens", 64);
    }
    if (stream) body.set("stream", true);
    return body;
  }
  // The ceiling of the encoded body's bytes over 4, e.g. 41 bytes give 11. post() encodes the body
  // the same way, so this matches what was sent.
  static int64_t promptTokens(const json::Value& body) {
    return static_cast<int64_t>((json::encode(body).size() + 3) / 4);
  }
};

TEST_F(DevServiceAnswers, EveryShapeAnswersTheTextWithUsageTheMeterCounts) {
  struct Case {
    std::string path;
    bool stream;
    // For chat the last data line is the string "[DONE]"; for the others it is the "type" of the
    // last event.
    std::string lastEvent;  // of a stream: what closes it
  } cases[] = {
      {"/v1/chat/completions", false, ""},  {"/v1/chat/completions", true, "[DONE]"},
      {"/v1/responses", false, ""},         {"/v1/responses", true, "response.completed"},
      {"/v1/responses/compact", false, ""}, {"/v1/responses/compact", true, "response.completed"},
      {"/v1/messages", false, ""},          {"/v1/messages", true, "message_stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.stream ? " streamed" : " whole"));
    json::Value body = request(c.path, c.stream);
    Reply reply = post(c.path, body, native_.Secret);
    ASSERT_EQ(reply.status, 200) << reply.body();
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.headers.value("Content-Type"), c.stream ? "text/event-stream" : "application/json");
    EXPECT_FALSE(reply.headers.value("x-request-id").empty());
    EXPECT_EQ(answerText(c.path, c.stream, reply.body()), kAnswer);

    if (c.stream) {
      std::vector<json::Value> all = events(reply.body());
      ASSERT_FALSE(all.empty());
      const json::Value& last = all.back();
      EXPECT_EQ(last.isString() ? last.text() : last["type"].text(), c.lastEvent);
      // More than one chunk shows that each event is flushed separately.
      EXPECT_GT(reply.chunks.size(), 1u) << "events are flushed one by one";
    }
    UsageMeter::Count counted = meter(c.path, reply);
    EXPECT_TRUE(counted.counted);
    // Input tokens come from the body size; output tokens are the 52 characters of kAnswer.
    EXPECT_EQ(counted.tokens, promptTokens(body) + kAnswerTokens);
  }
}

TEST_F(DevServiceAnswers, AnthropicUsageSplitsCachedInput) {
  // The shape Claude Code sends: a system list, tools, metadata, reminders before the prompt, and
  // cache marks; the unknown members are ignored.
  json::Value body = parse(R"({
    "model": "qwen3-coder-plus", "max_tokens": 32000, "stream": true,
    "system": [{"type": "text", "text": "You are Claude Code.", "cache_control": {"type": "ephemeral"}}],
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "<system-reminder>context</system-reminder>"},
        {"type": "text", "text": "写一个函数", "cache_control": {"type": "ephemeral"}}]},
      {"role": "assistant", "content": [{"type": "text", "text": "好的"}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "t1", "content": "done"},
        {"type": "text", "text": "再解释一下"}]}],
    "tools": [{"name": "Bash", "description": "run", "input_schema": {"type": "object"}}],
    "metadata": {"user_id": "someone"}, "thinking": {"type": "enabled", "budget_tokens": 1024},
    "temperature": 1
  })");
  Reply reply = post("/v1/messages", body, native_.Secret, true);
  ASSERT_EQ(reply.status, 200) << reply.body();
  // Only the last user text is echoed, not the reminder or the tool result: 12 + 5 = 17 output
  // tokens.
  EXPECT_EQ(answerText("/v1/messages", true, reply.body()), "你好，我是沃岚测试模型。再解释一下");

  std::vector<std::string> names;
  std::vector<json::Value> all = events(reply.body(), &names);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "message_stop");
  int64_t p = promptTokens(body);
  const json::Value& usage = all.front()["message"]["usage"];
  // The prompt tokens are split as p / 2 read, p / 4 created and the rest as input, e.g. p = 10
  // gives 5, 2 and 3, which sum to p.
  EXPECT_EQ(usage["cache_read_input_tokens"].int64(), p / 2);
  EXPECT_EQ(usage["cache_creation_input_tokens"].int64(), p / 4);
  EXPECT_EQ(usage["input_tokens"].int64(), p - p / 2 - p / 4);
  // The event just before the closing one carries the output tokens.
  EXPECT_EQ(all[all.size() - 2]["usage"]["output_tokens"].int64(), 17);
  UsageMeter::Count counted = meter("/v1/messages", reply);
  EXPECT_TRUE(counted.counted);
  // The meter counts the whole prompt, cached parts included, plus the 17 output tokens.
  EXPECT_EQ(counted.tokens, p + 17);

  // count_tokens answers the same p for the same body.
  json::Value count = parse(post("/v1/messages/count_tokens", body, native_.Secret, true).body());
  EXPECT_EQ(json::encode(count), "{\"input_tokens\":" + std::to_string(p) + "}");
}

TEST_F(DevServiceAnswers, ResponsesTakeTheLastUserPromptOfACodexConversation) {
  json::Value body = parse(R"({
    "model": "qwen3-coder-plus", "instructions": "You are Codex.", "stream": true, "store": false,
    "input": [
      {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "rules"}]},
      {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "<environment_context/>"}]},
      {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "say hi"}]}],
    "tools": [], "tool_choice": "auto", "parallel_tool_calls": false, "reasoning": null,
    "include": [], "prompt_cache_key": "abc"
  })");
  Reply reply = post("/v1/responses", body, native_.Secret);
  ASSERT_EQ(reply.status, 200) << reply.body();
  // The last user message's text is echoed: 12 + 6 = 18 output tokens.
  EXPECT_EQ(answerText("/v1/responses", true, reply.body()), "你好，我是沃岚测试模型。say hi");
  std::vector<std::string> names;
  std::vector<json::Value> all = events(reply.body(), &names);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(names.front(), "response.created");
  const json::Value& completed = all.back()["response"];
  EXPECT_EQ(completed["status"].text(), "completed");
  EXPECT_EQ(completed["output"].items().at(0)["content"].items().at(0)["text"].text(),
            "你好，我是沃岚测试模型。say hi");
  EXPECT_EQ(completed["usage"]["total_tokens"].int64(), promptTokens(body) + 18);
}

TEST_F(DevServiceAnswers, RefusesWrongKeysAndModelsLikeARealService) {
  auto legacy =
      service::login({}, *account_, test::kLegacyPhone, test::kDemoPassword, test::kDemoDevice, false);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().Message;
  auto coderKey = service::sharedKey({}, *account_, native_, "coder", true);
  ASSERT_TRUE(coderKey.has_value()) << coderKey.error().Message;
  auto coderSecret = service::revealKey({}, *account_, native_, *coderKey);
  ASSERT_TRUE(coderSecret.has_value());

  // A null model removes the "model" member instead of setting it.
  auto withModel = [](json::Value body, const char* model) {
    if (model) {
      body.set("model", model);
    } else {
      body.erase("model");
    }
    return body;
  };
  struct Case {
    const char* name;
    std::string path, key;
    const char* model;  // nullptr: none
    int status;
    std::string errorType;
  } cases[] = {
      {"installation key", "/v1/chat/completions", legacy->Secret, kModel, 200, ""},
      {"group key of another group", "/v1/chat/completions", *coderSecret, kModel, 200, ""},
      {"no key", "/v1/chat/completions", "", kModel, 401, "invalid_request_error"},
      {"unknown key", "/v1/messages", "sk-vorlane-unknown", kModel, 401, "authentication_error"},
      {"unknown model", "/v1/chat/completions", native_.Secret, "gpt-9", 404, "invalid_request_error"},
      {"unknown model, anthropic", "/v1/messages", native_.Secret, "gpt-9", 404, "not_found_error"},
      {"model outside the key's group", "/v1/responses", *coderSecret, "deepseek-v4.1-flash-1017", 404,
       "invalid_request_error"},
      {"no model", "/v1/responses", native_.Secret, nullptr, 400, "invalid_request_error"},
  };
  for (const auto& c : cases) {
    Reply reply = post(c.path, withModel(request(c.path, false), c.model), c.key);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body();
    if (c.status != 200) {
      // The error type depends on the path: "/v1/messages" answers with "authentication_error" and
      // "not_found_error" where the other paths use "invalid_request_error".
      EXPECT_EQ(parse(reply.body())["error"]["type"].text(), c.errorType) << c.name;
    }
  }
  // A body that is a JSON array rather than an object is refused with 400.
  Reply array = post("/v1/chat/completions", json::Value::array(), native_.Secret);
  EXPECT_EQ(array.status, 400);

  // A disabled key stops working at once.
  json::Value disable = json::Value::object();
  disable.set("phone", test::kNativePhone);
  disable.set("group", "coder");
  service_->control("POST", "keys/disable", disable);
  EXPECT_EQ(post("/v1/messages", request("/v1/messages", false), *coderSecret).status, 401);

  // Each model request is in the log with the key it came with.
  auto seen = service_->requestsTo("/v1/chat/completions");
  ASSERT_GE(seen.items().size(), 2u);
  EXPECT_EQ(seen.items()[0]["Authorization"].text(), "Bearer " + legacy->Secret);
  // The logged body is the encoded request, byte for byte.
  EXPECT_EQ(seen.items()[0]["body"].text(), json::encode(request("/v1/chat/completions", false)));
}

TEST_F(DevServiceAnswers, CutStreamsLeaveTheMeterWithoutUsage) {
  json::Value cut = json::Value::object();
  cut.set("cutStreams", 3);
  // Three cuts, one used by each streamed path below.
  service_->control("POST", "answers", cut);
  for (std::string path : {"/v1/chat/completions", "/v1/responses", "/v1/messages"}) {
    SCOPED_TRACE(path);
    Reply reply = post(path, request(path, true), native_.Secret);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.complete) << "the connection is dropped";
    EXPECT_EQ(answerText(path, true, reply.body()), kAnswer) << "the text arrives before the cut";
    // Without finish() the meter has no usage to count.
    EXPECT_FALSE(meter(path, reply).counted);
  }
  // Only streams are cut, and only as many as asked.
  EXPECT_TRUE(post("/v1/messages", request("/v1/messages", false), native_.Secret).complete);
  Reply whole = post("/v1/messages", request("/v1/messages", true), native_.Secret);
  EXPECT_TRUE(whole.complete);
  EXPECT_TRUE(meter("/v1/messages", whole).counted);
}

TEST_F(DevServiceAnswers, DelaysHoldTheAnswerAndItsPieces) {
  json::Value delays = json::Value::object();
  delays.set("delayMs", 300);
  delays.set("chunkDelayMs", 20);
  service_->control("POST", "answers", delays);
  // The time covers the whole exchange, including the first delay and the waits between pieces.
  auto started = std::chrono::steady_clock::now();
  Reply reply = post("/v1/chat/completions", request("/v1/chat/completions", true), native_.Secret);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(reply.complete);
  // 52 characters in pieces of 4: 13 pieces, 12 waits between them.
  EXPECT_GE(took, std::chrono::milliseconds(300 + 12 * 20));
  // Each piece is its own chunk, so there are at least 13.
  EXPECT_GE(reply.chunks.size(), 13u);
  EXPECT_EQ(service_->control("GET", "answers")["delayMs"].int64(), 300);

  // A reset puts the delays back to 0.
  service_->reset();
  EXPECT_EQ(service_->control("GET", "answers")["delayMs"].int64(), 0);
}

}  // namespace
}  // namespace vorlane::gateway
