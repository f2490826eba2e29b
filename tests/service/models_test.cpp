/*
 * Tests model selection and the model list. preferredModel picks one id by family order,
 * excludedModel drops ids that cannot serve a coding tool, and Models fetches /v1/models from a
 * FakeService and writes the filtered list and the chosen model into the session. The list helper
 * builds Model values whose two strings both hold the id and whose flag is false. Each Models case
 * starts with a fresh service and a session that holds an older list, so a refusal can be seen to
 * leave the session untouched.
 */
#include "service/models.h"

#include <gtest/gtest.h>

#include "fake_service.h"

namespace vorlane::service {
namespace {

using test::FakeService;

std::vector<Model> list(std::initializer_list<const char*> ids) {
  std::vector<Model> out;
  for (const char* id : ids) out.push_back(Model{id, id, false});
  return out;
}

// The rows show that case is ignored ("Qwen3-Flash", "deepseek-v3.2-FLASH"), that a family only
// counts as a prefix of the id, that a suffix after a matching prefix still counts ("...-1017x"),
// and that kimi-k2 wins when nothing else matches.
TEST(PreferredModel, FollowsTheFamilyOrder) {
  struct Case {
    std::vector<Model> models;
    const char* want;
  } cases[] = {
      {list({"glm-4.6", "qwen3-max", "deepseek-v4.1-flash-1017"}), "deepseek-v4.1-flash-1017"},
      // Flash families come before coder models, whatever the list's order.
      {list({"qwen3-coder-plus", "glm-4.6-flash"}), "glm-4.6-flash"},
      {list({"glm-4.6-flash", "deepseek-v4-flash", "Qwen3-Flash"}), "Qwen3-Flash"},
      {list({"glm-4.6-flash", "deepseek-v3.2-FLASH"}), "deepseek-v3.2-FLASH"},
      {list({"deepseek-chat", "qwen3-coder-plus"}), "qwen3-coder-plus"},
      {list({"kimi-k2", "qwen-max", "deepseek-chat"}), "deepseek-chat"},
      {list({"kimi-k2", "qwen-max"}), "qwen-max"},
      // Anchored at the start: a family name inside an id does not count.
      {list({"kimi-k2", "my-qwen-flash"}), "kimi-k2"},
      {list({"deepseek-v4.1-flash-1017x", "kimi"}), "deepseek-v4.1-flash-1017x"},
      {{}, ""},
  };
  // The id in the failure message names the wanted pick; the empty list must yield an empty id.
  for (const auto& c : cases) EXPECT_EQ(preferredModel(c.models), c.want) << c.want;
}

// The excluded ids cover embedding, rerank, speech, image, video and realtime models, matched
// regardless of case ("Text-EMBED"), while the four kept ids are chat and coder models.
TEST(ExcludedModel, DropsModelsThatCannotServeACodingTool) {
  for (const char* id :
       {"text-embedding-v4", "gte-rerank", "whisper-1", "cosyvoice-tts", "dall-e-3", "qwen-image",
        "wan-video", "FLUX.1", "sora-2", "veo-3", "gpt-realtime", "Text-EMBED"})
    EXPECT_TRUE(excludedModel(id)) << id;
  for (const char* id : {"deepseek-v4.1-flash-1017", "qwen3-coder-plus", "glm-4.6-flash", "kimi-k2"})
    EXPECT_FALSE(excludedModel(id)) << id;
}

TEST(Models, BuildsTheListFromTheServiceAnswer) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<Model> want;  // empty: the list is refused
  } cases[] = {
      {"object with data",
       R"({"object":"list","data":[{"id":"qwen3-coder-plus"},{"id":"text-embedding-v4"},{"id":"glm-4.6-flash"}]})",
       list({"qwen3-coder-plus", "glm-4.6-flash"})},
      {"bare list, order and duplicates kept", R"([{"id":"b"},{"id":"a"},{"id":"b"}])",
       list({"b", "a", "b"})},
      {"tool calling false drops, other values keep",
       R"({"data":[{"id":"a","capabilities":{"tool_calling":false}},{"id":"b","capabilities":{"tool_calling":"false"}},
           {"id":"c","capabilities":{}},{"id":"d","capabilities":[false]},{"id":"e"}]})",
       list({"b", "c", "d", "e"})},
      {"odd items skipped", R"({"data":[1,"x",null,{"id":""},{"id":5}]})", list({"5"})},
      {"only embeddings and images", R"({"data":[{"id":"text-embedding-v4"},{"id":"qwen-image"}]})", {}},
      {"data not a list", R"({"data":{"id":"a"}})", {}},
  };
  // The rows show that only a boolean false tool_calling drops a model, that the string "false",
  // an empty object or an array keep it, that non-object items and an empty id are skipped while a
  // numeric id 5 becomes "5", and that the list is refused when nothing survives filtering or data
  // is not a list.
  for (const auto& c : cases) {
    FakeService service;
    service.json("GET", "/v1/models", c.body);
    Session s;
    s.Secret = "sk-1";
    s.Models = list({"old"});
    s.Model = "old";
    // The secret goes out as a bearer token; at(0) also fails the case when no request reached
    // /v1/models.
    auto loaded = Models({}, *service.account(), s);
    EXPECT_EQ(service.seen("/v1/models").at(0).headers.value("Authorization"), "Bearer sk-1") << c.name;
    // On refusal the session keeps its previous Models and Model, and on success Model must equal
    // what preferredModel picks from the expected list.
    if (c.want.empty()) {
      ASSERT_FALSE(loaded.has_value()) << c.name;
      EXPECT_EQ(loaded.error().Message, "账号暂时没有可用的办公模型。") << c.name;
      EXPECT_EQ(s.Models, list({"old"})) << c.name << ": unchanged";
      EXPECT_EQ(s.Model, "old") << c.name;
    } else {
      ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().Message;
      EXPECT_EQ(s.Models, c.want) << c.name;
      EXPECT_EQ(s.Model, preferredModel(c.want)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorlane::service
