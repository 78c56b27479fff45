import type { DialogType, ShowDialog, ShowFailure, StartupFailure } from './types';

/** What `MessageDialog` shows while `isOpen`. */
export interface DialogState {
  isOpen: boolean;
  title: string;
  message: string;
  type: DialogType;
  onConfirm?: () => void;
  onClose?: () => void;
}

export const closedDialog: DialogState = { isOpen: false, title: '', message: '', type: 'info' };

export type DialogUpdate = (update: (previous: DialogState) => DialogState) => void;

/**
 * Makes the page's `showDialog` on top of a state setter. Each call replaces
 * the dialog's content; the promise of a call whose content was replaced
 * before the user answered never settles. Closing keeps the content, so the
 * dialog does not blank out while it goes.
 */
export function createShowDialog(update: DialogUpdate): ShowDialog {
  const close = () => update((previous) => ({ ...previous, isOpen: false }));
  return ({ title, message, type = 'info', onConfirm }) =>
    new Promise<boolean>((resolve) => {
      update(() => ({
        isOpen: true,
        title,
        message,
        type,
        onConfirm: () => {
          onConfirm?.();
          close();
          resolve(true);
        },
        onClose: () => {
          close();
          resolve(false);
        },
      }));
    });
}

/** Failures shown in the page's message dialog, as type "error". */
export const inDialog =
  (showDialog: ShowDialog): ShowFailure =>
  (message, title = '') =>
    void showDialog({ title, message, type: 'error' });

/**
 * Failures shown in the webview's own alert box, which the log view's Clear
 * uses. The page's one way to that box.
 */
export const inAlertBox: ShowFailure = (message) => window.alert(message);

/** The launch's failed starts for the dialog: one line per server, its name, then its start's error text. */
export function startupFailureText(failures: readonly StartupFailure[]): string {
  return failures.map((failure) => `${failure.name}: ${failure.message}`).join('\n');
}
