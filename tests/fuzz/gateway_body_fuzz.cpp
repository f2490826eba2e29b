// The gateway's re-encoding of a request body must never crash and must give exactly what the JSON
// value gives: the first value decoded, every object made a map (last duplicate wins, names sorted),
// the model set, encoded again. Both must also agree on which bodies they refuse.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "gateway/request_body.h"
#include "support/reencode_reference.h"

using namespace vorlane;
using test::asMap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = gateway::RequestBody::parse(text);
  auto value = json::parseFirst(text);
  const bool object = value && value->value.isObject();
  if (body.has_value() != object) std::abort();
  if (!object) return 0;

  json::Value v = std::move(value->value);
  asMap(v);
  const json::Value* m = v.findExact("model");
  if (body->model() != (m ? m->text() : std::string())) std::abort();

  v.erase("model");
  json::Object members = std::move(v.members());
  members.push_back({"model", json::Value("fuzz-model")});
  if (body->encode("fuzz-model") != json::encode(json::sortedObject(std::move(members)))) std::abort();
  return 0;
}
