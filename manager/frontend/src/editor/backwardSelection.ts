// Keeps the first key typed over a backward selection.
//
// Where the page has no EditContext (WebKitGTK, so the desktop program), the
// editor takes what is typed from a hidden textarea, into which it copies the
// text around the cursor with its selection, and works out each key from how
// the textarea changed. A backward selection (Shift+Left, Ctrl+Shift+Left,
// Shift+Home, a drag to the left) it copies as the range anchor → cursor,
// start after end; the browser collapses such a range to a caret at the end
// it was given, the cursor, before the selected text. The first key then
// lands there, the editor takes it for a composition over a selection,
// which it ignores, and the key is lost ("9090" over "8081" gives "090"). The editor's own record of
// the textarea's range begins at the anchor, so the caret goes there instead:
// a key typed then reads as a plain key, which replaces the selection as
// over a forward one.
import type { CodeEditorInstance } from './configCheck';

/** Puts the caret of a reversed range at the range's start, for the editor's input textarea. */
export function keepKeysOverBackwardSelections(editor: CodeEditorInstance): void {
  const input = editor.getDomNode()?.querySelector<HTMLTextAreaElement>('textarea.inputarea');
  // With EditContext the editor has no such textarea and no such fault.
  if (!input) return;
  const setRange = HTMLTextAreaElement.prototype.setSelectionRange;
  input.setSelectionRange = function (start, end, direction) {
    if (start !== null && end !== null && start > end) end = start;
    setRange.call(this, start, end, direction);
  };
}
