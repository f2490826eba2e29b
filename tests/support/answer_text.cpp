/*
 * Extracts the answer text and model name from a model reply for tests. A whole JSON body is read
 * by fixed paths for each request path. An event stream is scanned line by line, and its text
 * deltas are collected and joined.
 */
#include "support/answer_text.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace vorlane::test {

namespace {

// A parse failure is recorded as a non-fatal test failure, and a null Value is returned so the
// caller's lookups can go on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Any path other than chat completions or messages is read in the responses shape. .at(0) throws
// when the list is empty.
AnswerText wholeText(std::string_view path, std::string_view body) {
  AnswerText t;
  json::Value v = parsed(body);
  t.model = v["model"].text();
  if (path == "/v1/chat/completions") {
    t.whole = v["choices"].items().at(0)["message"]["content"].text();
  } else if (path == "/v1/messages") {
    t.whole = v["content"].items().at(0)["text"].text();
  } else {
    t.whole = v["output"].items().at(0)["content"].items().at(0)["text"].text();
  }
  return t;
}

}  // namespace

AnswerText answerText(std::string_view path, std::string_view body, bool stream) {
  if (!stream) return wholeText(path, body);
  AnswerText t;
  std::size_t start = 0;
  // A last line with no trailing newline is still read, because `end` falls back to the body size.
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    // Only "data: {" lines carry JSON events, so event names, blank lines and a "[DONE]" marker
    // are skipped. substr(6) removes "data: ".
    if (!line.starts_with("data: {")) continue;
    json::Value e = parsed(line.substr(6));
    // The model is taken from the first event: a top-level model if it is a string, otherwise
    // message.model.
    if (t.model.empty()) t.model = e["model"].isString() ? e["model"].text() : e["message"]["model"].text();
    // A chat chunk whose delta also carries a role is not collected as text.
    if (path == "/v1/chat/completions" && !e["choices"].items().empty() &&
        e["choices"].items()[0]["delta"].find("content") &&
        e["choices"].items()[0]["delta"].find("role") == nullptr) {
      t.pieces.push_back(e["choices"].items()[0]["delta"]["content"].text());
    } else if (e["type"].text() == "content_block_delta") {
      t.pieces.push_back(e["delta"]["text"].text());
    } else if (e["type"].text() == "response.output_text.delta") {
      t.pieces.push_back(e["delta"].text());
    } else if (e["type"].text() == "response.created") {
      t.model = e["response"]["model"].text();
    }
  }
  // The whole text is the pieces joined in order.
  for (const auto& p : t.pieces) t.whole += p;
  return t;
}

}  // namespace vorlane::test
