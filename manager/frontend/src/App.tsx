import { useCallback, useEffect, useMemo, useState } from 'react';
import { closeSplash, getLogHistory } from './api';
import { closedDialog, createShowDialog, type DialogState } from './dialog';
import { appendEntry, emptyStore, replaceEntries, type OutputStore } from './outputStore';
import { useEvent } from './useEvent';
import type { OutputEntry, ServerListEntry, ServerRecord } from './types';
import ConfigEditor from './components/ConfigEditor';
import { ArrowLeftIcon, GearIcon } from './components/Icons';
import LogView from './components/LogView';
import MessageDialog from './components/MessageDialog';
import ServerForm from './components/ServerForm';
import ServerList from './components/ServerList';
import SettingsView from './components/SettingsView';
import ViewBoundary from './components/ViewBoundary';

export type View = 'dashboard' | 'form' | 'logs' | 'config' | 'settings';

/** Time after start-up at which the splash window gives way to the main window. */
const SPLASH_DELAY_MS = 2000;

// A stable empty list, so the log view does not see a new list on every rendering.
const noEntries: readonly OutputEntry[] = [];

export default function App() {
  const [view, setView] = useState<View>('dashboard');
  const [formRecord, setFormRecord] = useState<ServerRecord | null>(null);
  const [logServer, setLogServer] = useState<ServerListEntry | null>(null);
  const [configServer, setConfigServer] = useState<ServerListEntry | null>(null);
  const [store, setStore] = useState<OutputStore>(emptyStore);
  const [dialog, setDialog] = useState<DialogState>(closedDialog);

  // One function for the page's whole life, so views may keep it.
  const showDialog = useMemo(() => createShowDialog(setDialog), []);

  useEffect(() => {
    const timer = setTimeout(() => {
      closeSplash().catch(() => {});
    }, SPLASH_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  // Lines are collected for every server, shown or not, as long as the page lives.
  useEvent('server-output', (payload) => {
    const entry: OutputEntry = { line: payload.line, stream: payload.stream, time: new Date().toISOString() };
    setStore((current) => appendEntry(current, payload.id, entry));
  });

  const toDashboard = useCallback(() => setView('dashboard'), []);

  const handleAdd = () => {
    setFormRecord(null);
    setView('form');
  };
  const handleEdit = (server: ServerListEntry) => {
    setFormRecord(server);
    setView('form');
  };
  const handleCopy = (server: ServerListEntry) => {
    setFormRecord({ ...server, id: '', name: `${server.name} (Copy)` });
    setView('form');
  };
  const handleEditConfig = (server: ServerListEntry) => {
    setConfigServer(server);
    setView('config');
  };
  const handleViewLogs = (server: ServerListEntry) => {
    setLogServer(server);
    setView('logs');
    // A server that already has a list (even an empty one after Clear) keeps
    // it: the day's history is loaded once per page life.
    if (store.has(server.id)) return;
    getLogHistory(server.id)
      .then((history) => setStore((current) => replaceEntries(current, server.id, history)))
      .catch((error) => console.error('Failed to load log history:', error));
  };
  const handleClearLogs = useCallback((id: string) => {
    setStore((current) => replaceEntries(current, id, []));
  }, []);

  const renderView = () => {
    switch (view) {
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
        return <ServerForm initialData={formRecord} onSave={toDashboard} onCancel={toDashboard} showDialog={showDialog} />;
      case 'logs':
        return (
          logServer && (
            <LogView
              serverId={logServer.id}
              serverName={logServer.name}
              logs={store.get(logServer.id) ?? noEntries}
              onClearLogs={handleClearLogs}
            />
          )
        );
      case 'config':
        return (
          configServer && (
            <ConfigEditor
              serverId={configServer.id}
              serverName={configServer.name}
              onClose={toDashboard}
              showDialog={showDialog}
            />
          )
        );
      case 'settings':
        return <SettingsView showDialog={showDialog} />;
    }
  };

  return (
    <div className="app-container">
      <header className="header">
        <h1>Tessel Manager</h1>
        <div style={{ display: 'flex', gap: 8 }}>
          {view === 'dashboard' ? (
            <button className="btn btn-icon-only" title="Application Settings" onClick={() => setView('settings')}>
              <GearIcon size={18} />
            </button>
          ) : (
            <button className="btn btn-icon-only" title="Back to Dashboard" onClick={toDashboard}>
              <ArrowLeftIcon size={18} />
            </button>
          )}
        </div>
      </header>
      <main style={{ flex: 1, minHeight: 0, display: 'flex', flexDirection: 'column', overflow: 'hidden' }}>
        <ViewBoundary key={view}>{renderView()}</ViewBoundary>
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
