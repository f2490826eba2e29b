import { useCallback, useEffect, useRef, useState } from 'react';
import type { Client } from './api/client';
import type { Tool, User } from './api/types';
import { StatusBar, TitleBar } from './components/Frame';
import { Loading } from './components/Loading';
import { Toast, useToast } from './components/Toast';
import { failureText } from './lib/format';
import { SignIn } from './screens/SignIn';
import { ToolList } from './screens/ToolList';
import { ConnectionSheet } from './sheets/ConnectionSheet';
import { RechargeSheet } from './sheets/RechargeSheet';
import { UsageSheet } from './sheets/UsageSheet';
import { useAppState } from './state/useAppState';
import { useDailyUsage } from './state/useDailyUsage';

type OpenSheet =
  | { kind: 'connection'; toolId: string }
  | { kind: 'usage'; toolId: string | null }
  | { kind: 'recharge' }
  | null;

/** Identifies the signed-in account for the daily usage lines; empty while signed out. */
function accountKey(user: User | null | undefined): string {
  if (!user) return '';
  return user.phone || user.name || '-';
}

export function App({ client }: { client: Client }) {
  const { state, setState, replace, startFailed } = useAppState(client);
  const [signInError, setSignInError] = useState('');
  const [menuOpen, setMenuOpen] = useState(false);
  const [sheet, setSheet] = useState<OpenSheet>(null);
  const [library, setLibrary] = useState(false);
  const [search, setSearch] = useState('');
  const toast = useToast();
  const account = accountKey(state?.user);
  const daily = useDailyUsage(client, account);

  // Sheets belong to the signed-in account; a sign-out from elsewhere closes them.
  useEffect(() => {
    if (!account) setSheet(null);
  }, [account]);

  // The end of maintenance takes its sign-in error with it.
  const maintenance = !!state?.maintenance;
  const wasMaintenance = useRef(maintenance);
  useEffect(() => {
    if (wasMaintenance.current && !maintenance) setSignInError('');
    wasMaintenance.current = maintenance;
  }, [maintenance]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setMenuOpen(false);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  /** Runs a menu or status bar action; a failure only shows as a toast. */
  const guarded = useCallback(
    async (op: () => Promise<unknown>) => {
      try {
        await op();
      } catch (e) {
        toast.show(failureText(e));
      }
    },
    [toast.show],
  );

  const patchTool = useCallback(
    (id: string, change: Partial<Tool>) =>
      setState((s) => s && { ...s, tools: s.tools.map((t) => (t.id === id ? { ...t, ...change } : t)) }),
    [setState],
  );

  const signOut = () => {
    setSheet(null);
    setMenuOpen(false);
    setLibrary(false);
    setSearch('');
    setSignInError('');
    guarded(async () => replace(await client.logout()));
  };

  const closeSheet = useCallback(() => setSheet(null), []);

  return (
    <div className="app">
      <TitleBar
        state={state}
        menuOpen={menuOpen}
        onToggleMenu={() => {
          setMenuOpen((open) => !open);
          setSheet((s) => (s?.kind === 'connection' ? null : s));
        }}
        onCloseMenu={() => setMenuOpen(false)}
        onManageAccount={() => guarded(() => client.external('account', ''))}
        onRefreshAccount={() =>
          guarded(async () => {
            replace(await client.refresh());
            setMenuOpen(false);
          })
        }
        onSignOut={signOut}
        onWindow={(action) => guarded(() => client.window(action))}
      />

      <main className="main">
        {!state ? (
          <Loading failed={startFailed} />
        ) : !state.user ? (
          <SignIn
            state={state}
            client={client}
            error={signInError}
            setError={setSignInError}
            onState={replace}
            onSignedIn={() => setMenuOpen(false)}
            showToast={toast.show}
          />
        ) : (
          <ToolList
            state={state}
            client={client}
            onState={replace}
            patchTool={patchTool}
            library={library}
            setLibrary={setLibrary}
            search={search}
            setSearch={setSearch}
            daily={daily}
            onOpenUsage={(toolId) => setSheet({ kind: 'usage', toolId })}
            onOpenRecharge={() => setSheet({ kind: 'recharge' })}
            onOpenConnection={(toolId) => {
              setMenuOpen(false);
              setSheet({ kind: 'connection', toolId });
            }}
            showToast={toast.show}
          />
        )}
      </main>

      <StatusBar
        state={state}
        onUpdate={() =>
          guarded(async () =>
            replace(await (state?.update?.phase === 'ready' ? client.restartUpdate() : client.checkUpdate())),
          )
        }
        onHelp={() => guarded(() => client.external('support', ''))}
      />

      <Toast text={toast.toast} onClose={toast.hide} />

      {state && sheet?.kind === 'connection' ? (
        <ConnectionSheet
          toolId={sheet.toolId}
          state={state}
          client={client}
          onClose={closeSheet}
          onState={replace}
          showToast={toast.show}
        />
      ) : null}
      {state && sheet?.kind === 'usage' ? (
        <UsageSheet toolId={sheet.toolId} state={state} client={client} onClose={closeSheet} onState={replace} />
      ) : null}
      {state && sheet?.kind === 'recharge' ? (
        <RechargeSheet client={client} onClose={closeSheet} onState={replace} />
      ) : null}
    </div>
  );
}
