import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { closeSplash, getLogHistory, takeStartupFailures } from './api';
import { closedDialog, createShowDialog, startupFailureText, type DialogState } from './dialog';
import { useOutputLines, useServerLines, type OutputLines } from './outputStore';
import type { LeaveCheck, OutputEntry, ServerListEntry, ServerRecord } from './types';
import ConfigEditor from './components/ConfigEditor';
import { ArrowLeftIcon, GearIcon } from './components/Icons';
import LogView from './components/LogView';
import MessageDialog from './components/MessageDialog';
import ServerForm from './components/ServerForm';
import ServerList from './components/ServerList';
import SettingsView from './components/SettingsView';
import ViewBoundary from './components/ViewBoundary';

/** The view `App` shows, with what it is about. */
export type View =
  | { name: 'dashboard' }
  /** `record`: the entry to edit, a copy of one, or null for a new server. */
  | { name: 'form'; record: ServerRecord | null }
  | { name: 'logs'; server: ServerListEntry }
  | { name: 'config'; server: ServerListEntry }
  | { name: 'settings' };

const dashboard: View = { name: 'dashboard' };
const settings: View = { name: 'settings' };

/** Time after start-up at which the splash window gives way to the main window. */
const SPLASH_DELAY_MS = 2000;

// A stable empty list, so the log view does not see a new list on every rendering.
const noEntries: readonly OutputEntry[] = [];

/** The log view of one server, rendered again for its own new lines only. */
function ServerLogView({
  lines,
  server,
  onClearLogs,
}: {
  lines: OutputLines;
  server: ServerListEntry;
  onClearLogs: (id: string) => void;
}) {
  const logs = useServerLines(lines, server.id, noEntries);
  return <LogView serverId={server.id} serverName={server.name} logs={logs} onClearLogs={onClearLogs} />;
}

export default function App() {
  const [view, setView] = useState<View>(dashboard);
  const lines = useOutputLines();
  const [dialog, setDialog] = useState<DialogState>(closedDialog);

  // One function for the page's whole life, so views may keep it.
  const showDialog = useMemo(() => createShowDialog(setDialog), []);

  useEffect(() => {
    const timer = setTimeout(() => {
      closeSplash().catch(() => {});
    }, SPLASH_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  // A server that the launch could not start is shown as a failed Start
  // from its card would be, naming it, since no card was clicked. The
  // answer comes once the auto-start has ended, maybe long after this.
  useEffect(() => {
    takeStartupFailures()
      .then((failures) => {
        if (failures.length) showDialog({ title: 'Start Error', message: startupFailureText(failures), type: 'error' });
      })
      .catch((error) => console.error('Failed to load start-up failures:', error));
  }, [showDialog]);

  const toDashboard = useCallback(() => setView(dashboard), []);

  // The header's Back asks the view first where it has something to lose
  // (the editor with unsaved text); the views' own ways back do not.
  const leaveCheck = useRef<LeaveCheck | null>(null);
  const setLeaveCheck = useCallback((check: LeaveCheck | null) => {
    leaveCheck.current = check;
  }, []);
  const back = useCallback(async () => {
    const check = leaveCheck.current;
    if (check && !(await check())) return;
    setView(dashboard);
  }, []);

  const handleAdd = () => setView({ name: 'form', record: null });
  const handleEdit = (server: ServerListEntry) => setView({ name: 'form', record: server });
  const handleCopy = (server: ServerListEntry) =>
    setView({ name: 'form', record: { ...server, id: '', name: `${server.name} (Copy)` } });
  const handleEditConfig = (server: ServerListEntry) => setView({ name: 'config', server });
  const handleViewLogs = (server: ServerListEntry) => {
    setView({ name: 'logs', server });
    // A server that already has a list (even an empty one after Clear) keeps
    // it: the day's history is loaded once per page life.
    if (lines.has(server.id)) return;
    getLogHistory(server.id)
      .then((history) => lines.replace(server.id, history))
      .catch((error) => console.error('Failed to load log history:', error));
  };
  const handleClearLogs = useCallback((id: string) => lines.replace(id, []), [lines]);

  const renderView = () => {
    switch (view.name) {
      case 'dashboard':
        return (
          <ServerList
            onAdd={handleAdd}
            onEdit={handleEdit}
            onCopy={handleCopy}
            onViewLogs={handleViewLogs}
            onEditConfig={handleEditConfig}
            showDialog={showDialog}
          />
        );
      case 'form':
        return <ServerForm initialData={view.record} onSave={toDashboard} onCancel={toDashboard} showDialog={showDialog} />;
      case 'logs':
        return (
          <ServerLogView lines={lines} server={view.server} onClearLogs={handleClearLogs} />
        );
      case 'config':
        return (
          <ConfigEditor
            serverId={view.server.id}
            serverName={view.server.name}
            onClose={toDashboard}
            showDialog={showDialog}
            onLeaveCheck={setLeaveCheck}
          />
        );
      case 'settings':
        return <SettingsView showDialog={showDialog} />;
    }
  };

  return (
    <div className="app-container">
      <header className="header">
        <h1>Tessel Manager</h1>
        <div className="header-actions">
          {view.name === 'dashboard' ? (
            <button className="btn btn-icon-only" title="Application Settings" onClick={() => setView(settings)}>
              <GearIcon size={18} />
            </button>
          ) : (
            <button className="btn btn-icon-only" title="Back to Dashboard" onClick={back}>
              <ArrowLeftIcon size={18} />
            </button>
          )}
        </div>
      </header>
      <main className="app-main">
        <ViewBoundary key={view.name}>{renderView()}</ViewBoundary>
        {/* The view's shadow (see frame.css) */}
        <span className="view-corner top-left" aria-hidden="true" />
        <span className="view-corner top-right" aria-hidden="true" />
        <span className="view-corner bottom-left" aria-hidden="true" />
        <span className="view-corner bottom-right" aria-hidden="true" />
      </main>
      {dialog.isOpen && (
        <MessageDialog
          title={dialog.title}
          message={dialog.message}
          type={dialog.type}
          onClose={dialog.onClose}
          onConfirm={dialog.onConfirm}
        />
      )}
    </div>
  );
}
