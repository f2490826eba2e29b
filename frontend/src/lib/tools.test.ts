import { describe, expect, it } from 'vitest';
import { tool } from '../test/fakes';
import { detailLine, logoUrl, noteVisible, searchLibrary, splitTools } from './tools';

describe('tool library search', () => {
  const library = [
    tool('codex', { name: 'Codex', subtitle: 'OpenAI 的终端编程助手', more: true }),
    tool('claude', { name: 'Claude Code', subtitle: 'Anthropic 的终端编程助手', more: true, installed: false }),
    tool('pi', { name: 'Pi', subtitle: '轻量、可扩展的编程助手', more: true, installed: false }),
    tool('goose', { name: 'Goose', subtitle: '编程与日常任务自动化', more: true }),
  ];
  const ids = (search: string) => searchLibrary(library, search).map((t) => t.id);

  it('matches name or subtitle, case-insensitive and trimmed', () => {
    expect(ids('  CLAUDE ')).toEqual(['claude']);
    expect(ids('终端')).toEqual(['codex', 'claude']);
    expect(ids('code anthropic')).toEqual(['claude']);
    expect(ids('nothing like it')).toEqual([]);
  });

  it('lists installed tools first, otherwise in the state order', () => {
    expect(ids('')).toEqual(['codex', 'goose', 'claude', 'pi']);
  });

  it('splits common and library tools', () => {
    const { common, library: more } = splitTools([tool('a'), tool('b', { more: true }), tool('c')]);
    expect(common.map((t) => t.id)).toEqual(['a', 'c']);
    expect(more.map((t) => t.id)).toEqual(['b']);
  });
});

describe('tool rows', () => {
  it('hides progress notes and the success notes of connected tools other than WorkBuddy', () => {
    const note = (type: string) => ({ type, text: '说明' });
    expect(noteVisible(tool('dsh', { note: note('progress') }))).toBe(false);
    expect(noteVisible(tool('dsh', { note: note('success'), connected: true }))).toBe(false);
    expect(noteVisible(tool('workbuddy', { note: note('success'), connected: true }))).toBe(true);
    expect(noteVisible(tool('dsh', { note: note('success') }))).toBe(true);
    expect(noteVisible(tool('dsh', { note: note('error'), connected: true }))).toBe(true);
    expect(noteVisible(tool('dsh', { note: note('info') }))).toBe(true);
    expect(noteVisible(tool('dsh'))).toBe(false);
  });

  it('joins launch mode and usage, leaving out empty parts', () => {
    expect(detailLine(tool('dsh', { launchMode: 'desktop' }), '今日暂无调用')).toBe('桌面端 · 今日暂无调用');
    expect(detailLine(tool('codex', { launchMode: 'cli' }), '')).toBe('CLI');
    expect(detailLine(tool('pi'), '今日 5 Token')).toBe('今日 5 Token');
    expect(detailLine(tool('pi'), '')).toBe('');
  });

  it('asks for the crush logo as PNG and every other as SVG', () => {
    expect(logoUrl('crush')).toBe('./assets/crush.png');
    expect(logoUrl('claude')).toBe('./assets/claude.svg');
  });
});
