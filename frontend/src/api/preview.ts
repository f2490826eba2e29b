import type { AppState, Tool } from './types';

// [id, name, subtitle, more]
const previewTools: [string, string, string, boolean][] = [
  ['workbuddy', 'WorkBuddy', '写文档、做表格、整理资料', false],
  ['dsh', 'DeepSeek Harness', '处理文件，把复杂任务交给 AI', false],
  ['qwen', 'Qwen Code', '千问编程助手，读项目、改代码', true],
  ['kimi', 'Kimi Code', '一起写代码，处理项目里的工作', false],
  ['codebuddy', 'CodeBuddy Code', '腾讯的终端编程助手', true],
  ['minimax', 'MiniMax Code', '在终端中编程与协作', true],
  ['mimocode', 'MiMo Code', '小米的终端编程助手', true],
  ['deveco', 'DevEco Code', '面向鸿蒙应用的编程工具', true],
  ['codex', 'Codex', 'OpenAI 的终端编程助手', true],
  ['claude', 'Claude Code', 'Anthropic 的终端编程助手', true],
  ['opencode', 'OpenCode', '开源的终端编程工具', true],
  ['pi', 'Pi', '轻量、可扩展的编程助手', true],
  ['crush', 'Crush', '在终端中完成编程工作', true],
  ['goose', 'Goose', '编程与日常任务自动化', true],
  ['droid', 'Droid', 'Factory 的编程助手', true],
  ['openclaw', 'OpenClaw', '连接个人助手与自动化工作', true],
  ['hermes', 'Hermes Agent', '可持续工作的个人助手', true],
];

const blurbs: Record<string, { description: string; tag: string }> = {
  workbuddy: { description: '日常办公，从这里开始。', tag: '日常办公' },
  dsh: { description: '适合需要连续完成的工作。', tag: '复杂任务' },
  qwen: { description: '为编程工作准备。', tag: '编程开发' },
};

/** The fixed sample state shown when the page runs outside the app. A fresh copy each time. */
export function previewState(): AppState {
  const tools: Tool[] = previewTools.map(([id, name, subtitle, more]) => ({
    id,
    name,
    subtitle,
    more,
    installed: false,
    connected: false,
    busy: false,
    note: null,
    description: blurbs[id]?.description ?? '',
    tag: blurbs[id]?.tag ?? '',
  }));
  return {
    user: null,
    balance: null,
    connection: 'signed-out',
    error: null,
    version: '0.1.16',
    platform: 'win32',
    preview: true,
    tools,
  };
}
