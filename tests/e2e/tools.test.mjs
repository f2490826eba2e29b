// Opening a tool from its row (a fake Claude Code in the test home, a fake terminal on the search
// path), one request of the tool through the gateway, and the connection sheet: pinning a group and
// a model, and restoring the tool's own settings.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { NATIVE_PHONE, eventually, screenshot, startStack } from './harness.mjs';

// The user's own Claude Code settings before Vorlane touches them; restoring must give these bytes.
const ORIGINAL_SETTINGS = '{\n    "theme": "dark",\n    "env": { "DISABLE_TELEMETRY": "1" }\n}\n';

function prepareClaude(stack) {
  const dir = join(stack.home, '.claude');
  mkdirSync(dir, { recursive: true });
  const file = join(dir, 'settings.json');
  writeFileSync(file, ORIGINAL_SETTINGS);
  return file;
}

function readJSON(file) {
  return JSON.parse(readFileSync(file, 'utf8'));
}

const row = (page, name) => page.locator('.tool-row', { has: page.getByRole('button', { name: `${name} 的明细` }) });

async function showLibrary(page) {
  await page.getByRole('button', { name: '更多工具', exact: true }).click();
  await page.getByRole('heading', { name: '更多工具' }).waitFor();
}

/** One Anthropic Messages request with the tool's own settings, as Claude Code sends it. */
async function claudeRequest(settings) {
  const res = await fetch(`${settings.env.ANTHROPIC_BASE_URL}/v1/messages?beta=true`, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${settings.env.ANTHROPIC_AUTH_TOKEN}`,
      'Content-Type': 'application/json',
      'anthropic-version': '2023-06-01',
    },
    body: JSON.stringify({
      model: settings.env.ANTHROPIC_MODEL,
      max_tokens: 64,
      stream: true,
      messages: [{ role: 'user', content: '你好' }],
    }),
  });
  return { status: res.status, body: await res.text() };
}

test("open Claude Code from its row, then its request shows as today's usage", { timeout: 90000 }, async (t) => {
  const stack = await startStack(t, { tools: ['claude'] });
  const settingsFile = prepareClaude(stack);
  await stack.signIn(NATIVE_PHONE);
  const page = await stack.openPage();
  await page.getByRole('heading', { name: '我的 AI 工具' }).waitFor();
  await showLibrary(page);

  const claude = row(page, 'Claude Code');
  await claude.getByText('今日暂无调用').waitFor();
  const open = claude.getByRole('button', { name: '打开 Claude Code' });

  // A terminal that cannot start: the reason shows under the tool, and its settings are put back.
  stack.setTerminal(false);
  await open.click();
  await claude.getByRole('alert').filter({ hasText: '工具未能打开，已尝试恢复原设置。请重试。' }).waitFor({ timeout: 20000 });
  assert.equal(readFileSync(settingsFile, 'utf8'), ORIGINAL_SETTINGS);
  assert.equal(await claude.locator('.badge').count(), 0);
  await screenshot(page, '08-tool-open-failed');

  stack.setTerminal(true);
  await open.click();
  await claude.locator('.badge', { hasText: '已连接' }).waitFor({ timeout: 20000 });
  await eventually('the row to be ready again', () => open.isEnabled());
  // The success note stays in the state; the row shows the badge instead of it.
  const tool = (await stack.action('state')).data.tools.find((x) => x.id === 'claude');
  assert.deepEqual(tool.note, { type: 'success', text: '已打开，开始一个新任务吧。' });
  assert.equal(await claude.locator('.note').count(), 0);
  await screenshot(page, '09-tool-opened');

  // The tool now talks to the gateway with its own local token, and the user's settings stay.
  const settings = readJSON(settingsFile);
  const device = stack.device();
  assert.equal(settings.theme, 'dark');
  assert.equal(settings.env.DISABLE_TELEMETRY, '1');
  assert.match(settings.env.ANTHROPIC_BASE_URL, new RegExp(`^http://127\\.0\\.0\\.1:${stack.gatewayPort}(/|$)`));
  assert.equal(settings.env.ANTHROPIC_AUTH_TOKEN, device.Tokens.claude);
  assert.ok(settings.env.ANTHROPIC_MODEL, 'a model is chosen');
  // The terminal was asked to run the launcher script from the data folder.
  const terminal = stack.terminalLog();
  assert.ok(terminal.includes(stack.data), `terminal started with the launcher script, got: ${terminal}`);

  await stack.control('DELETE', 'requests');
  const answer = await claudeRequest(settings);
  assert.equal(answer.status, 200, answer.body);
  assert.match(answer.body, /message_stop/);
  const forwarded = (await stack.control('GET', 'requests')).filter((r) => r.path === '/v1/messages');
  assert.equal(forwarded.length, 1, 'the request reached the service once');
  assert.ok(!String(forwarded[0].Authorization ?? '').includes(device.Tokens.claude), 'the local token stays local');

  const report = await stack.action('localUsage', { action: 'day', amount: 0 });
  assert.ok(report.ok, JSON.stringify(report));
  const rows = report.data.rows.filter((r) => r.tool === 'claude');
  assert.equal(rows.length, 1, JSON.stringify(report.data.rows));
  assert.equal(rows[0].calls, 1);
  assert.equal(rows[0].missing, 0, 'the answer carried its usage');
  assert.ok(rows[0].tokens > 0);

  // The page reloads today's figures when the window regains focus.
  const compact = new Intl.NumberFormat('zh-CN', { notation: 'compact', maximumFractionDigits: 1 }).format(rows[0].tokens);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await claude.getByText(`今日 ${compact} Token`).waitFor();
  await screenshot(page, '10-tool-usage');
  stack.checkPage();
});

test('connection sheet: pin a group and a model, then restore the settings', { timeout: 90000 }, async (t) => {
  const stack = await startStack(t, { tools: ['claude'] });
  await stack.signIn(NATIVE_PHONE);
  const options = await stack.action('profileOptions', { id: 'claude' });
  assert.ok(options.ok, JSON.stringify(options));
  const groups = options.data.groups.filter((g) => g.models?.length > 0);
  assert.ok(groups.length >= 1, `the account offers groups with models: ${JSON.stringify(options.data)}`);
  const group = groups[groups.length - 1];
  const model = group.models[group.models.length - 1];

  const settingsFile = prepareClaude(stack);
  const opened = await stack.action('open', { id: 'claude' });
  assert.ok(opened.ok, JSON.stringify(opened));
  const firstToken = stack.device().Tokens.claude;

  const page = await stack.openPage();
  await page.getByRole('heading', { name: '我的 AI 工具' }).waitFor();
  await showLibrary(page);
  await row(page, 'Claude Code').getByRole('button', { name: '管理 Claude Code' }).click();
  const sheet = page.getByRole('dialog', { name: 'Claude Code · 连接设置' });
  await sheet.getByRole('heading', { name: '模型分组' }).waitFor();
  assert.equal(await sheet.getByRole('button', { name: /自动连接/ }).getAttribute('aria-pressed'), 'true');

  const choices = sheet.getByRole('group', { name: '模型分组' });
  await choices.getByRole('button', { name: group.label || group.id }).click();
  await sheet.getByText(`本组 ${group.models.length} 个兼容模型均可用，同组工具共用一把 Key。`).waitFor();
  await sheet.getByRole('button', { name: /默认模型/ }).click();
  await sheet.getByRole('heading', { name: '默认模型' }).waitFor();
  await sheet.getByLabel('搜索模型').fill(model.toUpperCase());
  await sheet.getByRole('group', { name: '默认模型' }).getByRole('button', { name: model, exact: true }).click();
  await sheet.getByRole('heading', { name: '模型分组' }).waitFor();
  await sheet.locator('.model-row').getByText(model, { exact: true }).waitFor();
  await screenshot(page, '11-connection-sheet');

  await sheet.getByRole('button', { name: '保存配置' }).click();
  await sheet.waitFor({ state: 'detached' });
  await page.getByText('配置已保存。重新打开工具即可使用。').waitFor();

  const saved = await stack.action('profileOptions', { id: 'claude' });
  assert.equal(saved.data.group, group.id);
  assert.equal(saved.data.model, model);
  // The connected tool was rewritten for its new route.
  await eventually('the tool to use the pinned model', () => readJSON(settingsFile).env?.ANTHROPIC_MODEL === model);

  // Restore: the user's own file comes back byte for byte, and the old token no longer works.
  await row(page, 'Claude Code').getByRole('button', { name: '管理 Claude Code' }).click();
  await sheet.getByRole('heading', { name: '模型分组' }).waitFor();
  assert.equal(await choices.getByRole('button', { name: group.label || group.id }).getAttribute('aria-pressed'), 'true');
  await sheet.getByRole('button', { name: '恢复原来的设置' }).click();
  await sheet.waitFor({ state: 'detached' });
  const claude = row(page, 'Claude Code');
  await claude.getByText('已恢复原来的设置。').waitFor();
  assert.equal(await claude.locator('.badge').count(), 0);
  assert.equal(readFileSync(settingsFile, 'utf8'), ORIGINAL_SETTINGS);
  assert.notEqual(stack.device().Tokens.claude, firstToken);
  const refused = await fetch(`http://127.0.0.1:${stack.gatewayPort}/v1/models`, { headers: { Authorization: `Bearer ${firstToken}` } });
  assert.equal(refused.status, 401);

  // Without a connection there is nothing to restore.
  await claude.getByRole('button', { name: '管理 Claude Code' }).click();
  await sheet.getByText('尚未接管此工具的配置').waitFor();
  assert.ok(await sheet.getByRole('button', { name: '恢复原来的设置' }).isDisabled());
  assert.ok(existsSync(settingsFile));
  stack.checkPage();
});
