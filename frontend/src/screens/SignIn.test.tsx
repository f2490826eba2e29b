// @vitest-environment jsdom
import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { previewClient } from '../api/client';
import { App } from '../App';
import { fakeClient, signedIn, signedOut } from '../test/fakes';

async function renderSignIn(client = fakeClient(signedOut())) {
  render(<App client={client} />);
  await screen.findByRole('heading', { name: '登录沃岚' });
  return client;
}

const phoneField = () => screen.getByLabelText('手机号') as HTMLInputElement;
const codeField = () => screen.getByLabelText('短信验证码') as HTMLInputElement;
const codeButton = () => screen.getByRole('button', { name: /获取验证码|秒后重发|发送中/ });
const submit = () => screen.getByRole('button', { name: /登录并开始使用|正在登录/ });

describe('sign-in form', () => {
  afterEach(() => vi.useRealTimers());

  it('keeps only the digits of a typed or pasted phone and code', async () => {
    const user = userEvent.setup({ delay: null });
    await renderSignIn();

    await user.type(phoneField(), '138-1234-5678');
    expect(phoneField().value).toBe('13812345678');
    expect(codeButton()).toBeEnabled();

    await user.clear(phoneField());
    await user.click(phoneField());
    await user.paste('138-1234-5678');
    expect(phoneField().value).toBe('13812345678');

    await user.type(codeField(), 'ab12-34 56 78');
    expect(codeField().value).toBe('123456');
    expect(submit()).toBeEnabled();
  });

  it('keeps both buttons disabled for a phone that does not begin with 1', async () => {
    const user = userEvent.setup({ delay: null });
    await renderSignIn();
    await user.type(phoneField(), '23812345678');
    await user.type(codeField(), '123456');
    expect(codeButton()).toBeDisabled();
    expect(submit()).toBeDisabled();
  });

  it('counts down after a code was sent and drops the hint once the phone changes', async () => {
    vi.useFakeTimers();
    const user = userEvent.setup({ delay: null });
    const client = await renderSignIn();

    await user.type(phoneField(), '13812345678');
    await user.click(codeButton());
    expect(client.requestCode).toHaveBeenCalledWith('13812345678');
    expect(await screen.findByRole('button', { name: '60 秒后重发' })).toBeDisabled();
    expect(screen.getByText('验证码已发送，请查看手机短信。')).toBeInTheDocument();

    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(codeButton()).toHaveTextContent('59 秒后重发');

    await user.type(phoneField(), '{backspace}');
    expect(screen.queryByText('验证码已发送，请查看手机短信。')).not.toBeInTheDocument();

    await act(() => vi.advanceTimersByTimeAsync(59_000));
    await user.type(phoneField(), '8');
    expect(codeButton()).toHaveTextContent('获取验证码');
    expect(codeButton()).toBeEnabled();
  });

  it('shows why a sign-in failed, and the fallback text when it does not say', async () => {
    const user = userEvent.setup({ delay: null });
    const client = await renderSignIn();
    client.loginCode.mockRejectedValueOnce(new Error('验证码错误，请重新输入。'));
    client.loginCode.mockRejectedValueOnce(new Error(''));

    await user.type(phoneField(), '13812345678');
    await user.type(codeField(), '123456');
    await user.click(submit());
    expect(await screen.findByRole('alert')).toHaveTextContent('验证码错误，请重新输入。');
    expect(phoneField()).toHaveAttribute('aria-invalid', 'true');

    await user.type(codeField(), '{enter}');
    expect(await screen.findByRole('alert')).toHaveTextContent('未能完成，请重试。');

    await user.type(phoneField(), '{backspace}');
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('signs in with the password and shows the tool list', async () => {
    const user = userEvent.setup({ delay: null });
    const client = await renderSignIn();
    client.login.mockResolvedValueOnce(signedIn());

    await user.click(screen.getByRole('button', { name: '密码登录' }));
    await user.type(phoneField(), '13812345678');
    expect(submit()).toBeDisabled();
    await user.type(screen.getByPlaceholderText('请输入密码'), 'pa55 word');
    await user.click(screen.getByRole('button', { name: '显示密码' }));
    expect(screen.getByPlaceholderText('请输入密码')).toHaveAttribute('type', 'text');
    await user.click(submit());

    expect(client.login).toHaveBeenCalledWith('13812345678', 'pa55 word');
    expect(await screen.findByRole('heading', { name: '我的 AI 工具' })).toBeInTheDocument();
  });

  it('blocks both buttons during maintenance and forgets the error when it ends', async () => {
    const user = userEvent.setup({ delay: null });
    const client = await renderSignIn();
    client.requestCode.mockRejectedValueOnce(new Error('发送太频繁。'));
    await user.type(phoneField(), '13812345678');
    await user.click(codeButton());
    expect(await screen.findByRole('alert')).toHaveTextContent('发送太频繁。');

    act(() => client.poll(signedOut({ maintenance: true, error: '沃岚正在升级维护，暂时无法登录。恢复后会自动开放登录。' })));
    await user.type(codeField(), '123456');
    expect(screen.getByRole('alert')).toHaveTextContent('沃岚正在升级维护，暂时无法登录。恢复后会自动开放登录。');
    expect(codeButton()).toBeDisabled();
    expect(submit()).toBeDisabled();

    act(() => client.poll(signedOut({ maintenance: false })));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    expect(submit()).toBeEnabled();
  });

  it('outside the app shows the preview notice and the preview refusal', async () => {
    const user = userEvent.setup({ delay: null });
    await renderSignIn(previewClient() as never);
    expect(screen.getByText('界面预览 · 登录和自动配置请使用桌面客户端')).toBeInTheDocument();
    expect(screen.getByRole('list', { name: '支持的 AI 工具' }).querySelectorAll('li')).toHaveLength(3);

    await user.type(phoneField(), '13812345678');
    await user.click(codeButton());
    expect(await screen.findByRole('alert')).toHaveTextContent('这是界面预览，请在沃岚桌面客户端中获取验证码。');
  });
});
