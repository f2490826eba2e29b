import { useEffect, useState } from 'react';
import type { Client } from '../api/client';
import { dailySums, USAGE_REFRESH_MS, type Totals } from '../lib/usage';

/**
 * Today's usage per tool for the signed-in account (keyed by `account`, empty when signed out):
 * loaded at once, every 15 seconds and whenever the window regains focus.
 */
export function useDailyUsage(client: Client, account: string): Map<string, Totals> | null {
  const [sums, setSums] = useState<Map<string, Totals> | null>(null);

  useEffect(() => {
    setSums(null);
    if (!account) return;
    let live = true;
    const load = () => {
      client.localUsage('day', 0).then(
        (report) => live && setSums(dailySums(report)),
        () => live && setSums(null),
      );
    };
    load();
    const timer = setInterval(load, USAGE_REFRESH_MS);
    window.addEventListener('focus', load);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener('focus', load);
    };
  }, [client, account]);

  return sums;
}
