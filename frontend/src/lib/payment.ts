import type { Order, PaymentConfig } from '../api/types';

export const MAX_AMOUNT = 10000;
export const PRESETS = [10, 50, 100];
export const QUOTE_DELAY_MS = 180;
export const PAID_POLL_MS = 3500;
export const MIN_POLL_MS = 250;
export const RETRY_POLL_MS = 5000;

const STATUS_TEXT: Record<string, string> = {
  creating: '正在生成订单',
  pending: '微信扫一扫付款',
  paid: '已付款，正在确认到账',
  credited: '充值已到账',
  closed: '订单已关闭',
  failed: '付款未完成',
};

export function statusText(status: string): string {
  return STATUS_TEXT[status] ?? '正在核对订单';
}

export function isValidAmount(text: string, minimum: number): boolean {
  if (!/^\d+$/.test(text)) return false;
  const n = Number(text);
  return n >= minimum && n <= MAX_AMOUNT;
}

function expiry(order: Order): number {
  const t = order.expiresAt ? Date.parse(order.expiresAt) : NaN;
  return Number.isNaN(t) ? -Infinity : t;
}

/** An order can still be paid: it is being created or waits for payment, and has not expired. */
export function isLive(order: Order, now: number): boolean {
  return (order.status === 'creating' || order.status === 'pending') && expiry(order) > now;
}

/** Whether the order waits for payment in vain: its code expired. */
export function isExpired(order: Order, now: number): boolean {
  return (order.status === 'creating' || order.status === 'pending') && !isLive(order, now);
}

/** Delay before the next look at an order: paid orders every 3.5 s, others by their expiry. */
export function pollDelay(order: Order, now: number): number {
  const wanted = order.status === 'paid' ? PAID_POLL_MS : expiry(order) - now;
  return Math.min(PAID_POLL_MS, Math.max(MIN_POLL_MS, wanted));
}

export function orderAmount(order: Order): number {
  return (Number(order.amountFen) || 0) / 100;
}

export function nativeAvailable(config: PaymentConfig): boolean {
  return config.enabled === true && config.methods?.native === true;
}

export function minimumAmount(config: PaymentConfig): number {
  const n = Number(config.minimum);
  return Number.isFinite(n) && n > 1 ? n : 1;
}

/** The earlier native order worth offering again: still payable, or paid and not yet credited. */
export function resumableOrder(orders: unknown, now: number): Order | null {
  if (!Array.isArray(orders)) return null;
  return (
    (orders as Order[]).find(
      (o) => o && o.paymentMethod === 'native' && (isLive(o, now) || o.status === 'paid'),
    ) ?? null
  );
}

/** A request key for one purchase attempt: 16 random bytes as lowercase hex. */
export function newRequestKey(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
