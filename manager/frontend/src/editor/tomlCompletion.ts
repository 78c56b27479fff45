// Completion help for webconfig.toml: the section headers, and the keys of
// the section the cursor is in.
import type { languages, editor, IPosition } from 'monaco-editor/esm/vs/editor/editor.api.js';
import { knownKeys, sectionHeaders, withoutComment, withoutWhitespace, type Section } from './tomlCheck';

/** What the provider reads of the text model. */
export type CompletionModel = Pick<editor.ITextModel, 'getLineContent' | 'getWordUntilPosition'>;

/** The editor interface's constants that the items carry. */
export interface CompletionConstants {
  CompletionItemKind: Pick<typeof languages.CompletionItemKind, 'Class' | 'Field'>;
  CompletionItemInsertTextRule: Pick<typeof languages.CompletionItemInsertTextRule, 'InsertAsSnippet'>;
}

export const triggerCharacters = ['[', '.', '=', ' '];

/** The section of the nearest known header above `lineNumber`; invalid headers are passed over. */
export function sectionAbove(model: CompletionModel, lineNumber: number): Section | null {
  for (let n = lineNumber - 1; n >= 1; n--) {
    const section = sectionHeaders.get(withoutWhitespace(withoutComment(model.getLineContent(n))));
    if (section) return section;
  }
  return null;
}

export function provideTomlCompletions(
  model: CompletionModel,
  position: IPosition,
  constants: CompletionConstants,
): { suggestions: languages.CompletionItem[] } {
  const line = model.getLineContent(position.lineNumber);
  const before = line.slice(0, position.column - 1);
  const word = model.getWordUntilPosition(position);
  const suggestions: languages.CompletionItem[] = [];
  // After a "=" the cursor is in a value: nothing to offer.
  if (before.includes('=')) return { suggestions };

  const headerStart = before.includes('[') ? line.indexOf('[') + 1 : word.startColumn;
  for (const header of sectionHeaders.keys()) {
    suggestions.push({
      label: header,
      kind: constants.CompletionItemKind.Class,
      insertText: header,
      range: {
        startLineNumber: position.lineNumber,
        startColumn: headerStart,
        endLineNumber: position.lineNumber,
        endColumn: position.column,
      },
      sortText: `0${header}`,
    });
  }

  const section = sectionAbove(model, position.lineNumber);
  if (section) {
    for (const item of knownKeys[section].keys) {
      suggestions.push({
        label: item.key,
        kind: constants.CompletionItemKind.Field,
        insertText: `${item.key} = ${item.value}`,
        insertTextRules: constants.CompletionItemInsertTextRule.InsertAsSnippet,
        range: {
          startLineNumber: position.lineNumber,
          startColumn: word.startColumn,
          endLineNumber: position.lineNumber,
          endColumn: word.endColumn,
        },
        sortText: item.sortText,
      });
    }
  }
  return { suggestions };
}
