import type { DialogType, ShowDialog } from './types';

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
