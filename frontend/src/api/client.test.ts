import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { actionClient, CALL_FAILED, chooseClient, PREVIEW_MESSAGES, previewClient } from './client';

function answer(status: number, body: unknown) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

describe('action client', () => {
  it('posts the action and payload with the page token and yields the data', async () => {
    const fetchImpl = vi.fn(async () => answer(200, { data: { ok: 1 }, ok: true }));
    const client = actionClient('t0ken', fetchImpl as typeof fetch);

    await expect(client.setProfile('claude', 'coding', 'glm')).resolves.toEqual({ ok: 1 });
    await client.logout();
    await client.paymentQuote(50);

    const [url, init] = fetchImpl.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/desktop-api/action');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', 'X-Vorlane-Desktop': 't0ken' });
    expect(JSON.parse(init.body as string)).toEqual({
      action: 'setProfile',
      payload: { id: 'claude', group: 'coding', model: 'glm' },
    });
    const bodies = fetchImpl.mock.calls.map((c) => JSON.parse((c as unknown as [string, RequestInit])[1].body as string));
    expect(bodies[1]).toEqual({ action: 'logout', payload: {} });
    // The amount travels as a JSON number: the endpoint refuses it as a string.
    expect(bodies[2]).toEqual({ action: 'paymentQuote', payload: { amount: 50 } });
  });

  it.each([
    ['an envelope with ok false and a message', () => answer(200, { error: { message: '验证码错误。' }, ok: false }), '验证码错误。'],
    ['an envelope with ok false and no message', () => answer(200, { ok: false }), CALL_FAILED],
    ['an empty message', () => answer(200, { error: { message: '' }, ok: false }), CALL_FAILED],
    ['a refused caller', () => answer(403, { error: { message: '请求来源无效。' }, ok: false }), '请求来源无效。'],
    ['an HTTP failure with ok true', () => answer(500, { data: null, ok: true }), CALL_FAILED],
    ['an empty 400 answer', () => answer(400, ''), CALL_FAILED],
    ['an answer that is not JSON', () => answer(200, '<html>'), CALL_FAILED],
    ['ok given as text', () => answer(200, { data: {}, ok: 'true' }), CALL_FAILED],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), CALL_FAILED],
  ])('fails on %s', async (_, respond, message) => {
    const client = actionClient('t', vi.fn(respond) as unknown as typeof fetch);
    await expect(client.login('13812345678', 'pw')).rejects.toThrow(message);
  });
});

describe('state subscription', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks every second, skips failures and stops when told', async () => {
    let n = 0;
    const fetchImpl = vi.fn(async () => {
      n += 1;
      return n === 2 ? answer(200, { ok: false }) : answer(200, { data: { tick: n }, ok: true });
    });
    const seen: unknown[] = [];
    const stop = actionClient('t', fetchImpl as typeof fetch).subscribe((s) => seen.push(s));

    await vi.advanceTimersByTimeAsync(999);
    expect(fetchImpl).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(seen).toEqual([{ tick: 1 }, { tick: 3 }]);

    stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(fetchImpl).toHaveBeenCalledTimes(3);
  });
});

describe('preview client', () => {
  const client = previewClient();

  it('yields the signed-out sample state', async () => {
    const state = await client.open('claude');
    expect(state).toMatchObject({ user: null, connection: 'signed-out', preview: true, platform: 'win32', version: '0.1.16' });
    expect(state.tools).toHaveLength(17);
    expect(state.tools.filter((t) => !t.more).map((t) => t.id)).toEqual(['workbuddy', 'dsh', 'kimi']);
    expect(state.tools.every((t) => !t.installed && !t.connected && !t.busy && t.note === null)).toBe(true);
    expect(state.tools.find((t) => t.id === 'dsh')?.subtitle).toBe('处理文件，把复杂任务交给 AI');
  });

  it('refuses what needs the app, each with its own message', async () => {
    await expect(client.login('13812345678', 'x')).rejects.toThrow(PREVIEW_MESSAGES.login);
    await expect(client.loginCode('13812345678', '123456')).rejects.toThrow('这是界面预览，请在沃岚桌面客户端中登录。');
    await expect(client.requestCode('13812345678')).rejects.toThrow('这是界面预览，请在沃岚桌面客户端中获取验证码。');
    await expect(client.paymentConfig()).rejects.toThrow('请在沃岚客户端中使用。');
    await expect(client.localUsage('day', 0)).rejects.toThrow('请在沃岚客户端中使用。');
    await expect(client.checkUpdate()).rejects.toThrow('请在桌面客户端中检查更新。');
    await expect(client.restartUpdate()).rejects.toThrow('请在桌面客户端中更新。');
    await expect(client.external('support', '')).rejects.toThrow('请在桌面客户端中打开此页面。');
    await expect(client.window('close')).resolves.toBeUndefined();
  });
});

describe('choice of client', () => {
  it('prefers the native bridge, then the endpoint, then the preview', async () => {
    const bridge = { state: vi.fn(async () => ({ from: 'bridge' })) };
    const fromBridge = chooseClient({ vorlane: bridge as never, __VORLANE_DESKTOP__: { token: 't' } });
    await expect(fromBridge.state()).resolves.toEqual({ from: 'bridge' });
    expect(bridge.state).toHaveBeenCalledOnce();
    // An operation the bridge lacks fails like any other call instead of throwing a TypeError.
    await expect(fromBridge.scan()).rejects.toThrow(CALL_FAILED);

    const fetchImpl = vi.spyOn(globalThis, 'fetch').mockResolvedValue(answer(200, { data: 'x', ok: true }));
    await chooseClient({ __VORLANE_DESKTOP__: { token: 'abc' } }).state();
    expect((fetchImpl.mock.calls[0][1]?.headers as Record<string, string>)['X-Vorlane-Desktop']).toBe('abc');

    await expect(chooseClient({}).state()).resolves.toMatchObject({ preview: true });
  });
});
