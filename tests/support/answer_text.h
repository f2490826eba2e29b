#pragma once
// The text of a model answer in any of the three API shapes (chat completions, responses, messages),
// from a whole JSON body or from an event stream.
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::test {

struct AnswerText {
  std::string whole;                // the text
  std::vector<std::string> pieces;  // a stream's text deltas, in order
  std::string model;                // the model the answer names
};

// `path` is the request's path ("/v1/chat/completions", "/v1/responses" or "/v1/messages").
AnswerText answerText(std::string_view path, std::string_view body, bool stream);

}  // namespace vorlane::test
