import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import type { Client } from '../api/client';
import type { AppState } from '../api/types';
import { ToolLogo } from '../components/Logo';
import { ArrowRight, Busy, Eye, EyeOff } from '../components/Icons';
import { digitsOnly, failureText, isValidPhone } from '../lib/format';

export const MAINTENANCE_TEXT = '沃岚正在升级维护，暂时无法登录。恢复后会自动开放登录。';
export const RESEND_MS = 60_000;

interface SignInProps {
  state: AppState;
  client: Client;
  error: string;
  setError: (text: string) => void;
  onState: (state: AppState) => void;
  onSignedIn: () => void;
  showToast: (text: string) => void;
}

/** Seconds until the deadline, rounded up, never below zero; recomputed every second. */
function useCountdown(deadline: number | null): number {
  const [left, setLeft] = useState(0);
  useEffect(() => {
    if (deadline == null) {
      setLeft(0);
      return;
    }
    const tick = () => setLeft(Math.max(0, Math.ceil((deadline - Date.now()) / 1000)));
    tick();
    const timer = setInterval(tick, 1000);
    return () => clearInterval(timer);
  }, [deadline]);
  return left;
}

export function SignIn({ state, client, error, setError, onState, onSignedIn, showToast }: SignInProps) {
  const [method, setMethod] = useState<'code' | 'password'>('code');
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const [sending, setSending] = useState(false);
  const [sentTo, setSentTo] = useState('');
  const [deadline, setDeadline] = useState<number | null>(null);
  const secondsLeft = useCountdown(deadline);
  const errorId = useId();
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const maintenance = !!state.maintenance;
  const counting = secondsLeft > 0;
  const phoneValid = isValidPhone(phone);
  const shownError = error || state.error || '';
  const errorShown = !maintenance && shownError !== '';
  const featured = state.tools.filter((t) => !t.more).slice(0, 3);

  const requestCode = async () => {
    if (sending || counting || maintenance) return;
    setSending(true);
    setError('');
    const to = phone.trim();
    try {
      await client.requestCode(to);
      if (!mounted.current) return;
      setSentTo(to);
      setDeadline(Date.now() + RESEND_MS);
    } catch (e) {
      if (mounted.current) setError(failureText(e));
    }
    if (mounted.current) setSending(false);
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (signingIn || maintenance) return;
    setError('');
    setSigningIn(true);
    try {
      const next = method === 'code' ? await client.loginCode(phone, code) : await client.login(phone, password);
      onState(next);
      if (mounted.current) {
        setPassword('');
        setCode('');
      }
      onSignedIn();
    } catch (err) {
      setError(failureText(err));
    }
    if (mounted.current) setSigningIn(false);
  };

  const external = (action: string) => client.external(action, '').catch((e) => showToast(failureText(e)));

  const canSubmit =
    !maintenance &&
    !signingIn &&
    phoneValid &&
    (method === 'code' ? /^\d{6}$/.test(code) : password !== '');

  return (
    <div className="welcome">
      <section className="intro">
        <h1>连接你的 AI 工具</h1>
        <p className="muted">用沃岚账号登录，无需手动配置。</p>
        <ul className="featured" aria-label="支持的 AI 工具">
          {featured.map((t) => (
            <li key={t.id}>
              <ToolLogo id={t.id} size={34} />
              <span>{t.name}</span>
              <ArrowRight className="muted" />
            </li>
          ))}
        </ul>
      </section>

      <form className="panel signin" noValidate onSubmit={submit}>
        <h2>登录沃岚</h2>
        <div className="segmented" role="group" aria-label="登录方式">
          {(['code', 'password'] as const).map((m) => (
            <button
              key={m}
              type="button"
              aria-pressed={method === m}
              disabled={signingIn}
              onClick={() => {
                setMethod(m);
                setError('');
              }}
            >
              {m === 'code' ? '验证码登录' : '密码登录'}
            </button>
          ))}
        </div>

        <label className="field">
          <span className="field-label">手机号</span>
          <input
            type="tel"
            inputMode="tel"
            autoComplete="username"
            placeholder="请输入手机号"
            value={phone}
            disabled={signingIn}
            aria-invalid={errorShown ? true : undefined}
            aria-describedby={errorShown ? errorId : undefined}
            // The 11-digit limit is applied after the non-digits are gone, so a pasted
            // "138-1234-5678" keeps all its digits.
            onChange={(e) => {
              setPhone(digitsOnly(e.target.value, 11));
              setError('');
            }}
          />
        </label>

        {method === 'code' ? (
          <>
            <label className="field">
              <span className="field-label">短信验证码</span>
              <span className="field-row">
                <input
                  inputMode="numeric"
                  autoComplete="one-time-code"
                  placeholder="6 位验证码"
                  value={code}
                  disabled={signingIn}
                  onChange={(e) => {
                    setCode(digitsOnly(e.target.value, 6));
                    setError('');
                  }}
                />
                <button
                  type="button"
                  className="button secondary code-button"
                  disabled={maintenance || sending || counting || !phoneValid}
                  onClick={requestCode}
                >
                  {sending ? '发送中…' : counting ? `${secondsLeft} 秒后重发` : '获取验证码'}
                </button>
              </span>
            </label>
            <p className="hint" role="status" aria-live="polite">
              {counting && phone === sentTo ? '验证码已发送，请查看手机短信。' : ''}
            </p>
          </>
        ) : (
          <div className="field">
            <span className="field-head">
              <label className="field-label" htmlFor={`${errorId}-password`}>
                密码
              </label>
              <button type="button" className="link-button" onClick={() => external('forgot')}>
                忘记密码？
              </button>
            </span>
            <span className="field-row password">
              <input
                id={`${errorId}-password`}
                type={showPassword ? 'text' : 'password'}
                autoComplete="current-password"
                maxLength={128}
                placeholder="请输入密码"
                value={password}
                disabled={signingIn}
                onChange={(e) => {
                  setPassword(e.target.value);
                  setError('');
                }}
              />
              <button
                type="button"
                className="icon-button"
                aria-label={showPassword ? '隐藏密码' : '显示密码'}
                onClick={() => setShowPassword((v) => !v)}
              >
                {showPassword ? <EyeOff /> : <Eye />}
              </button>
            </span>
          </div>
        )}

        {maintenance ? (
          <p className="form-error maintenance" role="alert">
            {MAINTENANCE_TEXT}
          </p>
        ) : errorShown ? (
          <p className="form-error" id={errorId} role="alert">
            {shownError}
          </p>
        ) : null}

        <button type="submit" className="button primary wide" disabled={!canSubmit}>
          {signingIn ? (
            <>
              <Busy />
              正在登录…
            </>
          ) : (
            <>
              登录并开始使用
              <ArrowRight />
            </>
          )}
        </button>

        <p className="register muted">
          还没有账号？
          <button type="button" className="link-button" onClick={() => external('register')}>
            注册沃岚
          </button>
        </p>
      </form>
    </div>
  );
}
