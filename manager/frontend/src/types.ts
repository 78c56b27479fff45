// Shapes of the values that the native side sends and the views share.

/** One item of `get_servers`: a server record with its running state and address. */
export interface ServerListEntry {
  id: string;
  name: string;
  path: string;
  /** The configuration file's name; a record written by hand may lack it. */
  config_path?: string | null;
  auto_start?: boolean;
  verbose?: boolean;
  running: boolean;
  /** "localhost:" and the port, or "—" when the port cannot be read. */
  address: string;
}

/** What `ServerForm` starts from. */
export type ServerRecord = Omit<ServerListEntry, 'running' | 'address'> &
  Partial<Pick<ServerListEntry, 'running' | 'address'>>;

export type OutputStream = 'stdout' | 'stderr';

/**
 * One line of a server's output. `time` is the ISO instant at which the page
 * received a live line, or "" for a line of the day's log history.
 */
export interface OutputEntry {
  line: string;
  stream: OutputStream;
  time: string;
}

/** Payload of "server-output". */
export interface ServerOutputPayload {
  id: string;
  line: string;
  stream: OutputStream;
}

/** Payload of "server-status". */
export interface ServerStatusPayload {
  id: string;
  status: 'running' | 'stopped';
}

/** A server that the auto-start at launch could not start, as `take_startup_failures` gives it. */
export interface StartupFailure {
  id: string;
  /** The start's error text, as a failed Start from the card shows it. */
  message: string;
  name: string;
}

/** Settings as `get_app_settings` gives them and `save_app_settings` takes them. */
export interface AppSettings {
  autostart: boolean;
  startHidden: boolean;
  lastModified?: number | null;
}

export type DialogType = 'info' | 'error' | 'confirm';

export interface DialogOptions {
  title: string;
  message: string;
  type?: DialogType;
  onConfirm?: () => void;
}

/** The page's one message dialog: true on Confirm, false on Cancel, Dismiss or the backdrop. */
export type ShowDialog = (options: DialogOptions) => Promise<boolean>;

/** Asked before the user leaves a view: resolves with whether the view may go. */
export type LeaveCheck = () => Promise<boolean>;

/** Shows a failed user action's message, under a title where the place has one. */
export type ShowFailure = (message: string, title?: string) => void;
