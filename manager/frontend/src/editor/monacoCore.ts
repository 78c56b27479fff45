// The code editor's own chunk: the editor core with its contributions (find,
// suggestions, snippets, hovers, markers...) and no language services.
import * as core from 'monaco-editor/esm/vs/editor/edcore.main.js';
import type { EditorApi } from './configCheck';

// Known before any text model is made, so models created with it get the
// completion help registered for it.
core.languages.register({ id: 'toml' });

const api: EditorApi = core;
export default api;
