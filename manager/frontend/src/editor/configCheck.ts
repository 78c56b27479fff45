// Runs the configuration check on the code editor: sets its markers, reports
// whether errors or warnings stand, and registers the completion help.
import type * as monaco from 'monaco-editor/esm/vs/editor/editor.api.js';
import { checkToml } from './tomlCheck';
import { provideTomlCompletions, triggerCharacters } from './tomlCompletion';

/** The editor interface: the component's shared functions and constants. */
export type EditorApi = Pick<typeof monaco, 'editor' | 'languages' | 'MarkerSeverity'>;
export type CodeEditorInstance = monaco.editor.IStandaloneCodeEditor;

export interface CheckFlags {
  hasErrors: boolean;
  hasWarnings: boolean;
}

export const MARKER_OWNER = 'toml-validator';
/** Pause in typing after which the text is checked. */
export const CHECK_DELAY_MS = 150;
/** Delay of the first check after the editor is ready. */
export const FIRST_CHECK_DELAY_MS = 300;

/**
 * The check's state for one configuration editor view: the editor and its
 * interface once ready, the completion provider and the pending check.
 */
export class ConfigCheck {
  editor: CodeEditorInstance | null = null;
  api: EditorApi | null = null;
  private provider: monaco.IDisposable | null = null;
  private pending: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly report: (flags: CheckFlags) => void) {}

  /** Replaces the editor's markers with those of `text` and reports the flags. */
  validateToml(text: string, api: EditorApi | null, editor: CodeEditorInstance | null): void {
    // A disposed editor has no model any more.
    const model = editor?.getModel();
    if (!api || !model) return;
    const markers = checkToml(text);
    api.editor.setModelMarkers(
      model,
      MARKER_OWNER,
      markers.map(({ severity, ...rest }) => ({
        ...rest,
        severity: severity === 'error' ? api.MarkerSeverity.Error : api.MarkerSeverity.Warning,
      })),
    );
    this.report({
      hasErrors: markers.some((m) => m.severity === 'error'),
      hasWarnings: markers.some((m) => m.severity === 'warning'),
    });
  }

  /** Checks `text` once no further call has come for `delay` ms. */
  scheduleValidation(text: string, api: EditorApi, editor: CodeEditorInstance, delay = CHECK_DELAY_MS): void {
    if (this.pending !== null) clearTimeout(this.pending);
    this.pending = setTimeout(() => {
      this.pending = null;
      this.validateToml(text, api, editor);
    }, delay);
  }

  /** The editor is ready: keep it, offer completions, and check its text shortly. */
  handleEditorMount(editor: CodeEditorInstance, api: EditorApi): void {
    this.editor = editor;
    this.api = api;
    this.provider?.dispose();
    this.provider = api.languages.registerCompletionItemProvider('toml', {
      triggerCharacters,
      provideCompletionItems: (model, position) => provideTomlCompletions(model, position, api.languages),
    });
    // Not cancelled by edits or by leaving the view; it reads the text of the
    // moment it fires and skips an editor that has been disposed by then.
    setTimeout(() => {
      if (editor.getModel()) this.validateToml(editor.getValue(), api, editor);
    }, FIRST_CHECK_DELAY_MS);
  }

  /** The view is leaving: drop the completion provider and the pending check. */
  dispose(): void {
    this.provider?.dispose();
    this.provider = null;
    if (this.pending !== null) clearTimeout(this.pending);
    this.pending = null;
  }
}
