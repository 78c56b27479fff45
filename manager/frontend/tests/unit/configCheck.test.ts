import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConfigCheck, type CheckFlags, type CodeEditorInstance, type EditorApi } from '../../src/editor/configCheck';

// Stand-ins for the editor interface and one editor, recording what the check does to them.
function fakeApi() {
  const providers: { language: string; provider: { triggerCharacters: string[]; provideCompletionItems: Function }; dispose: ReturnType<typeof vi.fn> }[] = [];
  const api = {
    editor: { setModelMarkers: vi.fn() },
    languages: {
      registerCompletionItemProvider: vi.fn((language: string, provider: (typeof providers)[number]['provider']) => {
        const entry = { language, provider, dispose: vi.fn() };
        providers.push(entry);
        return { dispose: entry.dispose };
      }),
      CompletionItemKind: { Class: 5, Field: 3 },
      CompletionItemInsertTextRule: { InsertAsSnippet: 4 },
    },
    MarkerSeverity: { Error: 8, Warning: 4 },
  };
  return { api: api as unknown as EditorApi, setModelMarkers: api.editor.setModelMarkers, providers };
}

function fakeEditor(text: string) {
  const model = { id: 'model' };
  const state = { text, disposed: false };
  const editor = {
    getModel: () => (state.disposed ? null : model),
    getValue: vi.fn(() => (state.disposed ? '' : state.text)),
  };
  return { editor: editor as unknown as CodeEditorInstance, model, state };
}

const valid = '[server]\naddress = "127.0.0.1"\nport = 7701';

describe('ConfigCheck', () => {
  let reports: CheckFlags[];
  let check: ConfigCheck;
  beforeEach(() => {
    vi.useFakeTimers();
    reports = [];
    check = new ConfigCheck((flags) => reports.push(flags));
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('sets the markers under "toml-validator" with the editor\'s severities and reports the flags', () => {
    const { api, setModelMarkers } = fakeApi();
    const { editor, model } = fakeEditor('');
    check.validateToml('[server]\nport = "x"', api, editor);
    expect(setModelMarkers).toHaveBeenCalledWith(model, 'toml-validator', [
      { message: 'Expected integer value', severity: 8, startLineNumber: 2, startColumn: 7, endLineNumber: 2, endColumn: 11 },
      { message: 'address property is missing', severity: 4, startLineNumber: 1, startColumn: 1, endLineNumber: 1, endColumn: 20 },
    ]);
    expect(reports).toEqual([{ hasErrors: true, hasWarnings: true }]);

    check.validateToml('[server]', api, editor);
    check.validateToml(valid, api, editor);
    expect(setModelMarkers.mock.calls[2]).toEqual([model, 'toml-validator', []]);
    expect(reports.slice(1)).toEqual([
      { hasErrors: false, hasWarnings: true },
      { hasErrors: false, hasWarnings: false },
    ]);
  });

  it('does nothing without an editor interface, without an editor, or with a disposed editor', () => {
    const { api, setModelMarkers } = fakeApi();
    const { editor, state } = fakeEditor('');
    check.validateToml('', null, editor);
    check.validateToml('', api, null);
    state.disposed = true;
    check.validateToml('', api, editor);
    expect(setModelMarkers).not.toHaveBeenCalled();
    expect(reports).toEqual([]);
  });

  it('checks 150 ms after the last of a burst of edits, with that edit\'s text', () => {
    const { api, setModelMarkers } = fakeApi();
    const { editor } = fakeEditor('');
    check.scheduleValidation('[server]\nport = 1', api, editor);
    vi.advanceTimersByTime(100);
    check.scheduleValidation('[server]\nport = "', api, editor);
    vi.advanceTimersByTime(149);
    expect(setModelMarkers).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(setModelMarkers).toHaveBeenCalledOnce();
    expect(setModelMarkers.mock.calls[0][2].map((m: { message: string }) => m.message)).toEqual([
      'Expected integer value',
      'address property is missing',
    ]);
    vi.advanceTimersByTime(10_000);
    expect(setModelMarkers).toHaveBeenCalledOnce();
  });

  it('takes another delay when given one', () => {
    const { api, setModelMarkers } = fakeApi();
    const { editor } = fakeEditor('');
    check.scheduleValidation('', api, editor, 40);
    vi.advanceTimersByTime(40);
    expect(setModelMarkers).toHaveBeenCalledOnce();
  });

  it('drops a pending check on dispose', () => {
    const { api, setModelMarkers } = fakeApi();
    const { editor } = fakeEditor('');
    check.scheduleValidation('', api, editor);
    check.dispose();
    vi.advanceTimersByTime(1000);
    expect(setModelMarkers).not.toHaveBeenCalled();
  });

  it('on mount keeps the editor, registers the completions for "toml" and checks the text of 300 ms later', () => {
    const { api, setModelMarkers, providers } = fakeApi();
    const { editor, state } = fakeEditor('');
    check.handleEditorMount(editor, api);
    expect(check.editor).toBe(editor);
    expect(check.api).toBe(api);
    expect(providers.map((p) => [p.language, p.provider.triggerCharacters])).toEqual([['toml', ['[', '.', '=', ' ']]]);
    const model = { getLineContent: () => '', getWordUntilPosition: () => ({ word: '', startColumn: 1, endColumn: 1 }) };
    expect(providers[0].provider.provideCompletionItems(model, { lineNumber: 1, column: 1 }).suggestions).toHaveLength(3);

    // The file arrives after the editor is ready but before the first check.
    state.text = valid;
    vi.advanceTimersByTime(299);
    expect(setModelMarkers).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(setModelMarkers).toHaveBeenCalledOnce();
    expect(setModelMarkers.mock.calls[0][2]).toEqual([]);
    expect(reports).toEqual([{ hasErrors: false, hasWarnings: false }]);
  });

  it('runs the first check even when edits come in between, and each edit check after it', () => {
    const { api, setModelMarkers } = fakeApi();
    const { editor } = fakeEditor(valid);
    check.handleEditorMount(editor, api);
    vi.advanceTimersByTime(200);
    check.scheduleValidation('', api, editor);
    vi.advanceTimersByTime(100);
    expect(reports).toEqual([{ hasErrors: false, hasWarnings: false }]);
    vi.advanceTimersByTime(50);
    expect(reports).toEqual([
      { hasErrors: false, hasWarnings: false },
      { hasErrors: true, hasWarnings: false },
    ]);
    expect(setModelMarkers).toHaveBeenCalledTimes(2);
  });

  it('leaves an editor that was disposed before the first check alone', () => {
    const { api, setModelMarkers, providers } = fakeApi();
    const { editor, state } = fakeEditor(valid);
    check.handleEditorMount(editor, api);
    check.dispose();
    state.disposed = true;
    vi.advanceTimersByTime(1000);
    expect(editor.getValue).not.toHaveBeenCalled();
    expect(setModelMarkers).not.toHaveBeenCalled();
    expect(reports).toEqual([]);
    expect(providers[0].dispose).toHaveBeenCalledOnce();
  });

  it('replaces a provider still held when the editor is mounted again', () => {
    const { api, providers } = fakeApi();
    check.handleEditorMount(fakeEditor('').editor, api);
    check.handleEditorMount(fakeEditor('').editor, api);
    expect(providers).toHaveLength(2);
    expect(providers[0].dispose).toHaveBeenCalledOnce();
    expect(providers[1].dispose).not.toHaveBeenCalled();
    check.dispose();
    expect(providers[1].dispose).toHaveBeenCalledOnce();
  });
});
