import { describe, expect, it } from 'vitest';
import { digitsOnly, failureText, FAILED, formatAmount, formatCompact, formatCount, formatMoney, isValidPhone, maskPhone } from './format';

describe('money', () => {
  it.each([
    [1234.5, '1,234.50'],
    [0, '0.00'],
    [1234567.891, '1,234,567.89'],
    [-3.2, '-3.20'],
    [0.005, '0.01'],
  ])('balance %s shows as %s', (value, text) => {
    expect(formatMoney(value)).toBe(text);
  });

  it.each([
    [10, '¥10.00'],
    [12345.678, '¥12345.68'],
    ['9.9', '¥9.90'],
    [null, ''],
    ['', ''],
    ['abc', ''],
  ])('recharge amount %s shows as %s, never grouped', (value, text) => {
    expect(formatAmount(value)).toBe(text);
  });
});

describe('phone masking', () => {
  it.each([
    ['13812345678', '138 **** 5678'],
    ['1381234567', '1381234567'],
    ['138123456789', '138123456789'],
    ['+8613812345', '+8613812345'],
    ['', ''],
  ])('%s shows as %s', (phone, shown) => {
    expect(maskPhone(phone)).toBe(shown);
  });

  it('keeps the digits of what was typed, up to the limit', () => {
    expect(digitsOnly('138-1234-5678', 11)).toBe('13812345678');
    expect(digitsOnly(' 138 1234 5678 99', 11)).toBe('13812345678');
    expect(digitsOnly('12a34b56c78', 6)).toBe('123456');
  });

  it('accepts only mainland mobile numbers', () => {
    expect(isValidPhone('13812345678')).toBe(true);
    expect(isValidPhone('23812345678')).toBe(false);
    expect(isValidPhone('1381234567')).toBe(false);
  });
});

describe('numbers', () => {
  it.each([
    [12345, '1.2万'],
    [999, '999'],
    [10000, '1万'],
    [15500000, '1550万'],
    [123456789, '1.2亿'],
  ])('tokens %s compact as %s', (value, text) => {
    expect(formatCompact(value)).toBe(text);
  });

  it('groups counts in thousands', () => {
    expect(formatCount(12345)).toBe('12,345');
    expect(formatCount(0)).toBe('0');
  });
});

describe('failure text', () => {
  it('shows the failure message, or the fallback when there is none', () => {
    expect(failureText(new Error('余额不足。'))).toBe('余额不足。');
    expect(failureText(new Error(''))).toBe(FAILED);
    expect(failureText(undefined)).toBe(FAILED);
    expect(failureText({})).toBe(FAILED);
    expect(FAILED).toBe('未能完成，请重试。');
  });
});
