import { useEffect, useRef, useState } from 'react';
import type { Client } from '../api/client';
import type { AppState, Tool, UsageRange, UsageReport } from '../api/types';
import { Sheet } from '../components/Sheet';
import { ChevronLeft, ChevronRight } from '../components/Icons';
import { failureText, formatCount } from '../lib/format';
import { modeLabel, toolStatus } from '../lib/tools';
import {
  allMissing,
  barHeight,
  bars,
  binLabel,
  filterRows,
  ranking,
  totals,
  USAGE_REFRESH_MS,
} from '../lib/usage';

const RANGES: [UsageRange, string][] = [
  ['day', '日'],
  ['month', '月'],
  ['year', '年'],
];
const RANK_SHOWN = 4;

interface UsageSheetProps {
  /** The tool the sheet was opened for; null for all tools. */
  toolId: string | null;
  state: AppState;
  client: Client;
  onClose: () => void;
  onState: (state: AppState) => void;
}

export function UsageSheet({ toolId, state, client, onClose, onState }: UsageSheetProps) {
  const tool = toolId ? state.tools.find((t) => t.id === toolId) : undefined;
  const [range, setRange] = useState<UsageRange>('day');
  const [offset, setOffset] = useState(0);
  const [report, setReport] = useState<UsageReport | null>(null);
  const [error, setError] = useState('');
  const [reload, setReload] = useState(0);
  const [filter, setFilter] = useState(toolId ?? '');
  const [grouping, setGrouping] = useState<'tool' | 'model'>('tool');
  const [selected, setSelected] = useState<number | null>(null);
  const [expanded, setExpanded] = useState(false);

  useEffect(() => {
    let live = true;
    setReport(null);
    setError('');
    setSelected(null);
    const load = () =>
      client.localUsage(range, offset).then(
        (r) => {
          if (!live) return;
          setReport(r);
          setError('');
        },
        (e) => live && setError(failureText(e)),
      );
    load();
    // The current period keeps filling up while the sheet is open.
    const timer = offset === 0 ? setInterval(load, USAGE_REFRESH_MS) : undefined;
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [client, range, offset, reload]);

  const rows = report ? filterRows(report.rows, filter) : [];
  const sum = totals(rows);
  const values = report ? bars(report, rows) : [];
  const largest = Math.max(0, ...values);
  const byModel = filter !== '' || grouping === 'model';
  const entries = ranking(rows, byModel ? 'model' : 'tool', state.tools);
  const shown = expanded ? entries : entries.slice(0, RANK_SHOWN);
  const filterName = filter ? (state.tools.find((t) => t.id === filter)?.name ?? filter) : '所有工具';

  const resetView = () => {
    setSelected(null);
    setExpanded(false);
  };

  return (
    <Sheet title={tool?.name ?? (toolId || '本机用量')} onClose={onClose} className="usage-sheet">
      {tool ? (
        <>
          <p className="muted">{toolStatus(tool)}</p>
          {tool.choices && tool.choices.length > 0 ? <LaunchChoice tool={tool} client={client} onState={onState} /> : null}
        </>
      ) : null}

      <div className="period">
        <div className="segmented small" role="group" aria-label="统计周期">
          {RANGES.map(([r, label]) => (
            <button
              key={r}
              type="button"
              aria-pressed={range === r}
              onClick={() => {
                setRange(r);
                setOffset(0);
                resetView();
              }}
            >
              {label}
            </button>
          ))}
        </div>
        <div className="period-nav">
          <button type="button" className="icon-button" aria-label="上一期" onClick={() => setOffset((o) => o - 1)}>
            <ChevronLeft />
          </button>
          <span className="period-label">{report?.label || '…'}</span>
          <button
            type="button"
            className="icon-button"
            aria-label="下一期"
            disabled={offset >= 0}
            onClick={() => setOffset((o) => Math.min(0, o + 1))}
          >
            <ChevronRight />
          </button>
        </div>
      </div>

      {!toolId && filter ? (
        <button
          type="button"
          className="link-button back"
          onClick={() => {
            setFilter('');
            resetView();
          }}
        >
          <ChevronLeft size={14} />
          所有工具
        </button>
      ) : null}

      {!report && !error ? <p className="muted">正在读取本机记录…</p> : null}
      {error ? (
        <p className="form-error" role="alert">
          {error}
          <button type="button" className="link-button" onClick={() => setReload((n) => n + 1)}>
            重试
          </button>
        </p>
      ) : null}

      {report ? (
        <>
          <div className="usage-total">
            <span className="muted">{filterName} · 已记录 Token</span>
            <strong className="total-tokens">{allMissing(sum) ? '—' : formatCount(sum.tokens)}</strong>
            <span className="muted">
              {formatCount(sum.calls)} 次请求
              {sum.missing > 0 ? ` · ${formatCount(sum.missing)} 次未返回完整用量` : ''}
            </span>
          </div>
          {report.writeError ? (
            <p className="form-error" role="alert">
              部分请求未能保存到本机，此处用量可能不完整。
            </p>
          ) : null}

          {sum.calls === 0 ? (
            <p className="empty">这段时间没有本机记录。通过客户端打开工具并调用模型后，会在这里显示。</p>
          ) : (
            <>
              <div className="chart" role="group" aria-label="Token 趋势">
                {values.map((v, bin) => {
                  const label = binLabel(range, bin);
                  return (
                    <button
                      key={bin}
                      type="button"
                      className={`bar${selected === bin ? ' selected' : ''}${v > 0 ? '' : ' empty'}`}
                      aria-label={`${label}：${formatCount(v)} Token`}
                      aria-pressed={selected === bin}
                      title={`${label} · ${formatCount(v)} Token`}
                      onClick={() => setSelected((s) => (s === bin ? null : bin))}
                    >
                      <span style={{ height: `${barHeight(v, largest)}%` }} />
                    </button>
                  );
                })}
              </div>
              <div className="axis">
                <span>{binLabel(range, 0)}</span>
                <span className="axis-selected" aria-live="polite">
                  {selected != null && selected < values.length
                    ? `${binLabel(range, selected)} · ${formatCount(values[selected])} Token`
                    : ''}
                </span>
                <span>{binLabel(range, Math.max(0, values.length - 1))}</span>
              </div>

              {filter ? (
                <h3 className="section-title">使用的模型</h3>
              ) : (
                <div className="tabs" role="group" aria-label="排行">
                  {(['tool', 'model'] as const).map((g) => (
                    <button
                      key={g}
                      type="button"
                      aria-pressed={grouping === g}
                      onClick={() => {
                        setGrouping(g);
                        setExpanded(false);
                      }}
                    >
                      {g === 'tool' ? '按工具' : '按模型'}
                    </button>
                  ))}
                </div>
              )}
              <ol className="ranking">
                {shown.map((e) => {
                  const amount = allMissing(e) ? '未返回' : formatCount(e.tokens);
                  return (
                    <li key={e.key}>
                      {byModel ? (
                        <div className="rank-entry">
                          <span className="rank-name mono">{e.name}</span>
                          <span className="rank-amount">{amount}</span>
                        </div>
                      ) : (
                        <button
                          type="button"
                          className="rank-entry"
                          onClick={() => {
                            setFilter(e.key);
                            resetView();
                          }}
                        >
                          <span className="rank-name">{e.name}</span>
                          <span className="rank-amount">{amount}</span>
                          <ChevronRight size={14} />
                        </button>
                      )}
                    </li>
                  );
                })}
              </ol>
              {entries.length > RANK_SHOWN ? (
                <button type="button" className="link-button" onClick={() => setExpanded((x) => !x)}>
                  {expanded ? '收起' : `查看全部 ${entries.length} 项`}
                </button>
              ) : null}
            </>
          )}
        </>
      ) : null}

      <p className="caption">仅统计这台电脑经沃岚客户端的调用，按北京时间汇总。</p>
    </Sheet>
  );
}

function LaunchChoice({ tool, client, onState }: { tool: Tool; client: Client; onState: (s: AppState) => void }) {
  const [running, setRunning] = useState(false);
  const [error, setError] = useState('');
  const open = useRef(true);
  useEffect(() => {
    open.current = true;
    return () => {
      open.current = false;
    };
  }, []);

  const installed = (tool.choices ?? []).filter((c) => c.installed);
  const choose = async (mode: string) => {
    if (running || mode === tool.launchMode) return;
    setError('');
    setRunning(true);
    try {
      const next = await client.setLaunchMode(tool.id, mode);
      if (open.current) onState(next);
    } catch (e) {
      if (open.current) setError(e instanceof Error && e.message ? e.message : '未能保存打开方式。');
    }
    if (open.current) setRunning(false);
  };

  let control;
  if (installed.length >= 2) {
    control = (
      <div className="segmented small" role="group" aria-label="打开方式">
        {installed.map((c) => (
          <button key={c.mode} type="button" aria-pressed={tool.launchMode === c.mode} onClick={() => choose(c.mode)}>
            {modeLabel(c.mode)}
          </button>
        ))}
      </div>
    );
  } else if (installed.length === 1 && installed[0].mode !== tool.launchMode) {
    control = (
      <button type="button" className="link-button" onClick={() => choose(installed[0].mode)}>
        改用 {modeLabel(installed[0].mode)}
      </button>
    );
  } else {
    control = <span>{installed.length === 1 ? modeLabel(installed[0].mode) : '尚未安装'}</span>;
  }

  return (
    <div className="launch-choice">
      <span className="field-label">打开方式</span>
      {control}
      {tool.openOnly ? <small className="muted">打开官方桌面应用。通过沃岚调用模型请选择 CLI。</small> : null}
      {error ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
