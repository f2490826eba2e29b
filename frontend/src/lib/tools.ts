import type { Tool } from '../api/types';

export function splitTools(tools: Tool[]): { common: Tool[]; library: Tool[] } {
  return { common: tools.filter((t) => !t.more), library: tools.filter((t) => t.more) };
}

/** Library tools matching the search by name or subtitle, installed ones first. */
export function searchLibrary(library: Tool[], search: string): Tool[] {
  const needle = search.trim().toLowerCase();
  const found = library.filter((t) => `${t.name} ${t.subtitle}`.toLowerCase().includes(needle));
  // Array.prototype.sort is stable, so the state's order holds within each half.
  return found.sort((a, b) => Number(b.installed) - Number(a.installed));
}

export function modeLabel(mode: string): string {
  return mode === 'cli' ? 'CLI' : '桌面端';
}

/** The row's detail line: launch mode and today's usage. */
export function detailLine(tool: Tool, usage: string): string {
  return [tool.launchMode ? modeLabel(tool.launchMode) : '', usage].filter(Boolean).join(' · ');
}

/** Progress notes show on the button; success notes of connected tools say nothing new. */
export function noteVisible(tool: Tool): boolean {
  const note = tool.note;
  if (!note || !note.text) return false;
  if (note.type === 'progress') return false;
  if (note.type === 'success' && tool.connected && tool.id !== 'workbuddy') return false;
  return true;
}

export function logoUrl(id: string): string {
  return `./assets/${id}.${id === 'crush' ? 'png' : 'svg'}`;
}

/** Usage sheet status of one tool. */
export function toolStatus(tool: Tool): string {
  const s = tool.connected && !tool.openOnly ? '已连接' : tool.installed ? '已安装' : '未安装';
  return `${s} · 本机用量`;
}
