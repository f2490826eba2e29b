import { useEffect, useRef, useState } from 'react';
import type { Client } from '../api/client';
import type { AppState, Order } from '../api/types';
import { Sheet } from '../components/Sheet';
import { failureText, formatAmount } from '../lib/format';
import {
  isExpired,
  isLive,
  isValidAmount,
  MAX_AMOUNT,
  minimumAmount,
  nativeAvailable,
  newRequestKey,
  orderAmount,
  pollDelay,
  PRESETS,
  QUOTE_DELAY_MS,
  resumableOrder,
  RETRY_POLL_MS,
  statusText,
} from '../lib/payment';

interface RechargeSheetProps {
  client: Client;
  onClose: () => void;
  onState: (state: AppState) => void;
  /** Source of request keys; replaceable in tests. */
  makeKey?: () => string;
}

export function RechargeSheet({ client, onClose, onState, makeKey = newRequestKey }: RechargeSheetProps) {
  const [amount, setAmount] = useState('10');
  const [available, setAvailable] = useState<boolean | null>(null);
  const [minimum, setMinimum] = useState(1);
  const [price, setPrice] = useState('');
  const [credit, setCredit] = useState('');
  const [quotedFor, setQuotedFor] = useState('');
  const [order, setOrder] = useState<Order | null>(null);
  const [earlier, setEarlier] = useState<Order | null>(null);
  const [qr, setQr] = useState('');
  const [qrLoaded, setQrLoaded] = useState(false);
  const [error, setError] = useState('');
  const [creating, setCreating] = useState(false);
  const [balance, setBalance] = useState<number | null>(null);
  const [requestKey, setRequestKey] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const valid = isValidAmount(amount, minimum);
  const orderShown = order !== null;
  const orderId = order?.id ?? '';

  // Payment configuration and an earlier order worth resuming.
  useEffect(() => {
    let live = true;
    client.paymentConfig().then(
      (config) => {
        if (!live) return;
        setAvailable(nativeAvailable(config));
        setMinimum(minimumAmount(config));
      },
      (e) => live && setError(failureText(e)),
    );
    client.paymentRecent().then(
      (orders) => live && setEarlier(resumableOrder(orders, Date.now())),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [client, reload]);

  // Price of the chosen amount, asked for once typing has paused.
  useEffect(() => {
    setPrice('');
    setCredit('');
    setQuotedFor('');
    if (orderShown || available !== true || !valid) return;
    let live = true;
    const timer = setTimeout(() => {
      client.paymentQuote(Number(amount)).then(
        (quote) => {
          if (!live || !(Number(quote.moneyCny) > 0)) return;
          setPrice(formatAmount(quote.moneyCny));
          setCredit(quote.creditCny == null ? '' : formatAmount(quote.creditCny));
          setQuotedFor(amount);
        },
        (e) => live && setError(failureText(e)),
      );
    }, QUOTE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [client, amount, available, valid, orderShown, reload]);

  // Following the shown order until it is credited or can no longer change.
  useEffect(() => {
    if (!orderId) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let loaded = false;
    setQr('');
    setQrLoaded(false);
    setBalance(null);
    const dropQr = () => {
      setQr('');
      setQrLoaded(false);
      loaded = false;
    };
    const poll = async () => {
      try {
        const current = await client.paymentOrder(orderId);
        if (!live) return;
        setOrder(current);
        setError('');
        if (current.status === 'credited') {
          setQr('');
          const next = await client.refresh();
          if (!live) return;
          setBalance(next.balance);
          onState(next);
          return;
        }
        const now = Date.now();
        const payable = isLive(current, now);
        if (payable && current.status === 'pending' && !loaded) {
          const image = await client.paymentQR(orderId);
          if (!live) return;
          setQr(image);
          setQrLoaded(true);
          loaded = true;
        }
        if (!payable) dropQr();
        if (payable || current.status === 'paid') timer = setTimeout(poll, pollDelay(current, Date.now()));
      } catch (e) {
        if (!live) return;
        dropQr();
        setError(failureText(e));
        timer = setTimeout(poll, RETRY_POLL_MS);
      }
    };
    poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [client, orderId, reload, onState]);

  const create = async () => {
    if (creating || !valid || quotedFor !== amount) return;
    setCreating(true);
    setError('');
    // One key per purchase attempt: a retry after a failure must not buy twice.
    const key = requestKey ?? makeKey();
    setRequestKey(key);
    try {
      const created = await client.paymentCreate(Number(amount), key);
      if (!open.current) return;
      setOrder(created);
      setRequestKey(null);
    } catch (e) {
      if (!open.current) return;
      setError(failureText(e));
    }
    setCreating(false);
  };

  const changeAmount = (text: string) => {
    setAmount(text);
    setRequestKey(null);
    setError('');
  };

  const now = Date.now();
  const live = order ? isLive(order, now) : false;

  return (
    <Sheet title="微信充值" busy={creating} onClose={onClose} className="recharge-sheet">
      {order ? (
        <div className="order">
          <strong className="order-amount">{formatAmount(orderAmount(order))}</strong>
          <p className="order-status">{isExpired(order, now) ? '付款码已过期' : statusText(order.status)}</p>
          {live && qrLoaded && qr ? (
            <img className="qr" src={qr} width={200} height={200} alt="微信付款码" />
          ) : live && !error ? (
            <p className="muted qr-loading">正在载入付款码…</p>
          ) : null}
          {order.status === 'credited' ? (
            <p className="order-balance">当前余额　{balance == null ? '核对中…' : formatAmount(balance)}</p>
          ) : null}
          <p className="muted order-number">订单号　{order.nativeTradeNo || order.id}</p>
          {!live && order.status !== 'paid' && order.status !== 'credited' ? (
            <button
              type="button"
              className="link-button"
              onClick={() => {
                setOrder(null);
                setQr('');
                setQrLoaded(false);
                setEarlier(null);
                setError('');
              }}
            >
              重新选择金额
            </button>
          ) : null}
        </div>
      ) : available === false ? (
        <p className="muted">当前账户暂不能使用微信扫码充值。</p>
      ) : (
        <div className="amount-form">
          <label className="field">
            <span className="field-label">充值数量</span>
            <input
              type="number"
              min={minimum}
              max={MAX_AMOUNT}
              step={1}
              value={amount}
              disabled={creating}
              onChange={(e) => changeAmount(e.target.value)}
            />
          </label>
          <div className="presets">
            {PRESETS.filter((p) => p >= minimum).map((p) => (
              <button
                key={p}
                type="button"
                className="preset"
                aria-pressed={amount === String(p)}
                disabled={creating}
                onClick={() => changeAmount(String(p))}
              >
                {p}
              </button>
            ))}
          </div>
          {credit ? <p className="credit">预计到账 {credit}</p> : null}
          <button
            type="button"
            className="button primary wide"
            disabled={available !== true || !price || !valid || creating}
            onClick={create}
          >
            {creating ? '正在生成付款码…' : price ? `生成付款码 · 实付 ${price}` : '生成付款码'}
          </button>
          {earlier ? (
            <button
              type="button"
              className="link-button"
              disabled={creating}
              onClick={() => {
                setOrder(earlier);
                setError('');
              }}
            >
              继续查看上笔订单 · {formatAmount(orderAmount(earlier))}
            </button>
          ) : null}
        </div>
      )}

      {error ? (
        <p className="form-error" role="alert">
          {error}
          <button
            type="button"
            className="link-button"
            onClick={() => {
              setError('');
              setReload((n) => n + 1);
            }}
          >
            刷新
          </button>
        </p>
      ) : null}
    </Sheet>
  );
}
