/*
 * Tests mergeToolTOML, which turns a tool's TOML text plus top-level values and whole tables into
 * new text. Top-level strings already present are rewritten in place and missing top-level keys go
 * before the first line. Tables that the owned-key predicate accepts are dropped up to the next
 * header, and the given tables are appended at the end with quoted, sorted keys. The codex and
 * kimi helpers build two such requests. The tests check exact bytes, refusal messages, byte order
 * marks, stable output on a second merge, and golden input and output files.
 */
#include "core/toml_merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorlane::toml {
namespace {

// Message expected when the input text does not decode as TOML.
const char* kUnreadable = "工具的 TOML 配置无法读取，已保留原设置。";
// Message expected when the text decodes but the merge cannot be done: a top-level key holding a
// non-string, a result that would define a table twice, or a value TOML cannot hold.
const char* kUnsupported = "此配置格式暂不支持自动连接，已保留原设置。";

const std::string kApi = "http://127.0.0.1:43210/v1";
const std::string kToken = "tok-123";

// True when key begins with every part of prefix in order; a key shorter than the prefix never
// matches.
bool startsWith(const std::vector<std::string>& key, std::initializer_list<const char*> prefix) {
  if (key.size() < prefix.size()) return false;
  std::size_t i = 0;
  for (const char* p : prefix) {
    if (key[i++] != p) return false;
  }
  return true;
}

// What connecting Codex asks of the merge.
Result<std::string> codex(std::string_view text, json::Value model = "gpt-5.1") {
  // model and model_provider are top-level keys; the provider members are listed unsorted here,
  // and kCodexTable shows them written in byte order.
  json::Object top{{"model", std::move(model)}, {"model_provider", "vorlane"}};
  TomlSection provider{{"model_providers", "vorlane"},
                       {{"name", "沃岚"},
                        {"base_url", kApi},
                        {"wire_api", "responses"},
                        {"requires_openai_auth", false},
                        {"experimental_bearer_token", kToken},
                        {"supports_websockets", false}}};
  // The predicate marks the existing tables that belong to this merge: the provider table and any
  // table nested under it are dropped before the new table is appended.
  return mergeToolTOML(text, top, {provider}, [](const std::vector<std::string>& key) {
    return startsWith(key, {"model_providers", "vorlane"});
  });
}

struct RouteModel {
  std::string id;
  bool vision = false;
};

// What connecting Kimi Code asks of the merge.
Result<std::string> kimi(std::string_view text, const std::vector<RouteModel>& models, bool newer = true) {
  // Callers pass at least one model, because the first one becomes default_model.
  json::Object top{{"default_model", "vorlane/" + models.front().id}};
  std::vector<TomlSection> sections{
      {{"providers", "vorlane"}, {{"type", "openai"}, {"base_url", kApi}, {"api_key", kToken}}}};
  for (const auto& m : models) {
    json::Value capabilities = json::Value::array();
    // Without newer and without vision the list stays empty and is written as [].
    if (newer) capabilities.push("tool_use");
    if (m.vision) capabilities.push("image_in");
    sections.push_back({{"models", "vorlane/" + m.id},
                        {{"provider", "vorlane"},
                         {"model", m.id},
                         {"max_context_size", 128000},
                         {"capabilities", capabilities}}});
  }
  // Owns the provider table and every models table whose second key part starts with vorlane/, so
  // tables for models no longer passed are dropped while other models tables are kept.
  return mergeToolTOML(text, top, sections, [](const std::vector<std::string>& key) {
    return startsWith(key, {"providers", "vorlane"}) ||
           (key.size() >= 2 && key[0] == "models" && key[1].rfind("vorlane/", 0) == 0);
  });
}

// The provider table as the codex helper appends it: header parts and member names quoted, and
// members in byte order.
const std::string kCodexTable =
    "[\"model_providers\".\"vorlane\"]\n"
    "\"base_url\" = \"http://127.0.0.1:43210/v1\"\n"
    "\"experimental_bearer_token\" = \"tok-123\"\n"
    "\"name\" = \"沃岚\"\n"
    "\"requires_openai_auth\" = false\n"
    "\"supports_websockets\" = false\n"
    "\"wire_api\" = \"responses\"\n";

TEST(TomlValue, WritesTomlText) {
  struct Case {
    json::Value value;
    std::string toml;
  };
  json::Value nested = json::Object{{"z", 1}, {"a", json::Object{{"k", "v"}}}};
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"say \"hi\"\\\n\t<&>\xE2\x80\xA8", R"("say \"hi\"\\\n\t\u003c\u0026\u003e\u2028")"},
      {"沃岚", "\"沃岚\""},
      {128000, "128000"},
      {true, "true"},
      {false, "false"},
      {json::Array{"tool_use", "image_in"}, R"(["tool_use","image_in"])"},
      {json::Value::array(), "[]"},
      {json::Value::object(), "{  }"},
      // Keys in ascending byte order, each quoted; nested objects are inline tables too.
      {nested, R"({ "a" = { "k" = "v" }, "z" = 1 })"},
      {json::Object{{"\xC3\xA9", 1}, {"b", 2}, {"B", 3}}, "{ \"B\" = 3, \"b\" = 2, \"\xC3\xA9\" = 1 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tomlValue(c.value), c.toml);
    EXPECT_TRUE(decodes("x = " + c.toml)) << c.toml;
  }
}

// Empty or newline-only input leaves nothing to keep: the two top-level keys come first, then an
// empty line and the table.
TEST(TomlMerge, NewFileGetsTopLevelKeysThenTheTable) {
  for (const char* text : {"", "\n"}) {
    auto merged = codex(text);
    ASSERT_TRUE(merged);
    EXPECT_EQ(*merged, "\"model\" = \"gpt-5.1\"\n\"model_provider\" = \"vorlane\"\n\n" + kCodexTable)
        << "input: [" << text << "]";
  }
}

TEST(TomlMerge, ReplacesTopLevelStringsInPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string rest = "\n" + kCodexTable;
  // A key already present is rewritten in place whatever its string form, keeping any comment
  // behind it; only missing keys are prepended. A key under a header such as [profiles.fast] is
  // not top-level, so both keys are prepended.
  const std::vector<Case> cases = {
      {"comment behind the value stays; the missing key goes first",
       "model = \"o3\" # my favourite\napproval_policy = \"never\"\n",
       "\"model_provider\" = \"vorlane\"\nmodel = \"gpt-5.1\" # my favourite\napproval_policy = \"never\"\n" +
           rest},
      {"literal string", "model = 'o3'\nmodel_provider='x'\n",
       "model = \"gpt-5.1\"\nmodel_provider=\"vorlane\"\n" + rest},
      {"multi-line strings", "model = \"\"\"\no3\"\"\"\nmodel_provider = '''\nx\n'''  # old\n",
       "model = \"gpt-5.1\"\nmodel_provider = \"vorlane\"  # old\n" + rest},
      {"quoted key", "\"model\" = \"o3\"\n",
       "\"model_provider\" = \"vorlane\"\n\"model\" = \"gpt-5.1\"\n" + rest},
      {"keys in tables and dotted keys are not top-level values", "[profiles.fast]\nmodel = \"o3\"\n",
       "\"model\" = \"gpt-5.1\"\n\"model_provider\" = \"vorlane\"\n[profiles.fast]\nmodel = \"o3\"\n" + rest},
  };
  for (const auto& c : cases) {
    auto merged = codex(c.text);
    ASSERT_TRUE(merged) << c.name;
    EXPECT_EQ(*merged, c.expected) << c.name;
  }
}

// Numbers, booleans, dates, arrays and inline tables in a top-level key are not replaced, because
// only string values are rewritten; the merge refuses with status 400.
TEST(TomlMerge, RefusesWhenTopLevelKeyHoldsAnotherKind) {
  for (const char* text : {"model = 5\n", "model = true\n", "model = 1979-05-27 07:32:00\n",
                           "model = [\"a\"]\n", "model = { name = \"o3\" }\n", "model_provider = 1.5\n"}) {
    auto merged = codex(text);
    ASSERT_FALSE(merged) << text;
    EXPECT_EQ(merged.error().Message, kUnsupported);
    EXPECT_EQ(merged.error().Status, 400);
  }
}

// A missing value, a table defined twice, a duplicate key, DEL inside a string, an invalid byte
// and an unterminated string all fail decoding with the unreadable message.
TEST(TomlMerge, RefusesTextThatDoesNotDecode) {
  for (const char* text : {"model = ", "[a]\n[a]\n", "a = 1\na = 2\n", "model = \"x\x7F\"\n", "\xFF = 1\n",
                           "a = 'unterminated\n",
                           // reaches an internal assertion of the decoder, which must not abort
                           "[[\\x0d]]\n"}) {
    auto merged = codex(text);
    ASSERT_FALSE(merged) << text;
    EXPECT_EQ(merged.error().Message, kUnreadable);
  }
}

TEST(TomlMerge, NonAsciiTextStandsWhereTomlAllowsIt) {
  // Strings of every form, comments and quoted keys; the line-ending backslash followed by "ö" once
  // drove the decoder into undefined behaviour.
  const std::string text =
      "# 注释：配置\n"
      "model = \"旧模型\" # 「旧」\n"
      "\"名字\" = '沃岚 ＝ ö'\n"
      "a = \"\"\"x\\\n\xC3\xB6 \xEF\xBC\x8C\"\"\"\n"
      "b = '''\n\xE3\x80\x81\xEF\xBB\xBF'''\n";
  auto merged = codex(text);
  ASSERT_TRUE(merged);
  std::string expected = text;
  // 11 is the byte length of the quoted old model: two quote bytes and three three-byte
  // characters.
  expected.replace(expected.find("\"旧模型\""), 11, "\"gpt-5.1\"");
  EXPECT_EQ(*merged, "\"model_provider\" = \"vorlane\"\n" + expected + "\n" + kCodexTable);
  // Outside strings and comments non-ASCII characters are not TOML, full-width signs included.
  for (const char* bad :
       {"\xC3\xB6 = 1\n", "k \xEF\xBC\x9D 1\n", "k = 1 \xE3\x80\x81\n", "k = 1\xC2\xA0\n"}) {
    auto refused = codex(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message, kUnreadable) << bad;
  }
}

TEST(TomlMerge, RefusesResultsThatDoNotDecode) {
  // The table defined again by dotted keys, or a top-level key that already names a table.
  for (const char* text :
       {"model_providers.vorlane.name = \"x\"\n", "[model_providers]\nvorlane = { name = \"x\" }\n",
        "[model_providers]\nvorlane.name = \"x\"\n", "model_providers = \"x\"\n", "model.name = \"x\"\n",
        "[model]\nname = \"x\"\n"}) {
    auto merged = codex(text);
    ASSERT_FALSE(merged) << text;
    EXPECT_EQ(merged.error().Message, kUnsupported);
  }
}

TEST(TomlMerge, RefusesValuesTomlCannotHold) {
  // Compact JSON would write DEL as it is (TOML refuses it) and broken UTF-8 as U+FFFD (not what was
  // asked): neither is written.
  for (std::string model : {"a\x7F", "a\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    auto merged = codex("", model);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().Message, kUnsupported);
  }
  // Header parts, member names and top-level values are checked as well: an invalid byte in a
  // header part, DEL in a member name and a null top-level value are each refused.
  auto badKey = mergeToolTOML("", {}, {{{"models", "vorlane/\xFF"}, {{"a", 1}}}}, nullptr);
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().Message, kUnsupported);
  auto badMember = mergeToolTOML("", {}, {{{"t"}, {{"\x7F", 1}}}}, nullptr);
  EXPECT_FALSE(badMember);
  auto null = mergeToolTOML("", {{"x", nullptr}}, {}, nullptr);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message, kUnsupported);
}

// Dropping an owned table removes its header and every line up to the next header, comments and
// blank lines included. The comment above the first dropped header belongs to the section before
// it and stays. A table whose name only starts like the owned one, such as vorlane_like, is kept.
TEST(TomlMerge, DropsTablesUpToTheNextHeader) {
  const std::string text =
      "model = \"o3\"\n"
      "model_provider = \"vorlane\"\n"
      "\n"
      "# written by an earlier connection\n"
      "[\"model_providers\".\"vorlane\"]\n"
      "name = \"old\" # old name\n"
      "\n"
      "# comment lines in a dropped table go with it\n"
      "[model_providers.vorlane.http_headers]\n"
      "X = \"y\"\n"
      "\n"
      "[model_providers.other]\n"
      "name = \"kept\"\n"
      "\n"
      "[[model_providers.vorlane_like]]\n"
      "name = \"kept too\"\n";
  auto merged = codex(text);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged,
            "model = \"gpt-5.1\"\n"
            "model_provider = \"vorlane\"\n"
            "\n"
            "# written by an earlier connection\n"
            "[model_providers.other]\n"
            "name = \"kept\"\n"
            "\n"
            "[[model_providers.vorlane_like]]\n"
            "name = \"kept too\"\n"
            "\n" +
                kCodexTable);
}

// The appended table needs an empty line before it. A missing final newline is added, then one
// more \n unless the text already ends in a blank line. A line of spaces and tabs counts as blank,
// and the added breaks are \n even after CRLF text.
TEST(TomlMerge, AppendedTablesFollowAnEmptyLine) {
  struct Case {
    const char* text;
    const char* before;  // what stands before the appended table
  };
  // Without a model line to prepend, only the end of the text matters.
  const std::vector<Case> cases = {
      {"[a]\nx = 1\n", "[a]\nx = 1\n\n"},
      {"[a]\nx = 1", "[a]\nx = 1\n\n"},
      {"[a]\nx = 1\n\n", "[a]\nx = 1\n\n"},
      {"[a]\nx = 1\n\n\n", "[a]\nx = 1\n\n\n"},
      {"[a]\nx = 1 # c", "[a]\nx = 1 # c\n\n"},
      {"[a]\r\nx = 1\r\n", "[a]\r\nx = 1\r\n\n"},
      {"[a]\r\nx = 1\r\n\r\n", "[a]\r\nx = 1\r\n\r\n"},
      {"[a]\nx = 1\n  \t\n", "[a]\nx = 1\n  \t\n"},
  };
  for (const auto& c : cases) {
    auto merged = mergeToolTOML(c.text, {}, {{{"t"}, {{"k", 1}}}}, nullptr);
    ASSERT_TRUE(merged) << c.text;
    EXPECT_EQ(*merged, std::string(c.before) + "[\"t\"]\n\"k\" = 1\n") << c.text;
  }
}

// The mark stays at byte 0 and prepended keys go after it; when everything after it is dropped,
// the result is the mark followed by the new content.
TEST(TomlMerge, ByteOrderMarkStaysFirst) {
  const std::string bom = "\xEF\xBB\xBF";
  auto merged = codex(bom + "[model_providers.vorlane]\nname = \"old\"\n");
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, bom + "\"model\" = \"gpt-5.1\"\n\"model_provider\" = \"vorlane\"\n\n" + kCodexTable);
  auto kept = codex(bom + "# mine\nmodel = \"o3\"\n");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, bom + "\"model_provider\" = \"vorlane\"\n# mine\nmodel = \"gpt-5.1\"\n\n" + kCodexTable);
}

// A second merge must give the same bytes, and a merge with another model must change only that
// value, so blank lines and dropped tables must not pile up over repeated runs.
TEST(TomlMerge, ConnectingAgainGivesTheSameBytes) {
  const std::vector<std::string> inputs = {
      "",
      "\xEF\xBB\xBF",
      "model = \"o3\" # mine",
      "[a]\nx = 1",
      "[a]\r\nx = 1\r\n",
      "[model_providers.vorlane]\nname = \"old\"\n\n\n\n",
      "model = \"o3\"\n[model_providers.vorlane]\n[tui]\nx = 1\n[model_providers.vorlane.sub]\n",
      "\xEF\xBB\xBF# c\n[model_providers.other]\nx = 1\n  ",
  };
  for (const auto& text : inputs) {
    auto once = codex(text);
    ASSERT_TRUE(once) << text;
    auto twice = codex(*once);
    ASSERT_TRUE(twice) << text;
    EXPECT_EQ(*twice, *once) << text;
    // Another model: only the model's text changes.
    auto changed = codex(*once, "gpt-5.2");
    ASSERT_TRUE(changed);
    std::string expected = *once;
    // 7 is the length of the model name; find hits its first occurrence, the top-level value,
    // because the appended table does not contain it.
    expected.replace(expected.find("gpt-5.1"), 7, "gpt-5.2");
    EXPECT_EQ(*changed, expected) << text;
  }
}

// Models tables under the owned prefix are dropped however their key is quoted, while other
// providers and models stay. The new provider table and one table per model follow in the order
// given.
TEST(TomlMerge, KimiDropsModelsTheRouteNoLongerOffers) {
  const std::string text =
      "default_model = \"vorlane/old\"\n"
      "\n"
      "[providers.moonshot]\n"
      "type = \"kimi\"\n"
      "\n"
      "[providers.vorlane]\n"
      "type = \"openai\"\n"
      "\n"
      "[models.\"vorlane/old\"]\n"
      "provider = \"vorlane\"\n"
      "\n"
      "[models.\"kimi-k2\"]\n"
      "provider = \"moonshot\"\n"
      "\n"
      "[models.'vorlane/gone']\n"
      "provider = \"vorlane\"\n";
  auto merged = kimi(text, {{"qwen3-coder"}, {"glm-4.5v", true}});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged,
            "default_model = \"vorlane/qwen3-coder\"\n"
            "\n"
            "[providers.moonshot]\n"
            "type = \"kimi\"\n"
            "\n"
            "[models.\"kimi-k2\"]\n"
            "provider = \"moonshot\"\n"
            "\n"
            "[\"providers\".\"vorlane\"]\n"
            "\"api_key\" = \"tok-123\"\n"
            "\"base_url\" = \"http://127.0.0.1:43210/v1\"\n"
            "\"type\" = \"openai\"\n"
            "\n"
            "[\"models\".\"vorlane/qwen3-coder\"]\n"
            "\"capabilities\" = [\"tool_use\"]\n"
            "\"max_context_size\" = 128000\n"
            "\"model\" = \"qwen3-coder\"\n"
            "\"provider\" = \"vorlane\"\n"
            "\n"
            "[\"models\".\"vorlane/glm-4.5v\"]\n"
            "\"capabilities\" = [\"tool_use\",\"image_in\"]\n"
            "\"max_context_size\" = 128000\n"
            "\"model\" = \"glm-4.5v\"\n"
            "\"provider\" = \"vorlane\"\n");
  auto older = kimi("", {{"m"}}, false);
  ASSERT_TRUE(older);
  // With newer false, a model without vision gets an empty capabilities list.
  EXPECT_NE(older->find("\"capabilities\" = []\n"), std::string::npos);
}

// Golden files: NAME.in.toml merged with the settings its name starts with ("codex" or "kimi") gives
// NAME.out.toml, and merging that again changes nothing. VORLANE_UPDATE_GOLDEN=1 rewrites the outputs.
std::filesystem::path goldenDir() {
  // Found next to this source file through __FILE__ rather than through the working directory.
  return std::filesystem::path(__FILE__).parent_path() / "golden" / "toml";
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TomlMergeGolden, KeepsTheUsersLayout) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(goldenDir())) {
    std::string name = entry.path().filename().string();
    // The length check skips a file named only .in.toml, so NAME is never empty.
    if (name.size() > 8 && name.ends_with(".in.toml")) inputs.push_back(entry.path());
  }
  // An empty or wrong directory fails here instead of passing with nothing tested.
  ASSERT_GE(inputs.size(), 5u);
  bool update = std::getenv("VORLANE_UPDATE_GOLDEN") != nullptr;
  for (const auto& in : inputs) {
    std::string name = in.filename().string();
    // Drops the 8 bytes of ".in.toml" to leave NAME.
    name.resize(name.size() - 8);
    auto merge = [&](std::string_view text) {
      return name.starts_with("kimi") ? kimi(text, {{"kimi-k2.5", true}, {"deepseek-v3.2"}}) : codex(text);
    };
    auto merged = merge(readFile(in));
    ASSERT_TRUE(merged) << name << ": " << merged.error().Message;
    auto out = in.parent_path() / (name + ".out.toml");
    // With the variable set the output file is rewritten first, so the comparison passes and only
    // the second-merge check still tests anything.
    if (update) std::ofstream(out, std::ios::binary) << *merged;
    EXPECT_EQ(*merged, readFile(out)) << name;
    auto again = merge(*merged);
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(*again, *merged) << name;
  }
}

}  // namespace
}  // namespace vorlane::toml
