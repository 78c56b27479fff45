import { describe, expect, it } from 'vitest';
import { provideTomlCompletions, type CompletionConstants, type CompletionModel } from '../../src/editor/tomlCompletion';

// The editor's own values of the constants the items carry.
const constants: CompletionConstants = {
  CompletionItemKind: { Class: 5, Field: 3 },
  CompletionItemInsertTextRule: { InsertAsSnippet: 4 },
};

// The editor's default word: a run of characters that are not separators.
const separators = '`~!@#$%^&*()-=+[{]}\\|;:\'",.<>/?';
const isWordChar = (c: string) => !separators.includes(c) && !/\s/.test(c);

/**
 * A text model over `text`; "|" marks the cursor, which the model does not
 * hold. Returns the model and the cursor's position.
 */
function at(textWithCursor: string) {
  const lines = textWithCursor.split('\n');
  const lineIndex = lines.findIndex((line) => line.includes('|'));
  const column = lines[lineIndex].indexOf('|') + 1;
  lines[lineIndex] = lines[lineIndex].replace('|', '');
  const model: CompletionModel = {
    getLineContent: (n) => lines[n - 1],
    getWordUntilPosition: ({ lineNumber, column: c }) => {
      const line = lines[lineNumber - 1];
      let start = c - 1;
      while (start > 0 && isWordChar(line[start - 1])) start--;
      return { word: line.slice(start, c - 1), startColumn: start + 1, endColumn: c };
    },
  };
  return { model, position: { lineNumber: lineIndex + 1, column } };
}

const complete = (textWithCursor: string) => {
  const { model, position } = at(textWithCursor);
  return provideTomlCompletions(model, position, constants).suggestions;
};
const labels = (textWithCursor: string) => complete(textWithCursor).map((item) => item.label);
const range = (line: number, start: number, end: number) => ({
  startLineNumber: line,
  startColumn: start,
  endLineNumber: line,
  endColumn: end,
});
const headers = ['[server]', '[[server.headers]]', '[[server.route]]'];

describe('provideTomlCompletions', () => {
  it('offers the headers, then the section\'s keys, on an empty line below [server]', () => {
    expect(complete('[server]\n|')).toEqual([
      { label: '[server]', kind: 5, insertText: '[server]', range: range(2, 1, 1), sortText: '0[server]' },
      { label: '[[server.headers]]', kind: 5, insertText: '[[server.headers]]', range: range(2, 1, 1), sortText: '0[[server.headers]]' },
      { label: '[[server.route]]', kind: 5, insertText: '[[server.route]]', range: range(2, 1, 1), sortText: '0[[server.route]]' },
      { label: 'address', kind: 3, insertText: 'address = "${1:127.0.0.1}"', insertTextRules: 4, range: range(2, 1, 1), sortText: '1a' },
      { label: 'port', kind: 3, insertText: 'port = ${1:7701}', insertTextRules: 4, range: range(2, 1, 1), sortText: '1b' },
      { label: 'cache', kind: 3, insertText: 'cache = ${1:false}', insertTextRules: 4, range: range(2, 1, 1), sortText: '1c' },
      { label: 'https', kind: 3, insertText: 'https = ${1:true}', insertTextRules: 4, range: range(2, 1, 1), sortText: '1d' },
      { label: 'name', kind: 3, insertText: 'name = "${1}"', insertTextRules: 4, range: range(2, 1, 1), sortText: '1e' },
    ]);
  });

  it('has the keys of [[server.headers]] and [[server.route]] with their snippets and sort texts', () => {
    const keys = (text: string) =>
      complete(text)
        .filter((item) => item.kind === 3)
        .map(({ label, insertText, sortText }) => [label, insertText, sortText]);
    expect(keys('[[server.headers]]\n|')).toEqual([
      ['key', 'key = "${1}"', '1a'],
      ['value', 'value = "${1}"', '1b'],
    ]);
    expect(keys('[[server.route]]\n|')).toEqual([
      ['path', 'path = "${1:/}"', '1a'],
      ['ifs', 'ifs = "${1:./}"', '1b'],
      ['address', 'address = "${1}"', '1c'],
      ['https', 'https = ${1:false}', '1d'],
      ['strip', 'strip = ${1:false}', '1e'],
      ['watch', 'watch = ${1:true}', '1g'],
    ]);
  });

  it('sorts the headers before the keys', () => {
    const bySortText = complete('[server]\n|')
      .map((item) => [item.sortText!, item.label] as const)
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([, label]) => label);
    expect(bySortText).toEqual(['[[server.headers]]', '[[server.route]]', '[server]', 'address', 'port', 'cache', 'https', 'name']);
  });

  it.each<[string, string, ReturnType<typeof range>, ReturnType<typeof range>]>([
    ['a partly typed key: both from the word', '[server]\npo|', range(2, 1, 3), range(2, 1, 3)],
    ['an indented word', '[server]\n    ad|', range(2, 5, 7), range(2, 5, 7)],
    ['a typed "[": headers from that "["', '[server]\n[|', range(2, 1, 2), range(2, 2, 2)],
    ['"[[ser" indented: headers from the first "["', '[server]\n  [[ser|', range(2, 3, 8), range(2, 5, 8)],
    ['a "[" later in the line', '[server]\nx [y|', range(2, 3, 5), range(2, 4, 5)],
  ])('ranges with %s', (_, text, headerRange, keyRange) => {
    const items = complete(text);
    expect(items.filter((item) => item.kind === 5).map((item) => item.range)).toEqual([headerRange, headerRange, headerRange]);
    expect(items.filter((item) => item.kind === 3).map((item) => item.range)).toEqual(Array(5).fill(keyRange));
  });

  it.each<[string, string, string[]]>([
    ['after a "=" on the cursor\'s line: nothing', '[server]\nport = |', []],
    ['after a "=" in a word: nothing', '[server]\nport=7|', []],
    ['a "=" after the cursor does not count', '[server]\n|port = 1', [...headers, 'address', 'port', 'cache', 'https', 'name']],
    ['no header above: the headers only', 'name = "x"\n|', headers],
    ['an empty text', '|', headers],
    ['the cursor\'s own header line is not looked at', '[server|]', headers],
    ['the nearest known header wins', '[server]\naddress = "x"\n[[server.headers]]\n|', [...headers, 'key', 'value']],
    ['an invalid header is passed over', '[[server.route]]\n[bogus]\nfoo = 1\n|', [...headers, 'path', 'ifs', 'address', 'https', 'strip', 'watch']],
    ['a header with blanks and a comment counts', '[[ server.headers ]]  # auth\n|', [...headers, 'key', 'value']],
    ['[Server] is no section', '[Server]\n|', headers],
  ])('%s', (_, text, expected) => {
    expect(labels(text)).toEqual(expected);
  });
});
