/*
 * Checks that RequestBody::parse followed by encode gives byte for byte what reencodeReference
 * gives, and that both refuse the same inputs. The helper fast chains the two calls and returns
 * nullopt when parsing fails, so each check compares two optionals. The fixed cases cover
 * duplicate keys, key order, number spellings, escapes, surrogates, invalid bytes and trailing
 * text. Further tests cover nesting depths around 1000 and how model() reads the top-level member.
 * The last test builds random documents from awkward pieces, and it also checks every prefix of
 * the first one.
 */
#include "gateway/request_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>

#include "core/json.h"
#include "support/reencode_reference.h"

namespace vorlane::gateway {
namespace {

using test::reencodeReference;

// Returns nullopt on a failed parse, so the result has the same type as the reference's and one
// EXPECT_EQ covers both success and refusal.
std::optional<std::string> fast(std::string_view text, std::string_view model) {
  auto body = RequestBody::parse(text);
  if (!body) return std::nullopt;
  return body->encode(model);
}

TEST(RequestBody, EncodesLikeTheJsonValue) {
  // Every case here must be accepted by the reference. The list includes a non-string and a null
  // model, keys that only start with "model", and text after the closing brace.
  const char* cases[] = {
      R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
      R"({})",
      R"({"z":1,"a":2,"m":3})",
      R"( {"b" : [ 1 , 2.50 , -0 , 1e3 , 1.5E+2 , -0.0e-7 ] , "a" : { "y" : true , "x" : false , "w" : null } } )",
      R"({"dup":1,"dup":{"inner":1},"dup":[3]})",
      R"({"outer":{"k":1,"k":2,"a":{"k":3,"k":4}}})",
      ("{\"html\":\"<b>&amp;</b>\",\"line\":\"a\\u2028b\",\"raw line\":\"a\xe2\x80\xa8"
       "b\",\"para\":"
       "\"a\\u2029b\"}"),
      R"({"esc":"\"\\\/\b\f\n\r\t","uni":"\u00e9\u4e2d\uD83D\uDE00","lone":"\ud800x","low":"\udc00","pair":"\uD800\u0041"})",
      R"({"中文":"值","é":"ü","\u0061":"escaped key sorts as a","b":1})",
      "{\"ctl\":\"\\u0001\\u001f\",\"del\":\"\x7f\",\"slash\":\"a/b\"}",
      ("{\"bad utf8\":\"\xff\xfe\",\"overlong\":\"\xc0\xaf\",\"surrogate\":\"\xed\xa0\x80\",\"cut\":"
       "\"\xe4\xb8\"}"),
      R"({"model":5})",
      R"({"model":null,"zz":1})",
      R"({"a":1,"modem":2,"model_x":3,"mod":4})",
      R"({"model":"m"} trailing garbage [)",
      R"({"a":[[[[[]]]]],"b":[{},{"c":{}}]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // Without this assert, a case the reference refused would compare two nullopts and pass
    // without testing any encoding.
    auto want = reencodeReference(text, "the-model");
    ASSERT_TRUE(want);
    EXPECT_EQ(fast(text, "the-model"), want);
  }
}

// Each input is either not a top-level object or has a syntax, number, escape or control-character
// error.
TEST(RequestBody, RefusesWhatTheParserRefuses) {
  const char* cases[] = {
      "",
      "null",
      "[]",
      "\"text\"",
      "12",
      "{",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,}",
      "{\"a\":01}",
      "{\"a\":-}",
      "{\"a\":1.}",
      "{\"a\":1e}",
      "{\"a\":tru}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12G4\"}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"unterminated}",
      "{'a':1}",
      "{\"a\":[1 2]}",
      "{\"a\":\"\\ud800\\uZZZZ\"}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    // The reference is checked as well, so an input it accepts cannot slip in and make the refusal
    // test meaningless.
    EXPECT_FALSE(reencodeReference(text, "m"));
    EXPECT_FALSE(fast(text, "m"));
  }
}

TEST(RequestBody, NestingLimitIsTheParsers) {
  // The object wrapper adds one level, so the nesting here is depth + 1. The test only requires
  // that both sides agree at 1000, 1001 and 1002 levels, whether they encode or refuse.
  for (int depth : {999, 1000, 1001}) {
    SCOPED_TRACE(depth);
    std::string text = "{\"a\":" + std::string(static_cast<std::size_t>(depth), '[') +
                       std::string(static_cast<std::size_t>(depth), ']') + "}";
    EXPECT_EQ(fast(text, "m"), reencodeReference(text, "m"));
  }
}

TEST(RequestBody, ModelIsTheTextOfTheTopLevelMember) {
  struct Case {
    const char* text;
    const char* model;
  } cases[] = {
      {R"({"model":"m-1"})", "m-1"},   {R"({"model":"a\u002fb"})", "a/b"},
      {R"({"model":12.50})", "12.50"}, {R"({"model":true})", "true"},
      {R"({"model":null})", ""},       {R"({"model":["m"]})", ""},
      {R"({"x":{"model":"m"}})", ""},  {R"({"model":"a","model":"b"})", "b"},
      {R"({"Model":"m"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = RequestBody::parse(c.text);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->model(), c.model);
  }
}

// Random documents with awkward strings, and every prefix of one, against the reference.
TEST(RequestBody, AgreesWithTheReferenceOnRandomDocuments) {
  // A fixed seed makes any failing document the same on every run.
  std::mt19937 rng(20260307);
  // The pieces mix escapes, a lone surrogate escape, raw non-ASCII bytes, an escaped quote and
  // "model". Keys built from them can therefore clash with the model member or with each other.
  const std::vector<std::string> pieces = {"a",
                                           "model",
                                           "<",
                                           "&",
                                           "\\n",
                                           "\\u00e9",
                                           "\\ud83d\\ude00",
                                           "\\ud800",
                                           "é",
                                           "中",
                                           "\xe2\x80\xa8",
                                           "\xff",
                                           "\xc3",
                                           "\\\"",
                                           "\\/",
                                           " "};
  // Draws uniformly from 0 to n-1; n must not be 0, because n - 1 would wrap. Every call here
  // passes a positive constant or pieces.size().
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // Past depth 3, kind comes from 0 to 3, which are scalars only, so the recursion stops. Kinds
    // 2 and 3 both give strings, which doubles their weight.
    std::size_t kind = pick(depth > 3 ? 4 : 6);
    if (kind == 0) return pick(2) ? "true" : "null";
    if (kind == 1) {
      const char* numbers[] = {"0", "-0", "12.50", "1e3", "-7E-2", "123456789012345678901234567890"};
      return numbers[pick(6)];
    }
    if (kind <= 3) {
      std::string s = "\"";
      for (std::size_t n = pick(5); n > 0; --n) s += pieces[pick(pieces.size())];
      return s + "\"";
    }
    if (kind == 4) {
      std::string s = "[";
      // n counts down, so a comma follows each element while n > 1. For n = 3 this gives "v,v,v"
      // with no trailing comma.
      for (std::size_t n = pick(4); n > 0; --n) s += value(depth + 1) + (n > 1 ? "," : "");
      return s + "]";
    }
    std::string s = "{";
    for (std::size_t n = pick(5); n > 0; --n) {
      std::string key = "\"" + pieces[pick(pieces.size())] + pieces[pick(pieces.size())] + "\"";
      s += key + ":" + value(depth + 1) + (n > 1 ? "," : "");
    }
    return s + "}";
  };
  for (int i = 0; i < 500; ++i) {
    // Each document has the key "k" twice and one "model" member of random type, so every run also
    // tests duplicate handling and model extraction.
    std::string text = "{\"k\":" + value(0) + ",\"model\":" + value(0) + ",\"k\":" + value(0) + "}";
    SCOPED_TRACE(text);
    ASSERT_EQ(fast(text, "m"), reencodeReference(text, "m"));
    if (i == 0) {
      // Only the first document is cut, at every length from 0 to its full size. Nearly every
      // prefix is incomplete, so this mostly tests that both sides refuse at each possible break
      // point.
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        ASSERT_EQ(fast(text.substr(0, cut), "m"), reencodeReference(text.substr(0, cut), "m")) << cut;
      }
    }
  }
}

}  // namespace
}  // namespace vorlane::gateway
