import { describe, expect, it } from 'vitest';
import type { UpdateStatus } from '../api/types';
import { updateAnnounced, updateBusy, updateLabel } from './update';

describe('update button', () => {
  const cases: [UpdateStatus | null, string | undefined, string, boolean][] = [
    [{ phase: 'ready', version: '0.1.18' }, '0.1.17', '重启更新至 0.1.18', false],
    [{ phase: 'downloading', version: '0.1.18', progress: 42 }, '0.1.17', '下载更新 42%', true],
    [{ phase: 'downloading', version: '0.1.18' }, '0.1.17', '下载更新 0%', true],
    [{ phase: 'verifying' }, '0.1.17', '正在校验更新', true],
    [{ phase: 'checking' }, '0.1.17', '正在检查更新', true],
    [{ phase: 'restarting' }, '0.1.17', '正在重启更新', true],
    [{ phase: 'error', message: '更新未完成' }, '0.1.17', '更新未完成 · 重试', false],
    [{ phase: 'current' }, '0.1.17', 'v0.1.17 · 已是最新版', false],
    [{ phase: 'current' }, undefined, 'v0.1.16 · 已是最新版', false],
    [{ phase: 'idle' }, '0.1.17', 'v0.1.17 · 检查更新', false],
    [null, '0.1.17', 'v0.1.17 · 检查更新', false],
    [null, '', 'v0.1.16 · 检查更新', false],
  ];
  it.each(cases)('%j with version %s reads %s (busy %s)', (update, version, label, busy) => {
    expect(updateLabel(update, version)).toBe(label);
    expect(updateBusy(update)).toBe(busy);
  });

  it('announces only a staged release or a failure', () => {
    expect(updateAnnounced({ phase: 'ready' })).toBe(true);
    expect(updateAnnounced({ phase: 'error' })).toBe(true);
    expect(updateAnnounced({ phase: 'downloading' })).toBe(false);
    expect(updateAnnounced(null)).toBe(false);
  });
});
