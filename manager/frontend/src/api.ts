// The page's calls to the native side: one typed function per command, the
// events the page listens to, and the one way a user action's failure is
// reported. This is the only module that reaches the bridge and the only
// place that names a command; event names are checked against
// `EventPayloads`.
import { expectAnswer, isLogHistory, isServerList, isStartupFailures, isText } from './answers';
import { invoke, listenEvent, type Unlisten } from './bridge';
import type {
  AppSettings,
  OutputEntry,
  ServerListEntry,
  ServerOutputPayload,
  ServerRecord,
  ServerStatusPayload,
  ShowFailure,
  StartupFailure,
} from './types';

// ---- the application's own commands ----------------------------------------

/** Every server record with its running state and address, in the order of servers.json. */
export const getServers = (): Promise<ServerListEntry[]> =>
  invoke('get_servers').then((answer) => expectAnswer('get_servers', answer, isServerList));

/** Stores a record (replacing the one with its id) and prepares its folder. */
export const saveServer = (config: ServerRecord) => invoke<null>('save_server', { config });

export const deleteServer = (id: string) => invoke<null>('delete_server', { id });
export const startServer = (id: string) => invoke<null>('start_server', { id });
export const stopServer = (id: string) => invoke<null>('stop_server', { id });
export const openInExplorer = (id: string) => invoke<null>('open_in_explorer', { id });
export const openServerBrowser = (id: string) => invoke<null>('open_server_browser', { id });

/** The text of a server's configuration file. */
export const readConfigFile = (id: string): Promise<string> =>
  invoke('read_config_file', { id }).then((answer) => expectAnswer('read_config_file', answer, isText));

export const saveConfigFile = (id: string, content: string) => invoke<null>('save_config_file', { id, content });

/** The last lines of the server's log file of today, oldest first. */
export const getLogHistory = (id: string): Promise<OutputEntry[]> =>
  invoke('get_log_history', { id }).then((answer) => expectAnswer('get_log_history', answer, isLogHistory));

/** Empties the server's log file of today. */
export const clearLogs = (id: string) => invoke<null>('clear_logs', { id });

export const getAppSettings = () => invoke<AppSettings>('get_app_settings');
export const saveAppSettings = (settings: AppSettings) => invoke<null>('save_app_settings', { settings });

/** Ends the splash window and, unless the settings say start hidden, shows the main window. */
export const closeSplash = () => invoke<null>('close_splash');

/**
 * The servers that the auto-start at launch could not start. Answers once
 * that work has ended; each failure is answered only once.
 */
export const takeStartupFailures = (): Promise<StartupFailure[]> =>
  invoke('take_startup_failures').then((answer) => expectAnswer('take_startup_failures', answer, isStartupFailures));

// ---- the shell's own plugin commands ----------------------------------------

/** Whether logon start is registered. */
export const isAutostartEnabled = () => invoke<boolean>('plugin:autostart|is_enabled');
export const enableAutostart = () => invoke<void>('plugin:autostart|enable');
export const disableAutostart = () => invoke<void>('plugin:autostart|disable');
export const getAppVersion = () => invoke<string>('plugin:app|version');

// ---- events ------------------------------------------------------------------

export interface EventPayloads {
  'server-status': ServerStatusPayload;
  'server-output': ServerOutputPayload;
}
export type EventName = keyof EventPayloads;
export type { Unlisten };

/**
 * Subscribes `handler` to an event's payloads. Resolves, once the
 * subscription stands, with a function that ends it.
 */
export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): Promise<Unlisten> {
  return listenEvent<EventPayloads[E]>(event, ({ payload }) => handler(payload));
}

// ---- call, and show the failure ------------------------------------------------

export interface FailureReport {
  /** Where it is shown: `inDialog(showDialog)`, or `inAlertBox` for the log view's Clear. */
  show: ShowFailure;
  /** The dialog's title, naming the action ("Start Error"). */
  title?: string;
  /** Put before the error text ("Failed to save configuration: "). */
  lead?: string;
  /** When given, the failure is also written to the console after this text ("Failed to save:"). */
  log?: string;
}

export type Outcome<T> = { ok: true; value: T } | { ok: false };

/**
 * Runs a user action's call (one command, or a few in a row). When it
 * fails: the console line (when asked for), then the error text after the
 * lead-in where `show` puts it; resolves with `ok` false then.
 */
export async function attempt<T>(call: () => Promise<T>, report: FailureReport): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await call() };
  } catch (error) {
    if (report.log) console.error(report.log, error);
    report.show(`${report.lead ?? ''}${error}`, report.title);
    return { ok: false };
  }
}
