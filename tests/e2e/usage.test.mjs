// The usage sheet and the daily usage lines, over usage files laid into the data folder the way the
// program keeps them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { NATIVE_PHONE, accountHash, screenshot, startStack, utc8, writeUsageDay } from './harness.mjs';

const fmt = (n) => n.toLocaleString('zh-CN');

/** Every bar of the chart is drawn equally wide, whether its period is empty or not. */
async function barsEven(sheet, what) {
  const widths = await sheet.locator('.bar').evaluateAll((bars) => bars.map((b) => b.getBoundingClientRect().width));
  const spread = Math.max(...widths) - Math.min(...widths);
  assert.ok(spread < 1, `${what}: bars of unequal width (${Math.min(...widths).toFixed(1)} to ${Math.max(...widths).toFixed(1)} px)`);
}

test('usage sheet: periods, bars, ranking and the daily lines', { timeout: 90000 }, async (t) => {
  const stack = await startStack(t);
  await stack.signIn(NATIVE_PHONE);
  const user = await stack.control('GET', `users/${NATIVE_PHONE}`);
  const hash = accountHash(stack.origin, String(user.id));

  const now = utc8();
  const earlier = now.hour > 0 ? now.hour - 1 : 0;
  const today = [
    { bucket: now.hour, tool: 'claude', model: 'claude-sonnet-4-5', tokens: 9000, calls: 2 },
    { bucket: now.hour, tool: 'claude', model: 'deepseek-v3', tokens: 3345, calls: 1 },
    { bucket: earlier, tool: 'kimi', model: 'kimi-k2', tokens: 30000, calls: 1 },
    { bucket: earlier, tool: 'codex', model: 'gpt-5-codex', tokens: 500, calls: 1 },
    { bucket: earlier, tool: 'qwen', model: 'qwen3-coder', tokens: 0, calls: 2, missing: 2 },
  ];
  writeUsageDay(stack.data, hash, now.day, today);
  const dayTokens = 42845;
  const hourTokens = today.filter((r) => r.bucket === now.hour).reduce((s, r) => s + r.tokens, 0);
  // A day earlier in the month (not yesterday, so the day before today stays empty).
  const firstOfMonth = now.dayOfMonth > 2 ? `${now.month}-01` : null;
  if (firstOfMonth) writeUsageDay(stack.data, hash, firstOfMonth, [{ bucket: 3, tool: 'codex', model: 'gpt-5-codex', tokens: 50000, calls: 5 }]);
  const monthTokens = dayTokens + (firstOfMonth ? 50000 : 0);

  const page = await stack.openPage();
  await page.getByRole('heading', { name: '我的 AI 工具' }).waitFor();

  // Today's line under each tool, in the compact notation.
  const row = (name) => page.locator('.tool-row', { has: page.getByRole('button', { name: `${name} 的明细` }) });
  await row('Kimi Code').getByText('今日 3万 Token').waitFor();
  await row('WorkBuddy').getByText('今日暂无调用').waitFor();
  await page.getByRole('button', { name: '更多工具', exact: true }).click();
  await page.getByRole('heading', { name: '更多工具' }).waitFor();
  await row('Claude Code').getByText('今日 1.2万 Token').waitFor();
  await row('Qwen Code').getByText('今日 2 次调用').waitFor();
  await page.getByRole('button', { name: '返回常用工具，收起更多工具' }).click();

  await page.getByRole('button', { name: '用量', exact: true }).click();
  const sheet = page.getByRole('dialog', { name: '本机用量' });
  await sheet.waitFor();
  const label = sheet.locator('.period-label');
  await sheet.getByText(now.day, { exact: true }).waitFor();
  assert.equal(await sheet.locator('.total-tokens').textContent(), fmt(dayTokens));
  await sheet.getByText('7 次请求 · 2 次未返回完整用量').waitFor();
  assert.equal(await sheet.locator('.bar').count(), 24);
  assert.ok(await sheet.getByRole('button', { name: '下一期' }).isDisabled(), 'no period after the current one');

  // A bar: its label, and the axis shows it once selected.
  const bar = sheet.getByRole('button', { name: `${now.hour}时：${fmt(hourTokens)} Token` });
  await bar.click();
  assert.equal(await sheet.locator('.axis-selected').textContent(), `${now.hour}时 · ${fmt(hourTokens)} Token`);
  assert.match(await bar.getAttribute('class'), /selected/);

  // Ranking by tool: largest first, all-missing entries say so.
  const ranking = async () =>
    (await sheet.locator('.ranking li').evaluateAll((items) => items.map((li) => li.innerText.replace(/\s+/g, ' ').trim())));
  assert.deepEqual(await ranking(), ['Kimi Code 30,000', 'Claude Code 12,345', 'Codex 500', 'Qwen Code 未返回']);
  await screenshot(page, '06-usage-day');
  await barsEven(sheet, 'day');

  // By model: five entries, four shown until expanded.
  await sheet.getByRole('button', { name: '按模型' }).click();
  assert.deepEqual(await ranking(), ['kimi-k2 30,000', 'claude-sonnet-4-5 9,000', 'deepseek-v3 3,345', 'gpt-5-codex 500']);
  await sheet.getByRole('button', { name: '查看全部 5 项' }).click();
  assert.equal((await ranking()).length, 5);
  await sheet.getByRole('button', { name: '收起' }).waitFor();

  // A tool entry filters the sheet to that tool.
  await sheet.getByRole('button', { name: '按工具' }).click();
  await sheet.locator('.ranking').getByRole('button', { name: /Claude Code/ }).click();
  await sheet.getByText('Claude Code · 已记录 Token').waitFor();
  assert.equal(await sheet.locator('.total-tokens').textContent(), '12,345');
  await sheet.getByRole('heading', { name: '使用的模型' }).waitFor();
  assert.deepEqual(await ranking(), ['claude-sonnet-4-5 9,000', 'deepseek-v3 3,345']);
  await sheet.getByRole('button', { name: '所有工具' }).click();
  await sheet.getByText('所有工具 · 已记录 Token').waitFor();

  // The day before: nothing recorded.
  await sheet.getByRole('button', { name: '上一期' }).click();
  const yesterday = utc8(new Date(Date.now() - 24 * 3600 * 1000)).day;
  await sheet.getByText(yesterday, { exact: true }).waitFor();
  await sheet.getByText('这段时间没有本机记录。通过客户端打开工具并调用模型后，会在这里显示。').waitFor();
  await sheet.getByRole('button', { name: '下一期' }).click();
  await sheet.getByText(now.day, { exact: true }).waitFor();

  // The month: one bar per day of the month.
  await sheet.getByRole('group', { name: '统计周期' }).getByRole('button', { name: '月' }).click();
  await sheet.getByText(now.month, { exact: true }).waitFor();
  assert.equal(await sheet.locator('.bar').count(), now.daysInMonth);
  assert.equal(await sheet.locator('.total-tokens').textContent(), fmt(monthTokens));
  await sheet.getByRole('button', { name: `${now.dayOfMonth}日：${fmt(dayTokens)} Token` }).waitFor();
  if (firstOfMonth) await sheet.getByRole('button', { name: '1日：50,000 Token' }).waitFor();
  await screenshot(page, '07-usage-month');
  await barsEven(sheet, 'month');

  // The year: twelve months.
  await sheet.getByRole('group', { name: '统计周期' }).getByRole('button', { name: '年' }).click();
  await sheet.getByText(now.year, { exact: true }).waitFor();
  assert.equal(await sheet.locator('.bar').count(), 12);
  await sheet.getByRole('button', { name: `${now.monthIndex + 1}月：${fmt(monthTokens)} Token` }).waitFor();
  assert.equal(await label.textContent(), now.year);

  await sheet.getByRole('button', { name: '关闭' }).click();
  await sheet.waitFor({ state: 'detached' });

  // Opened from a tool's name: that tool only, no way to the other tools.
  await page.getByRole('button', { name: 'Kimi Code 的明细' }).click();
  const kimi = page.getByRole('dialog', { name: 'Kimi Code' });
  await kimi.getByText('未安装 · 本机用量').waitFor();
  await kimi.getByText('Kimi Code · 已记录 Token').waitFor();
  assert.deepEqual(await kimi.locator('.ranking li').allInnerTexts().then((l) => l.map((s) => s.replace(/\s+/g, ' ').trim())), ['kimi-k2 30,000']);
  assert.equal(await kimi.getByRole('button', { name: '所有工具' }).count(), 0);
  stack.checkPage();
});
