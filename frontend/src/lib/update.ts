import type { UpdateStatus } from '../api/types';

const BUSY_PHASES = new Set(['checking', 'downloading', 'verifying', 'restarting']);

export const UPDATE_HINT = '自动检查并下载新版，准备好后重启生效';

export function updateBusy(update: UpdateStatus | null | undefined): boolean {
  return !!update && BUSY_PHASES.has(update.phase);
}

/** The update button's label for the state's update status and app version. */
export function updateLabel(update: UpdateStatus | null | undefined, version: string | undefined): string {
  const current = `v${version || '0.1.16'}`;
  switch (update?.phase) {
    case 'ready':
      return `重启更新至 ${update.version ?? ''}`;
    case 'downloading':
      return `下载更新 ${update.progress ?? 0}%`;
    case 'verifying':
      return '正在校验更新';
    case 'checking':
      return '正在检查更新';
    case 'restarting':
      return '正在重启更新';
    case 'error':
      return '更新未完成 · 重试';
    case 'current':
      return `${current} · 已是最新版`;
    default:
      return `${current} · 检查更新`;
  }
}

/** Whether the label is worth announcing: a staged release or a failure. */
export function updateAnnounced(update: UpdateStatus | null | undefined): boolean {
  return update?.phase === 'ready' || update?.phase === 'error';
}
