/*
 * Tests the comment-tolerant JSON editing layer. jsonSet changes only the parts of the text that
 * the dotted setting keys reach, and keeps comments, spacing and line endings. jsonObject reads
 * text with comments and trailing commas into a Value. plainText blanks comments without moving
 * any byte offset. checkStructure decides before writing whether each dotted path can be reached.
 * Every successful edit must read back through jsonObject, and every refusal is checked by its
 * message and a 400 status.
 */
#include "core/json_edit.h"

#include <gtest/gtest.h>

namespace vorlane::json {
namespace {

// Message expected when the text itself cannot be read as an object: a top-level list or null,
// text that is not JSON, an unclosed comment, or a leading byte order mark.
const char* kFormat = "工具的配置格式暂不支持，已保留原文件。";
// Message expected when the text reads but a setting cannot be written: a list standing on the
// dotted path, or a value, name or number that cannot be encoded.
const char* kStructure = "工具的配置结构暂不支持，已保留原设置。";

// Builds an object Value that keeps members in the given order, so a test can show that the writer
// sorts them rather than keeping insertion order.
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Object o;
  for (const auto& [k, v] : members) o.push_back(Member{k, v});
  return Value(std::move(o));
}

// One jsonSet row: settings apply to input in order and the result must equal want byte for byte,
// including the newline that appears when the input ends right at the closing brace.
struct SetCase {
  const char* name;
  std::string input;
  Settings settings;
  std::string want;
};

TEST(JsonSet, EditsTextInPlace) {
  // Missing keys are spliced in compact form before the closing brace of the innermost existing
  // object, with a comma only when the last member lacks one; e.g. {"a":1} with b=true gives
  // {"a":1,"b":true}. A string or null on the path is replaced by a new object, names match after
  // unescaping, and of two equal names the last is edited.
  const SetCase cases[] = {
      {"empty text becomes an object", "", {{"model", "m"}}, "{\"model\":\"m\"}\n"},
      {"blank text becomes an object", " \n\t", {{"a.b", 1}}, "{\"a\":{\"b\":1}}\n"},
      {"existing value replaced, comments kept",
       "{\n  // chosen model\n  \"model\": \"old\", /* why */\n  \"other\": 1\n}\n",
       {{"model", "new"}},
       "{\n  // chosen model\n  \"model\": \"new\", /* why */\n  \"other\": 1\n}\n"},
      {"missing key goes before the closing brace", "{\"a\":1}", {{"b", true}}, "{\"a\":1,\"b\":true}\n"},
      {"missing intermediate objects are created",
       "{\n  \"a\": 1\n}\n",
       {{"env.ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}},
       "{\n  \"a\": 1\n,\"env\":{\"ANTHROPIC_BASE_URL\":\"http://127.0.0.1:9\"}}\n"},
      {"innermost existing object receives the key",
       "{\"env\": {\"X\": \"1\"}, \"z\": 0}",
       {{"env.Y", "2"}},
       "{\"env\": {\"X\": \"1\",\"Y\":\"2\"}, \"z\": 0}\n"},
      {"empty object holding a comment", "{ // nothing yet\n}", {{"a", 1}}, "{ // nothing yet\n\"a\":1}\n"},
      {"trailing comma gets no second comma", "{\"a\":1,\n}", {{"b", 2}}, "{\"a\":1,\n\"b\":2}\n"},
      {"trailing comma behind a comment",
       "{\"a\":[1,2,], // list\n}",
       {{"b", 2}},
       "{\"a\":[1,2,], // list\n\"b\":2}\n"},
      {"string standing on the path becomes an object",
       "{\"env\":\"x\"}",
       {{"env.A", 1}},
       "{\"env\":{\"A\":1}}\n"},
      {"null standing on the path becomes an object",
       "{\"env\": null}",
       {{"env.A.B", 1}},
       "{\"env\": {\"A\":{\"B\":1}}}\n"},
      {"the last of equal names is set", "{\"a\":1,\"a\":2}", {{"a", 3}}, "{\"a\":1,\"a\":3}\n"},
      {"names are matched decoded",
       "{\"\\u0065nv\":{}}",
       {{"env.K", "v"}},
       "{\"\\u0065nv\":{\"K\":\"v\"}}\n"},
      {"comment between name and value",
       "{\"a\": /* } \"x\" [ */ 1}",
       {{"a", 2}},
       "{\"a\": /* } \"x\" [ */ 2}\n"},
      {"comment markers inside strings are text",
       "{\"url\":\"http://x/*y*/\", \"s\": \"//\"}",
       {{"b", 1}},
       "{\"url\":\"http://x/*y*/\", \"s\": \"//\",\"b\":1}\n"},
      {"CRLF and non-ASCII kept",
       "{\r\n  \"名字\": \"值\", // 注释\r\n  \"env\": {}\r\n}\r\n",
       {{"env.K", "沃岚"}},
       "{\r\n  \"名字\": \"值\", // 注释\r\n  \"env\": {\"K\":\"沃岚\"}\r\n}\r\n"},
      {"objects are written with sorted members",
       "{}",
       {{"p", obj({{"b", 1}, {"a", obj({{"d", Array{obj({{"y", 1}, {"x", 2}})}}, {"c", nullptr}})}})}},
       "{\"p\":{\"a\":{\"c\":null,\"d\":[{\"x\":2,\"y\":1}]},\"b\":1}}\n"},
      {"settings apply in order and the same key twice keeps one value",
       "{\"model\":\"a\"}",
       {{"model", "b"}, {"env.M", "x"}, {"model", "c"}},
       "{\"model\":\"c\",\"env\":{\"M\":\"x\"}}\n"},
      {"whole objects and lists replaced",
       "{\"a\":{\"x\":[1,{}]}}",
       {{"a", Array{"s"}}},
       "{\"a\":[\"s\"]}\n"},
      {"numbers keep their text and strings their escapes",
       "{\"n\": 1.50e3}",
       {{"m", Value::number("-0.10")}, {"s", "<a&b>\t\"\\"}},
       "{\"n\": 1.50e3,\"m\":-0.10,\"s\":\"\\u003ca\\u0026b\\u003e\\t\\\"\\\\\"}\n"},
      {"text after the document is kept", "{\"a\":1}\n\n", {{"a", 2}}, "{\"a\":2}\n\n"},
  };
  for (const auto& c : cases) {
    auto got = jsonSet(c.input, c.settings);
    // ASSERT stops at a failing row because dereferencing got below would be invalid on error.
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message;
    EXPECT_EQ(*got, c.want) << c.name;
    // What we write must itself be readable by the next run.
    EXPECT_TRUE(jsonObject(*got)) << c.name;
  }
}

// The second run finds model and env.A already present and replaces them in place, so nothing is
// appended twice and the bytes stay equal.
TEST(JsonSet, RepeatedRunsDoNotGrowTheFile) {
  std::string text = "{\n  \"model\": \"x\" // keep\n}\n";
  Settings s{{"model", "y"}, {"env.A", "1"}};
  auto once = jsonSet(text, s);
  ASSERT_TRUE(once);
  auto twice = jsonSet(*once, s);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*once, *twice);
}

// Top-level and parse problems give the format message, while obstacles on the path and values
// that cannot be encoded give the structure message; both use status 400.
TEST(JsonSet, Refusals) {
  struct Case {
    const char* name;
    std::string input;
    Settings settings;
    const char* message;
  };
  const Case cases[] = {
      {"list on the path", "{\"env\":[1]}", {{"env.A", 1}}, kStructure},
      {"list deeper on the path", "{\"a\":{\"b\":[]}}", {{"a.b.c", 1}}, kStructure},
      {"top level is a list", "[1]", {{"a", 1}}, kFormat},
      {"top level is null", "null", {{"a", 1}}, kFormat},
      {"not JSON", "{\"a\":}", {{"a", 1}}, kFormat},
      {"unclosed block comment", "{\"a\":1} /* open", {{"a", 1}}, kFormat},
      {"value with invalid UTF-8", "{}", {{"a", std::string("\xff")}}, kStructure},
      {"name with invalid UTF-8", "{}", {{std::string("a.\xc3"), 1}}, kStructure},
      {"malformed number", "{}", {{"a", Value::number("1x")}}, kStructure},
  };
  for (const auto& c : cases) {
    auto got = jsonSet(c.input, c.settings);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message, c.message) << c.name;
    EXPECT_EQ(got.error().Status, 400) << c.name;
  }
}

// Comments before, inside and after the object are skipped, and so are trailing commas in arrays
// and objects; comment markers inside a string stay text, as the "//x" value shows.
TEST(JsonObject, ToleratesCommentsAndTrailingCommas) {
  auto v = jsonObject("// head\n{\"a\": [1, 2,], /* b */ \"b\": {\"c\": \"//x\",},\n}\n// tail");
  ASSERT_TRUE(v) << v.error().Message;
  EXPECT_EQ(encode(*v), R"({"a":[1,2],"b":{"c":"//x"}})");
}

// Empty or non-object input, a lone comma, doubled commas, a comma after the closing brace, an
// unclosed comment, a missing colon and a leading UTF-8 byte order mark are all refused with the
// format message.
TEST(JsonObject, RefusesWhatIsNotAnObject) {
  for (const char* text : {"", "[]", "null", "\"s\"", "1", "{,}", "[,]", "{\"a\":1,,}", "{\"a\":1},", "{/* x",
                           "{\"a\" 1}", "\xef\xbb\xbf{}"}) {
    auto v = jsonObject(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Message, kFormat) << text;
  }
}

// Each comment byte and each trailing comma becomes a space, but line breaks inside and after
// comments stay, so the length is unchanged and every offset points at the same token as in the
// original.
TEST(JsonObject, BlankingKeepsOffsets) {
  std::string text = "{\"a\":1, // x\r\n/* y\n z */ \"b\":[2,],}";
  auto plain = plainText(text);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), text.size());
  EXPECT_EQ(*plain, "{\"a\":1,     \r\n    \n      \"b\":[2 ] }");
}

// Only the parts before the last are inspected: a missing or null part ends the walk as
// acceptable, an object continues it, and a string or list refuses. With equal names the last
// decides, so dup counts as the number 1.
TEST(CheckStructure, WalksEveryPartButTheLast) {
  auto doc = jsonObject(R"({"env":"x","a":{"b":null,"c":[1],"d":{}},"n":null,"dup":{},"dup":1})");
  ASSERT_TRUE(doc);
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"env", true},        // the last part may hold anything
      {"env.X", false},     // a string on the path
      {"a.b.x", true},      // null stops the check
      {"a.c.x", false},     // a list on the path
      {"a.c", true},        // replaced whole
      {"a.d.e.f", true},    // absent stops the check
      {"n.x.y", true},      // null at top level
      {"missing.x", true},  // absent
      {"dup.x", false},     // the last of equal names counts
  };
  for (const auto& c : cases) {
    auto got = checkStructure(*doc, {{c.path, 1}});
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    if (!got) {
      EXPECT_EQ(got.error().Message, kStructure) << c.path;
    }
  }
}

}  // namespace
}  // namespace vorlane::json
