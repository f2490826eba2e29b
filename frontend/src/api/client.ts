import { previewState } from './preview';
import type {
  AppState,
  Order,
  PaymentConfig,
  PaymentQuote,
  ProfileOptions,
  UsageRange,
  UsageReport,
} from './types';

/** The message of a call that failed without saying why. */
export const CALL_FAILED = '暂时没有完成，请重试。';

export const ACTION_PATH = '/desktop-api/action';
export const TOKEN_HEADER = 'X-Vorlane-Desktop';
export const POLL_INTERVAL_MS = 1000;

/** Every operation the screens use. The native bridge offers the same set. */
export interface Client {
  state(): Promise<AppState>;
  login(phone: string, password: string): Promise<AppState>;
  loginCode(phone: string, code: string): Promise<AppState>;
  requestCode(phone: string): Promise<unknown>;
  logout(): Promise<AppState>;
  refresh(): Promise<AppState>;
  scan(): Promise<AppState>;
  open(id: string): Promise<AppState>;
  disconnect(id: string): Promise<AppState>;
  external(action: string, id: string): Promise<unknown>;
  window(action: string): Promise<unknown>;
  setLaunchMode(id: string, action: string): Promise<AppState>;
  localUsage(action: UsageRange, amount: number): Promise<UsageReport>;
  profileOptions(id: string): Promise<ProfileOptions>;
  setProfile(id: string, group: string, model: string): Promise<AppState>;
  paymentConfig(): Promise<PaymentConfig>;
  paymentQuote(amount: number): Promise<PaymentQuote>;
  paymentCreate(amount: number, requestKey: string): Promise<Order>;
  paymentOrder(id: string): Promise<Order>;
  paymentQR(id: string): Promise<string>;
  paymentRecent(): Promise<Order[]>;
  checkUpdate(): Promise<AppState>;
  restartUpdate(): Promise<AppState>;
  /** Passes a fresh state to the listener every second; failures are skipped. Returns the stop function. */
  subscribe(listener: (state: AppState) => void): () => void;
}

type Payload = Record<string, string | number>;
type Call = (action: string, payload?: Payload) => Promise<unknown>;

/** Builds the operations on top of one generic action call. */
export function clientFromCall(call: Call): Client {
  const state = () => call('state') as Promise<AppState>;
  const asState = (action: string, payload?: Payload) => call(action, payload) as Promise<AppState>;
  return {
    state,
    login: (phone, password) => asState('login', { phone, password }),
    loginCode: (phone, code) => asState('loginCode', { phone, code }),
    requestCode: (phone) => call('requestCode', { phone }),
    logout: () => asState('logout'),
    refresh: () => asState('refresh'),
    scan: () => asState('scan'),
    open: (id) => asState('open', { id }),
    disconnect: (id) => asState('disconnect', { id }),
    external: (action, id) => call('external', { action, id }),
    window: (action) => call('window', { action }),
    setLaunchMode: (id, action) => asState('setLaunchMode', { id, action }),
    localUsage: (action, amount) => call('localUsage', { action, amount }) as Promise<UsageReport>,
    profileOptions: (id) => call('profileOptions', { id }) as Promise<ProfileOptions>,
    setProfile: (id, group, model) => asState('setProfile', { id, group, model }),
    paymentConfig: () => call('paymentConfig') as Promise<PaymentConfig>,
    paymentQuote: (amount) => call('paymentQuote', { amount }) as Promise<PaymentQuote>,
    paymentCreate: (amount, requestKey) => call('paymentCreate', { amount, requestKey }) as Promise<Order>,
    paymentOrder: (id) => call('paymentOrder', { id }) as Promise<Order>,
    paymentQR: (id) => call('paymentQR', { id }) as Promise<string>,
    paymentRecent: () => call('paymentRecent') as Promise<Order[]>,
    checkUpdate: () => asState('checkUpdate'),
    restartUpdate: () => asState('restartUpdate'),
    subscribe: (listener) => pollState(state, listener),
  };
}

function pollState(state: () => Promise<AppState>, listener: (s: AppState) => void): () => void {
  const timer = setInterval(() => {
    state().then(listener, () => {
      // A missed poll leaves the last state on screen.
    });
  }, POLL_INTERVAL_MS);
  return () => clearInterval(timer);
}

interface Envelope {
  ok?: unknown;
  data?: unknown;
  error?: { message?: unknown } | null;
}

/** The client that posts actions to the desktop app's endpoint with the page token. */
export function actionClient(token: string, fetchImpl: typeof fetch = fetch): Client {
  const call: Call = async (action, payload = {}) => {
    let response: Response;
    let body: Envelope | null = null;
    try {
      response = await fetchImpl(ACTION_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: token },
        body: JSON.stringify({ action, payload }),
      });
    } catch {
      throw new Error(CALL_FAILED);
    }
    try {
      body = (await response.json()) as Envelope;
    } catch {
      body = null;
    }
    if (!response.ok || !body || body.ok !== true) {
      const message = body?.error?.message;
      throw new Error(typeof message === 'string' && message !== '' ? message : CALL_FAILED);
    }
    return body.data;
  };
  return clientFromCall(call);
}

/** Messages of the preview client, which runs when the page is opened outside the app. */
export const PREVIEW_MESSAGES = {
  inApp: '请在沃岚客户端中使用。',
  checkUpdate: '请在桌面客户端中检查更新。',
  restartUpdate: '请在桌面客户端中更新。',
  requestCode: '这是界面预览，请在沃岚桌面客户端中获取验证码。',
  login: '这是界面预览，请在沃岚桌面客户端中登录。',
  external: '请在桌面客户端中打开此页面。',
} as const;

export function previewClient(): Client {
  const state = async () => previewState();
  const refuse = (message: string) => async (): Promise<never> => {
    throw new Error(message);
  };
  const inApp = refuse(PREVIEW_MESSAGES.inApp);
  return {
    state,
    logout: state,
    open: state,
    disconnect: state,
    scan: state,
    refresh: state,
    window: async () => undefined,
    subscribe: () => () => undefined,
    setLaunchMode: inApp,
    localUsage: inApp,
    profileOptions: inApp,
    setProfile: inApp,
    paymentConfig: inApp,
    paymentQuote: inApp,
    paymentCreate: inApp,
    paymentOrder: inApp,
    paymentQR: inApp,
    paymentRecent: inApp,
    checkUpdate: refuse(PREVIEW_MESSAGES.checkUpdate),
    restartUpdate: refuse(PREVIEW_MESSAGES.restartUpdate),
    requestCode: refuse(PREVIEW_MESSAGES.requestCode),
    login: refuse(PREVIEW_MESSAGES.login),
    loginCode: refuse(PREVIEW_MESSAGES.login),
    external: refuse(PREVIEW_MESSAGES.external),
  };
}

interface DesktopGlobals {
  vorlane?: Partial<Client> | null;
  __VORLANE_DESKTOP__?: { token?: unknown } | null;
}

/** Picks the client once at start: the native bridge, else the action endpoint, else the preview. */
export function chooseClient(globals: DesktopGlobals = window as unknown as DesktopGlobals): Client {
  const bridge = globals.vorlane;
  if (bridge && typeof bridge === 'object') return fromBridge(bridge);
  const desktop = globals.__VORLANE_DESKTOP__;
  if (desktop && typeof desktop === 'object') return actionClient(String(desktop.token ?? ''));
  return previewClient();
}

function fromBridge(bridge: Partial<Client>): Client {
  const ops = {} as Record<string, unknown>;
  for (const key of Object.keys(previewClient()) as (keyof Client)[]) {
    const op = bridge[key] as ((...args: unknown[]) => unknown) | undefined;
    if (key === 'subscribe') continue;
    ops[key] =
      typeof op === 'function'
        ? (...args: unknown[]) => Promise.resolve().then(() => op.apply(bridge, args))
        : () => Promise.reject(new Error(CALL_FAILED));
  }
  const client = ops as unknown as Client;
  const subscribe = bridge.subscribe;
  // A bridge without a subscription of its own is polled like the endpoint.
  client.subscribe =
    typeof subscribe === 'function' ? subscribe.bind(bridge) : (listener) => pollState(client.state, listener);
  return client;
}
