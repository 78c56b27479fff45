/** The editor worker's one message of its own: its code has loaded. */
export const WORKER_READY = 'tessel-editor-worker-ready';
