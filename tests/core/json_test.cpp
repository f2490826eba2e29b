/*
 * Tests the JSON core. parse accepts only a strict single JSON document, and parseFirst reads one
 * value and reports how many bytes it used. Value keeps number text verbatim and offers
 * case-insensitive member lookup. encode and quote write compact text escaped for embedding. The
 * round-trip test ties these together: parse, encode and parse again must give equal values and
 * the same text.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace vorlane::json {
namespace {

// Numbers are kept as their source text, so long integers, 1e400 and trailing zeros come back from
// encode unchanged.
TEST(JsonParse, KeepsNumberTextExactly) {
  for (const char* text : {"0", "-0", "12345678901234567890123", "1.50", "1e400", "-2.5E-3", "0.1"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->numberText(), text);
    EXPECT_EQ(encode(*v), text);
  }
}

// The strict parser refuses what jsonObject tolerates, such as trailing commas and comments, as
// well as leading zeros, bare signs, raw tabs in strings, unquoted names and text after the value.
TEST(JsonParse, RejectsInvalidDocuments) {
  for (const char* text :
       {"",      "  ",        "{",     "[1,]", "{\"a\":1,}", "01",      "1.",       ".5",
        "+1",    "-",         "1e",    "tru",  "nul",        "\"\\x\"", "\"a\tb\"", "{a:1}",
        "[1 2]", "{\"a\" 1}", "\"abc", "1 2",  "{\"a\":1}x", "NaN",     "// c\n1"}) {
    EXPECT_FALSE(parse(text)) << text;
  }
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
  auto p = parseFirst(R"({"a":[1,2]} trailing garbage {)");
  ASSERT_TRUE(p);
  EXPECT_EQ(encode(p->value), R"({"a":[1,2]})");
  // consumed counts bytes up to the closing brace only, 11 here, not the space or text after it.
  EXPECT_EQ(p->consumed, 11u);
  EXPECT_FALSE(parseFirst(R"({"a":[1,2)"));  // cut off
}

TEST(JsonParse, DecodesEscapesAndSurrogates) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
}

// Nesting is capped somewhere between 100 and 5000 levels, so the deeper input fails while the
// shallower one parses.
TEST(JsonParse, RefusesExcessiveNesting) {
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_FALSE(parse(deep));
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse(ok));
}

// operator[] and find ignore case and take the last match, findExact compares bytes, and a missing
// name or a non-object gives null or nullptr instead of failing.
TEST(JsonValue, MemberLookupIgnoresCaseAndLastWins) {
  auto v = parse(R"({"ID":"a","id":"b","Port":1,"port":2,"Other":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["id"].string(), "b");
  EXPECT_EQ((*v)["iD"].string(), "b");
  EXPECT_EQ((*v)["PORT"].numberText(), "2");
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(v->findExact("ID")->string(), "a");
  EXPECT_TRUE((*v)["Other"].isNull());
  EXPECT_TRUE(Value(1)["x"].isNull());  // lookups on non-objects are empty
}

// text() gives strings unquoted and other scalars as their source text, but empty for null, arrays
// and objects; int64() succeeds only for integer text that fits, so INT64_MIN passes, one above
// INT64_MAX fails, and 1.0 or 1e2 are not integers.
TEST(JsonValue, LenientTextAndIntegers) {
  struct Case {
    const char* json;
    std::string text;
    std::optional<int64_t> integer;
  } cases[] = {
      {R"("abc")", "abc", std::nullopt},
      {"12", "12", 12},
      {"-9223372036854775808", "-9223372036854775808", INT64_MIN},
      {"9223372036854775808", "9223372036854775808", std::nullopt},
      {"1.0", "1.0", std::nullopt},
      {"1e2", "1e2", std::nullopt},
      {"true", "true", std::nullopt},
      {"null", "", std::nullopt},
      {"[1]", "", std::nullopt},
      {"{}", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(v->text(), c.text) << c.json;
    EXPECT_EQ(v->int64(), c.integer) << c.json;
  }
}

TEST(JsonEncode, EscapesForSafeEmbedding) {
  EXPECT_EQ(quote("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(quote("line\xE2\x80\xA8sep\xE2\x80\xA9"), R"("line\u2028sep\u2029")");
  EXPECT_EQ(quote(std::string("\x01\x1f\n\t\\", 5)), R"("\u0001\u001f\n\t\\")");
  EXPECT_EQ(quote("bad\xff\xfe utf8 \xC3"), R"("bad\ufffd\ufffd utf8 \ufffd")");
  EXPECT_EQ(quote("中文"), "\"中文\"");
}

// Members encode in the order they were set, set on an existing name replaces the value where it
// stands, and sortedObject orders its members by name.
TEST(JsonEncode, CompactInStoredOrderAndSortedMaps) {
  Value record = Value::object();
  record.set("ID", "x");
  record.set("Port", 8);
  record.set("Tokens", sortedObject({{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(encode(record), R"({"ID":"x","Port":8,"Tokens":{"a":"1","b":"2"}})");
  record.set("Port", 9);  // replaced in place
  EXPECT_EQ(encode(record), R"({"ID":"x","Port":9,"Tokens":{"a":"1","b":"2"}})");
  EXPECT_EQ(encode(Value(Array{nullptr, true, 1.5, "s"})), R"([null,true,1.5,"s"])");
}

// The shortest text that reads back as the same double is printed, with an exponent only for large
// or small magnitudes such as 1e21 and 1e-7.
TEST(JsonEncode, DoublesPrintShortest) {
  EXPECT_EQ(formatDouble(0.1), "0.1");
  EXPECT_EQ(formatDouble(100), "100");
  EXPECT_EQ(formatDouble(1e21), "1e+21");
  EXPECT_EQ(formatDouble(1e-7), "1e-7");
  EXPECT_EQ(formatDouble(-2.5), "-2.5");
  EXPECT_EQ(formatDouble(123456789012), "123456789012");
}

TEST(JsonRoundTrip, ParseEncodeParseIsStable) {
  const char* doc = R"({"z":[1,2,{"y":"\u003c"}],"a":{"b":null,"c":false},"n":-1.25e+10})";
  auto v = parse(doc);
  ASSERT_TRUE(v);
  std::string once = encode(*v);
  auto again = parse(once);
  ASSERT_TRUE(again);
  EXPECT_EQ(*v, *again);
  EXPECT_EQ(encode(*again), once);
}

}  // namespace
}  // namespace vorlane::json
