// The editor core and the worker entry ship without declarations of their own;
// the core's exports are those of the editor interface.
declare module 'monaco-editor/esm/vs/editor/edcore.main.js' {
  export * from 'monaco-editor/esm/vs/editor/editor.api.js';
}
declare module 'monaco-editor/esm/vs/editor/editor.worker.js';
