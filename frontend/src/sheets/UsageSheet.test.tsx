// @vitest-environment jsdom
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { UsageReport, UsageRow } from '../api/types';
import { deferred, fakeClient, signedIn, tool } from '../test/fakes';
import { UsageSheet } from './UsageSheet';

const row = (bucket: number, t: string, model: string, tokens: number, calls = 1, missing = 0): UsageRow => ({
  bucket,
  tool: t,
  model,
  tokens,
  calls,
  missing,
});
const report = (rows: UsageRow[], over: Partial<UsageReport> = {}): UsageReport => ({
  label: '2026-03-07',
  bins: 24,
  rows,
  writeError: false,
  ...over,
});

const state = signedIn({
  tools: [
    tool('claude', { name: 'Claude Code', connected: true }),
    tool('dsh', { name: 'DeepSeek Harness', launchMode: 'desktop', choices: [{ mode: 'desktop', installed: true }, { mode: 'cli', installed: true }] }),
    tool('crush', { name: 'Crush' }),
  ],
});

function renderSheet(toolId: string | null, client = fakeClient(state)) {
  const onClose = vi.fn();
  const view = render(<UsageSheet toolId={toolId} state={state} client={client} onClose={onClose} onState={vi.fn()} />);
  return { client, onClose, ...view };
}

describe('usage sheet', () => {
  it('refreshes the current period every 15 seconds and stops once closed', async () => {
    vi.useFakeTimers();
    const client = fakeClient(state);
    client.localUsage.mockResolvedValue(report([row(9, 'claude', 'glm', 1200)]));
    const { unmount } = renderSheet(null, client);
    expect(await screen.findByText('1 次请求')).toBeInTheDocument();
    expect(client.localUsage).toHaveBeenCalledTimes(1);

    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(client.localUsage).toHaveBeenCalledTimes(2);

    const late = deferred<UsageReport>();
    client.localUsage.mockReturnValueOnce(late.promise);
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    unmount();
    await act(async () => late.resolve(report([])));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(client.localUsage).toHaveBeenCalledTimes(3);
  });

  it('drops an answer for a period it has left, and pages back without refreshing', async () => {
    vi.useFakeTimers();
    const user = userEvent.setup({ delay: null });
    const client = fakeClient(state);
    const day = deferred<UsageReport>();
    client.localUsage.mockReturnValueOnce(day.promise);
    client.localUsage.mockResolvedValue(report([row(28, 'claude', 'glm', 10)], { label: '2028-02', bins: 29 }));
    renderSheet(null, client);

    expect(screen.getByText('正在读取本机记录…')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '月' }));
    await act(async () => day.resolve(report([row(1, 'claude', 'glm', 999)])));
    expect(await screen.findByText('2028-02')).toBeInTheDocument();
    expect(screen.queryByText('999')).not.toBeInTheDocument();

    const bars = within(screen.getByRole('group', { name: 'Token 趋势' })).getAllByRole('button');
    expect(bars).toHaveLength(29);
    expect(bars[28]).toHaveAccessibleName('29日：10 Token');
    expect(bars[28].firstElementChild).toHaveStyle({ height: '100%' });
    expect(bars[0].firstElementChild).toHaveStyle({ height: '2%' });

    expect(screen.getByRole('button', { name: '下一期' })).toBeDisabled();
    await user.click(screen.getByRole('button', { name: '上一期' }));
    expect(client.localUsage).toHaveBeenLastCalledWith('month', -1);
    expect(screen.getByRole('button', { name: '下一期' })).toBeEnabled();
    const calls = client.localUsage.mock.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(45_000));
    expect(client.localUsage).toHaveBeenCalledTimes(calls);
  });

  it('filters to one tool from the ranking and back, never offering all tools when opened for one', async () => {
    const user = userEvent.setup({ delay: null });
    const client = fakeClient(state);
    const rows = [row(1, 'claude', 'glm', 500), row(2, 'claude', 'qwen', 300), row(2, 'dsh', 'glm', 100), row(3, 'gone', 'x', 50)];
    client.localUsage.mockResolvedValue(report(rows));
    renderSheet(null, client);

    await user.click(await screen.findByRole('button', { name: /^Claude Code/ }));
    expect(screen.getByText('Claude Code · 已记录 Token')).toBeInTheDocument();
    expect(screen.getByText('800')).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: '使用的模型' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '所有工具' }));
    expect(screen.getByText('所有工具 · 已记录 Token')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /^gone/ })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '按模型' }));
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(['glm600', 'qwen300', 'x50']);
  });

  it('opened for one tool shows its status and launch choice, and no way to all tools', async () => {
    const user = userEvent.setup({ delay: null });
    const client = fakeClient(state);
    client.localUsage.mockResolvedValue(report([row(1, 'dsh', 'glm', 5), row(1, 'claude', 'glm', 7)]));
    client.setLaunchMode.mockRejectedValueOnce(new Error(''));
    renderSheet('dsh', client);

    expect(screen.getByRole('heading', { name: 'DeepSeek Harness' })).toBeInTheDocument();
    expect(screen.getByText('已安装 · 本机用量')).toBeInTheDocument();
    expect(await screen.findByText('DeepSeek Harness · 已记录 Token')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: '所有工具' })).not.toBeInTheDocument();

    const modes = within(screen.getByRole('group', { name: '打开方式' }));
    await user.click(modes.getByRole('button', { name: '桌面端' }));
    expect(client.setLaunchMode).not.toHaveBeenCalled();
    await user.click(modes.getByRole('button', { name: 'CLI' }));
    expect(client.setLaunchMode).toHaveBeenCalledWith('dsh', 'cli');
    expect(await screen.findByRole('alert')).toHaveTextContent('未能保存打开方式。');
  });

  it('shows a period whose every call lacks usage as a dash, and an empty period as such', async () => {
    const client = fakeClient(state);
    client.localUsage.mockResolvedValueOnce(report([row(3, 'crush', 'glm', 0, 2, 2)], { writeError: true }));
    const { unmount } = renderSheet(null, client);
    expect(await screen.findByText('—')).toBeInTheDocument();
    expect(screen.getByText('2 次请求 · 2 次未返回完整用量')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /^Crush/ })).toHaveTextContent('未返回');
    expect(screen.getByRole('alert')).toHaveTextContent('部分请求未能保存到本机，此处用量可能不完整。');
    unmount();

    client.localUsage.mockResolvedValueOnce(report([]));
    renderSheet(null, client);
    expect(await screen.findByText('这段时间没有本机记录。通过客户端打开工具并调用模型后，会在这里显示。')).toBeInTheDocument();
    expect(screen.queryByRole('group', { name: 'Token 趋势' })).not.toBeInTheDocument();
  });

  it('offers to try again after a failed load', async () => {
    const user = userEvent.setup({ delay: null });
    const client = fakeClient(state);
    client.localUsage.mockRejectedValueOnce(new Error('本机用量记录无法读取。'));
    renderSheet(null, client);
    expect(await screen.findByRole('alert')).toHaveTextContent('本机用量记录无法读取。');
    await user.click(screen.getByRole('button', { name: '重试' }));
    expect(await screen.findByText('这段时间没有本机记录。通过客户端打开工具并调用模型后，会在这里显示。')).toBeInTheDocument();
    expect(client.localUsage).toHaveBeenCalledTimes(2);
  });

  it('collapses a long ranking to four entries', async () => {
    const user = userEvent.setup({ delay: null });
    const client = fakeClient(state);
    client.localUsage.mockResolvedValue(report(['a', 'b', 'c', 'd', 'e', 'f'].map((m, i) => row(1, 'claude', m, 10 - i))));
    renderSheet('claude', client);
    await user.click(await screen.findByRole('button', { name: '查看全部 6 项' }));
    expect(screen.getAllByRole('listitem')).toHaveLength(6);
    await user.click(screen.getByRole('button', { name: '收起' }));
    expect(screen.getAllByRole('listitem')).toHaveLength(4);
  });
});
