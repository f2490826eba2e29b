#pragma once
// Reads the token usage the model service reports inside an answer, whether one JSON body or a stream
// of server-sent events in the Anthropic Messages, Chat Completions or Responses shape. One meter per
// gateway request, used by one thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlane::gateway {

class UsageMeter {
 public:
  // model: the model id the gateway resolved; anthropic: the path is exactly "/v1/messages";
  // stream: the answer is "text/event-stream".
  UsageMeter(std::string model, bool anthropic, bool stream);

  // Each chunk of the answer body, in order.
  void feed(std::string_view chunk);
  // Once, when the answer body ended normally.
  void finish();

  struct Count {
    int64_t tokens = 0;
    bool counted = false;
  };
  Count count() const;

  const std::string& model() const { return model_; }
  bool done() const { return done_; }
  bool seen() const { return seen_; }

  static constexpr std::size_t kMaxLine = 2097152;
  static constexpr std::size_t kMaxBody = 8388608;

 private:
  void handleLine(std::string_view line);
  void handleFrame(std::string_view text);

  std::string model_;
  bool anthropic_;
  bool stream_;
  bool lineOverflow_ = false;
  bool bodyOverflow_ = false;
  bool done_ = false;
  bool seen_ = false;
  std::optional<int64_t> total_, input_, output_, prompt_, completion_, cacheRead_, cacheWrite_;
  std::string buffer_;
};

}  // namespace vorlane::gateway
