// @vitest-environment jsdom
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { ProfileOptions } from '../api/types';
import { fakeClient, signedIn, tool, type FakeClient } from '../test/fakes';
import { choiceSavable, ConnectionSheet } from './ConnectionSheet';

const options = (over: Partial<ProfileOptions> = {}): ProfileOptions => ({
  autoHint: '默认分组 · deepseek-v4.1-flash-1017',
  groups: [
    { id: 'default', label: '默认分组', models: ['deepseek-v4.1-flash-1017', 'glm-4.6'] },
    { id: 'coding', label: '', models: ['qwen3-coder-plus', 'kimi-k2', 'glm-4.6'] },
  ],
  group: 'default',
  model: 'glm-4.6',
  legacy: false,
  ...over,
});

function renderSheet(over: Partial<ProfileOptions> = {}, connected = true, prepare?: (client: FakeClient) => void) {
  const client = fakeClient();
  client.profileOptions.mockResolvedValue(options(over));
  prepare?.(client);
  const state = signedIn({ tools: [tool('claude', { name: 'Claude Code', connected })] });
  const onClose = vi.fn();
  const onState = vi.fn();
  const showToast = vi.fn();
  render(<ConnectionSheet toolId="claude" state={state} client={client} onClose={onClose} onState={onState} showToast={showToast} />);
  return { client, onClose, onState, showToast };
}

const user = () => userEvent.setup({ delay: null });

describe('connection sheet', () => {
  it('resets the model when another group is chosen and saves the choice', async () => {
    const u = user();
    const { client, onClose, showToast } = renderSheet();
    expect(screen.getByRole('dialog', { name: 'Claude Code · 连接设置' })).toBeInTheDocument();
    expect(await screen.findByRole('button', { name: /默认模型/ })).toHaveTextContent('glm-4.6');

    await u.click(screen.getByRole('button', { name: 'coding' }));
    expect(screen.getByRole('button', { name: /默认模型/ })).toHaveTextContent('自动推荐');
    expect(screen.getByText('本组 3 个兼容模型均可用，同组工具共用一把 Key。')).toBeInTheDocument();

    await u.click(screen.getByRole('button', { name: /默认模型/ }));
    await u.type(screen.getByLabelText('搜索模型'), ' KIMI ');
    expect(screen.getAllByRole('button', { pressed: false }).map((b) => b.textContent)).toEqual(['kimi-k2']);
    await u.click(screen.getByRole('button', { name: 'kimi-k2' }));
    await u.click(screen.getByRole('button', { name: '保存配置' }));

    expect(client.setProfile).toHaveBeenCalledWith('claude', 'coding', 'kimi-k2');
    expect(onClose).toHaveBeenCalledOnce();
    expect(showToast).toHaveBeenCalledWith('配置已保存。重新打开工具即可使用。');
  });

  it('saves the automatic choice as an empty group and model', async () => {
    const u = user();
    const { client } = renderSheet();
    await u.click(await screen.findByRole('button', { name: /自动连接/ }));
    expect(screen.queryByRole('button', { name: /默认模型/ })).not.toBeInTheDocument();
    await u.click(screen.getByRole('button', { name: '保存配置' }));
    expect(client.setProfile).toHaveBeenCalledWith('claude', '', '');
  });

  it('mentions the kept single-model key only while the saved group is chosen', async () => {
    const u = user();
    renderSheet({ legacy: true });
    const caption = await screen.findByText(/个兼容模型均可用/);
    expect(caption).toHaveTextContent(/^保存后改用分组 Key，原单模型 Key 保留。本组 2 个/);
    await u.click(screen.getByRole('button', { name: 'coding' }));
    expect(screen.getByText(/个兼容模型均可用/)).toHaveTextContent(/^本组 3 个/);
  });

  it('shows a failed save and keeps the sheet open', async () => {
    const u = user();
    const { client, onClose } = renderSheet();
    client.setProfile.mockRejectedValueOnce(new Error('原默认模型已不在此分组，请选择「自动推荐」或更换默认模型。'));
    // Saving opens once the choices have loaded.
    await screen.findByRole('button', { name: /默认模型/ });
    await u.click(screen.getByRole('button', { name: '保存配置' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('原默认模型已不在此分组');
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: '保存配置' })).toBeEnabled();
  });

  it('offers to load the choices again after a failure and cannot save meanwhile', async () => {
    const u = user();
    const { client } = renderSheet({}, true, (c) => c.profileOptions.mockRejectedValueOnce(new Error('请先登录。')));
    expect(await screen.findByRole('alert')).toHaveTextContent('请先登录。');
    expect(screen.queryByText('正在读取账户可用分组…')).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: '保存配置' })).toBeDisabled();
    await u.click(screen.getByRole('button', { name: '重试' }));
    expect(await screen.findByRole('button', { name: /默认模型/ })).toBeInTheDocument();
    expect(client.profileOptions).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('restores the settings of a connected tool only', async () => {
    const u = user();
    const { client, onClose } = renderSheet();
    await u.click(await screen.findByRole('button', { name: '恢复原来的设置' }));
    expect(client.disconnect).toHaveBeenCalledWith('claude');
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('cannot restore a tool it has not taken over', async () => {
    renderSheet({}, false);
    expect(await screen.findByRole('button', { name: '恢复原来的设置' })).toBeDisabled();
    expect(screen.getByText('尚未接管此工具的配置')).toBeInTheDocument();
  });

  it('saves only a group and model that exist', () => {
    const o = options();
    expect(choiceSavable(o, '', '')).toBe(true);
    expect(choiceSavable(o, '', 'glm-4.6')).toBe(false);
    expect(choiceSavable(o, 'coding', '')).toBe(true);
    expect(choiceSavable(o, 'coding', 'kimi-k2')).toBe(true);
    expect(choiceSavable(o, 'coding', 'deepseek-v4.1-flash-1017')).toBe(false);
    expect(choiceSavable(o, 'gone', '')).toBe(false);
  });
});
