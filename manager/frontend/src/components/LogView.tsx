import { attempt, clearLogs } from '../api';
import { inAlertBox } from '../dialog';
import type { OutputEntry } from '../types';
import { TrashIcon } from './Icons';
import Terminal from './Terminal';

export interface LogViewProps {
  serverId: string;
  serverName: string;
  /** The server's output, oldest first; the same list object until it changes. */
  logs: readonly OutputEntry[];
  /** Empties the page's list of a server after its log file was cleared. */
  onClearLogs: (id: string) => void;
}

/** One server's output as a terminal. */
export default function LogView({ serverId, serverName, logs, onClearLogs }: LogViewProps) {
  const handleClear = async () => {
    const cleared = await attempt(() => clearLogs(serverId), {
      show: inAlertBox,
      lead: 'Failed to clear logs: ',
      log: 'Failed to clear logs:',
    });
    if (cleared.ok) onClearLogs(serverId);
  };

  return (
    <div className="view-container">
      <div className="view-header">
        <h3>Logs: {serverName}</h3>
        <div className="view-actions">
          <button className="btn" title="Clear Terminal" onClick={handleClear}>
            <TrashIcon size={14} className="icon-lead" /> Clear
          </button>
        </div>
      </div>
      <Terminal logs={logs} />
    </div>
  );
}
