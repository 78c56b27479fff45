import type { ShowDialog } from '../types';

export interface ConfigEditorProps {
  serverId: string;
  serverName: string;
  /** Back to the dashboard, also after a successful save. */
  onClose: () => void;
  showDialog: ShowDialog;
}

/** Edits one server's configuration file in the code editor. */
export default function ConfigEditor({ serverName }: ConfigEditorProps) {
  return (
    <div className="view-container">
      <div className="view-header">
        <h3>Editing: {serverName} config.toml</h3>
      </div>
      <div style={{ flex: 1, position: 'relative' }} />
    </div>
  );
}
