import { useCallback, useEffect, useRef, useState } from 'react';
import type { editor as monacoEditor } from 'monaco-editor/esm/vs/editor/editor.api.js';
import { attempt, readConfigFile, saveConfigFile } from '../api';
import { inDialog } from '../dialog';
import { ConfigCheck, type CheckFlags, type CodeEditorInstance, type EditorApi } from '../editor/configCheck';
import type { LeaveCheck, ShowDialog } from '../types';
import CodeEditor from './CodeEditor';
import { CheckIcon } from './Icons';

export interface ConfigEditorProps {
  serverId: string;
  serverName: string;
  /** Back to the dashboard, also after a successful save. */
  onClose: () => void;
  showDialog: ShowDialog;
  /** Hands `App` the question its Back button asks before leaving; null once the view has gone. */
  onLeaveCheck: (check: LeaveCheck | null) => void;
}

const editorOptions: monacoEditor.IStandaloneEditorConstructionOptions = {
  minimap: { enabled: true },
  fontSize: 14,
  fontFamily: "'JetBrains Mono', 'Fira Code', monospace",
  automaticLayout: true,
  wordBasedSuggestions: 'currentDocument',
  scrollBeyondLastLine: false,
  smoothScrolling: true,
  mouseWheelScrollSensitivity: 1,
  padding: { top: 16 },
  scrollbar: {
    vertical: 'visible',
    horizontal: 'auto',
    verticalScrollbarSize: 10,
    horizontalScrollbarSize: 10,
    useShadows: false,
  },
};

const darkScheme = '(prefers-color-scheme: dark)';
const themeFor = (dark: boolean) => (dark ? 'vs-dark' : 'vs');

/** The editor's theme, following the system's colour scheme while mounted. */
function useSystemEditorTheme(): string {
  const [theme, setTheme] = useState(() => themeFor(window.matchMedia(darkScheme).matches));
  useEffect(() => {
    const query = window.matchMedia(darkScheme);
    const follow = (event: MediaQueryListEvent) => setTheme(themeFor(event.matches));
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);
  return theme;
}

/** Edits one server's configuration file in the code editor. */
export default function ConfigEditor({ serverId, serverName, onClose, showDialog, onLeaveCheck }: ConfigEditorProps) {
  const [text, setText] = useState('');
  // Counts the files put into the editor, so the text they left there can be noted.
  const [fileLoads, setFileLoads] = useState(0);
  // The editor's text as the file left it (the empty text until one has
  // loaded); leaving with any other text asks first. The editor's text, not
  // the file's: the editor may turn the file's line ends into its own.
  const fileText = useRef('');
  // While a save is under way: whether it has written the file, once it knows.
  const pendingSave = useRef<Promise<boolean> | null>(null);
  const [saving, setSaving] = useState(false);
  const [{ hasErrors, hasWarnings }, setFlags] = useState<CheckFlags>({ hasErrors: false, hasWarnings: false });
  const theme = useSystemEditorTheme();
  const [check] = useState(() => new ConfigCheck(setFlags));

  useEffect(() => () => check.dispose(), [check]);

  useEffect(() => {
    attempt(() => readConfigFile(serverId), {
      show: inDialog(showDialog),
      title: 'Load Error',
      lead: 'Failed to read configuration file: ',
    }).then((loaded) => {
      if (!loaded.ok) return;
      setText(loaded.value);
      setFileLoads((count) => count + 1);
    });
  }, [serverId, showDialog]);

  // Runs after the code editor (a child) has put the loaded text in; an
  // editor that is not ready yet starts with it and is noted when it is.
  useEffect(() => {
    if (fileLoads > 0 && check.editor?.getModel()) fileText.current = check.editor.getValue();
  }, [fileLoads, check]);

  const handleEditorChange = useCallback(
    (value: string) => {
      setText(value);
      if (check.editor && check.api) check.scheduleValidation(value, check.api, check.editor);
    },
    [check],
  );

  const handleEditorMount = useCallback(
    (editor: CodeEditorInstance, api: EditorApi) => {
      fileText.current = editor.getValue();
      check.handleEditorMount(editor, api);
    },
    [check],
  );

  const mayLeave = useCallback(async () => {
    // A save under way answers: once it has written the file nothing is
    // lost, and a failed one keeps the view open behind its "Save Error".
    if (pendingSave.current) return pendingSave.current;
    const editor = check.editor;
    if (!editor?.getModel() || editor.getValue() === fileText.current) return true;
    return showDialog({
      title: 'Unsaved Changes',
      message: 'Are you sure you want to leave the editor? The changes you have not saved will be lost.',
      type: 'confirm',
    });
  }, [check, showDialog]);

  useEffect(() => {
    onLeaveCheck(mayLeave);
    return () => onLeaveCheck(null);
  }, [onLeaveCheck, mayLeave]);

  const handleSave = async () => {
    setSaving(true);
    const writing = attempt(
      () => {
        if (!check.editor) throw new Error('the code editor has not loaded');
        // The text of this moment, also when its check is still pending.
        return saveConfigFile(serverId, check.editor.getValue());
      },
      { show: inDialog(showDialog), title: 'Save Error', lead: 'Failed to save configuration: ' },
    );
    pendingSave.current = writing.then((saved) => saved.ok);
    const saved = await writing;
    pendingSave.current = null;
    if (saved.ok) onClose();
    setSaving(false);
  };

  return (
    <div className="view-container">
      <div className="view-header">
        <h3>Editing: {serverName} config.toml</h3>
        <div className="view-actions">
          {hasErrors ? (
            <span className="badge badge-danger">FIX ERRORS</span>
          ) : hasWarnings ? (
            <span className="badge badge-warning">SUGGESTIONS</span>
          ) : null}
          <button className="btn btn-primary" onClick={handleSave} disabled={saving || hasErrors}>
            {saving ? (
              'Saving...'
            ) : (
              <>
                <CheckIcon size={14} className="icon-lead-wide" /> Save Changes
              </>
            )}
          </button>
        </div>
      </div>
      <div className="editor-area">
        <CodeEditor
          language="toml"
          theme={theme}
          value={text}
          options={editorOptions}
          onChange={handleEditorChange}
          onMount={handleEditorMount}
        />
      </div>
    </div>
  );
}
