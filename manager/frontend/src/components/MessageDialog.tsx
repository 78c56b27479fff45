import type { MouseEvent } from 'react';
import type { DialogType } from '../types';

export interface MessageDialogProps {
  title: string;
  message: string;
  type?: DialogType;
  onClose?: () => void;
  onConfirm?: () => void;
}

/** The page's one modal message: a notice with Dismiss, or a question with Cancel and Confirm. */
export default function MessageDialog({ title, message, type = 'info', onClose, onConfirm }: MessageDialogProps) {
  if (!title && !message) return null;

  // Only a click on the backdrop itself closes; clicks inside the panel bubble up to here too.
  const onBackdrop = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose?.();
  };

  return (
    <div className="dialog-overlay" onClick={onBackdrop}>
      <div className="dialog-box" role="dialog" aria-modal="true">
        <div className="dialog-header">
          <h3 className="dialog-title">{title || (type === 'error' ? 'Notice' : 'Notification')}</h3>
        </div>
        <div className="dialog-body">
          <p className="dialog-message">{message}</p>
        </div>
        <div className="dialog-actions">
          {type === 'confirm' ? (
            <>
              <button className="btn" onClick={onClose}>
                Cancel
              </button>
              <button className="btn btn-primary" onClick={onConfirm}>
                Confirm
              </button>
            </>
          ) : (
            <button className="btn btn-primary" onClick={onClose}>
              Dismiss
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
