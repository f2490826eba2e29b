/*
 * Checks UsageMeter on answer bodies fed in chunks: the token total, whether a count was taken,
 * and the model name it reports. Its constructor takes the asked model and two flags: one for the
 * message-event answer shape and one for streamed versus single-body answers. Each case feeds its
 * chunks in order, calls finish only when the answer ended normally, then reads count() and
 * model(). Separate tests cover the per-line and per-body size limits.
 */
#include "gateway/usage_meter.h"

#include <gtest/gtest.h>

namespace vorlane::gateway {
namespace {

struct Case {
  const char* name;
  bool anthropic, stream;
  std::vector<std::string> chunks;
  bool finished;
  UsageMeter::Count want;
  // Stays "asked" unless the answer names a model the meter accepts.
  std::string model = "asked";
};

TEST(UsageMeter, CountsEachAnswerShape) {
  // Worked totals, case by case. Message events give 100 + 50 + 20 = 170, because the delta's 20
  // output tokens replace the start's 1. Chat answers give 7 + 5 = 12, but a total_tokens of 13
  // wins. The responses shape counts only on completion: 3 + 4 = 7. Negative or fractional values
  // are ignored, leaving 10 + 2 = 12. A 201-character model name is not taken.
  const Case cases[] = {
      {"anthropic stream",
       true,
       true,
       {"event: message_start\ndata: "
        "{\"type\":\"message_start\",\"message\":{\"model\":\"claude-x\",\"usage\":{"
        "\"input_tokens\":100,\"cache_read_input_tokens\":50,\"output_tokens\":1}}}\n\n",
        "event: message_delta\r\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":20}}\r\n\r\n",
        "data: {\"type\":\"message_stop\"}\n\n"},
       true,
       {170, true},
       "claude-x"},
      {"chat stream, usage in the last chunk",
       false,
       true,
       {"data: {\"choices\":[]}\n\ndata: "
        "{\"model\":\"m1\",\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":5}}\n\n",
        "data: [DONE]\n\n"},
       true,
       {12, true},
       "m1"},
      {"chat stream with total",
       false,
       true,
       {"data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":5,\"total_tokens\":13}}\n"},
       true,
       {13, true}},
      {"responses stream completed",
       false,
       true,
       {"event: response.created\ndata: {\"type\":\"response.created\",\"response\":{}}\n\n",
        "data: "
        "{\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":4}}}"
        "\n"},
       true,
       {7, true}},
      {"responses stream cut before completion",
       false,
       true,
       {"data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n"},
       false,
       {0, false}},
      {"last data line without a line feed",
       false,
       true,
       {"data: {\"usage\":{\"total_tokens\":9}}"},
       true,
       {9, true}},
      {"body split across chunks",
       false,
       false,
       {"{\"model\":\"m2\",\"usa", "ge\":{\"prompt_tokens\":2,\"completion_tokens\":3}}"},
       true,
       {5, true},
       "m2"},
      {"body that never ended normally",
       false,
       false,
       {"{\"usage\":{\"total_tokens\":9}}"},
       false,
       {0, false}},
      {"negative number keeps the earlier value",
       true,
       true,
       {"data: "
        "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}}\n",
        "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":-5}}\n",
        "data: {\"type\":\"message_stop\"}\n"},
       true,
       {12, true}},
      {"wrongly typed frame is ignored",
       true,
       true,
       {"data: "
        "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}}\n",
        "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":1.5}}\n",
        "data: {\"type\":\"message_stop\"}\n"},
       true,
       {12, true}},
      {"anthropic without stop is not done",
       true,
       true,
       {"data: "
        "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10,\"output_tokens\":2}}}\n"},
       true,
       {0, false}},
      {"over-long model name is not taken",
       false,
       false,
       {"{\"model\":\"" + std::string(201, 'x') + "\",\"usage\":{\"total_tokens\":1}}"},
       true,
       {1, true}},
  };
  // A case with finished false stands for an answer that ended abnormally. Its count stays {0,
  // false} even when usage was already fed.
  for (const auto& c : cases) {
    UsageMeter m("asked", c.anthropic, c.stream);
    for (const auto& chunk : c.chunks) m.feed(chunk);
    if (c.finished) m.finish();
    auto got = m.count();
    EXPECT_EQ(got.counted, c.want.counted) << c.name;
    EXPECT_EQ(got.tokens, c.want.tokens) << c.name;
    EXPECT_EQ(m.model(), c.model) << c.name;
  }
}

// The line that goes past kMaxLine is dropped up to its line feed, so its 999 never counts. The
// next line is still read and gives 4.
TEST(UsageMeter, OverlongLineIsSkippedWithoutLosingTheNext) {
  UsageMeter m("x", false, true);
  m.feed("data: {\"pad\":\"");
  std::string filler(UsageMeter::kMaxLine, 'a');
  m.feed(filler);
  m.feed("\",\"usage\":{\"total_tokens\":999}}\n");
  m.feed("data: {\"usage\":{\"total_tokens\":4}}\n");
  m.finish();
  EXPECT_EQ(m.count().tokens, 4);
}

// A body over kMaxBody is never counted, even though its usage came first.
TEST(UsageMeter, OversizedBodyIsNotRead) {
  UsageMeter m("x", false, false);
  m.feed("{\"usage\":{\"total_tokens\":4},\"pad\":\"");
  m.feed(std::string(UsageMeter::kMaxBody, 'a'));
  m.feed("\"}");
  m.finish();
  EXPECT_FALSE(m.count().counted);
}

}  // namespace
}  // namespace vorlane::gateway
