#pragma once
// The page's action call: its request body and the envelope of the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace vorlane::app {

struct Payload {
  std::string Phone;
  std::string Password;
  std::string Code;
  std::string ID;
  std::string Action;
  std::string Group;
  std::string Model;
  std::string RequestKey;
  int64_t Amount = 0;
};

struct ActionRequest {
  std::string Action;
  Payload payload;
};

// Decodes the first JSON value of the body as an action request; members match without regard to
// case, unknown members are ignored, and a member of the wrong type makes the whole body invalid.
[[nodiscard]] Result<ActionRequest> decodeActionRequest(std::string_view body);

// {"data":...,"ok":true} and {"error":{"message":...},"ok":false}, each followed by a line feed.
std::string successEnvelope(const json::Value& data);
std::string failureEnvelope(std::string_view message);

}  // namespace vorlane::app
