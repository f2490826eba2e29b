/*
 * Exercises the YAML editor: each test hands text and an edit callback to yamlTransform, which
 * parses the text, runs the edit on the root Node and returns new text or an error carrying a
 * message and status 400. The edits use ymap, which finds or creates a mapping under a key, and
 * yset, which replaces a key's value whole. readBack parses output again through yamlDoc and data
 * so values can be compared as decoded data rather than as text. The golden test runs the same
 * connect edit over checked-in input files, compares the result with the stored output, and
 * requires a second run to change nothing.
 */
#include "core/yaml_edit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorlane::yaml {
namespace {

// Expected in the refusal table below for text that does not parse, including a key written twice
// in different spellings.
constexpr const char* kUnreadable = "工具的配置格式暂不支持，已保留原文件。";
// Expected in the refusal table when the document is not a single top-level mapping: a list, a
// scalar, only comments, or an empty document.
constexpr const char* kNotOneMapping = "工具配置格式暂不支持，已保留原设置。";
// Expected in the refusal table when the edit meets something it will not change: a non-mapping on
// the path, an alias or anchor, or a key or value that is not UTF-8.
constexpr const char* kUnsupported = "工具的配置结构暂不支持，已保留原设置。";

using Edit = std::function<Status(Node&)>;

// Builds a JSON object by calling set once per pair, in the order the pairs are given, so tests
// can write nested values inline.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v.set(k, val);
  return v;
}

// What the Hermes Agent rule does, plus one top-level scalar: existing and missing mappings, a
// value replaced whole, a list, strings that need quotes and one that does not.
Status connect(Node& root) {
  // If "providers" exists but is not a mapping, ymap fails and VORLANE_TRY returns that error from
  // connect before anything else is set.
  VORLANE_TRY(Node * providers, ymap(root, "providers"));
  // Replaces the whole "vorlane" entry; ReplacesValueWholeAndKeepsSiblings shows stale keys and
  // comments inside it are dropped and the new keys are written in sorted order.
  VORLANE_CHECK(yset(*providers, "vorlane",
                     object({{"name", "沃岚"},
                             {"base_url", "http://127.0.0.1:41234/v1"},
                             {"api_key", "0123456789abcdef"},
                             {"api_mode", "chat_completions"},
                             {"models", json::Array{"qwen3-coder-plus", "kimi-k2"}}})));
  // "model" is found again when present, so keys such as temperature beside it survive.
  VORLANE_TRY(Node * model, ymap(root, "model"));
  VORLANE_CHECK(yset(*model, "provider", "vorlane"));
  VORLANE_CHECK(yset(*model, "default", "qwen3-coder-plus"));
  // The value holds a colon but is still expected plain in block output.
  return yset(root, "defaultModel", "custom_provider:vorlane/qwen3-coder-plus");
}

// The Goose rule.
Status goose(Node& root) {
  // Three top-level scalars come first, so a new file lists them in this order ahead of providers.
  VORLANE_CHECK(yset(root, "GOOSE_PROVIDER", "vorlane"));
  VORLANE_CHECK(yset(root, "GOOSE_MODEL", "kimi-k2"));
  VORLANE_CHECK(yset(root, "active_provider", "vorlane"));
  VORLANE_TRY(Node * providers, ymap(root, "providers"));
  // Two levels are created on demand: providers, then vorlane inside it.
  VORLANE_TRY(Node * vorlane, ymap(*providers, "vorlane"));
  VORLANE_CHECK(yset(*vorlane, "enabled", true));
  VORLANE_CHECK(yset(*vorlane, "configured", true));
  return yset(*vorlane, "model", "kimi-k2");
}

// Uses an empty-object fallback so blank text still gives a root; a parse failure is recorded with
// EXPECT_TRUE and an empty Value is returned, so the caller's comparisons fail instead of
// crashing.
json::Value readBack(const std::string& text) {
  auto doc = yamlDoc(text, json::Value::object());
  EXPECT_TRUE(doc) << text;
  if (!doc || !doc->root()) return {};
  return data(*doc->root());
}

// VORLANE_SOURCE_DIR, when set, takes precedence so the test finds the golden files when run from
// a build tree; otherwise the path is resolved beside this source file through __FILE__.
std::filesystem::path goldenDir() {
  const char* source = std::getenv("VORLANE_SOURCE_DIR");
  if (source) return std::filesystem::path(source) / "tests/core/golden/yaml";
  return std::filesystem::path(__FILE__).parent_path() / "golden/yaml";
}

// Binary mode keeps line endings byte for byte, so the golden comparison sees exactly what
// yamlTransform wrote.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty and whitespace-only text both produce one flow mapping; keys keep the order in which the
// edit added them, down to the nested provider.
TEST(YamlTransform, NewFileIsOneFlowMappingInOrderOfAdding) {
  for (const char* text : {"", "  \n\t\r\n"}) {
    auto out = yamlTransform(text, goose);
    ASSERT_TRUE(out) << out.error().Message;
    EXPECT_EQ(*out,
              "{GOOSE_PROVIDER: vorlane, GOOSE_MODEL: kimi-k2, active_provider: vorlane, providers: "
              "{vorlane: {enabled: true, configured: true, model: kimi-k2}}}\n");
  }
}

// A block file keeps block style but is re-indented to four spaces; the existing GOOSE_MODEL is
// changed in place, the new provider goes after openai, and new top-level keys are appended at the
// end.
TEST(YamlTransform, BlockFileStaysBlockWithFourSpaces) {
  auto out = yamlTransform("GOOSE_MODEL: gpt-4o\nproviders:\n  openai:\n    enabled: false\n", goose);
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_EQ(*out,
            "GOOSE_MODEL: kimi-k2\n"
            "providers:\n"
            "    openai:\n"
            "        enabled: false\n"
            "    vorlane:\n"
            "        enabled: true\n"
            "        configured: true\n"
            "        model: kimi-k2\n"
            "GOOSE_PROVIDER: vorlane\n"
            "active_provider: vorlane\n");
}

// Every case must come back as an error, with no text, carrying the exact message and status 400.
TEST(YamlTransform, RefusesWithoutWriting) {
  struct Case {
    const char* name;
    std::string text;
    Edit edit;
    const char* message;
  };
  // Makes an edit that first walks into the given key, so the refusal comes from ymap meeting
  // something that is not a mapping.
  auto setUnder = [](const char* key) {
    return [key](Node& root) -> Status {
      VORLANE_TRY(Node * n, ymap(root, key));
      return yset(*n, "vorlane", "x");
    };
  };
  // Grouped as not one mapping, then unreadable text (the quoted 'model' counts as the same key as
  // model), then structures on the path, then bytes that are not UTF-8, and finally an edit whose
  // own error message must pass through unchanged.
  const Case cases[] = {
      {"top-level list", "- a\n- b\n", connect, kNotOneMapping},
      {"only comments", "# nothing here\n\n# at all\n", connect, kNotOneMapping},
      {"top-level scalar", "hello\n", connect, kNotOneMapping},
      {"empty document", "---\n", connect, kNotOneMapping},
      {"unclosed flow", "a: [1, 2\n", connect, kUnreadable},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", connect, kUnreadable},
      {"lone carriage return", "a: 1\rb: 2\n", connect, kUnreadable},
      {"NUL byte", std::string("a: b\0c\n", 7), connect, kUnreadable},
      {"invalid UTF-8 in a directive", "%YAM\xac\n---\na: 1\n", connect, kUnreadable},
      {"later document broken", "a: 1\n---\nb: [\n", connect, kUnreadable},
      {"tab as indentation", "a:\n\tb: 1\n", connect, kUnreadable},
      {"key twice", "model: a\nother: 1\n'model': b\n", connect, kUnreadable},
      {"nested key twice", "a: {b: 1, \"b\": 2}\n", connect, kUnreadable},
      {"empty value on the way", "providers:\nmodel: {}\n", setUnder("providers"), kUnsupported},
      {"null value on the way", "providers: null\n", setUnder("providers"), kUnsupported},
      {"list on the way", "providers:\n  - openai\n", setUnder("providers"), kUnsupported},
      {"scalar on the way", "providers: openai\n", setUnder("providers"), kUnsupported},
      {"alias on the way", "base: &b {a: 1}\nproviders: *b\n", setUnder("providers"), kUnsupported},
      {"anchor replaced under its alias", "providers: &p {a: 1}\nother: *p\n",
       [](Node& root) { return yset(root, "providers", "x"); }, kUnsupported},
      {"value not UTF-8", "a: 1\n", [](Node& root) { return yset(root, "b", "\xff\xfe"); }, kUnsupported},
      {"key not UTF-8", "a: 1\n", [](Node& root) { return ymap(root, "\xc3").map([](Node*) {}); },
       kUnsupported},
      {"edit fails", "a: 1\n", [](Node&) -> Status { return tl::make_unexpected(fail("编辑失败")); },
       "编辑失败"},
  };
  for (const Case& c : cases) {
    auto out = yamlTransform(c.text, c.edit);
    ASSERT_FALSE(out) << c.name << ": " << *out;
    EXPECT_EQ(out.error().Message, c.message) << c.name;
    // The edit's own error is also expected to carry 400.
    EXPECT_EQ(out.error().Status, 400) << c.name;
  }
}

// Each string is one that a YAML reader could take for a bool, null, number, date, indicator,
// comment or escape, or that holds control or non-ASCII bytes; written through yset, each must
// read back as exactly the same string.
TEST(YamlTransform, NewStringsReadBackAsStrings) {
  const std::string values[] = {"true",
                                "False",
                                "yes",
                                "No",
                                "on",
                                "OFF",
                                "y",
                                "null",
                                "~",
                                "",
                                "1",
                                "-2",
                                "0x1F",
                                "0o17",
                                "1e3",
                                ".5",
                                "+1",
                                ".inf",
                                "1_000",
                                "12:30",
                                "2024-01-01",
                                "<<",
                                "=",
                                "- a",
                                "? a",
                                "a: b",
                                "a #b",
                                "#c",
                                "&x",
                                "*x",
                                "!t",
                                "%p",
                                "@a",
                                "`b",
                                "'q'",
                                "\"d\"",
                                "{a}",
                                "[a]",
                                "a,b",
                                " lead",
                                "trail ",
                                "tab\there",
                                "line\nbreak",
                                "back\\slash",
                                "\x7f",
                                "\xc2\x85",
                                "\xe2\x80\xa8",
                                "\xef\xbb\xbf",
                                "http://127.0.0.1:1/v1",
                                "沃岚",
                                "end:"};
  // Each value is tried in a block file and in a flow file, because PlainWhereYamlAllowsIt shows
  // that quoting differs between the two.
  for (const std::string& value : values) {
    for (const char* start : {"a: 1\n", "{a: 1}\n"}) {
      auto out = yamlTransform(start, [&](Node& root) { return yset(root, "k", value); });
      ASSERT_TRUE(out) << value << ": " << out.error().Message;
      auto back = readBack(*out);
      ASSERT_NE(back.findExact("k"), nullptr) << *out;
      EXPECT_EQ(*back.findExact("k"), json::Value(value)) << *out;
    }
  }
}

// Values stay plain where they read back unchanged: URL, non-ASCII name, number, empty list; the
// key "on" and the string "1" are quoted, and the nested object's keys come out sorted, a before
// z.
TEST(YamlTransform, PlainWhereYamlAllowsIt) {
  auto out = yamlTransform("a: 1\n", [](Node& root) -> Status {
    VORLANE_CHECK(yset(root, "url", "http://127.0.0.1:41234/v1"));
    VORLANE_CHECK(yset(root, "name", "沃岚"));
    VORLANE_CHECK(yset(root, "on", true));
    VORLANE_CHECK(yset(root, "limit", 128000));
    VORLANE_CHECK(yset(root, "caps", json::Array{}));
    return yset(root, "nested", object({{"z", 1}, {"a", json::Array{"x", "1"}}}));
  });
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_EQ(*out,
            "a: 1\n"
            "url: http://127.0.0.1:41234/v1\n"
            "name: 沃岚\n"
            "\"on\": true\n"
            "limit: 128000\n"
            "caps: []\n"
            "nested:\n"
            "    a:\n"
            "        - x\n"
            "        - \"1\"\n"
            "    z: 1\n");
  // Inside flow, a colon would trip older readers: quoted there.
  auto flow = yamlTransform("{a: 1}\n", [](Node& root) { return yset(root, "url", "http://h:1/v1"); });
  ASSERT_TRUE(flow);
  EXPECT_EQ(*flow, "{a: 1, url: \"http://h:1/v1\"}\n");
}

// The old default's trailing comment goes with its replaced value, while temperature keeps its
// own; the stale vorlane body and its comments are dropped; other stays in flow style; every block
// level is re-indented to four spaces.
TEST(YamlTransform, ReplacesValueWholeAndKeepsSiblings) {
  const std::string text =
      "model:\n"
      "  default: old   # my old model\n"
      "  temperature: 0.2 # keep\n"
      "providers:\n"
      "  vorlane:  # stale\n"
      "    name: stale\n"
      "    # stale foot\n"
      "  other: {a: 1}\n";
  auto out = yamlTransform(text, connect);
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_EQ(*out,
            "model:\n"
            "    default: qwen3-coder-plus\n"
            "    temperature: 0.2 # keep\n"
            "    provider: vorlane\n"
            "providers:\n"
            "    vorlane:\n"
            "        api_key: \"0123456789abcdef\"\n"
            "        api_mode: chat_completions\n"
            "        base_url: http://127.0.0.1:41234/v1\n"
            "        models:\n"
            "            - qwen3-coder-plus\n"
            "            - kimi-k2\n"
            "        name: 沃岚\n"
            "    other: {a: 1}\n"
            "defaultModel: custom_provider:vorlane/qwen3-coder-plus\n");
}

// connect applied to its own output gives the same text, and the data holds exactly four top-level
// keys: a, model, providers and defaultModel.
TEST(YamlTransform, SettingTwiceLeavesOneValue) {
  auto once = yamlTransform("a: 1\n", connect);
  ASSERT_TRUE(once);
  auto twice = yamlTransform(*once, connect);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, *once);
  auto back = readBack(*twice);
  EXPECT_EQ(back.members().size(), 4u);
}

// Editing inside a flow mapping keeps its first line and the comment there as written; only the
// entries from local onward are rewritten, with the continuation lines re-indented as shown, and
// the key "on" quoted.
TEST(YamlTransform, ChangedFlowMappingKeepsItsInsides) {
  const std::string text =
      "providers: {  openai: {key: x},   # mine\n"
      "  local: {}\n"
      "}\n";
  auto out = yamlTransform(text, [](Node& root) -> Status {
    VORLANE_TRY(Node * p, ymap(root, "providers"));
    VORLANE_TRY(Node * local, ymap(*p, "local"));
    VORLANE_CHECK(yset(*local, "on", false));
    return yset(*p, "vorlane", object({{"models", json::Array{"a", "b"}}}));
  });
  ASSERT_TRUE(out) << out.error().Message;
  EXPECT_EQ(*out,
            "providers: {  openai: {key: x},   # mine\n"
            "      local: {\"on\": false}, vorlane: {models: [a, b]}\n"
            "    }\n");
}

// Whitespace-only text makes yamlDoc start from the fallback value; yamlText writes an empty
// object or array in flow form and a non-empty mapping in block form.
TEST(YamlDoc, BlankTextStartsFromTheFallback) {
  struct Case {
    json::Value fallback;
    const char* text;
  };
  const Case cases[] = {
      {json::Value::object(), "{}\n"},
      {json::Value::array(), "[]\n"},
      {object({{"version", 1}}), "version: 1\n"},
  };
  for (const Case& c : cases) {
    auto doc = yamlDoc(" \n", c.fallback);
    ASSERT_TRUE(doc);
    ASSERT_NE(doc->root(), nullptr);
    EXPECT_EQ(data(*doc->root()), c.fallback);
    auto text = yamlText(*doc);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
}

// A default-constructed Node becomes a mapping on the first ymap; asking again returns the same
// child pointer rather than adding another, and get compares keys case-sensitively.
TEST(YamlNodes, FreshNodeBecomesMappingAndLookupsAreExact) {
  Node fresh;
  auto inner = ymap(fresh, "a");
  ASSERT_TRUE(inner);
  EXPECT_EQ(fresh.kind(), Kind::Mapping);
  EXPECT_EQ((*inner)->kind(), Kind::Mapping);
  ASSERT_TRUE(yset(fresh, "b", 2));
  EXPECT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.get("a"), *inner);  // found again, not added twice
  EXPECT_EQ(*ymap(fresh, "a"), *inner);
  EXPECT_EQ(fresh.get("A"), nullptr);

  auto doc = yamlDoc("\"quoted\": {x: 1}\n", json::Value::object());
  ASSERT_TRUE(doc);
  // Lookup compares the key's text, so a key written in quotes is found by its bare name.
  auto found = ymap(*doc->root(), "quoted");  // key text, not how it is written
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->size(), 1u);
}

// After the anchored value is replaced, the alias *x no longer has an anchor before it, and
// validYAMLStructure must reject the document.
TEST(YamlStructure, AliasesMustFollowTheirAnchors) {
  auto doc = yamlDoc("a: &x 1\nb: *x\n", json::Value::object());
  ASSERT_TRUE(doc);
  EXPECT_TRUE(validYAMLStructure(*doc));
  ASSERT_TRUE(yset(*doc->root(), "a", 2));  // the anchor goes with the replaced value
  EXPECT_FALSE(validYAMLStructure(*doc));
}

// Each input gets the same edit; the expected output is checked in beside it. Applying the edit to
// the output again must change nothing, or every reconnection would rewrite the file.
TEST(YamlGolden, EditedFilesKeepTheirLayout) {
  // With VORLANE_UPDATE_GOLDEN set, each expected file is rewritten from the current output before
  // comparing, so that run only checks idempotence and data kept.
  const bool update = std::getenv("VORLANE_UPDATE_GOLDEN") != nullptr;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(goldenDir())) {
    std::string name = entry.path().filename().string();
    // Only inputs drive the loop; the stored .out.yaml files are read as expectations.
    if (!name.ends_with(".in.yaml")) continue;
    ++seen;
    std::string input = readFile(entry.path());
    auto out = yamlTransform(input, connect);
    ASSERT_TRUE(out) << name << ": " << out.error().Message;
    // 8 is the length of ".in.yaml": "hermes.in.yaml" gives "hermes" plus ".out.yaml".
    auto expectedPath = entry.path().parent_path() / (name.substr(0, name.size() - 8) + ".out.yaml");
    if (update) {
      std::ofstream(expectedPath, std::ios::binary) << *out;
    }
    EXPECT_EQ(*out, readFile(expectedPath)) << name;
    auto again = yamlTransform(*out, connect);
    ASSERT_TRUE(again) << name;
    EXPECT_EQ(*again, *out) << name;
    // Nothing of the input's data is lost: every top-level key is still there.
    auto before = readBack(input);
    auto after = readBack(*out);
    for (const auto& m : before.members())
      EXPECT_NE(after.findExact(m.key), nullptr) << name << ": " << m.key;
  }
  // Requires at least six golden inputs, so a wrong or empty directory cannot pass with no checks
  // run.
  EXPECT_GE(seen, 6);
}

}  // namespace
}  // namespace vorlane::yaml
