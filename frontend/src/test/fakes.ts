import { vi, type Mock } from 'vitest';
import type { Client } from '../api/client';
import type { AppState, Tool } from '../api/types';

export function tool(id: string, over: Partial<Tool> = {}): Tool {
  return {
    id,
    name: id.charAt(0).toUpperCase() + id.slice(1),
    subtitle: `${id} 的说明`,
    installed: true,
    connected: false,
    busy: false,
    more: false,
    note: null,
    ...over,
  };
}

export function signedIn(over: Partial<AppState> = {}): AppState {
  return {
    user: { name: '林沐', phone: '13812345678' },
    balance: 1234.5,
    connection: 'connected',
    error: '',
    maintenance: false,
    platform: 'linux',
    version: '0.1.17',
    update: null,
    tools: [tool('workbuddy'), tool('dsh'), tool('kimi', { installed: false }), tool('codex', { more: true })],
    ...over,
  };
}

export function signedOut(over: Partial<AppState> = {}): AppState {
  return { ...signedIn(), user: null, balance: null, connection: 'signed-out', ...over };
}

export type FakeClient = { [K in keyof Client]: Mock<Client[K]> } & {
  /** Pushes a state to the page as the one-second poll would. */
  poll(state: AppState): void;
};

/** A client whose every operation is a mock; operations that yield a state yield `state`. */
export function fakeClient(state: AppState = signedIn()): FakeClient {
  let listener: ((s: AppState) => void) | null = null;
  const yieldsState = () => vi.fn(async () => state);
  const client = {
    state: yieldsState(),
    login: yieldsState(),
    loginCode: yieldsState(),
    requestCode: vi.fn(async () => null),
    logout: yieldsState(),
    refresh: yieldsState(),
    scan: yieldsState(),
    open: yieldsState(),
    disconnect: yieldsState(),
    external: vi.fn(async () => null),
    window: vi.fn(async () => null),
    setLaunchMode: yieldsState(),
    localUsage: vi.fn(async () => ({ label: '2026-03-07', bins: 24, rows: [], writeError: false })),
    profileOptions: vi.fn(async () => ({ autoHint: '', groups: [], group: '', model: '', legacy: false })),
    setProfile: yieldsState(),
    paymentConfig: vi.fn(async () => ({ enabled: true, methods: { native: true }, minimum: 1 })),
    paymentQuote: vi.fn(async (amount: number) => ({ moneyCny: amount, creditCny: amount * 7 })),
    paymentCreate: vi.fn(),
    paymentOrder: vi.fn(),
    paymentQR: vi.fn(async () => 'data:image/svg+xml;base64,PHN2Zy8+'),
    paymentRecent: vi.fn(async () => []),
    checkUpdate: yieldsState(),
    restartUpdate: yieldsState(),
    subscribe: vi.fn((l: (s: AppState) => void) => {
      listener = l;
      return () => {
        listener = null;
      };
    }),
    poll: (s: AppState) => listener?.(s),
  };
  return client as unknown as FakeClient;
}

/** A promise with its settle functions, for answers that arrive late. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
