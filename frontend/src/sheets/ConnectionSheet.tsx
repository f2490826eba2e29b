import { useEffect, useRef, useState } from 'react';
import type { Client } from '../api/client';
import type { AppState, ProfileOptions } from '../api/types';
import { Sheet } from '../components/Sheet';
import { Check, ChevronLeft, ChevronRight, Search } from '../components/Icons';
import { failureText } from '../lib/format';

export const SAVED_TOAST = '配置已保存。重新打开工具即可使用。';

interface ConnectionSheetProps {
  toolId: string;
  state: AppState;
  client: Client;
  onClose: () => void;
  onState: (state: AppState) => void;
  showToast: (text: string) => void;
}

/** Whether a group and model choice can be saved against the loaded options. */
export function choiceSavable(options: ProfileOptions, group: string, model: string): boolean {
  if (group === '') return model === '';
  const chosen = options.groups.find((g) => g.id === group);
  return !!chosen && (model === '' || chosen.models.includes(model));
}

export function ConnectionSheet({ toolId, state, client, onClose, onState, showToast }: ConnectionSheetProps) {
  const tool = state.tools.find((t) => t.id === toolId);
  const name = tool?.name ?? toolId;
  const [options, setOptions] = useState<ProfileOptions | null>(null);
  const [group, setGroup] = useState('');
  const [model, setModel] = useState('');
  const [view, setView] = useState<'groups' | 'models'>('groups');
  const [modelSearch, setModelSearch] = useState('');
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [reload, setReload] = useState(0);
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  useEffect(() => {
    let live = true;
    setError('');
    client.profileOptions(toolId).then(
      (answer) => {
        if (!live) return;
        setOptions(answer);
        setGroup(answer.group ?? '');
        setModel(answer.model ?? '');
      },
      (e) => live && setError(failureText(e)),
    );
    return () => {
      live = false;
    };
  }, [client, toolId, reload]);

  const busy = saving || restoring;
  const groups = options?.groups ?? [];
  const chosenGroup = groups.find((g) => g.id === group);
  const needle = modelSearch.trim().toLowerCase();
  const models = (chosenGroup?.models ?? []).filter((m) => m.toLowerCase().includes(needle));

  const save = async () => {
    if (saving) return;
    setSaving(true);
    setError('');
    try {
      const next = await client.setProfile(toolId, group, model);
      if (!open.current) return;
      onState(next);
      onClose();
      showToast(SAVED_TOAST);
    } catch (e) {
      if (open.current) setError(failureText(e));
    }
    if (open.current) setSaving(false);
  };

  const restore = async () => {
    setRestoring(true);
    setError('');
    try {
      const next = await client.disconnect(toolId);
      if (!open.current) return;
      onState(next);
      onClose();
    } catch (e) {
      if (open.current) setError(failureText(e));
    }
    if (open.current) setRestoring(false);
  };

  const connected = !!tool?.connected;
  const canSave = !!options && !busy && choiceSavable(options, group, model);

  return (
    <Sheet
      title={`${name} · 连接设置`}
      busy={busy}
      onClose={onClose}
      className="connection-sheet"
      footer={
        <>
          <button type="button" className="button secondary" disabled={busy} onClick={onClose}>
            取消
          </button>
          <button type="button" className="button primary" disabled={!canSave} onClick={save}>
            {saving ? '正在保存…' : '保存配置'}
          </button>
        </>
      }
    >
      {!options && !error ? <p className="muted">正在读取账户可用分组…</p> : null}

      {options && view === 'groups' ? (
        <>
          <h3 className="section-title">模型分组</h3>
          <div className="choices" role="group" aria-label="模型分组">
            <button
              type="button"
              className="choice"
              aria-pressed={group === ''}
              onClick={() => {
                setGroup('');
                setModel('');
              }}
            >
              <span className="choice-text">
                自动连接
                <small className="muted">{options.autoHint || '使用公开分组'}</small>
              </span>
              {group === '' ? <Check /> : null}
            </button>
            {groups.map((g) => (
              <button
                key={g.id}
                type="button"
                className="choice"
                aria-pressed={group === g.id}
                onClick={() => {
                  if (group !== g.id) {
                    setModel('');
                    setModelSearch('');
                  }
                  setGroup(g.id);
                }}
              >
                <span className="choice-text">{g.label || g.id}</span>
                {group === g.id ? <Check /> : null}
              </button>
            ))}
          </div>
          {chosenGroup ? (
            <button type="button" className="choice model-row" onClick={() => setView('models')}>
              <span className="choice-text">默认模型</span>
              <span className="muted">{model || '自动推荐'}</span>
              <ChevronRight />
            </button>
          ) : null}
          {group !== '' ? (
            <p className="caption">
              {options.legacy && group === options.group ? '保存后改用分组 Key，原单模型 Key 保留。' : ''}
              本组 {chosenGroup?.models.length ?? 0} 个兼容模型均可用，同组工具共用一把 Key。
            </p>
          ) : null}
        </>
      ) : null}

      {options && view === 'models' ? (
        <>
          <button type="button" className="link-button back" onClick={() => setView('groups')}>
            <ChevronLeft size={14} />
            分组
          </button>
          <h3 className="section-title">默认模型</h3>
          <div className="search">
            <Search className="muted" />
            <input
              type="search"
              aria-label="搜索模型"
              placeholder="搜索模型"
              value={modelSearch}
              onChange={(e) => setModelSearch(e.target.value)}
            />
          </div>
          <div className="choices" role="group" aria-label="默认模型">
            <button
              type="button"
              className="choice"
              aria-pressed={model === ''}
              onClick={() => {
                setModel('');
                setView('groups');
              }}
            >
              <span className="choice-text">自动推荐</span>
              {model === '' ? <Check /> : null}
            </button>
            {models.map((m) => (
              <button
                key={m}
                type="button"
                className="choice"
                aria-pressed={model === m}
                onClick={() => {
                  setModel(m);
                  setView('groups');
                }}
              >
                <span className="choice-text mono">{m}</span>
                {model === m ? <Check /> : null}
              </button>
            ))}
          </div>
          {models.length === 0 ? <p className="empty">没有匹配的模型</p> : null}
        </>
      ) : null}

      {error ? (
        <p className="form-error" role="alert">
          {error}
          {!options ? (
            <button type="button" className="link-button" onClick={() => setReload((n) => n + 1)}>
              重试
            </button>
          ) : null}
        </p>
      ) : null}

      <div className="restore">
        <button type="button" className="link-button" disabled={busy || !connected} onClick={restore}>
          恢复原来的设置
        </button>
        {!connected ? <small className="muted">尚未接管此工具的配置</small> : null}
      </div>
    </Sheet>
  );
}
