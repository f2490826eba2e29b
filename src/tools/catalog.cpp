/*
 * Keeps two constant tables: the tool catalogue as a vector in display order, and a map from tool
 * id to desktop application. Each is a function-local static, built on the first call and returned
 * by reference. The find functions hand out pointers into these tables, so the pointers stay valid
 * for the rest of the program.
 */
#include "tools/catalog.h"

namespace vorlane::tools {

const std::vector<CatalogEntry>& toolCatalog() {
  // The row order here is the order tools are shown in. Each row follows CatalogEntry: id, name,
  // subtitle, installation page, executable names tried in order, and the more flag. The first row
  // has no executable names, so detection looks for it only as a desktop application, by its
  // display name.
  static const std::vector<CatalogEntry> catalog = {
      {"workbuddy", "WorkBuddy", "写文档、做表格、整理资料", "https://www.codebuddy.cn/work/", {}, false},
      {"dsh", "DeepSeek Harness", "处理文件，完成复杂任务", "https://www.deepseek.com/", {"dsh"}, false},
      {"qwen",
       "Qwen Code",
       "千问编程助手，读项目、改代码",
       "https://github.com/QwenLM/qwen-code",
       {"qwen"},
       true},
      {"kimi",
       "Kimi Code",
       "一起写代码，处理项目里的工作",
       "https://github.com/MoonshotAI/kimi-cli",
       {"kimi"},
       false},
      {"codebuddy",
       "CodeBuddy Code",
       "腾讯的终端编程助手",
       "https://www.codebuddy.cn/cli/",
       {"codebuddy", "cbc"},
       true},
      {"minimax", "MiniMax Code", "在终端中编程与协作", "https://www.minimaxi.com/", {"mcode"}, true},
      {"mimocode",
       "MiMo Code",
       "小米的终端编程助手",
       "https://github.com/XiaomiMiMo",
       {"mimocode", "mimo"},
       true},
      {"deveco",
       "DevEco Code",
       "面向鸿蒙应用的编程工具",
       "https://developer.huawei.com/consumer/cn/deveco-studio/",
       {"deveco"},
       true},
      {"codex", "Codex", "OpenAI 的终端编程助手", "https://github.com/openai/codex", {"codex"}, true},
      {"claude",
       "Claude Code",
       "Anthropic 的终端编程助手",
       "https://docs.anthropic.com/en/docs/claude-code/setup",
       {"claude"},
       true},
      {"opencode", "OpenCode", "开源的终端编程工具", "https://opencode.ai/docs/", {"opencode"}, true},
      {"pi", "Pi", "轻量、可扩展的编程助手", "https://github.com/badlogic/pi-mono", {"pi"}, true},
      {"crush", "Crush", "在终端中完成编程工作", "https://github.com/charmbracelet/crush", {"crush"}, true},
      {"goose",
       "Goose",
       "编程与日常任务自动化",
       "https://block.github.io/goose/docs/getting-started/installation",
       {"goose"},
       true},
      {"droid",
       "Droid",
       "Factory 的编程助手",
       "https://docs.factory.ai/cli/getting-started/quickstart",
       {"droid"},
       true},
      {"openclaw",
       "OpenClaw",
       "连接个人助手与自动化工作",
       "https://github.com/openclaw/openclaw",
       {"openclaw"},
       true},
      {"hermes",
       "Hermes Agent",
       "可持续工作的个人助手",
       "https://github.com/NousResearch/hermes-agent",
       {"hermes"},
       true},
  };
  // Later calls return this same instance.
  return catalog;
}

// A linear scan that returns the first row whose id matches, so if an id appeared twice the later
// row would never be found.
const CatalogEntry* findCatalogEntry(std::string_view id) {
  for (const CatalogEntry& entry : toolCatalog())
    if (entry.id == id) return &entry;
  return nullptr;
}

const std::map<std::string, DesktopEntry, std::less<>>& desktopEntries() {
  // Keys must equal catalogue ids; only tools listed here get a desktop-versus-command-line choice
  // during detection. Each value lists application names tried in order, a download page and the
  // managed flag. The map is ordered by key, not by display order.
  static const std::map<std::string, DesktopEntry, std::less<>> entries = {
      {"codex", {{"Codex"}, "https://openai.com/codex/", true}},
      {"claude", {{"Claude"}, "https://claude.ai/download", false}},
      {"dsh", {{"DeepSeek Harness"}, "https://www.deepseek.com/", true}},
      {"opencode", {{"OpenCode"}, "https://opencode.ai/download", true}},
      {"goose", {{"Goose"}, "https://block.github.io/goose/docs/getting-started/installation", true}},
      {"hermes",
       {{"Hermes Desktop", "Hermes Agent", "Hermes"}, "https://github.com/NousResearch/hermes-agent", true}},
      {"kimi", {{"Kimi Code", "Kimi Code Desktop"}, "https://www.kimi.com/", false}},
      {"qwen", {{"Qwen Code", "Qwen Code Desktop"}, "https://qwen.ai/", false}},
      {"codebuddy", {{"CodeBuddy", "CodeBuddy CN"}, "https://www.codebuddy.cn/", false}},
      {"mimocode", {{"MiMo Code", "MiMoCode"}, "https://github.com/XiaomiMiMo", false}},
      {"minimax", {{"MiniMax Code", "MiniMaxCode"}, "https://www.minimaxi.com/", false}},
      {"droid", {{"Factory", "Factory Desktop"}, "https://factory.ai/", false}},
      {"openclaw", {{"OpenClaw", "OpenClaw Companion", "OpenClaw Hub"}, "https://openclaw.ai/", false}},
  };
  return entries;
}

const DesktopEntry* findDesktopEntry(std::string_view id) {
  const auto& entries = desktopEntries();
  // The transparent comparator std::less<> lets find take the string_view directly, with no
  // temporary std::string.
  auto it = entries.find(id);
  return it == entries.end() ? nullptr : &it->second;
}

}  // namespace vorlane::tools
