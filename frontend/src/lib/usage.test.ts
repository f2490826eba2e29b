import { describe, expect, it } from 'vitest';
import type { UsageRow } from '../api/types';
import { tool } from '../test/fakes';
import { allMissing, barHeight, bars, binLabel, dailyLine, dailySums, filterRows, ranking, totals } from './usage';

const row = (bucket: number, t: string, model: string, tokens: number, calls = 1, missing = 0): UsageRow => ({
  bucket,
  tool: t,
  model,
  tokens,
  calls,
  missing,
});

describe('bins', () => {
  it('labels hours, days and months', () => {
    expect(binLabel('day', 0)).toBe('0时');
    expect(binLabel('day', 23)).toBe('23时');
    expect(binLabel('month', 0)).toBe('1日');
    expect(binLabel('month', 28)).toBe('29日');
    expect(binLabel('year', 11)).toBe('12月');
  });

  it('gives a leap February 29 bars and adds rows to their bucket', () => {
    const report = { label: '2028-02', bins: 29, rows: [row(0, 'a', 'm', 5), row(28, 'a', 'm', 7), row(28, 'b', 'm', 1)], writeError: false };
    const values = bars(report, report.rows);
    expect(values).toHaveLength(29);
    expect(values[0]).toBe(5);
    expect(values[28]).toBe(8);
    expect(values.slice(1, 28).every((v) => v === 0)).toBe(true);
  });

  it('ignores rows outside the bins instead of growing the chart', () => {
    const report = { label: '', bins: 24, rows: [row(24, 'a', 'm', 5), row(-1, 'a', 'm', 5)], writeError: false };
    expect(bars(report, report.rows)).toHaveLength(24);
    expect(bars(report, report.rows).every((v) => v === 0)).toBe(true);
  });

  it.each([
    [0, 100, 2],
    [100, 100, 100],
    [50, 100, 50],
    [1, 1000, 4],
    [39, 1000, 4],
    [41, 1000, 4.1],
    [0, 0, 2],
  ])('bar of %s tokens with largest %s is %s%% high', (tokens, largest, height) => {
    expect(barHeight(tokens, largest)).toBeCloseTo(height);
  });
});

describe('totals and ranking', () => {
  const rows = [
    row(1, 'claude', 'glm', 300, 2),
    row(2, 'claude', 'qwen', 100, 1),
    row(2, 'dsh', 'glm', 400, 1),
    row(3, 'crush', 'qwen', 0, 2, 2),
    row(3, 'gone', 'qwen', 0, 1, 1),
  ];
  const tools = [tool('claude', { name: 'Claude Code' }), tool('dsh', { name: 'DeepSeek Harness' }), tool('crush', { name: 'Crush' })];

  it('sums the rows of the filtered tool', () => {
    expect(totals(rows)).toEqual({ tokens: 800, calls: 7, missing: 3 });
    expect(totals(filterRows(rows, 'claude'))).toEqual({ tokens: 400, calls: 3, missing: 0 });
    expect(allMissing(totals(filterRows(rows, 'crush')))).toBe(true);
    expect(allMissing(totals([]))).toBe(false);
  });

  it('ranks tools by tokens with their names, unknown tools by id', () => {
    expect(ranking(rows, 'tool', tools).map((e) => [e.name, e.tokens])).toEqual([
      ['Claude Code', 400],
      ['DeepSeek Harness', 400],
      ['Crush', 0],
      ['gone', 0],
    ]);
  });

  it('ranks models, ties broken by name', () => {
    expect(ranking(rows, 'model', tools).map((e) => [e.name, e.tokens, e.calls])).toEqual([
      ['glm', 700, 3],
      ['qwen', 100, 4],
    ]);
    const tied = [row(0, 'a', 'zeta', 5), row(0, 'a', 'alpha', 5)];
    expect(ranking(tied, 'model', []).map((e) => e.name)).toEqual(['alpha', 'zeta']);
  });
});

describe('daily usage line', () => {
  const sums = dailySums({
    label: '',
    bins: 24,
    rows: [row(8, 'claude', 'a', 10000, 3), row(9, 'claude', 'b', 2345, 1), row(9, 'crush', 'a', 0, 2, 2), row(10, 'dsh', 'a', 5, 2, 1)],
    writeError: false,
  });

  it.each([
    ['claude', '今日 1.2万 Token'],
    ['crush', '今日 2 次调用'],
    ['dsh', '今日 5 Token'],
    ['goose', '今日暂无调用'],
  ])('%s reads %s', (id, text) => {
    expect(dailyLine(sums, id)).toBe(text);
  });

  it('is empty until the day report is known', () => {
    expect(dailyLine(null, 'claude')).toBe('');
  });
});
