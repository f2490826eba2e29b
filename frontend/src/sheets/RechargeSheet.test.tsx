// @vitest-environment jsdom
import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import type { Order } from '../api/types';
import { deferred, fakeClient, signedIn } from '../test/fakes';
import { RechargeSheet } from './RechargeSheet';

const start = Date.parse('2026-03-07T10:00:00Z');
const order = (status: string, over: Partial<Order> = {}): Order => ({
  id: 'a'.repeat(32),
  status,
  expiresAt: new Date(start + 600_000).toISOString(),
  amountFen: 5000,
  nativeTradeNo: 'T-1001',
  paymentMethod: 'native',
  ...over,
});

function renderSheet(client = fakeClient(), keys = ['key-one-0000000000', 'key-two-0000000000']) {
  const makeKey = vi.fn(() => keys.shift()!);
  const onState = vi.fn();
  const onClose = vi.fn();
  const view = render(<RechargeSheet client={client} onClose={onClose} onState={onState} makeKey={makeKey} />);
  return { client, makeKey, onState, onClose, ...view };
}

const createButton = () => screen.getByRole('button', { name: /生成付款码/ });

describe('recharge sheet', () => {
  it('sends the same request key when a failed creation is retried, a new one for a new amount', async () => {
    const user = userEvent.setup({ delay: null });
    const client = fakeClient();
    client.paymentCreate.mockRejectedValueOnce(new Error('网络繁忙，请重试。'));
    client.paymentCreate.mockRejectedValueOnce(new Error('网络繁忙，请重试。'));
    client.paymentCreate.mockRejectedValueOnce(new Error('网络繁忙，请重试。'));
    renderSheet(client);

    await user.click(await screen.findByRole('button', { name: '生成付款码 · 实付 ¥10.00' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('网络繁忙，请重试。');
    await user.click(createButton());
    await screen.findByRole('alert');
    expect(client.paymentCreate.mock.calls).toEqual([
      [10, 'key-one-0000000000'],
      [10, 'key-one-0000000000'],
    ]);

    await user.click(screen.getByRole('button', { name: '50' }));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    await user.click(await screen.findByRole('button', { name: '生成付款码 · 实付 ¥50.00' }));
    await screen.findByRole('alert');
    expect(client.paymentCreate).toHaveBeenLastCalledWith(50, 'key-two-0000000000');
  });

  it('does not offer amounts below the minimum', async () => {
    const client = fakeClient();
    client.paymentConfig.mockResolvedValue({ enabled: true, methods: { native: true }, minimum: 50 });
    renderSheet(client);
    await waitFor(() => expect(screen.queryByRole('button', { name: '10' })).not.toBeInTheDocument());
    expect(screen.getByRole('button', { name: '50' })).toBeInTheDocument();
    expect(screen.getByRole('spinbutton', { name: '充值数量' })).toHaveValue(10);
    expect(createButton()).toBeDisabled();
    expect(client.paymentQuote).not.toHaveBeenCalled();
  });

  it('says so when the account cannot pay by QR code', async () => {
    const client = fakeClient();
    client.paymentConfig.mockResolvedValue({ enabled: true, methods: { native: false } });
    renderSheet(client);
    expect(await screen.findByText('当前账户暂不能使用微信扫码充值。')).toBeInTheDocument();
    expect(screen.queryByRole('spinbutton')).not.toBeInTheDocument();
  });

  it('prices only the amount the typing stopped at', async () => {
    vi.useFakeTimers();
    const user = userEvent.setup({ delay: null });
    const client = fakeClient();
    renderSheet(client);
    await act(() => vi.advanceTimersByTimeAsync(100));
    const field = screen.getByRole('spinbutton', { name: '充值数量' });
    await user.clear(field);
    await user.type(field, '25');
    expect(createButton()).toBeDisabled();
    await act(() => vi.advanceTimersByTimeAsync(179));
    expect(client.paymentQuote).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(client.paymentQuote.mock.calls).toEqual([[25]]);
    expect(screen.getByText('预计到账 ¥175.00')).toBeInTheDocument();
    expect(createButton()).toHaveTextContent('生成付款码 · 实付 ¥25.00');
  });

  it('follows a paid order every 3.5 seconds until it is credited, then shows the new balance', async () => {
    vi.useFakeTimers({ now: start });
    const user = userEvent.setup({ delay: null });
    const client = fakeClient();
    client.paymentCreate.mockResolvedValue(order('pending'));
    client.paymentOrder.mockResolvedValueOnce(order('pending'));
    client.paymentOrder.mockResolvedValueOnce(order('paid'));
    client.paymentOrder.mockResolvedValueOnce(order('paid'));
    client.paymentOrder.mockResolvedValue(order('credited'));
    client.refresh.mockResolvedValue(signedIn({ balance: 88 }));
    const { onState } = renderSheet(client);

    await user.click(await screen.findByRole('button', { name: /实付/ }));
    expect(await screen.findByRole('img', { name: '微信付款码' })).toBeInTheDocument();
    expect(screen.getByText('微信扫一扫付款')).toBeInTheDocument();
    expect(document.querySelector('.order-number')?.textContent).toBe('订单号　T-1001');

    await act(() => vi.advanceTimersByTimeAsync(3500));
    expect(screen.getByText('已付款，正在确认到账')).toBeInTheDocument();
    expect(screen.queryByRole('img')).not.toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(3499));
    expect(client.paymentOrder).toHaveBeenCalledTimes(2);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(client.paymentOrder).toHaveBeenCalledTimes(3);
    await act(() => vi.advanceTimersByTimeAsync(3500));

    expect(screen.getByText('充值已到账')).toBeInTheDocument();
    expect(document.querySelector('.order-balance')?.textContent).toBe('当前余额　¥88.00');
    expect(onState).toHaveBeenCalledWith(expect.objectContaining({ balance: 88 }));
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(client.paymentOrder).toHaveBeenCalledTimes(4);
    expect(client.paymentQR).toHaveBeenCalledOnce();
  });

  it('lets an order expire on screen and offers to choose again', async () => {
    vi.useFakeTimers({ now: start });
    const user = userEvent.setup({ delay: null });
    const client = fakeClient();
    const soon = order('pending', { expiresAt: new Date(start + 2000).toISOString() });
    client.paymentCreate.mockResolvedValue(soon);
    client.paymentOrder.mockResolvedValue(soon);
    renderSheet(client);

    await user.click(await screen.findByRole('button', { name: /实付/ }));
    expect(await screen.findByRole('img', { name: '微信付款码' })).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen.getByText('付款码已过期')).toBeInTheDocument();
    expect(screen.queryByRole('img')).not.toBeInTheDocument();
    const polls = client.paymentOrder.mock.calls.length;
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(client.paymentOrder).toHaveBeenCalledTimes(polls);

    await user.click(screen.getByRole('button', { name: '重新选择金额' }));
    expect(screen.getByRole('spinbutton', { name: '充值数量' })).toBeInTheDocument();
  });

  it('stops following the order once closed and ignores its late answer', async () => {
    vi.useFakeTimers({ now: start });
    const user = userEvent.setup({ delay: null });
    const client = fakeClient();
    client.paymentRecent.mockResolvedValue([order('paid', { amountFen: 1200 })]);
    const late = deferred<Order>();
    client.paymentOrder.mockResolvedValueOnce(order('paid', { amountFen: 1200 }));
    client.paymentOrder.mockReturnValueOnce(late.promise);
    const { unmount } = renderSheet(client);

    await user.click(await screen.findByRole('button', { name: '继续查看上笔订单 · ¥12.00' }));
    expect(await screen.findByText('已付款，正在确认到账')).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(3500));
    expect(client.paymentOrder).toHaveBeenCalledTimes(2);
    unmount();
    await act(async () => late.resolve(order('credited')));
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(client.paymentOrder).toHaveBeenCalledTimes(2);
    expect(client.refresh).not.toHaveBeenCalled();
  });

  it('keeps polling after a failure and offers a refresh', async () => {
    vi.useFakeTimers({ now: start });
    const user = userEvent.setup({ delay: null });
    const client = fakeClient();
    client.paymentRecent.mockResolvedValue([order('pending')]);
    client.paymentOrder.mockRejectedValueOnce(new Error('订单暂时查不到。'));
    client.paymentOrder.mockResolvedValue(order('closed'));
    renderSheet(client);

    await user.click(await screen.findByRole('button', { name: /继续查看上笔订单/ }));
    expect(await screen.findByRole('alert')).toHaveTextContent('订单暂时查不到。');
    expect(screen.getByRole('button', { name: '刷新' })).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(screen.getByText('订单已关闭')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: '重新选择金额' })).toBeInTheDocument();
  });
});
