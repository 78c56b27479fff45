// The editor's worker (word lists for suggestions, diffs, link detection).
// Its one message of its own tells the page that its code has loaded.
import 'monaco-editor/esm/vs/editor/editor.worker.js';
import { WORKER_READY } from './workerReady';

self.postMessage(WORKER_READY);
