import type { ServerRecord, ShowDialog } from '../types';

export interface ServerFormProps {
  /** The record to edit or a copy of one; null for a new server. */
  initialData: ServerRecord | null;
  /** Called after a successful save. */
  onSave: () => void;
  onCancel: () => void;
  showDialog: ShowDialog;
}

/** Creates, edits or copies a server record. */
export default function ServerForm({ initialData }: ServerFormProps) {
  return (
    <div className="view-container">
      <div className="view-header">
        <h3>{initialData ? 'Edit Server Configuration' : 'Create New Server'}</h3>
      </div>
      <div className="view-content" />
    </div>
  );
}
