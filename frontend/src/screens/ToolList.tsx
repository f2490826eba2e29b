import type { Client } from '../api/client';
import type { AppState, Tool } from '../api/types';
import { ToolLogo } from '../components/Logo';
import { Busy, Check, ChevronRight, Cross, Refresh, Search, Sliders } from '../components/Icons';
import { failureText, formatMoney } from '../lib/format';
import { detailLine, noteVisible, searchLibrary, splitTools } from '../lib/tools';
import { dailyLine, type Totals } from '../lib/usage';
import { useState } from 'react';

export const INSTALL_HINT = '安装完成后，回到这里点击「重新检测」。';

interface ToolListProps {
  state: AppState;
  client: Client;
  onState: (state: AppState) => void;
  /** Changes the page's copy of the state (marks a tool busy before its answer arrives). */
  patchTool: (id: string, change: Partial<Tool>) => void;
  library: boolean;
  setLibrary: (open: boolean) => void;
  search: string;
  setSearch: (text: string) => void;
  daily: Map<string, Totals> | null;
  onOpenUsage: (toolId: string | null) => void;
  onOpenRecharge: () => void;
  onOpenConnection: (toolId: string) => void;
  showToast: (text: string) => void;
}

export function ToolList(props: ToolListProps) {
  const { state, client, onState, library, setLibrary, search, setSearch, showToast } = props;
  const [scanning, setScanning] = useState(false);
  const { common, library: more } = splitTools(state.tools);
  const found = library ? searchLibrary(more, search) : [];
  const offline = state.connection === 'offline';

  const scan = async () => {
    setScanning(true);
    try {
      onState(await client.scan());
    } catch (e) {
      showToast(failureText(e));
    }
    setScanning(false);
  };

  const reconnect = async () => {
    try {
      onState(await client.refresh());
    } catch (e) {
      showToast(failureText(e));
    }
  };

  return (
    <div className="workspace">
      <div className="workspace-head">
        <h1>{library ? '更多工具' : '我的 AI 工具'}</h1>
        <div className="wallet">
          <span className="muted">余额</span>
          <strong className="wallet-balance">{state.balance == null ? '—' : `¥${formatMoney(state.balance)}`}</strong>
          <button type="button" className="button primary small" onClick={props.onOpenRecharge}>
            充值
          </button>
          <button type="button" className="button secondary small" onClick={() => props.onOpenUsage(null)}>
            用量
          </button>
        </div>
      </div>

      {offline ? (
        <div className="offline-warning" role="alert">
          <span>{state.error || '暂时连接不上沃岚，请检查网络。'}</span>
          <button type="button" className="link-button" onClick={reconnect}>
            <Refresh size={14} />
            重新连接
          </button>
        </div>
      ) : null}

      <section className="tools" aria-label="工具列表">
        <div className="tools-head">
          <h2>{library ? '工具库' : '常用工具'}</h2>
          <button type="button" className="link-button" disabled={scanning} onClick={scan}>
            {scanning ? <Busy size={14} /> : <Refresh size={14} />}
            {scanning ? '检测中…' : '重新检测'}
          </button>
        </div>

        {library ? (
          <>
            <div className="search">
              <Search className="muted" />
              <input
                type="search"
                aria-label="搜索更多工具"
                placeholder="查找你习惯的工具"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
              />
              {search ? (
                <button type="button" className="icon-button small" aria-label="清除搜索" onClick={() => setSearch('')}>
                  <Cross size={14} />
                </button>
              ) : null}
            </div>
            {found.length > 0 ? (
              <ul className="tool-rows">
                {found.map((t) => (
                  <ToolRow key={t.id} tool={t} {...props} />
                ))}
              </ul>
            ) : (
              <p className="empty">没有找到这个工具。试试其他名称。</p>
            )}
          </>
        ) : (
          <ul className="tool-rows">
            {common.map((t) => (
              <ToolRow key={t.id} tool={t} {...props} />
            ))}
          </ul>
        )}

        <button
          type="button"
          className="library-toggle"
          aria-label={library ? '返回常用工具，收起更多工具' : '更多工具'}
          onClick={() => {
            setLibrary(!library);
            setSearch('');
          }}
        >
          {library ? (
            '返回常用工具'
          ) : (
            <>
              <span>更多工具</span>
              <span className="count">{more.length}</span>
              <ChevronRight size={14} />
            </>
          )}
        </button>
      </section>
    </div>
  );
}

function ToolRow({ tool, state, client, onState, patchTool, daily, onOpenUsage, onOpenConnection, showToast }: ToolListProps & { tool: Tool }) {
  const detail = detailLine(tool, dailyLine(daily, tool.id));
  const note = noteVisible(tool) ? tool.note : null;

  const openTool = async () => {
    if (!tool.installed) {
      try {
        await client.external('install', tool.id);
        showToast(INSTALL_HINT);
      } catch (e) {
        showToast(failureText(e));
      }
      return;
    }
    if (tool.busy) return;
    patchTool(tool.id, { busy: true, note: { type: 'progress', text: '正在连接…' } });
    try {
      onState(await client.open(tool.id));
    } catch (e) {
      patchTool(tool.id, { busy: false, note: { type: 'error', text: failureText(e) } });
    }
  };

  const action = tool.installed ? '打开' : '安装';
  return (
    <li className={`tool-row${tool.busy ? ' preparing' : ''}`}>
      <ToolLogo id={tool.id} size={38} />
      <div className="tool-main">
        <div className="tool-title">
          <button type="button" className="tool-name" aria-label={`${tool.name} 的明细`} onClick={() => onOpenUsage(tool.id)}>
            {tool.name}
          </button>
          {tool.connected && !tool.openOnly ? (
            <span className="badge">
              <Check size={12} />
              已连接
            </span>
          ) : null}
        </div>
        {detail ? <p className="tool-detail">{detail}</p> : null}
        {note ? (
          <p className={`note ${note.type}`} role={note.type === 'error' ? 'alert' : 'status'}>
            {note.text}
          </p>
        ) : null}
      </div>
      <div className="tool-actions">
        <button
          type="button"
          className={`button small ${tool.installed ? 'primary' : 'secondary'}`}
          aria-label={`${action} ${tool.name}`}
          disabled={tool.busy || state.connection === 'offline'}
          onClick={openTool}
        >
          {tool.busy ? (
            <>
              <Busy size={14} />
              {tool.note?.text || '正在打开…'}
            </>
          ) : (
            action
          )}
        </button>
        <button
          type="button"
          className="button ghost small"
          aria-label={`管理 ${tool.name}`}
          title={`${tool.name} 的连接设置与还原`}
          disabled={tool.busy}
          onClick={() => onOpenConnection(tool.id)}
        >
          <Sliders size={14} />
          <span className="settings-label">设置</span>
        </button>
      </div>
    </li>
  );
}
