// @vitest-environment jsdom
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { clientFromCall } from './api/client';
import type { AppState } from './api/types';
import { App } from './App';
import { deferred, fakeClient, signedIn, tool } from './test/fakes';

const setup = () => userEvent.setup({ delay: null });

describe('page state', () => {
  it('keeps the last state on screen when a poll fails', async () => {
    vi.useFakeTimers();
    const answers: (AppState | Error)[] = [signedIn({ balance: 10 }), signedIn({ balance: 20 }), new Error('offline')];
    const call = vi.fn(async (action: string) => {
      if (action === 'localUsage') return { label: '', bins: 24, rows: [], writeError: false };
      const next = answers.shift() ?? new Error('offline');
      if (next instanceof Error) throw next;
      return next;
    });
    render(<App client={clientFromCall(call)} />);
    expect(await screen.findByText('¥10.00')).toBeInTheDocument();

    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByText('¥20.00')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(call.mock.calls.filter(([action]) => action === 'state')).toHaveLength(5);
    expect(screen.getByText('¥20.00')).toBeInTheDocument();
    expect(screen.getByRole('heading', { name: '我的 AI 工具' })).toBeInTheDocument();
  });

  it('says so when the first state cannot be had', async () => {
    const client = fakeClient();
    client.state.mockRejectedValueOnce(new Error('down'));
    render(<App client={client} />);
    expect(await screen.findByText('暂时无法启动，请重新打开沃岚。')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '重新打开' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: /检查更新/ })).toBeDisabled();
  });
});

describe('frame', () => {
  it('masks the phone, shows the name without one, and reports an unknown balance', async () => {
    const user = setup();
    const client = fakeClient(signedIn({ balance: null }));
    render(<App client={client} />);
    await user.click(await screen.findByRole('button', { name: /138 \*\*\*\* 5678/ }));
    expect(screen.getByText('暂时无法获取')).toBeInTheDocument();

    act(() => client.poll(signedIn({ user: { name: '沃岚用户', phone: null }, balance: 5 })));
    expect(screen.getByRole('button', { name: /沃岚用户/ })).toBeInTheDocument();
    expect(screen.getByText('¥ 5.00')).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByText('账户余额')).not.toBeInTheDocument();
  });

  it('shows a failing menu action as a toast and keeps everything else', async () => {
    const user = setup();
    const client = fakeClient();
    client.refresh.mockRejectedValueOnce(new Error('账户暂时无法刷新。'));
    client.external.mockRejectedValueOnce(new Error(''));
    render(<App client={client} />);
    await user.click(await screen.findByRole('button', { name: /138/ }));
    await user.click(screen.getByRole('button', { name: '刷新账户' }));
    expect(await screen.findByText('账户暂时无法刷新。')).toBeInTheDocument();
    expect(screen.getByText('账户余额')).toBeInTheDocument();

    await user.click(screen.getByRole('button', { name: '遇到问题' }));
    expect(await screen.findByText('未能完成，请重试。')).toBeInTheDocument();
    expect(screen.queryByText('账户暂时无法刷新。')).not.toBeInTheDocument();
    expect(client.external).toHaveBeenCalledWith('support', '');
  });

  it('lets a new toast restart the five-second timer', async () => {
    vi.useFakeTimers();
    const user = setup();
    const client = fakeClient();
    client.scan.mockRejectedValue(new Error('第一条'));
    render(<App client={client} />);
    await user.click(await screen.findByRole('button', { name: '重新检测' }));
    expect(await screen.findByText('第一条')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(4000));
    client.scan.mockRejectedValue(new Error('第二条'));
    await user.click(screen.getByRole('button', { name: '重新检测' }));
    expect(await screen.findByText('第二条')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(4000));
    expect(screen.getByText('第二条')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.queryByText('第二条')).not.toBeInTheDocument();
  });

  it('draws window buttons except on macOS', async () => {
    const user = setup();
    const client = fakeClient();
    render(<App client={client} />);
    await user.click(await screen.findByRole('button', { name: '最小化' }));
    expect(client.window).toHaveBeenCalledWith('minimize');
    expect(screen.getByRole('button', { name: '关闭窗口，保留后台连接' })).toBeInTheDocument();
    expect(document.querySelector('[data-drag-region]')).toContainElement(screen.getByText('沃岚'));

    act(() => client.poll(signedIn({ platform: 'darwin' })));
    expect(screen.queryByRole('button', { name: '最小化' })).not.toBeInTheDocument();
  });

  it('keeps the update button disabled while busy and restarts a staged release', async () => {
    const user = setup();
    const client = fakeClient(signedIn({ update: { phase: 'downloading', version: '0.1.18' } }));
    render(<App client={client} />);
    expect(await screen.findByRole('button', { name: /下载更新 0%/ })).toBeDisabled();

    act(() => client.poll(signedIn({ update: { phase: 'ready', version: '0.1.18', message: '新版已准备好，重启沃岚即可更新。' } })));
    const button = screen.getByRole('button', { name: /重启更新至 0.1.18/ });
    expect(button).toHaveAttribute('title', '新版已准备好，重启沃岚即可更新。');
    await user.click(button);
    expect(client.restartUpdate).toHaveBeenCalledOnce();
    expect(client.checkUpdate).not.toHaveBeenCalled();
  });
});

describe('tool list', () => {
  it('shows a failed open under the tool at once until the next poll', async () => {
    const user = setup();
    const client = fakeClient();
    const open = deferred<AppState>();
    client.open.mockReturnValueOnce(open.promise);
    render(<App client={client} />);

    await user.click(await screen.findByRole('button', { name: '打开 Dsh' }));
    const button = screen.getByRole('button', { name: '打开 Dsh' });
    expect(button).toBeDisabled();
    expect(button).toHaveTextContent('正在连接…');

    await act(async () => open.reject(new Error('没有找到可用的模型。')));
    expect(screen.getByRole('alert')).toHaveTextContent('没有找到可用的模型。');
    expect(screen.getByRole('button', { name: '打开 Dsh' })).toBeEnabled();

    act(() => client.poll(signedIn({ tools: [tool('dsh', { note: { type: 'info', text: '已保留原设置。' } })] })));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(screen.getByText('已保留原设置。')).toHaveAttribute('role', 'status');
  });

  it('sends an uninstalled tool to its download page without marking it busy', async () => {
    const user = setup();
    const client = fakeClient();
    render(<App client={client} />);
    await user.click(await screen.findByRole('button', { name: '安装 Kimi' }));
    expect(client.external).toHaveBeenCalledWith('install', 'kimi');
    expect(client.open).not.toHaveBeenCalled();
    expect(await screen.findByText('安装完成后，回到这里点击「重新检测」。')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '安装 Kimi' })).toBeEnabled();
  });

  it('searches the library and leaves it on sign-out', async () => {
    const user = setup();
    const library = [
      tool('claude', { name: 'Claude Code', subtitle: '终端编程助手', more: true, installed: false }),
      tool('goose', { name: 'Goose', subtitle: '日常任务自动化', more: true }),
      tool('pi', { name: 'Pi', subtitle: '可扩展的编程助手', more: true, installed: false }),
    ];
    const client = fakeClient(signedIn({ tools: [tool('dsh'), ...library] }));
    client.logout.mockResolvedValueOnce(signedIn({ tools: [tool('dsh'), ...library] }));
    render(<App client={client} />);

    await user.click(await screen.findByRole('button', { name: '更多工具' }));
    const section = () => within(screen.getByRole('region', { name: '工具列表' }));
    expect(section().getAllByRole('button', { name: /的明细$/ }).map((b) => b.textContent)).toEqual(['Goose', 'Claude Code', 'Pi']);

    await user.type(screen.getByLabelText('搜索更多工具'), '编程');
    expect(section().getAllByRole('button', { name: /的明细$/ }).map((b) => b.textContent)).toEqual(['Claude Code', 'Pi']);
    await user.type(screen.getByLabelText('搜索更多工具'), '没有');
    expect(screen.getByText('没有找到这个工具。试试其他名称。')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '清除搜索' }));
    expect(section().getAllByRole('button', { name: /的明细$/ })).toHaveLength(3);

    await user.type(screen.getByLabelText('搜索更多工具'), 'pi');
    await user.click(screen.getByRole('button', { name: /138/ }));
    await user.click(screen.getByRole('button', { name: '退出登录' }));
    expect(client.logout).toHaveBeenCalledOnce();
    expect(await screen.findByRole('heading', { name: '我的 AI 工具' })).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: '更多工具' }));
    expect(screen.getByLabelText('搜索更多工具')).toHaveValue('');
  });

  it('shows the usage of each tool today, reloading on focus and dropping it on sign-out', async () => {
    const client = fakeClient(signedIn({ tools: [tool('dsh', { launchMode: 'cli' }), tool('kimi')] }));
    client.localUsage.mockResolvedValue({
      label: '2026-03-07',
      bins: 24,
      rows: [{ bucket: 9, tool: 'dsh', model: 'glm', tokens: 12345, calls: 3, missing: 0 }],
      writeError: false,
    });
    render(<App client={client} />);
    expect(await screen.findByText('CLI · 今日 1.2万 Token')).toBeInTheDocument();
    expect(screen.getByText('今日暂无调用')).toBeInTheDocument();
    expect(client.localUsage).toHaveBeenCalledWith('day', 0);

    act(() => window.dispatchEvent(new Event('focus')));
    expect(client.localUsage).toHaveBeenCalledTimes(2);

    client.localUsage.mockRejectedValue(new Error('请先登录。'));
    act(() => client.poll({ ...signedIn(), user: null, connection: 'signed-out' }));
    act(() => client.poll(signedIn({ user: { name: '另一位', phone: '13900000000' }, tools: [tool('dsh', { launchMode: 'cli' })] })));
    expect(await screen.findByText('CLI')).toBeInTheDocument();
    expect(client.localUsage).toHaveBeenCalledTimes(3);
  });
});
