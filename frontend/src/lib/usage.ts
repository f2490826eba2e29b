import type { Tool, UsageRange, UsageReport, UsageRow } from '../api/types';
import { formatCompact } from './format';

export const USAGE_REFRESH_MS = 15_000;

/** Label of one chart bin: an hour of the day, a day of the month or a month of the year. */
export function binLabel(range: UsageRange, bin: number): string {
  if (range === 'day') return `${bin}时`;
  if (range === 'month') return `${bin + 1}日`;
  return `${bin + 1}月`;
}

export interface Totals {
  tokens: number;
  calls: number;
  missing: number;
}

/** The report's rows of one tool, or all of them when no tool is given. */
export function filterRows(rows: UsageRow[] | null | undefined, tool: string): UsageRow[] {
  const all = Array.isArray(rows) ? rows : [];
  return tool ? all.filter((r) => r.tool === tool) : all;
}

export function totals(rows: UsageRow[]): Totals {
  const t: Totals = { tokens: 0, calls: 0, missing: 0 };
  for (const r of rows) {
    t.tokens += r.tokens;
    t.calls += r.calls;
    t.missing += r.missing;
  }
  return t;
}

/** Whether every call lacks its usage, so no token count can be shown. */
export const allMissing = (t: Totals) => t.calls > 0 && t.missing === t.calls;

/** Tokens per bin; rows with a bucket outside the report's bins are left out. */
export function bars(report: UsageReport, rows: UsageRow[]): number[] {
  const values = new Array<number>(Math.max(0, report.bins)).fill(0);
  for (const r of rows) {
    if (r.bucket >= 0 && r.bucket < values.length) values[r.bucket] += r.tokens;
  }
  return values;
}

/** Bar height in percent: a sliver for an empty bin, otherwise at least 4 % of the chart. */
export function barHeight(tokens: number, largest: number): number {
  if (tokens <= 0) return 2;
  return Math.max(4, (100 * tokens) / Math.max(largest, 1));
}

export interface RankEntry extends Totals {
  key: string;
  name: string;
}

const collator = new Intl.Collator('zh-CN');

/** Ranking by tool or by model, largest token count first, ties by name. */
export function ranking(rows: UsageRow[], by: 'tool' | 'model', tools: Tool[]): RankEntry[] {
  const entries = new Map<string, RankEntry>();
  for (const r of rows) {
    const key = by === 'tool' ? r.tool : r.model;
    let e = entries.get(key);
    if (!e) {
      const name = by === 'tool' ? (tools.find((t) => t.id === key)?.name ?? key) : key;
      e = { key, name, tokens: 0, calls: 0, missing: 0 };
      entries.set(key, e);
    }
    e.tokens += r.tokens;
    e.calls += r.calls;
    e.missing += r.missing;
  }
  return [...entries.values()].sort((a, b) => b.tokens - a.tokens || collator.compare(a.name, b.name));
}

/** Today's totals per tool id, from the day report. */
export function dailySums(report: UsageReport): Map<string, Totals> {
  const sums = new Map<string, Totals>();
  for (const r of filterRows(report.rows, '')) {
    const t = sums.get(r.tool) ?? { tokens: 0, calls: 0, missing: 0 };
    t.tokens += r.tokens;
    t.calls += r.calls;
    t.missing += r.missing;
    sums.set(r.tool, t);
  }
  return sums;
}

/** The short usage line of a tool row; empty while today's report is not known. */
export function dailyLine(sums: Map<string, Totals> | null, tool: string): string {
  if (!sums) return '';
  const t = sums.get(tool);
  if (!t || t.calls === 0) return '今日暂无调用';
  if (allMissing(t)) return `今日 ${t.calls} 次调用`;
  return `今日 ${formatCompact(t.tokens)} Token`;
}
