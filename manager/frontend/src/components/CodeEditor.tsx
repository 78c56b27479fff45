import { useEffect, useRef, useState } from 'react';
import type { editor as monacoEditor } from 'monaco-editor/esm/vs/editor/editor.api.js';
import type { CodeEditorInstance, EditorApi } from '../editor/configCheck';
import { keepKeysOverBackwardSelections } from '../editor/backwardSelection';
import { loadEditorApi } from '../editor/loadEditor';

// A thin React frame around the bundled editor. The usual React wrapper
// package brings a loader that fetches the editor from a public CDN when not
// configured otherwise; this page must never run code from elsewhere, so it
// carries these few lines of its own instead.

export interface CodeEditorProps {
  language: string;
  theme: string;
  /** The text from outside; a change that differs from the editor's text replaces it. */
  value: string;
  options: monacoEditor.IStandaloneEditorConstructionOptions;
  /** Every change the user makes, with the new full text. */
  onChange: (value: string) => void;
  /** Called once, when the editor has been created. */
  onMount: (editor: CodeEditorInstance, api: EditorApi) => void;
}

export default function CodeEditor({ language, theme, value, options, onChange, onMount }: CodeEditorProps) {
  const box = useRef<HTMLDivElement>(null);
  const [api, setApi] = useState<EditorApi | null>(null);
  const [editor, setEditor] = useState<CodeEditorInstance | null>(null);
  // Creation reads the latest properties without being redone when they change.
  const latest = useRef({ value, theme, language, options, onChange, onMount });
  latest.current = { value, theme, language, options, onChange, onMount };
  const replacing = useRef(false);
  // Texts reported to the parent that may still come back as `value`.
  const echoes = useRef<string[]>([]);

  useEffect(() => {
    let mounted = true;
    loadEditorApi().then(
      (loaded) => mounted && setApi(() => loaded),
      // A view that has gone by now drops the outcome without a word.
      (error) => mounted && console.error('The code editor could not be loaded:', error),
    );
    return () => {
      mounted = false;
    };
  }, []);

  useEffect(() => {
    if (!api || !box.current) return;
    const { value: text, theme: initialTheme, language: languageId, options: initialOptions } = latest.current;
    const created = api.editor.create(box.current, { ...initialOptions, value: text, language: languageId, theme: initialTheme });
    keepKeysOverBackwardSelections(created);
    const changes = created.onDidChangeModelContent(() => {
      if (replacing.current) return;
      const text = created.getValue();
      echoes.current.push(text);
      latest.current.onChange(text);
    });
    setEditor(created);
    latest.current.onMount(created, api);
    return () => {
      changes.dispose();
      created.getModel()?.dispose();
      created.dispose();
    };
  }, [api]);

  // A text from outside (the loaded file) replaces the editor's text as one
  // undoable edit, which is not reported back as the user's. The parent's
  // copy of the user's own typing may arrive a few keystrokes late; such an
  // echo is no text from outside and must not undo the newer keystrokes.
  useEffect(() => {
    const model = editor?.getModel();
    if (!editor || !model) return;
    const echo = echoes.current.indexOf(value);
    if (echo >= 0) {
      echoes.current.splice(0, echo + 1);
      return;
    }
    echoes.current = [];
    if (value === editor.getValue()) return;
    replacing.current = true;
    try {
      editor.pushUndoStop();
      editor.executeEdits('', [{ range: model.getFullModelRange(), text: value, forceMoveMarkers: true }]);
      editor.pushUndoStop();
    } finally {
      replacing.current = false;
    }
  }, [editor, value]);

  useEffect(() => {
    api?.editor.setTheme(theme);
  }, [api, theme]);

  return (
    <section className="code-editor">
      {!editor && <div className="code-editor-loading">Loading...</div>}
      <div ref={box} className={editor ? 'code-editor-box' : 'code-editor-box pending'} />
    </section>
  );
}
