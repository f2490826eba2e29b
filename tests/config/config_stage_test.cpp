/*
 * Tests the config stage: JSON and YAML transforms that turn a file's text into edited text, and a
 * stage that plans edits to files under the home and data roots without writing them. The JSON
 * transform is checked against a table of strict and tolerant inputs, including the message each
 * refusal carries. Planned edits are then applied and restored on golden files. This shows that
 * only the set values change and that a restore gives back the exact original bytes.
 */
#include "config/config_stage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace vorlane::config {
namespace {

namespace js = ::vorlane::json;

// These are the expected refusal messages, as the table below uses them. kNotStrict covers
// comments or trailing commas under strict parsing. kFormat covers a top-level list or text that
// cannot be parsed at all. kStructure covers an env member that is neither an object nor null.
const char* kNotStrict = "工具配置不是有效的 JSON，已保留原设置。";
const char* kFormat = "工具的配置格式暂不支持，已保留原文件。";
const char* kStructure = "工具的配置结构暂不支持，已保留原设置。";

// Reads a fixture from the golden directory beside this source file, found by cutting __FILE__ at
// its last slash. Binary mode keeps CRLF line ends intact, and a file that cannot be opened
// records a test failure.
std::string golden(const std::string& name) {
  std::string dir = __FILE__;
  dir = dir.substr(0, dir.find_last_of('/'));
  std::ifstream in(dir + "/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds an object value whose members keep the order given, so the encoded output order is
// predictable.
js::Value obj(std::initializer_list<std::pair<const char*, js::Value>> members) {
  js::Object o;
  for (const auto& [k, v] : members) o.push_back(js::Member{k, v});
  return js::Value(std::move(o));
}

TEST(JsonTransform, Table) {
  // A dotted key addresses a nested member. The expected outputs show env.A written as {"A":"1"}
  // inside env.
  js::Settings modelAndEnv{{"model", "m"}, {"env.A", "1"}};
  struct Case {
    const char* name;
    bool strict;
    std::string input;
    std::string want;  // empty when refused
    const char* message = nullptr;
  };
  // A missing or blank file gets a fresh object with members in settings order. An existing object
  // keeps its own members first and appends new ones after them, so {"env":{}} becomes env then
  // model. A null env is replaced rather than refused.
  const Case cases[] = {
      {"missing file", true, "", "{\"model\":\"m\",\"env\":{\"A\":\"1\"}}\n"},
      {"blank file", false, " \r\n", "{\"model\":\"m\",\"env\":{\"A\":\"1\"}}\n"},
      {"plain JSON, strict", true, "{\"env\":{}}", "{\"env\":{\"A\":\"1\"},\"model\":\"m\"}\n"},
      {"comments, strict", true, "{\"env\":{} // c\n}", "", kNotStrict},
      {"trailing comma, strict", true, "{\"env\":{},}", "", kNotStrict},
      {"comments tolerated and kept", false, "{\"env\":{} // c\n}",
       "{\"env\":{\"A\":\"1\"} // c\n,\"model\":\"m\"}\n"},
      {"trailing comma tolerated", false, "{\"env\":{},}", "{\"env\":{\"A\":\"1\"},\"model\":\"m\"}\n"},
      {"top-level list", false, "[]", "", kFormat},
      {"top-level list, strict", true, "[]", "", kFormat},
      {"broken JSON", false, "{\"env\":", "", kFormat},
      {"env holding a string, strict", true, "{\"env\":\"x\"}", "", kStructure},
      {"env holding a list", false, "{\"env\":[]}", "", kStructure},
      {"env holding null", true, "{\"env\":null}", "{\"env\":{\"A\":\"1\"},\"model\":\"m\"}\n"},
  };
  for (const auto& c : cases) {
    // json() returns a transform, which is then called with the file text. The empty input stands
    // for the missing file, which even strict mode accepts.
    auto got = configStage::json(c.strict, js::settingValues(modelAndEnv))(c.input);
    if (c.message) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message, c.message) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(JsonTransform, SettingsSeeTheDecodedDocumentAndTheirFailureIsReturned) {
  js::Value seen;
  // The settings are computed from the document the callback is given. Here n is its member count,
  // so a one-member document gives n:1.
  auto transform = configStage::json(false, [&](const js::Value& doc) -> Result<js::Settings> {
    seen = doc;
    if (doc.findExact("$include")) return unexpected(fail("分离配置"));
    return js::Settings{{"n", js::Value(static_cast<int>(doc.members().size()))}};
  });
  // This tolerant input has a comment and a trailing comma. The callback sees plain {"a":1}, while
  // the written text keeps the comment and places the new member after the existing comma.
  auto got = transform("{/* c */ \"a\": 1,}");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{/* c */ \"a\": 1,\"n\":1}\n");
  EXPECT_EQ(js::encode(seen), "{\"a\":1}");
  auto refused = transform("{\"$include\": \"x\"}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "分离配置");
}

TEST(ConfigStage, PlansFromTheGuardedReadWithoutWriting) {
  test::TempDir dir;
  // Files takes the home and data roots. Planning must never create the data root, which the last
  // check relies on.
  Files roots{dir.path() + "/home", dir.path() + "/data"};
  dir.write("home/.tool/a.json", "{\"x\":1}");
  dir.write("elsewhere/b.json", "{}");
  // home/.linked is a symlink to a directory outside home, so any path through it must be refused.
  ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/home/.linked").c_str()), 0);

  configStage stage(roots);
  auto set = configStage::json(true, js::settingValues({{"y", 2}}));
  ASSERT_TRUE(stage.add(roots.Home + "/.tool/a.json", set));
  // A path with no file yet is planned too; its edit has no Before.
  ASSERT_TRUE(stage.add(roots.Home + "/.tool/new.json", set));
  auto linked = stage.add(roots.Home + "/.linked/b.json", set);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message, "配置文件使用了特殊位置，请联系支持协助接入。");
  // A refusing transform on an already planned path adds no edit, so the list stays at two.
  auto refused = stage.add(roots.Home + "/.tool/a.json", [](const std::string&) -> Result<std::string> {
    return unexpected(fail("不行"));
  });
  ASSERT_FALSE(refused);

  // Only the two accepted adds produce edits, in the order they were added. Nothing on disk
  // changes until Apply.
  ASSERT_EQ(stage.edits().size(), 2u);
  EXPECT_EQ(stage.edits()[0].Before, "{\"x\":1}");
  EXPECT_EQ(stage.edits()[0].After, "{\"x\":1,\"y\":2}\n");
  EXPECT_FALSE(stage.edits()[1].Before);
  EXPECT_EQ(stage.edits()[1].After, "{\"y\":2}\n");
  EXPECT_EQ(dir.read("home/.tool/a.json"), "{\"x\":1}");
  EXPECT_FALSE(dir.exists("home/.tool/new.json"));
  EXPECT_FALSE(dir.exists("data"));
}

// Real-looking files with comments, CRLF line ends and non-ASCII text: the edit touches only the values
// it sets, and a restore gives back the original bytes.
TEST(ConfigStage, GoldenFilesEditAndRestore) {
  js::Value modelMap =
      obj({{"m1", obj({{"name", "模型一"}, {"limit", obj({{"context", 128000}, {"output", 8192}})}})}});
  struct Case {
    const char* file;
    bool strict;
    js::Settings settings;
  };
  const Case cases[] = {
      {"opencode.jsonc",
       false,
       {{"provider.vorlane",
         obj({{"npm", "@ai-sdk/openai-compatible"},
              {"name", "沃岚"},
              {"options", obj({{"baseURL", "http://127.0.0.1:4000/v1"}, {"apiKey", "tok"}})},
              {"models", modelMap}})},
        {"model", "vorlane/m1"},
        {"small_model", "vorlane/m1"}}},
      {"claude_settings.json",
       true,
       {{"env.ANTHROPIC_BASE_URL", "http://127.0.0.1:4000"},
        {"env.ANTHROPIC_AUTH_TOKEN", "tok"},
        {"env.ANTHROPIC_API_KEY", ""},
        {"model", "m1"}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    Files roots{dir.path() + "/home", dir.path() + "/data"};
    std::string original = golden(c.file);
    std::string path = dir.write(std::string("home/.tool/") + c.file, original);

    configStage stage(roots);
    ASSERT_TRUE(stage.add(path, configStage::json(c.strict, js::settingValues(c.settings)))) << c.file;
    // The .want golden file holds the exact bytes expected after the edit.
    EXPECT_EQ(stage.edits()[0].After, golden(std::string(c.file) + ".want")) << c.file;
    ASSERT_TRUE(roots.Apply("tool", stage.edits())) << c.file;

    // Connecting again changes nothing more.
    configStage again(roots);
    ASSERT_TRUE(again.add(path, configStage::json(c.strict, js::settingValues(c.settings)))) << c.file;
    // Setting the same values again yields After equal to Before, so the second Apply writes
    // nothing new.
    EXPECT_EQ(again.edits()[0].After, again.edits()[0].Before) << c.file;
    ASSERT_TRUE(roots.Apply("tool", again.edits())) << c.file;

    // Restore yields false even after two applies, and the file again matches the bytes from
    // before the first connection.
    EXPECT_EQ(roots.Restore("tool"), false) << c.file;
    EXPECT_EQ(dir.read(std::string("home/.tool/") + c.file), original) << c.file;
  }
}

TEST(YamlTransform, RunsTheEditOnTheRootMapping) {
  // The edit receives the parsed root node; yset sets a top-level key on it.
  auto transform =
      configStage::yaml([](yaml::Node& root) { return yaml::yset(root, "model", "vorlane/m1"); });
  auto got = transform("# mine\nother: 1\n");
  ASSERT_TRUE(got) << got.error().Message;
  // The output is parsed back: the existing key stays first, model is appended, and the leading
  // comment remains at the very start.
  auto doc = yaml::yamlDoc(*got, js::Value::object());
  ASSERT_TRUE(doc && doc->root());
  EXPECT_EQ(js::encode(yaml::data(*doc->root())), R"({"other":1,"model":"vorlane/m1"})");
  EXPECT_EQ(got->rfind("# mine\n", 0), 0u);

  // A top-level sequence is refused with its own message. Below, an error from the edit itself is
  // passed through unchanged.
  auto list = transform("- a\n");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message, "工具配置格式暂不支持，已保留原设置。");
  auto refused = configStage::yaml([](yaml::Node&) -> Status { return unexpected(fail("不行")); })("a: 1\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "不行");
}

}  // namespace
}  // namespace vorlane::config
