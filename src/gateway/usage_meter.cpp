/*
 * Extracts the token count of one model answer from its body as it streams by. feed either buffers
 * a whole body up to kMaxBody, or splits a server-sent-event stream into lines up to kMaxLine and
 * passes each complete line to handleLine, which keeps only "data:" payloads. finish handles the
 * last unterminated line, or the buffered body. handleFrame decodes each JSON frame, takes the
 * envelope its type carries usage in, and records the model, the usage fields and the seen_/done_
 * flags. count then totals them once both flags are set; the call order is feed any number of
 * times, finish once, then count.
 */
#include "gateway/usage_meter.h"

#include "core/json.h"

namespace vorlane::gateway {

namespace {

// Each field is accepted only within 0..2^48, so adding the four fields count uses stays far below
// the int64 range.
constexpr int64_t kMaxTokens = int64_t{1} << 48;

struct UsageFields {
  std::optional<int64_t> total, input, output, prompt, completion, cacheRead, cacheWrite;
};

struct Envelope {
  std::string model;
  std::optional<UsageFields> usage;
};

struct Frame {
  Envelope top;
  std::string type;
  std::optional<Envelope> message, response;
};

// Decoding follows record rules: names match without regard to case, null leaves a field empty, and a
// member of the wrong kind makes the whole frame undecodable.
bool readInt(const json::Value& obj, std::string_view key, std::optional<int64_t>& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  auto n = v->int64();
  if (!n) return false;
  out = *n;
  return true;
}

bool readString(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->string();
  return true;
}

// A usage member that is not an object, or holds a field that is not an integer, makes the whole
// frame undecodable.
bool readUsage(const json::Value& obj, std::optional<UsageFields>& out) {
  const json::Value* v = obj.find("usage");
  if (!v || v->isNull()) return true;
  if (!v->isObject()) return false;
  UsageFields u;
  if (!readInt(*v, "total_tokens", u.total) || !readInt(*v, "input_tokens", u.input) ||
      !readInt(*v, "output_tokens", u.output) || !readInt(*v, "prompt_tokens", u.prompt) ||
      !readInt(*v, "completion_tokens", u.completion) ||
      !readInt(*v, "cache_read_input_tokens", u.cacheRead) ||
      !readInt(*v, "cache_creation_input_tokens", u.cacheWrite))
    return false;
  out = u;
  return true;
}

bool readEnvelope(const json::Value& obj, Envelope& out) {
  return readString(obj, "model", out.model) && readUsage(obj, out.usage);
}

bool readNested(const json::Value& obj, std::string_view key, std::optional<Envelope>& out) {
  const json::Value* v = obj.find(key);
  if (!v || v->isNull()) return true;
  if (!v->isObject()) return false;
  Envelope e;
  if (!readEnvelope(*v, e)) return false;
  out = std::move(e);
  return true;
}

// Text that is not valid JSON or not an object yields nullopt, and handleFrame ignores that frame.
std::optional<Frame> decodeFrame(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  Frame f;
  if (!readEnvelope(*parsed, f.top) || !readString(*parsed, "type", f.type) ||
      !readNested(*parsed, "message", f.message) || !readNested(*parsed, "response", f.response))
    return std::nullopt;
  return f;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A later frame overwrites a field only with a present, in-range value. Example: message_start
// giving input 10 and then message_delta giving output 5 leaves both set.
void accept(std::optional<int64_t>& into, const std::optional<int64_t>& value) {
  if (value && *value >= 0 && *value <= kMaxTokens) into = value;
}

}  // namespace

UsageMeter::UsageMeter(std::string model, bool anthropic, bool stream)
    : model_(std::move(model)), anthropic_(anthropic), stream_(stream) {}

void UsageMeter::feed(std::string_view chunk) {
  // Once the body passes kMaxBody, the buffer is freed and everything after is dropped, so finish
  // reads nothing and no count is made.
  if (!stream_) {
    if (bodyOverflow_) return;
    if (buffer_.size() + chunk.size() <= kMaxBody) {
      buffer_.append(chunk);
    } else {
      bodyOverflow_ = true;
      std::string().swap(buffer_);
    }
    return;
  }
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!lineOverflow_) {
      // A line that passes kMaxLine is dropped whole, including its later pieces; the flag resets
      // at that line's newline.
      if (buffer_.size() + piece.size() > kMaxLine) {
        lineOverflow_ = true;
        std::string().swap(buffer_);
      } else {
        buffer_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    // A line split across chunks has been assembled in buffer_ by the time its newline arrives.
    if (!lineOverflow_) handleLine(buffer_);
    lineOverflow_ = false;
    buffer_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

void UsageMeter::finish() {
  if (stream_) {
    // A final stream line without a trailing newline is still handled.
    if (!lineOverflow_ && !buffer_.empty()) handleLine(buffer_);
  } else if (!bodyOverflow_) {
    handleFrame(buffer_);
    // For a whole body, a usage report alone marks the answer complete, whatever handleFrame set
    // before.
    done_ = seen_;
  }
  std::string().swap(buffer_);
}

void UsageMeter::handleLine(std::string_view line) {
  line = trim(line);
  // Only lines starting with exactly "data:" carry frames; "event:" and other fields are ignored.
  if (line.size() < 5 || line.substr(0, 5) != "data:") return;
  handleFrame(trim(line.substr(5)));
}

void UsageMeter::handleFrame(std::string_view text) {
  auto frame = decodeFrame(text);
  if (!frame) return;
  const Envelope* from = nullptr;
  const std::string& type = frame->type;
  // Untyped frames and the "message", "response" and "message_delta" types carry usage at the top
  // level. message_start nests it in "message", and the response end types nest it in "response".
  // message_stop only marks the end, and any other type is ignored.
  if (type.empty() || type == "message" || type == "response" || type == "message_delta") {
    from = &frame->top;
  } else if (type == "message_start") {
    from = frame->message ? &*frame->message : &frame->top;
  } else if (type == "message_stop") {
    done_ = true;
    return;
  } else if (type == "response.completed" || type == "response.incomplete") {
    from = frame->response ? &*frame->response : &frame->top;
    done_ = true;
  } else {
    return;
  }
  // Model ids that are empty or longer than 200 bytes leave the resolved model in place.
  if (!from->model.empty() && from->model.size() <= 200) model_ = from->model;
  if (!from->usage) return;
  const UsageFields& u = *from->usage;
  accept(total_, u.total);
  accept(input_, u.input);
  accept(output_, u.output);
  accept(prompt_, u.prompt);
  accept(completion_, u.completion);
  accept(cacheRead_, u.cacheRead);
  accept(cacheWrite_, u.cacheWrite);
  seen_ = true;
  // An untyped non-Anthropic frame has no separate end event, so a usage report with a total or
  // with both prompt and completion marks the end. Example:
  // {"usage":{"prompt_tokens":12,"completion_tokens":30,"total_tokens":42}} sets done_.
  if (!anthropic_ && type.empty() && (u.total || (u.prompt && u.completion))) done_ = true;
}

UsageMeter::Count UsageMeter::count() const {
  if (!seen_ || !done_) return {};
  // A reported total wins. Otherwise input (or prompt) plus output (or completion) is used, with
  // Anthropic cache reads and writes added. Example: Anthropic input 100, output 20, cache read
  // 300 gives 420.
  if (total_) return {*total_, true};
  std::optional<int64_t> in = input_ ? input_ : prompt_;
  std::optional<int64_t> out = output_ ? output_ : completion_;
  if (!in || !out) return {};
  int64_t sum = *in + *out;
  if (anthropic_) {
    if (cacheRead_) sum += *cacheRead_;
    if (cacheWrite_) sum += *cacheWrite_;
  }
  return {sum, true};
}

}  // namespace vorlane::gateway
