/** Shown when a failure carries no text of its own. */
export const FAILED = '未能完成，请重试。';

/** The text a screen shows for a failed operation. */
export function failureText(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return FAILED;
}

const grouped2 = new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const grouped0 = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 0 });
const compact = new Intl.NumberFormat('zh-CN', { notation: 'compact', maximumFractionDigits: 1 });

/** Balance: two decimals, thousands grouped (1234.5 → "1,234.50"). */
export function formatMoney(value: number): string {
  return grouped2.format(value);
}

/** Recharge amounts: "¥" and two decimals, no grouping. Empty for a value that is not a number. */
export function formatAmount(value: unknown): string {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  if (!Number.isFinite(n)) return '';
  return `¥${n.toFixed(2)}`;
}

/** Counts with thousands grouped (12345 → "12,345"). */
export function formatCount(value: number): string {
  return grouped0.format(value);
}

/** Token counts in compact notation with at most one decimal (12345 → "1.2万"). */
export function formatCompact(value: number): string {
  return compact.format(value);
}

/** An 11-digit phone shows its first three and last four digits; anything else stays as it is. */
export function maskPhone(phone: string): string {
  return /^\d{11}$/.test(phone) ? `${phone.slice(0, 3)} **** ${phone.slice(7)}` : phone;
}

export function digitsOnly(text: string, max: number): string {
  return text.replace(/\D+/g, '').slice(0, max);
}

export const isValidPhone = (phone: string) => /^1\d{10}$/.test(phone);
