import { useCallback, useEffect, useState } from 'react';
import type { Client } from '../api/client';
import type { AppState } from '../api/types';

/** The page's state: the first answer, then the one-second poll; failed polls keep the last state. */
export function useAppState(client: Client) {
  const [state, setState] = useState<AppState | null>(null);
  const [startFailed, setStartFailed] = useState(false);

  useEffect(() => {
    let live = true;
    client.state().then(
      (s) => live && setState(s),
      () => live && setStartFailed(true),
    );
    const stop = client.subscribe((s) => live && setState(s));
    return () => {
      live = false;
      stop();
    };
  }, [client]);

  const replace = useCallback((s: AppState) => setState(s), []);
  return { state, setState, replace, startFailed };
}
