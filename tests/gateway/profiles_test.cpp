/*
 * Tests how per-tool profiles are read, written and located, how a tool counts as managed, and
 * which model groups are offered for a tool from the service catalog. readProfile is driven by a
 * table of file contents: a missing file gives an empty profile, and any malformed or incomplete
 * content fails with the unreadable-profile message and status 400. Other read failures must
 * report a different message. groupOptions runs against a FakeUpstream catalog that mixes valid
 * and malformed entries, once per tool, and then with a legacy session.
 */
#include "gateway/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake_upstream.h"
#include "gateway/usage_store.h"
#include "support/temp_dir.h"

namespace vorlane::gateway {
namespace {

const ModelChoice choice = test::testModelChoice();

TEST(ReadProfile, AcceptsOnlyValidProfiles) {
  // Kept as a std::string so the table's const char* error fields can point at its buffer for the
  // whole loop.
  const std::string unreadable(kProfileUnreadable);
  struct Case {
    const char* name;
    const char* content;  // null: no file
    ToolProfile want;
    const char* error;  // empty: success
  } cases[] = {
      {"no file", nullptr, {}, ""},
      {"all models",
       R"({"group":"fast","model":"","keyId":20,"allModels":true})",
       {"fast", "", 20, true},
       ""},
      {"single model", R"({"group":"fast","model":"m","keyId":20})", {"fast", "m", 20, false}, ""},
      {"names in any case, unknown members",
       R"({"Group":"g","MODEL":"m","keyid":7,"x":[1]})",
       {"g", "m", 7, false},
       ""},
      {"key id 0", R"({"group":"fast","model":"m","keyId":0})", {}, unreadable.c_str()},
      {"empty group", R"({"group":"","model":"m","keyId":3})", {}, unreadable.c_str()},
      {"single model without model", R"({"group":"g","model":"","keyId":3})", {}, unreadable.c_str()},
      {"key id as text", R"({"group":"g","model":"m","keyId":"3"})", {}, unreadable.c_str()},
      {"key id with fraction", R"({"group":"g","model":"m","keyId":3.5})", {}, unreadable.c_str()},
      {"group not text", R"({"group":5,"model":"m","keyId":3})", {}, unreadable.c_str()},
      {"not JSON", "{\"group\":", {}, unreadable.c_str()},
      {"null", "null", {}, unreadable.c_str()},
      {"array", "[]", {}, unreadable.c_str()},
  };
  // Each case gets a fresh directory, so no file carries over between cases; with null content
  // p.json is never created, and the read must then succeed with an empty profile.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (c.content) dir.write("p.json", c.content);
    auto got = readProfile(dir.file("p.json"));
    // A non-empty expected error marks a refusal. Bad JSON, a non-object, a wrong member type, key
    // id 0 or fractional, an empty group, and an empty model without allModels must all give the
    // same message and status 400.
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.error);
      EXPECT_EQ(got.error().Status, 400);
    } else {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadProfile, OtherReadFailuresAreNotTheProfileMessage) {
  test::TempDir dir;
  // Writing a file inside p.json turns p.json into a directory, so the read fails for a reason
  // other than its content.
  dir.write("p.json/inside", "x");  // a directory where the file should be
  auto got = readProfile(dir.file("p.json"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message, kProfileUnreadable);
}

TEST(Profile, WrittenCompactInFieldOrderWithPrivateMode) {
  // Encoding is compact, in member order, and leaves out allModels unless it is true.
  EXPECT_EQ((ToolProfile{"fast", "m", 20, true}).encode(),
            R"({"group":"fast","model":"m","keyId":20,"allModels":true})");
  EXPECT_EQ((ToolProfile{"fast", "m", 20, false}).encode(), R"({"group":"fast","model":"m","keyId":20})");

  test::TempDir dir;
  service::Session s;
  s.Origin = "https://service.example";
  s.User = *json::parse(R"({"id":42})");
  // The file path joins the data directory, profiles/, the session's accountHash and the tool
  // name.
  std::string path = profileFile(dir.path(), s, "claude");
  EXPECT_EQ(path, dir.path() + "/profiles/" + accountHash(s) + "/claude.json");
  ASSERT_TRUE(writeProfile(path, {"fast", "", 20, true}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the written profile.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*readProfile(path), (ToolProfile{"fast", "", 20, true}));
}

TEST(Managed, IsTheBackupRecord) {
  test::TempDir dir;
  // managed depends only on backups/<tool>.json existing; content as small as {} is enough, and
  // one tool's record leaves other tools unmanaged.
  EXPECT_FALSE(managed(dir.path(), "claude"));
  dir.write("backups/claude.json", "{}");
  EXPECT_TRUE(managed(dir.path(), "claude"));
  EXPECT_FALSE(managed(dir.path(), "codex"));
}

TEST(GroupOptions, OffersTheGroupsWithModelsThatSuitTheTool) {
  test::FakeUpstream up;
  // Going by the expected options, catalog entries that are not objects, have empty names or ids,
  // or whose groups are not a list are dropped. Numeric names and ids become text ("12345", "7"),
  // and a group with no models ("unused") is not offered. The "auto" and "images" groups appear
  // for no tool.
  up.setCatalog(*json::parse(R"({
    "models": [
      {"name": "deepseek-v4.1-flash-1017", "groups": [{"id": "default"}, {"id": "fast"}]},
      {"name": "text-embedding-3", "groups": [{"id": "default"}, {"id": "images"}]},
      {"name": "Flux-Image", "groups": [{"id": "images"}]},
      {"name": "", "groups": [{"id": "default"}]},
      {"name": "gpt-5", "groups": [{"id": "default"}, {"id": "auto"}]},
      {"name": "minimax/abab", "groups": [{"id": "default"}]},
      {"name": 12345, "groups": [{"id": 7}]},
      {"name": "loner", "groups": "not a list"},
      "not an object"
    ],
    "groups": [
      {"id": "default", "label": "默认"},
      {"id": "auto", "label": "自动"},
      {"id": "images", "label": "图像"},
      {"id": "", "label": "empty"},
      {"id": "fast"},
      {"id": 7, "label": "数字"},
      {"id": "unused", "label": "没有模型"}
    ]
  })"));
  auto account = up.account();
  auto session = up.nativeSession();
  struct Case {
    const char* tool;
    std::vector<GroupOption> want;
  } cases[] = {
      {"qwen",
       {{"default", "默认", {"deepseek-v4.1-flash-1017", "gpt-5", "minimax/abab"}},
        {"fast", "", {"deepseek-v4.1-flash-1017"}},
        {"7", "数字", {"12345"}}}},
      {"minimax",
       {{"default", "默认", {"deepseek-v4.1-flash-1017", "gpt-5"}},
        {"fast", "", {"deepseek-v4.1-flash-1017"}},
        {"7", "数字", {"12345"}}}},
      // The fixed flash model suits every tool; the rest must be a "gpt-" model for Codex.
      {"codex",
       {{"default", "默认", {"deepseek-v4.1-flash-1017", "gpt-5"}},
        {"fast", "", {"deepseek-v4.1-flash-1017"}}}},
  };
  // Groups come out in the catalog's group order with models in catalog order, and a group without
  // a label gets an empty one. For minimax the "minimax/abab" model is left out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto got = groupOptions({}, *account, session, c.tool, choice);
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(*got, c.want);
  }

  // The same account with a legacy-mode session is refused with a sign-in message instead of
  // options.
  session.Mode = "legacy";
  auto refused = groupOptions({}, *account, session, "qwen", choice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "请使用新版沃岚账号登录。");
}

}  // namespace
}  // namespace vorlane::gateway
