// The configuration editor's line-based check of webconfig.toml. It is not a
// TOML parser: it looks at one line at a time and knows three section
// headers and, per section, a fixed list of keys with their value types.

import keyList from './webConfigKeys.json';

export type ValueType = 'string' | 'integer' | 'boolean';
export type Section = 'server' | 'headers' | 'route';

/** A key the page knows: its value type, and its completion item's value and sort text. */
export interface KnownKey {
  key: string;
  type: ValueType;
  /** A snippet: "${1:text}" is the first tab stop with its default text (selected after insertion), "${1}" an empty one. */
  value: string;
  sortText: string;
}

/**
 * The page's own list of sections and keys, in the order completion offers
 * them. It is data, so that quarlet's tests hold it against the keys the
 * server reads (the page refuses `plugins` and accepts `cache` and `name`).
 */
export const knownKeys = keyList as Readonly<Record<Section, { header: string; keys: readonly KnownKey[] }>>;

/** One problem in the text; lines and columns count from 1, the end column is the first one after it. */
export interface TomlMarker {
  message: string;
  severity: 'error' | 'warning';
  startLineNumber: number;
  startColumn: number;
  endLineNumber: number;
  endColumn: number;
}

/** Section headers, compared with all whitespace removed and case kept. */
export const sectionHeaders: ReadonlyMap<string, Section> = new Map(
  (Object.keys(knownKeys) as Section[]).map((section) => [knownKeys[section].header, section]),
);

// Maps, not plain objects, so a key such as "constructor" is unknown like any other.
const keyTypes: ReadonlyMap<Section, ReadonlyMap<string, ValueType>> = new Map(
  (Object.keys(knownKeys) as Section[]).map((section) => [
    section,
    new Map(knownKeys[section].keys.map(({ key, type }) => [key, type])),
  ]),
);

const valueTests: Record<ValueType, (value: string) => boolean> = {
  string: (v) => v.length >= 2 && ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith("'") && v.endsWith("'"))),
  integer: (v) => /^[+-]?\d+$/.test(v),
  boolean: (v) => v === 'true' || v === 'false',
};

const serverHeaderLine = /^\s*\[\s*server\s*\]\s*(?:#.*)?$/;

/** Summary markers sit at the top of the text over this fixed span. */
const SUMMARY_END_COLUMN = 20;

export function splitLines(text: string): string[] {
  return text.split(/\r?\n/);
}

/** A line's text before its first "#" (also inside quotes), trimmed. */
export function withoutComment(line: string): string {
  const hash = line.indexOf('#');
  return (hash < 0 ? line : line.slice(0, hash)).trim();
}

export const withoutWhitespace = (text: string) => text.replace(/\s/g, '');

const marker = (
  message: string,
  severity: TomlMarker['severity'],
  line: number,
  startColumn: number,
  endColumn: number,
): TomlMarker => ({ message, severity, startLineNumber: line, startColumn, endLineNumber: line, endColumn });

/**
 * Checks the text and returns its markers: the per-line markers in line
 * order, then the summary on line 1 (missing address and port, or the missing
 * [server] section), then the route headers that lack a path.
 */
export function checkToml(text: string): TomlMarker[] {
  const lines = splitLines(text);
  const markers: TomlMarker[] = [];
  const routeHeaderLines: number[] = [];
  let section: Section | 'invalid' | null = null;
  let seenAddress = false;
  let seenPort = false;

  lines.forEach((raw, index) => {
    const n = index + 1;
    const x = withoutComment(raw);
    if (!x) return;

    if (x.startsWith('[') && (x.endsWith(']') || !x.includes('='))) {
      const known = sectionHeaders.get(withoutWhitespace(x));
      section = known ?? 'invalid';
      if (known === 'route') routeHeaderLines.push(n);
      if (!known && x.endsWith(']')) markers.push(marker(`Invalid section '${x}'`, 'error', n, 1, raw.length + 1));
      return;
    }

    if (section === null || section === 'invalid') return;
    const equals = x.indexOf('=');
    if (equals < 0) return;
    const key = x.slice(0, equals).trim();
    const value = x.slice(equals + 1).trim();
    if (section === 'server') {
      if (key === 'address') seenAddress = true;
      if (key === 'port') seenPort = true;
    }
    const type = keyTypes.get(section)?.get(key);
    if (type === undefined) {
      markers.push(marker(`Unknown property '${key}'`, 'error', n, 1, key.length + 1));
    } else if (!valueTests[type](value)) {
      markers.push(marker(`Expected ${type} value`, 'error', n, raw.indexOf('=') + 2, raw.length + 1));
    }
  });

  if (lines.some((line) => serverHeaderLine.test(line))) {
    if (!seenAddress) markers.push(marker('address property is missing', 'warning', 1, 1, SUMMARY_END_COLUMN));
    if (!seenPort) markers.push(marker('port property is missing', 'warning', 1, 1, SUMMARY_END_COLUMN));
  } else {
    markers.push(marker('[server] section is missing', 'error', 1, 1, SUMMARY_END_COLUMN));
  }

  for (const n of routeHeaderLines) {
    let hasPath = false;
    // Scans in place up to the next header: copying the rest of the file for
    // every route would make the check quadratic in the number of routes.
    for (let i = n; i < lines.length; i++) {
      const trimmed = lines[i].trim();
      if (trimmed.startsWith('[')) break;
      if (trimmed.startsWith('path')) {
        hasPath = true;
        break;
      }
    }
    if (!hasPath) markers.push(marker('path property is recommended', 'warning', n, 1, SUMMARY_END_COLUMN));
  }

  return markers;
}
