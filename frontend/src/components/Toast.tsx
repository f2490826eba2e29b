import { useCallback, useEffect, useState } from 'react';
import { Cross } from './Icons';

export const TOAST_MS = 5000;

/** One toast at a time; a new text replaces the old one and restarts the timer. */
export function useToast() {
  const [toast, setToast] = useState<{ text: string; seq: number } | null>(null);
  const show = useCallback((text: string) => setToast((t) => ({ text, seq: (t?.seq ?? 0) + 1 })), []);
  const hide = useCallback(() => setToast(null), []);
  useEffect(() => {
    if (!toast) return;
    const timer = setTimeout(() => setToast(null), TOAST_MS);
    return () => clearTimeout(timer);
  }, [toast]);
  return { toast: toast?.text ?? '', show, hide };
}

export function Toast({ text, onClose }: { text: string; onClose: () => void }) {
  if (!text) return null;
  return (
    <div className="toast" role="status">
      <span>{text}</span>
      <button type="button" className="icon-button small" aria-label="关闭提示" onClick={onClose}>
        <Cross size={14} />
      </button>
    </div>
  );
}
