/*
 * Tests scanExpressions, which walks TOML text that already decodes. For each table header,
 * array-of-tables header and key/value line it returns the decoded key parts, byte offsets and
 * value form. describe turns the result into strings, so a table row can list the expected keys
 * and the exact value bytes between valueStart and valueEnd. Other tests pin offsets counted in
 * bytes, the reported value forms, and failures on broken text.
 */
#include "core/toml_scan.h"

#include "core/toml_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane::toml {
namespace {

// Joins key parts with |, so a dot inside a quoted part stays distinct from a dotted key, as in
// c|d.e.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "|") + p;
  return out;
}

// Each expression as "kind key = value-text", so a table reads like the document it came from.
std::vector<std::string> describe(std::string_view text) {
  // On failure the test is marked and an empty list is returned.
  auto scanned = scanExpressions(text);
  EXPECT_TRUE(scanned) << (scanned ? "" : scanned.error().Message);
  std::vector<std::string> out;
  if (!scanned) return out;
  for (const auto& e : *scanned) {
    switch (e.kind) {
      case ExpressionKind::Table:
        out.push_back("[" + join(e.key) + "]");
        break;
      case ExpressionKind::ArrayTable:
        out.push_back("[[" + join(e.key) + "]]");
        break;
      case ExpressionKind::KeyValue:
        // For key/value lines the value is the exact source slice, so quotes, escapes and inner
        // spacing show as written.
        out.push_back(join(e.key) + " = " +
                      std::string(text.substr(e.valueStart, e.valueEnd - e.valueStart)));
        break;
    }
  }
  return out;
}

struct ScanCase {
  const char* name;
  std::string text;
  std::vector<std::string> expressions;
};

TEST(TomlScan, FindsExpressionsAndExactValueText) {
  // Value text stops before trailing spaces and comments but spans line breaks in multi-line
  // strings and arrays. Keys inside inline tables are not listed, and comment or blank lines give
  // no expression.
  const std::vector<ScanCase> cases = {
      {"bare, quoted and dotted keys",
       "a = 1\n\"b.c\" = 2\n'd' = 3\ne . \"f\" .'g' = 4\n1234 = 5\n",
       {"a = 1", "b.c = 2", "d = 3", "e|f|g = 4", "1234 = 5"}},
      {"escapes in quoted keys are decoded",
       R"("a\"b\\c\u00e9\U0001F600\t" = 1)",
       {"a\"b\\c\xC3\xA9\xF0\x9F\x98\x80\t = 1"}},
      {"headers and arrays of tables",
       "[a]\n[ a . b ]\n[[c.\"d.e\"]]\n[[ c.'f' ]] # note\n",
       {"[a]", "[a|b]", "[[c|d.e]]", "[[c|f]]"}},
      {"comments behind values are not part of them",
       "s = \"x # y\" # comment\nn = 42# c\nb = true\t\n",
       {"s = \"x # y\"", "n = 42", "b = true"}},
      {"the four string forms",
       "a = 'C:\\path'\n"
       "b = \"q\\\"q\"\n"
       "c = \"\"\"\nline \"quoted\" \\\"\"\" ok\n\"\"\"\n"
       "d = '''it's ''two'' '''\n"
       "e = \"\"\"ends with quotes\"\"\"\"\"\n"
       "f = ''''quoted'''' # x\n",
       {"a = 'C:\\path'", "b = \"q\\\"q\"", "c = \"\"\"\nline \"quoted\" \\\"\"\" ok\n\"\"\"",
        "d = '''it's ''two'' '''", "e = \"\"\"ends with quotes\"\"\"\"\"", "f = ''''quoted''''"}},
      {"line-ending backslash in a multi-line string",
       "a = \"\"\"one \\\n   two\"\"\"\nb = 1\n",
       {"a = \"\"\"one \\\n   two\"\"\"", "b = 1"}},
      {"multi-line arrays with comments, strings and brackets inside",
       "a = [\n  \"]\", # a ] in a comment\n  ']]',\n  [1, [2]],\n  { x = \"}\" },\n]\nb = 2\n",
       {"a = [\n  \"]\", # a ] in a comment\n  ']]',\n  [1, [2]],\n  { x = \"}\" },\n]", "b = 2"}},
      {"keys inside inline tables are not expressions",
       "t = { a = 1, \"b\" = { c = [2] } }\n[x]\n",
       {"t = { a = 1, \"b\" = { c = [2] } }", "[x]"}},
      {"dates and times, a space between date and time",
       "a = 1979-05-27 07:32:00Z\nb = 1979-05-27T00:32:00.999999-07:00\nc = 1979-05-27 # day\nd = 07:32:00\n"
       "e = [1979-05-27 07:32:00, 1979-05-28]\n",
       {"a = 1979-05-27 07:32:00Z", "b = 1979-05-27T00:32:00.999999-07:00", "c = 1979-05-27", "d = 07:32:00",
        "e = [1979-05-27 07:32:00, 1979-05-28]"}},
      {"numbers and special floats",
       "a = +1_000\nb = 0xDEAD_beef\nc = -inf\nd = nan\ne = 6.626e-34\n",
       {"a = +1_000", "b = 0xDEAD_beef", "c = -inf", "d = nan", "e = 6.626e-34"}},
      {"CRLF line breaks",
       "a = \"x\"\r\n# c\r\n\r\n[t]\r\nb = '''\r\ny'''\r\n",
       {"a = \"x\"", "[t]", "b = '''\r\ny'''"}},
      {"no line break at the end", "[t]\na = 1 # last", {"[t]", "a = 1"}},
      {"empty and comment-only documents", "\n# only\n  \n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decodes(c.text)) << c.name;  // the scanner's input is a document the decoder accepted
    EXPECT_EQ(describe(c.text), c.expressions) << c.name;
  }
}

TEST(TomlScan, OffsetsCountBytesIncludingByteOrderMark) {
  // "é" is two bytes and the mark three: offsets are bytes, not code points.
  std::string text = "\xEF\xBB\xBF[a]\n  \"k\xC3\xA9\" = 'v'\r\n  [[b]]\n";
  auto scanned = scanExpressions(text);
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 3u);
  const auto& header = (*scanned)[0];
  EXPECT_EQ(header.lineStart, 3u);  // the mark stays before the first line
  // A header's keyStart points past the opening bracket, at the a in byte 4.
  EXPECT_EQ(header.keyStart, 4u);
  const auto& kv = (*scanned)[1];
  // The second line starts at 7, after the mark (3 bytes), "[a]" and \n. Its quoted key starts at
  // 9 after two spaces: quote 9, k 10, é 11 and 12, quote 13, " = " 14 to 16. So the value 'v'
  // spans 17 to 20, end exclusive.
  EXPECT_EQ(kv.lineStart, 7u);
  EXPECT_EQ(kv.keyStart, 9u);
  EXPECT_EQ(kv.key, std::vector<std::string>{"k\xC3\xA9"});
  EXPECT_EQ(kv.valueStart, 17u);
  EXPECT_EQ(kv.valueEnd, 20u);
  EXPECT_EQ(kv.form, ValueForm::LiteralString);
  const auto& array = (*scanned)[2];
  EXPECT_EQ(array.kind, ExpressionKind::ArrayTable);
  // lineStart 22 follows the \r\n, and keyStart 26 skips two spaces and the two brackets.
  EXPECT_EQ(array.lineStart, 22u);
  EXPECT_EQ(array.keyStart, 26u);
}

// Empty strings of the four quote styles are told apart by their opening quotes, and a value that
// is not a string, array or inline table, such as false, reports Other.
TEST(TomlScan, ReportsValueForms) {
  auto scanned =
      scanExpressions("a = \"\"\nb = ''\nc = \"\"\"\"\"\"\nd = ''''''\ne = []\nf = {}\ng = false\n");
  ASSERT_TRUE(scanned);
  std::vector<ValueForm> forms;
  for (const auto& e : *scanned) forms.push_back(e.form);
  EXPECT_EQ(forms, (std::vector<ValueForm>{ValueForm::BasicString, ValueForm::LiteralString,
                                           ValueForm::MultiLineBasicString, ValueForm::MultiLineLiteralString,
                                           ValueForm::Array, ValueForm::InlineTable, ValueForm::Other}));
}

// These all fail: unclosed strings, arrays and headers, a mismatched bracket, a missing key or =,
// a missing value, an invalid escape or lone surrogate in a key, two pairs on one line, a bare CR
// as a line break, too many quotes after a multi-line string, and text after a header.
TEST(TomlScan, FailsOnBrokenText) {
  for (const char* text : {"a = \"open", "a = 'open\n'", "a = \"\"\"open", "a = [1, 2", "a = [1}", "[a",
                           "[[a]", "a 1", "= 1", "a = \"\\q\"", "\"\\uD800\" = 1", "a = 1 b = 2",
                           "a = ", "a = 1\rb = 2", "a = \"\"\"x\"\"\"\"\"\"", "[a] x"}) {
    EXPECT_FALSE(scanExpressions(text)) << text;
  }
}

}  // namespace
}  // namespace vorlane::toml
