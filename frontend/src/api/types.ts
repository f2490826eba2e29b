// Shapes the page reads from the desktop app. Members the page does not use are left out.

export type NoteType = 'progress' | 'info' | 'success' | 'error';

export interface Note {
  type: NoteType | string;
  text: string;
}

export interface LaunchChoice {
  mode: string;
  installed: boolean;
}

export interface Tool {
  id: string;
  name: string;
  subtitle: string;
  installed: boolean;
  connected: boolean;
  busy: boolean;
  more: boolean;
  note: Note | null;
  launchMode?: string;
  choices?: LaunchChoice[];
  openOnly?: boolean;
  /** Only in the preview state. */
  description?: string;
  tag?: string;
}

export interface User {
  name?: string | null;
  phone?: string | null;
}

export interface UpdateStatus {
  phase: string;
  version?: string;
  progress?: number;
  message?: string;
}

export interface AppState {
  user: User | null;
  balance: number | null;
  connection: string;
  error: string | null;
  maintenance?: boolean;
  platform?: string;
  version?: string;
  preview?: boolean;
  update?: UpdateStatus | null;
  tools: Tool[];
}

export interface UsageRow {
  bucket: number;
  tool: string;
  model: string;
  tokens: number;
  calls: number;
  missing: number;
}

export type UsageRange = 'day' | 'month' | 'year';

export interface UsageReport {
  label: string;
  bins: number;
  rows: UsageRow[];
  writeError: boolean;
}

export interface GroupOption {
  id: string;
  label: string;
  models: string[];
}

export interface ProfileOptions {
  autoHint: string;
  groups: GroupOption[];
  group: string;
  model: string;
  legacy: boolean;
}

export interface PaymentConfig {
  enabled?: boolean;
  methods?: { native?: boolean } | null;
  minimum?: number | string | null;
}

export interface PaymentQuote {
  moneyCny?: number | string | null;
  creditCny?: number | string | null;
}

export interface Order {
  id: string;
  status: string;
  expiresAt?: string;
  amountFen?: number;
  nativeTradeNo?: string;
  paymentMethod?: string;
}
