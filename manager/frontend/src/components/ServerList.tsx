import { useCallback, useEffect, useRef, useState } from 'react';
import { attempt, deleteServer, getServers, openInExplorer, openServerBrowser, startServer, stopServer } from '../api';
import { inDialog } from '../dialog';
import { useEvent } from '../useEvent';
import type { ServerListEntry, ShowDialog } from '../types';
import {
  CopyIcon,
  ExternalLinkIcon,
  FileTextIcon,
  FolderIcon,
  GearIcon,
  PenIcon,
  PlayIcon,
  PlusIcon,
  StopIcon,
  TrashIcon,
} from './Icons';

export interface ServerListProps {
  onAdd: () => void;
  onEdit: (server: ServerListEntry) => void;
  onCopy: (server: ServerListEntry) => void;
  onViewLogs: (server: ServerListEntry) => void;
  onEditConfig: (server: ServerListEntry) => void;
  showDialog: ShowDialog;
}

/** The dashboard: every server with its state, address and actions. */
export default function ServerList({ onAdd, onEdit, onCopy, onViewLogs, onEditConfig, showDialog }: ServerListProps) {
  const [servers, setServers] = useState<ServerListEntry[]>([]);
  const [loading, setLoading] = useState(true);

  // Loads may overlap (an action's own reload and the ones its status events
  // cause); each result replaces the list when it arrives.
  const loadServers = useCallback(() => {
    getServers()
      .then((list) => setServers(list))
      .catch((error) => console.error(error))
      .finally(() => setLoading(false));
  }, []);

  useEffect(() => {
    loadServers();
  }, [loadServers]);

  useEvent('server-status', loadServers);

  // Runs one command for a server; a failure is shown under `title`.
  const act = async (command: (id: string) => Promise<unknown>, id: string, title: string, reload: boolean) => {
    const done = await attempt(() => command(id), { show: inDialog(showDialog), title });
    if (done.ok && reload) loadServers();
  };

  // A start answers once the server has settled (its serving line, or a
  // moment); a second click meanwhile starts nothing (it would only be told
  // "Server already running").
  const starting = useRef(new Set<string>());
  const handleStart = async (id: string) => {
    if (starting.current.has(id)) return;
    starting.current.add(id);
    try {
      await act(startServer, id, 'Start Error', true);
    } finally {
      starting.current.delete(id);
    }
  };
  const handleStop = (id: string) => act(stopServer, id, 'Stop Error', true);
  const handleOpenFolder = (id: string) => act(openInExplorer, id, 'Explorer Error', false);
  const handleOpenBrowser = (id: string) => act(openServerBrowser, id, 'Browser Error', false);
  const handleDelete = async (id: string) => {
    const confirmed = await showDialog({
      title: 'Delete Configuration',
      message: 'Are you sure you want to delete this server configuration? This action cannot be undone.',
      type: 'confirm',
    });
    if (confirmed) await act(deleteServer, id, 'Delete Error', true);
  };

  if (loading) {
    return (
      <div className="view-container">
        <div className="view-header">
          <h2>Servers</h2>
        </div>
        <div className="view-content">
          <div className="empty-state loading">
            Loading servers...
          </div>
        </div>
      </div>
    );
  }

  return (
    <div className="view-container">
      <div className="view-header">
        <h2>Servers</h2>
        {servers.length > 0 && (
          <button className="btn btn-primary" onClick={onAdd}>
            <PlusIcon size={14} className="icon-lead" /> Add Server
          </button>
        )}
      </div>
      <div className="view-content">
        <div className="server-list">
          {servers.length === 0 ? (
            <div className="empty-state">
              <h3>No Servers Configured</h3>
              <p>Store and manage your local server configurations here.</p>
              <button className="btn btn-primary" onClick={onAdd}>
                <PlusIcon size={14} className="icon-lead" /> Configure First Server
              </button>
            </div>
          ) : (
            servers.map((server) => (
              <div className="server-card" key={server.id}>
                <div className="server-info">
                  <div className="server-name">
                    <span
                      className={`status-indicator ${server.running ? 'status-running' : 'status-stopped'}`}
                      title={server.running ? 'Running' : 'Stopped'}
                    />
                    {server.name}
                  </div>
                  <div className="server-details">{server.path}</div>
                  {server.address && server.address !== '—' && (
                    <div className={`server-details server-address${server.running ? ' running' : ''}`}>
                      {server.address}
                    </div>
                  )}
                  <div className="server-details server-config">Config: {server.config_path}</div>
                </div>
                <div className="card-actions">
                  {server.running ? (
                    <button className="btn btn-icon-only btn-stop" title="Stop Server" onClick={() => handleStop(server.id)}>
                      <StopIcon size={16} fill="currentColor" />
                    </button>
                  ) : (
                    <button className="btn btn-icon-only" title="Start Server" onClick={() => handleStart(server.id)}>
                      <PlayIcon size={16} fill="currentColor" />
                    </button>
                  )}
                  <button
                    className="btn btn-icon-only"
                    title="Open in Browser"
                    disabled={!server.running}
                    onClick={() => handleOpenBrowser(server.id)}
                  >
                    <ExternalLinkIcon size={16} />
                  </button>
                  <button className="btn btn-icon-only" title="View Logs" onClick={() => onViewLogs(server)}>
                    <FileTextIcon size={16} />
                  </button>
                  <button className="btn btn-icon-only" title="Edit Settings" onClick={() => onEdit(server)}>
                    <GearIcon size={16} />
                  </button>
                  <button className="btn btn-icon-only" title="Edit Config File" onClick={() => onEditConfig(server)}>
                    <PenIcon size={16} />
                  </button>
                  <button className="btn btn-icon-only" title="Open Folder" onClick={() => handleOpenFolder(server.id)}>
                    <FolderIcon size={16} />
                  </button>
                  <button className="btn btn-icon-only" title="Copy Configuration" onClick={() => onCopy(server)}>
                    <CopyIcon size={16} />
                  </button>
                  <button
                    className="btn btn-icon-only btn-danger"
                    title="Delete Server"
                    onClick={() => handleDelete(server.id)}
                  >
                    <TrashIcon size={16} />
                  </button>
                </div>
              </div>
            ))
          )}
        </div>
      </div>
    </div>
  );
}
