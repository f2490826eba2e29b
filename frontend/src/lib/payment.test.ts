import { describe, expect, it } from 'vitest';
import type { Order } from '../api/types';
import { isExpired, isLive, isValidAmount, minimumAmount, nativeAvailable, newRequestKey, pollDelay, resumableOrder, statusText } from './payment';

const now = Date.parse('2026-03-07T10:00:00Z');
const order = (status: string, secondsLeft: number, over: Partial<Order> = {}): Order => ({
  id: 'a'.repeat(32),
  status,
  expiresAt: new Date(now + secondsLeft * 1000).toISOString(),
  amountFen: 1000,
  paymentMethod: 'native',
  ...over,
});

describe('order liveness', () => {
  it.each([
    ['creating', 60, true],
    ['pending', 60, true],
    ['pending', 0, false],
    ['pending', -1, false],
    ['paid', 60, false],
    ['credited', 60, false],
    ['closed', 60, false],
  ])('%s with %ss left is live: %s', (status, left, live) => {
    expect(isLive(order(status, left), now)).toBe(live);
  });

  it('treats a missing or unreadable expiry as expired', () => {
    expect(isLive(order('pending', 60, { expiresAt: undefined }), now)).toBe(false);
    expect(isLive(order('pending', 60, { expiresAt: 'soon' }), now)).toBe(false);
    expect(isExpired(order('pending', 60, { expiresAt: 'soon' }), now)).toBe(true);
  });

  it('calls only unpaid orders expired', () => {
    expect(isExpired(order('pending', -5), now)).toBe(true);
    expect(isExpired(order('paid', -5), now)).toBe(false);
    expect(isExpired(order('pending', 5), now)).toBe(false);
  });
});

describe('poll delays', () => {
  it.each([
    ['paid', 600, 3500],
    ['paid', -600, 3500],
    ['pending', 600, 3500],
    ['pending', 2, 2000],
    ['pending', 0.1, 250],
    ['creating', -30, 250],
  ])('%s with %ss left waits %sms', (status, left, delay) => {
    expect(pollDelay(order(status, left), now)).toBe(delay);
  });
});

describe('amounts and configuration', () => {
  it.each([
    ['10', 1, true],
    ['1', 1, true],
    ['10000', 1, true],
    ['10001', 1, false],
    ['0', 1, false],
    ['', 1, false],
    ['1.5', 1, false],
    ['-5', 1, false],
    ['1e3', 1, false],
    ['10', 50, false],
    ['50', 50, true],
  ])('amount %s with minimum %s is valid: %s', (text, min, valid) => {
    expect(isValidAmount(text, min)).toBe(valid);
  });

  it('reads availability and the minimum', () => {
    expect(nativeAvailable({ enabled: true, methods: { native: true } })).toBe(true);
    expect(nativeAvailable({ enabled: true, methods: { native: false } })).toBe(false);
    expect(nativeAvailable({ enabled: true, methods: null })).toBe(false);
    expect(nativeAvailable({ enabled: false, methods: { native: true } })).toBe(false);
    expect(minimumAmount({ minimum: 50 })).toBe(50);
    expect(minimumAmount({ minimum: 0 })).toBe(1);
    expect(minimumAmount({})).toBe(1);
    expect(minimumAmount({ minimum: 'x' })).toBe(1);
  });

  it('offers the first native order that is payable or paid', () => {
    const orders = [
      order('pending', 60, { paymentMethod: 'alipay', id: '1'.repeat(32) }),
      order('pending', -60, { id: '2'.repeat(32) }),
      order('paid', -60, { id: '3'.repeat(32) }),
      order('pending', 60, { id: '4'.repeat(32) }),
    ];
    expect(resumableOrder(orders, now)?.id).toBe('3'.repeat(32));
    expect(resumableOrder([order('credited', 60)], now)).toBeNull();
    expect(resumableOrder(null, now)).toBeNull();
  });

  it('names each order status', () => {
    expect(statusText('pending')).toBe('微信扫一扫付款');
    expect(statusText('paid')).toBe('已付款，正在确认到账');
    expect(statusText('refunding')).toBe('正在核对订单');
  });

  it('makes request keys of 32 lowercase hex characters from 16 random bytes', () => {
    const key = newRequestKey((b) => b.map((_, i) => i * 17));
    expect(key).toBe('00112233445566778899aabbccddeeff');
    expect(newRequestKey()).toMatch(/^[0-9a-f]{32}$/);
    expect(newRequestKey()).not.toBe(newRequestKey());
  });
});
