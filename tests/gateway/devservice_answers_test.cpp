// The development service's answer knobs that tests and benchmarks set: the size of the text, the
// number of pieces of a stream, and fast mode. Each answer is read back the way the gateway reads it.
#include <gtest/gtest.h>

#include "core/http/client.h"
#include "gateway/usage_meter.h"
#include "service/signin.h"
#include "support/answer_text.h"
#include "support/demo_account.h"

namespace vorlane::gateway {
namespace {

constexpr const char* kModel = "qwen3-coder-plus";
constexpr std::string_view kGreeting = "你好，我是沃岚测试模型。";
// Fast answers report this model and prompt, whatever was asked.
constexpr const char* kFastModel = "vorlane-fast";
constexpr int64_t kFastPrompt = 16;

const char* const kPaths[] = {"/v1/chat/completions", "/v1/responses", "/v1/messages"};

int64_t characters(std::string_view text) {
  int64_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

struct Reply {
  std::size_t requestBytes = 0;
  bool complete = false;
  int status = 0;
  http::Headers headers;
  std::string body;
};

test::AnswerText textOf(const std::string& path, const Reply& reply) {
  return test::answerText(path, reply.body,
                          reply.headers.value("Content-Type").starts_with("text/event-stream"));
}

class DevServiceKnobs : public test::DemoAccountSuite {
 protected:
  void SetUp() override {
    DemoAccountSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(signInNative());
    key_ = native_.Secret;
  }

  static Reply post(const std::string& path, bool stream, const std::string& key,
                    const std::string& prompt = "hello") {
    json::Value message = json::Value::object();
    message.set("role", "user");
    message.set("content", prompt);
    json::Value list = json::Value::array();
    list.push(message);
    json::Value body = json::Value::object();
    body.set("model", kModel);
    body.set(path == "/v1/responses" ? "input" : "messages", list);
    if (stream) body.set("stream", true);

    http::ClientRequest req;
    req.method = "POST";
    req.url = service_->origin() + path;
    // Spaced the way people write JSON by hand: fast mode must still see the stream flag.
    req.body = stream ? "{\"stream\" :  true, " + json::encode(body).substr(1) : json::encode(body);
    req.headers.set("Content-Type", "application/json");
    if (!key.empty()) req.headers.set("Authorization", "Bearer " + key);
    Reply reply;
    reply.requestBytes = req.body->size();
    req.onHeaders = [&](int status, const http::Headers& headers) {
      reply.status = status;
      reply.headers = headers;
    };
    req.onData = [&](std::string_view chunk) {
      reply.body.append(chunk);
      return true;
    };
    reply.complete = http::perform(req).has_value();
    return reply;
  }

  static UsageMeter::Count meter(const std::string& path, const Reply& reply) {
    UsageMeter m(kModel, path == "/v1/messages",
                 reply.headers.value("Content-Type").starts_with("text/event-stream"));
    m.feed(reply.body);
    if (reply.complete) m.finish();
    return m.count();
  }

  // A control call that may be refused: its status.
  static int answersStatus(const std::string& body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = service_->origin() + "/_control/answers";
    req.body = body;
    req.headers.set("Content-Type", "application/json");
    auto res = http::perform(req);
    return res ? res->status : 0;
  }

  std::string key_;
};

TEST_F(DevServiceKnobs, AnswerBytesAndChunksShapeTheTextAndItsUsage) {
  const std::string usual = std::string(kGreeting) + "hello";
  struct Case {
    int answerBytes, chunks;
    std::string text;    // expected; empty: only its size is checked
    std::size_t bytes;   // of the text
    std::size_t pieces;  // of a streamed text
  } cases[] = {
      // Filled up with ASCII text to the exact size, in 10 pieces.
      {1000, 10, "", 1000, 10},
      // Cut between characters: 20 bytes hold six 3-byte characters, in pieces of 4 characters.
      {20, 0, std::string(kGreeting.substr(0, 18)), 18, 2},
      // More pieces than the 17 characters: the rest are empty, the count holds.
      {0, 30, usual, usual.size(), 30},
  };
  for (const auto& c : cases) {
    json::Value knobs = json::Value::object();
    knobs.set("answerBytes", c.answerBytes);
    knobs.set("chunks", c.chunks);
    service_->control("POST", "answers", knobs);
    for (std::string path : kPaths) {
      for (bool stream : {false, true}) {
        SCOPED_TRACE(path + (stream ? " streamed, " : " whole, ") + std::to_string(c.answerBytes) +
                     " bytes, " + std::to_string(c.chunks) + " chunks");
        Reply reply = post(path, stream, key_);
        ASSERT_EQ(reply.status, 200) << reply.body;
        test::AnswerText t = textOf(path, reply);
        EXPECT_EQ(t.whole.size(), c.bytes);
        EXPECT_TRUE(t.whole.starts_with(kGreeting.substr(0, std::min(kGreeting.size(), c.bytes))));
        if (!c.text.empty()) {
          EXPECT_EQ(t.whole, c.text);
        }
        if (stream) {
          EXPECT_EQ(t.pieces.size(), c.pieces);
        }
        // The usage follows the text: its characters are the output tokens.
        UsageMeter::Count counted = meter(path, reply);
        EXPECT_TRUE(counted.counted);
        EXPECT_EQ(counted.tokens, static_cast<int64_t>((reply.requestBytes + 3) / 4) + characters(t.whole));
      }
    }
  }
}

TEST_F(DevServiceKnobs, FastModeAnswersFixedBytesWithoutLookingAtTheRequest) {
  json::Value knobs = json::Value::object();
  knobs.set("fast", true);
  knobs.set("answerBytes", 300);
  knobs.set("chunks", 5);
  json::Value settings = service_->control("POST", "answers", knobs);
  EXPECT_TRUE(settings["fast"].boolean());
  service_->clearRequests();

  std::string first;
  for (std::string path : kPaths) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(path + (stream ? " streamed" : " whole"));
      // No key at all: fast mode checks nothing.
      Reply reply = post(path, stream, "");
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_TRUE(reply.complete);
      EXPECT_EQ(reply.headers.value("Content-Type"), stream ? "text/event-stream" : "application/json");
      test::AnswerText t = textOf(path, reply);
      EXPECT_EQ(t.model, kFastModel);
      EXPECT_EQ(t.whole.size(), 300u);
      EXPECT_TRUE(t.whole.starts_with(kGreeting));
      if (stream) {
        EXPECT_EQ(t.pieces.size(), 5u);
      }
      UsageMeter::Count counted = meter(path, reply);
      EXPECT_TRUE(counted.counted);
      EXPECT_EQ(counted.tokens, kFastPrompt + characters(t.whole));
      // The same bytes every time.
      if (path == "/v1/chat/completions" && !stream) first = reply.body;
    }
  }
  EXPECT_EQ(post("/v1/chat/completions", false, "", "something else entirely").body, first);
  Reply count = post("/v1/messages/count_tokens", false, "");
  EXPECT_EQ(count.body, "{\"input_tokens\":16}");
  EXPECT_TRUE(service_->requestsTo("/v1/chat/completions").items().empty()) << "nothing is logged";
  // Other paths are still the service's own.
  EXPECT_EQ(post("/v1/embeddings", false, "").status, 404);

  // Off again: keys are checked and requests logged as before.
  knobs = json::Value::object();
  knobs.set("fast", false);
  EXPECT_FALSE(service_->control("POST", "answers", knobs)["fast"].boolean());
  EXPECT_EQ(post("/v1/chat/completions", false, "").status, 401);
  EXPECT_EQ(service_->requestsTo("/v1/chat/completions").items().size(), 1u);

  // A reset ends fast mode too.
  knobs.set("fast", true);
  service_->control("POST", "answers", knobs);
  service_->reset();
  EXPECT_EQ(post("/v1/messages", true, "").status, 401);
}

TEST_F(DevServiceKnobs, RefusesKnobsOutOfRange) {
  for (std::string body : {R"({"answerBytes":-1})", R"({"answerBytes":16777217})", R"({"chunks":-1})",
                           R"({"chunks":100001})", R"({"fast":"yes"})", R"({"chunks":2.5})"}) {
    EXPECT_EQ(answersStatus(body), 400) << body;
  }
  // A refused change leaves every setting as it was.
  json::Value now = service_->control("GET", "answers");
  EXPECT_EQ(now["answerBytes"].int64(), 0);
  EXPECT_EQ(now["chunks"].int64(), 0);
  EXPECT_FALSE(now["fast"].boolean());
  EXPECT_EQ(answersStatus(R"({"answerBytes":16777216,"chunks":100000})"), 200);
}

}  // namespace
}  // namespace vorlane::gateway
