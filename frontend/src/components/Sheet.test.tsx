// @vitest-environment jsdom
import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Sheet } from './Sheet';

function renderSheet(busy: boolean, onClose = vi.fn()) {
  const root = document.createElement('div');
  root.id = 'root';
  document.body.append(root);
  const view = render(
    <Sheet title="微信充值" busy={busy} onClose={onClose}>
      <button type="button">生成付款码</button>
    </Sheet>,
    { container: root },
  );
  return { root, onClose, ...view };
}

describe('sheet without modal dialogs', () => {
  afterEach(() => document.getElementById('root')?.remove());

  it('makes the page inert, focuses its first button and closes on Escape', () => {
    const { root, onClose, unmount } = renderSheet(false);
    expect(screen.getByRole('dialog', { name: '微信充值' })).toBeInTheDocument();
    expect(root).toHaveAttribute('inert');
    expect(screen.getByRole('button', { name: '关闭' })).toHaveFocus();

    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledOnce();
    unmount();
    expect(root).not.toHaveAttribute('inert');
  });

  it('cannot be closed while busy', () => {
    const { onClose } = renderSheet(true);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.getByRole('button', { name: '关闭' })).toBeDisabled();
    expect(onClose).not.toHaveBeenCalled();
  });
});

describe('sheet with modal dialogs', () => {
  afterEach(() => {
    delete (HTMLDialogElement.prototype as Partial<HTMLDialogElement>).showModal;
    delete (HTMLDialogElement.prototype as Partial<HTMLDialogElement>).close;
  });

  it('opens as a modal dialog and refuses Escape while busy', () => {
    const showModal = vi.fn(function (this: HTMLDialogElement) {
      this.setAttribute('open', '');
    });
    const close = vi.fn(function (this: HTMLDialogElement) {
      this.removeAttribute('open');
    });
    Object.assign(HTMLDialogElement.prototype, { showModal, close });

    const onClose = vi.fn();
    const { rerender, unmount } = render(
      <Sheet title="本机用量" busy onClose={onClose}>
        <p>内容</p>
      </Sheet>,
    );
    const dialog = document.querySelector('dialog')!;
    expect(showModal).toHaveBeenCalledOnce();
    expect(dialog).toHaveAccessibleName('本机用量');

    const cancel = new Event('cancel', { cancelable: true });
    dialog.dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(onClose).not.toHaveBeenCalled();

    rerender(
      <Sheet title="本机用量" busy={false} onClose={onClose}>
        <p>内容</p>
      </Sheet>,
    );
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledOnce();
    unmount();
    expect(close).toHaveBeenCalled();
  });
});
