import type { OutputEntry } from '../types';

export interface LogViewProps {
  serverId: string;
  serverName: string;
  /** The server's output, oldest first; the same list object until it changes. */
  logs: readonly OutputEntry[];
  /** Back to the dashboard (the header's back button does this too). */
  onClose: () => void;
  /** Empties the page's list of a server after its log file was cleared. */
  onClearLogs: (id: string) => void;
}

/** One server's output as a terminal. */
export default function LogView({ serverName }: LogViewProps) {
  return (
    <div className="view-container">
      <div className="view-header">
        <h3>Logs: {serverName}</h3>
      </div>
      <div className="terminal" />
    </div>
  );
}
