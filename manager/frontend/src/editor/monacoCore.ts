// The code editor's own chunk: the editor core with its contributions (find,
// suggestions, snippets, hovers, markers...) and no language services.
import * as core from 'monaco-editor/esm/vs/editor/edcore.main.js';
import type { EditorApi } from './configCheck';

// Known before any text model is made, so models created with it get the
// completion help registered for it.
core.languages.register({ id: 'toml' });

// The editor cancels pending work of its own when it is disposed (a word
// highlight that waits for the cursor to rest, for one) and leaves some of
// those promises unobserved. Such a cancellation is no failure: it is dropped
// here, as the editor's home application drops it.
const isCancellation = (reason: unknown) =>
  reason instanceof Error && reason.name === 'Canceled' && reason.message === 'Canceled';
window.addEventListener('unhandledrejection', (event) => {
  if (isCancellation(event.reason)) event.preventDefault();
});

const api: EditorApi = core;
export default api;
