/*
 * Tests modelForTool, which picks the model id a tool should use from a service::Session's model
 * list, its default model and its preferred (pinned) model. Each table row builds a session with
 * ids in route order and expects either the chosen id or a 400 refusal with a given message.
 */
#include "config/model_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlane::config {
namespace {

struct ModelCase {
  const char* name;
  const char* tool;
  // Each id is also used as the display name when the session's model list is built below.
  std::vector<std::string> models;  // ids, in route order
  std::string defaultModel;
  std::string preferred;
  // An empty want means the row expects a refusal carrying message.
  std::string want;  // empty: refused with `message`
  const char* message = nullptr;
};

const char* kNoModels = "账号暂时没有可用的模型，请刷新账户后重试。";
const char* kNoCodex = "账号暂时没有适合 Codex 的模型。可以先使用千问或 Kimi Code。";

// An empty list is refused even with a pin; otherwise a pin is returned as is, even outside the
// list; then a house model; then the tool's family, by prefix order rather than route order,
// matched without regard to case and returned as listed. Without its family, one tool refuses,
// others take the route's model if it is listed, else the first model.
TEST(ModelForTool, Table) {
  const ModelCase cases[] = {
      {"house model wins over the family",
       "claude",
       {"claude-sonnet-4", "deepseek-v4.1-flash-1017"},
       "",
       "",
       "deepseek-v4.1-flash-1017"},
      {"house model wins for Codex",
       "codex",
       {"gpt-5", "deepseek-v4.1-flash-1017"},
       "",
       "",
       "deepseek-v4.1-flash-1017"},
      {"prefix order beats route order",
       "claude",
       {"claude-opus-4", "claude-sonnet-4"},
       "",
       "",
       "claude-sonnet-4"},
      {"claude family falls back to any claude",
       "claude",
       {"qwen", "claude-haiku-4"},
       "",
       "",
       "claude-haiku-4"},
      {"codex prefers its own line",
       "codex",
       {"gpt-5", "gpt-6.1-sol-preview"},
       "",
       "",
       "gpt-6.1-sol-preview"},
      {"codex takes o-series", "codex", {"qwen", "o4-mini"}, "", "", "o4-mini"},
      {"upper case matches and is returned as is", "codex", {"GPT-5-Codex"}, "", "", "GPT-5-Codex"},
      {"kimi family", "kimi", {"qwen3", "Moonshot-v1", "kimi-k2"}, "qwen3", "", "kimi-k2"},
      {"pinned model even for Codex and outside the route", "codex", {"qwen3"}, "", "my-pin", "my-pin"},
      {"codex refused without its family", "codex", {"qwen3", "kimi-k2"}, "qwen3", "", "", kNoCodex},
      {"claude without its family takes the route's model",
       "claude",
       {"qwen3", "kimi-k2"},
       "kimi-k2",
       "",
       "kimi-k2"},
      {"without family or route model: the first", "claude", {"qwen3", "kimi-k2"}, "gone", "", "qwen3"},
      {"tools without family take the route's model",
       "goose",
       {"claude-sonnet-4", "qwen3"},
       "qwen3",
       "",
       "qwen3"},
      {"no models", "claude", {}, "qwen3", "pinned", "", kNoModels},
  };
  for (const auto& c : cases) {
    service::Session s;
    for (const auto& id : c.models) s.Models.push_back({id, id, false});
    s.Model = c.defaultModel;
    s.PreferredModel = c.preferred;
    auto got = modelForTool(c.tool, &s);
    if (c.message) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message, c.message) << c.name;
      EXPECT_EQ(got.error().Status, 400) << c.name;
    } else {
      // The streamed message is only evaluated when the assertion fails, so got.error() is read
      // only when got holds an error.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ModelForTool, NoRouteIsRefused) {
  // No session at all is refused with the same message as an empty model list.
  auto got = modelForTool("claude", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message, kNoModels);
}

}  // namespace
}  // namespace vorlane::config
