import { useEffect, useLayoutEffect, useRef, type KeyboardEvent, type MouseEvent } from 'react';
import type { DialogType } from '../types';

export interface MessageDialogProps {
  title: string;
  message: string;
  type?: DialogType;
  onClose?: () => void;
  onConfirm?: () => void;
}

/**
 * The page's one modal message: a notice with Dismiss, or a question with
 * Cancel and Confirm. While it is open it has the keyboard: focus moves to
 * its default button (Dismiss, or Cancel for a question, so that a second
 * Enter never confirms by accident), Tab stays among its buttons, Escape
 * counts as a click on the backdrop, and on closing focus goes back to where
 * it was. Without that, Enter would repeat the action behind the backdrop.
 */
export default function MessageDialog({ title, message, type = 'info', onClose, onConfirm }: MessageDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const defaultButton = useRef<HTMLButtonElement>(null);
  const returnTo = useRef<Element | null>(null);

  // Noted before the dialog takes the focus; given back once the dialog has
  // gone (a passive cleanup, so the page behind is in place again).
  useLayoutEffect(() => {
    returnTo.current = document.activeElement;
  }, []);
  useEffect(
    () => () => {
      const target = returnTo.current;
      if (target instanceof HTMLElement && target.isConnected) target.focus({ preventScroll: true });
    },
    [],
  );

  // New content may bring other buttons: the default one takes the focus again.
  const shown = Boolean(title || message);
  useLayoutEffect(() => {
    if (shown) defaultButton.current?.focus({ preventScroll: true });
  }, [shown, type, title, message]);

  // Focus that leaves the dialog in any other way is brought back.
  useEffect(() => {
    if (!shown) return;
    const keepInside = (event: FocusEvent) => {
      if (box.current && event.target instanceof Node && !box.current.contains(event.target)) {
        defaultButton.current?.focus({ preventScroll: true });
      }
    };
    document.addEventListener('focusin', keepInside);
    return () => document.removeEventListener('focusin', keepInside);
  }, [shown]);

  if (!shown) return null;

  // Only a click on the backdrop itself closes; clicks inside the panel bubble up to here too.
  const onBackdrop = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose?.();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onClose?.();
      return;
    }
    if (event.key !== 'Tab' || !box.current) return;
    const buttons = [...box.current.querySelectorAll('button')];
    if (!buttons.length) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = event.shiftKey ? (at <= 0 ? buttons.length - 1 : at - 1) : (at + 1) % buttons.length;
    event.preventDefault();
    buttons[next].focus();
  };

  return (
    <div className="dialog-overlay" onClick={onBackdrop} onKeyDown={onKeyDown}>
      <div className="dialog-box" role="dialog" aria-modal="true" ref={box}>
        <div className="dialog-header">
          <h3 className="dialog-title">{title || (type === 'error' ? 'Notice' : 'Notification')}</h3>
        </div>
        <div className="dialog-body">
          <p className="dialog-message">{message}</p>
        </div>
        <div className="dialog-actions">
          {type === 'confirm' ? (
            <>
              <button className="btn" onClick={onClose} ref={defaultButton}>
                Cancel
              </button>
              <button className="btn btn-primary" onClick={onConfirm}>
                Confirm
              </button>
            </>
          ) : (
            <button className="btn btn-primary" onClick={onClose} ref={defaultButton}>
              Dismiss
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
