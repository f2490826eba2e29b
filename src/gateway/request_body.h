#pragma once
// A tool's request body as the service gets it: the first JSON value of the body, which must be an
// object, encoded again compactly with the members of every object sorted by name (the last of
// duplicate names wins), strings escaped as the program's JSON encoder does, numbers exactly as
// received, and the model member replaced.
//
// The output equals json::encode of the decoded, sorted value, but it is built from the body's own
// bytes: numbers, literals and strings that need no new escaping are copied as they stand, so a
// large body costs one pass to index it and one to write it, without a value tree of copies.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vorlane::gateway {

class RequestBody {
 public:
  // Indexes the first JSON value of the text (what follows it is not looked at). Fails when that
  // value is not valid JSON or not an object. The text must outlive the RequestBody.
  [[nodiscard]] static Result<RequestBody> parse(std::string_view text);

  // The text form of the top-level "model" member: a string's content, a number's digits, "true" or
  // "false"; empty when absent or of another kind.
  std::string model() const;

  // The body with "model" set to the given string (added in its sorted place when absent).
  std::string encode(std::string_view model) const;

 private:
  enum class Kind : std::uint8_t { Null, True, False, Number, String, Array, Object };
  struct Node {
    Kind kind = Kind::Null;
    // A string whose bytes can be copied as they stand: no escape sequence and nothing the encoder
    // writes differently.
    bool plain = true;
    std::uint32_t begin = 0, end = 0;    // the raw token (strings with their quotes)
    std::uint32_t first = 0, count = 0;  // arrays: children in kids_; objects: pairs in members_
    std::int32_t decoded = -1;           // strings that are not plain: their content in decoded_
  };
  class Parser;

  std::string_view stringContent(std::uint32_t node) const;
  void encodeNode(std::string& out, std::uint32_t node) const;
  void encodeString(std::string& out, std::uint32_t node) const;

  std::string_view text_;
  std::vector<Node> nodes_;
  // Array children, and object members as (key, value) sorted by key without duplicates; node indices.
  std::vector<std::uint32_t> kids_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> members_;
  std::deque<std::string> decoded_;
};

}  // namespace vorlane::gateway
