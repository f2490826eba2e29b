import { useEffect, useId, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Cross } from './Icons';

export function hasModalDialogs(): boolean {
  return typeof HTMLDialogElement === 'function' && typeof HTMLDialogElement.prototype.showModal === 'function';
}

interface SheetProps {
  title: string;
  /** While busy the sheet cannot be closed. */
  busy?: boolean;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  className?: string;
}

/** A modal sheet: a native modal dialog, or a centred layer over an inert page where there is none. */
export function Sheet({ title, busy = false, onClose, children, footer, className }: SheetProps) {
  const titleId = useId();
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const native = useRef(hasModalDialogs()).current;
  const dialogRef = useRef<HTMLDialogElement>(null);
  const layerRef = useRef<HTMLDivElement>(null);

  const requestClose = () => {
    if (!busyRef.current) closeRef.current();
  };

  useEffect(() => {
    if (native) {
      const dialog = dialogRef.current!;
      dialog.showModal();
      // The browser may close the dialog on its own (a repeated Escape); keep it while busy.
      const onBrowserClose = () => {
        if (busyRef.current) dialog.showModal();
        else closeRef.current();
      };
      dialog.addEventListener('close', onBrowserClose);
      return () => {
        dialog.removeEventListener('close', onBrowserClose);
        if (dialog.open) dialog.close();
      };
    }
    const root = document.getElementById('root');
    root?.setAttribute('inert', '');
    layerRef.current?.querySelector<HTMLButtonElement>('button')?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        if (!busyRef.current) closeRef.current();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      root?.removeAttribute('inert');
    };
  }, [native]);

  const body = (
    <>
      <header className="sheet-head">
        <h2 id={titleId}>{title}</h2>
        <button type="button" className="icon-button" aria-label="关闭" title="关闭" disabled={busy} onClick={requestClose}>
          <Cross />
        </button>
      </header>
      <div className="sheet-body">{children}</div>
      {footer ? <footer className="sheet-foot">{footer}</footer> : null}
    </>
  );
  const classes = className ? `sheet ${className}` : 'sheet';

  if (native) {
    return (
      <dialog
        ref={dialogRef}
        className={classes}
        aria-labelledby={titleId}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            requestClose();
          }
        }}
        onCancel={(e) => {
          e.preventDefault();
          requestClose();
        }}
      >
        {body}
      </dialog>
    );
  }
  return createPortal(
    <div className="sheet-layer" ref={layerRef}>
      <div className={`${classes} sheet-fallback`} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        {body}
      </div>
    </div>,
    document.body,
  );
}
