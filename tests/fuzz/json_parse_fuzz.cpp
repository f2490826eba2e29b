// The JSON reader must never crash, and whatever it accepts must encode to text it reads back to the
// same value (numbers keep their text, strings their bytes after repair of invalid UTF-8).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = vorlane::json::parseFirst(text);
  auto whole = vorlane::json::parse(text);
  if (whole && !first) std::abort();
  if (!first) return 0;
  if (first->consumed > size) std::abort();
  std::string encoded = vorlane::json::encode(first->value);
  auto again = vorlane::json::parse(encoded);
  if (!again || !(*again == first->value)) std::abort();
  if (vorlane::json::encode(*again) != encoded) std::abort();
  return 0;
}
