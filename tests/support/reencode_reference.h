#pragma once
// The meaning of the gateway's body re-encoding, spelled out with the program's JSON value: decode the
// first value, make every object a map (last duplicate wins, sorted names), set the model, encode.
// The unit tests and the fuzz target compare the gateway's fast path with it.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace vorlane::test {

// Makes every object in the value a map: the last of equal names kept, names sorted.
inline void asMap(json::Value& v) {
  if (v.isArray()) {
    for (auto& item : v.items()) asMap(item);
  } else if (v.isObject()) {
    json::Object kept;
    for (auto& m : v.members()) {
      auto same =
          std::find_if(kept.begin(), kept.end(), [&](const json::Member& k) { return k.key == m.key; });
      if (same != kept.end()) kept.erase(same);
      kept.push_back(std::move(m));
    }
    for (auto& m : kept) asMap(m.value);
    v = json::sortedObject(std::move(kept));
  }
}

// The body re-encoded with the model set; nothing when the text does not start with an object.
inline std::optional<std::string> reencodeReference(std::string_view text, std::string_view model) {
  auto decoded = json::parseFirst(text);
  if (!decoded || !decoded->value.isObject()) return std::nullopt;
  json::Value v = std::move(decoded->value);
  asMap(v);
  v.erase("model");
  json::Object members = std::move(v.members());
  members.push_back({"model", json::Value(model)});
  return json::encode(json::sortedObject(std::move(members)));
}

}  // namespace vorlane::test
