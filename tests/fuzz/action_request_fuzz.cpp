// Decoding the page's action requests must never crash, whatever the body.
#include <cstdint>
#include <string_view>

#include "app/action.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = vorlane::app::decodeActionRequest(body);
  if (decoded) (void)vorlane::app::successEnvelope(vorlane::json::Value(decoded->payload.ID));
  return 0;
}
