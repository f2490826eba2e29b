import type { AppState, User } from '../api/types';
import { formatMoney, maskPhone } from '../lib/format';
import { UPDATE_HINT, updateAnnounced, updateBusy, updateLabel } from '../lib/update';
import { BrandMark } from './Logo';
import { Busy, ChevronDown, Cross, External, Help, Minus, Refresh, SignOut, Square } from './Icons';

/** macOS draws its own window buttons; before the first state we guess from the browser. */
export function drawsWindowButtons(state: AppState | null): boolean {
  const platform = state?.platform ?? (/Mac/i.test(navigator.platform) ? 'darwin' : '');
  return platform !== 'darwin';
}

interface TitleBarProps {
  state: AppState | null;
  menuOpen: boolean;
  onToggleMenu: () => void;
  onCloseMenu: () => void;
  onManageAccount: () => void;
  onRefreshAccount: () => void;
  onSignOut: () => void;
  onWindow: (action: 'minimize' | 'maximize' | 'close') => void;
}

export function TitleBar(props: TitleBarProps) {
  const { state, menuOpen } = props;
  const user = state?.user ?? null;
  const buttons = drawsWindowButtons(state);
  return (
    // The shell starts a window drag from any point of this bar that is not a control.
    <header className={`titlebar drag-region${buttons ? '' : ' mac'}`} data-drag-region="">
      <div className="brand">
        <BrandMark size={32} />
        <span className="brand-name">沃岚</span>
      </div>
      {state?.preview ? <p className="preview-notice">界面预览 · 登录和自动配置请使用桌面客户端</p> : null}
      <div className="titlebar-end">
        {user ? <AccountButton user={user} {...props} /> : null}
        {buttons ? (
          <div className="window-buttons" data-no-drag="">
            <button type="button" className="window-button" aria-label="最小化" onClick={() => props.onWindow('minimize')}>
              <Minus />
            </button>
            <button type="button" className="window-button" aria-label="最大化或还原" onClick={() => props.onWindow('maximize')}>
              <Square size={14} />
            </button>
            <button type="button" className="window-button close" aria-label="关闭窗口，保留后台连接" onClick={() => props.onWindow('close')}>
              <Cross />
            </button>
          </div>
        ) : null}
      </div>
      {menuOpen && user ? <AccountMenu user={user} balance={state?.balance ?? null} {...props} /> : null}
    </header>
  );
}

function AccountButton({ user, menuOpen, onToggleMenu }: TitleBarProps & { user: User }) {
  const name = user.name ?? '';
  const phone = user.phone ?? '';
  return (
    <button
      type="button"
      className="account-button"
      data-no-drag=""
      aria-expanded={menuOpen}
      aria-haspopup="true"
      onClick={onToggleMenu}
    >
      <span className="avatar" aria-hidden="true">
        {Array.from(name)[0] ?? ''}
      </span>
      <span className="account-label">{phone ? maskPhone(phone) : name}</span>
      <ChevronDown size={14} />
    </button>
  );
}

function AccountMenu({
  user,
  balance,
  onCloseMenu,
  onManageAccount,
  onRefreshAccount,
  onSignOut,
}: TitleBarProps & { user: User; balance: number | null }) {
  return (
    <>
      <button type="button" className="menu-backdrop" tabIndex={-1} aria-label="收起账户菜单" onClick={onCloseMenu} />
      <div className="account-menu" data-no-drag="">
        <div className="account-menu-head">
          <strong className="account-name">{user.name ?? ''}</strong>
          <span className="muted">账户余额</span>
          <span className="account-balance">{balance == null ? '暂时无法获取' : `¥ ${formatMoney(balance)}`}</span>
        </div>
        <button type="button" className="menu-item" onClick={onManageAccount}>
          <External />
          管理账户
        </button>
        <button type="button" className="menu-item" onClick={onRefreshAccount}>
          <Refresh />
          刷新账户
        </button>
        <button type="button" className="menu-item" onClick={onSignOut}>
          <SignOut />
          退出登录
        </button>
      </div>
    </>
  );
}

interface StatusBarProps {
  state: AppState | null;
  onUpdate: () => void;
  onHelp: () => void;
}

export function connectionText(state: AppState | null): { dot: string; text: string } {
  const connection = state?.connection;
  const dot = connection === 'connected' ? 'online' : connection === 'offline' ? 'offline' : 'neutral';
  if (!state?.user) return { dot, text: '登录后，自动为你连接工具' };
  return { dot, text: connection === 'offline' ? '等待重新连接' : '沃岚已连接' };
}

export function StatusBar({ state, onUpdate, onHelp }: StatusBarProps) {
  const { dot, text } = connectionText(state);
  const update = state?.update ?? null;
  const busy = updateBusy(update);
  const announced = updateAnnounced(update);
  const label = updateLabel(update, state?.version);
  return (
    <footer className="statusbar">
      <span className="connection">
        <span className={`dot ${dot}`} aria-hidden="true" />
        {text}
      </span>
      <span className="statusbar-end">
        <button
          type="button"
          className="link-button update-button"
          disabled={!state || busy}
          title={update?.message || UPDATE_HINT}
          onClick={onUpdate}
        >
          {busy ? <Busy size={14} /> : <Refresh size={14} />}
          {label}
        </button>
        <span className="sr-only" role="status">
          {announced ? label : ''}
        </span>
        <button type="button" className="link-button" onClick={onHelp}>
          <Help size={14} />
          遇到问题
        </button>
      </span>
    </footer>
  );
}
