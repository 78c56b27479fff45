import { describe, expect, it } from 'vitest';
import { checkToml, type TomlMarker } from '../../src/editor/tomlCheck';

const error = (message: string, line: number, start: number, end: number): TomlMarker => ({
  message,
  severity: 'error',
  startLineNumber: line,
  startColumn: start,
  endLineNumber: line,
  endColumn: end,
});
const warning = (message: string, line: number, start: number, end: number): TomlMarker => ({
  ...error(message, line, start, end),
  severity: 'warning',
});

const noServer = error('[server] section is missing', 1, 1, 20);
const noAddress = warning('address property is missing', 1, 1, 20);
const noPort = warning('port property is missing', 1, 1, 20);
const valid = '[server]\naddress = "127.0.0.1"\nport = 7701\n';
/** A valid text with `lines` added under [server]. */
const inServer = (...lines: string[]) => `${valid}${lines.join('\n')}`;
/** Lines after the valid part start at line 4. */
const L = 4;

describe('checkToml', () => {
  it.each<[string, string, TomlMarker[]]>([
    ['an empty text', '', [noServer]],
    ['[server] alone', '[server]', [noAddress, noPort]],
    ['[server] with address and port', valid, []],
    ['address only', '[server]\naddress = "x"', [noPort]],
    ['port only', '[server]\nport = 1', [noAddress]],
    ['an address of the wrong type still counts as present', '[server]\naddress = 1\nport = 1', [error('Expected string value', 2, 10, 12)]],
    ['an address in a route is not the server address', '[server]\nport = 1\n[[server.route]]\npath = "/"\naddress = "x"', [noAddress]],
    ['Windows line ends', '[server]\r\naddress = "127.0.0.1"\r\nport = 7701\r\n', []],
  ])('%s', (_, text, markers) => {
    expect(checkToml(text)).toEqual(markers);
  });

  describe('value types', () => {
    it.each<[string, string | null]>([
      // integer
      ['port = 7701', null],
      ['port = +80', null],
      ['port = -1', null],
      ['port = "7701"', 'integer'],
      ['port = 7_701', 'integer'],
      ['port = 77.1', 'integer'],
      ['port = 0x1F', 'integer'],
      ['port = 1e3', 'integer'],
      ['port = ', 'integer'],
      ['port = 1=2', 'integer'],
      // boolean
      ['https = true', null],
      ['cache = false', null],
      ['https = True', 'boolean'],
      ['https = "true"', 'boolean'],
      ['cache = 1', 'boolean'],
      // string
      ['address = "127.0.0.1"', null],
      ["address = '127.0.0.1'", null],
      ['name = ""', null],
      ['name = "a=b"', null],
      ['address = 127.0.0.1', 'string'],
      ['address = "127.0.0.1\'', 'string'],
      ['address = "', 'string'],
      ['address = "unterminated', 'string'],
      // the comment cut happens first, also inside quotes
      ['name = "a#b"', 'string'],
      ['port = 7701 # the web port', null],
    ])('%s', (line, type) => {
      const markers = checkToml(inServer(line));
      const equals = line.indexOf('=');
      expect(markers).toEqual(type ? [error(`Expected ${type} value`, L, equals + 2, line.length + 1)] : []);
    });

    it('marks from just after the first "=" of the raw line to its end, indentation and comment included', () => {
      const line = '  port = "x"   # note';
      expect(checkToml(inServer(line))).toEqual([error('Expected integer value', L, 9, line.length + 1)]);
    });

    it('checks header and route values: value = "#fff" is cut before the colour', () => {
      const text = `${valid}[[server.headers]]\nkey = "X-Color"\nvalue = "#fff"\n[[server.route]]\npath = "/"\nstrip = yes\nwatch = true\nifs = "./"`;
      expect(checkToml(text)).toEqual([
        error('Expected string value', 6, 8, 15),
        error('Expected boolean value', 9, 8, 12),
      ]);
    });
  });

  describe('keys', () => {
    it.each<[string, string, TomlMarker[]]>([
      ['plugins is not a key of [server]', 'plugins = "x"', [error("Unknown property 'plugins'", L, 1, 8)]],
      ['cache and name are', 'cache = true\nname = "x"', []],
      ['an indented unknown key is marked from column 1 over its length', '    foo = 1', [error("Unknown property 'foo'", L, 1, 4)]],
      ['keys are case-sensitive', 'PORT = 1', [error("Unknown property 'PORT'", L, 1, 5)]],
      ['a key with blanks inside', 'my key = 1', [error("Unknown property 'my key'", L, 1, 7)]],
      ['an empty key', '= 1', [error("Unknown property ''", L, 1, 1)]],
      ['names of object members are not keys', 'constructor = 1\ntoString = "x"', [
        error("Unknown property 'constructor'", L, 1, 12),
        error("Unknown property 'toString'", L + 1, 1, 9),
      ]],
      ['a line without "=" is not examined', 'just words\n  "continued",', []],
      ['a "[" line with "=" that does not end in "]" is a key line', '[a = 1', [error("Unknown property '[a'", L, 1, 3)]],
      ['a comment line is skipped', '# plugins = "x"\n   # port = "no"', []],
    ])('%s', (_, lines, markers) => {
      expect(checkToml(inServer(lines))).toEqual(markers);
    });

    it('knows each section\'s own keys', () => {
      const text = `${valid}[[server.headers]]\nkey = "a"\nvalue = "b"\npath = "/"\n[[server.route]]\npath = "/"\nifs = "./"\naddress = "h"\nhttps = false\nstrip = true\nwatch = false\nkey = "k"\nport = 1`;
      expect(checkToml(text)).toEqual([
        error("Unknown property 'path'", 7, 1, 5),
        error("Unknown property 'key'", 15, 1, 4),
        error("Unknown property 'port'", 16, 1, 5),
      ]);
    });

    it('does not examine keys above the first header or under an invalid one', () => {
      const text = `foo = 1\nport = "x"\n${valid}[servers]\nbar = 2\nport = "y"\n[server]\nbaz = 3`;
      expect(checkToml(text)).toEqual([error("Invalid section '[servers]'", 6, 1, 10), error("Unknown property 'baz'", 10, 1, 4)]);
    });
  });

  describe('section headers', () => {
    it.each<[string, string, TomlMarker[]]>([
      ['[Server] is not [server]', '[Server]\naddress = "x"\nport = 1', [error("Invalid section '[Server]'", 1, 1, 9), noServer]],
      ['blanks inside the brackets', '[ server ]\naddress = "x"\nport = 1', []],
      ['a comment after the header', '[server]   # main\naddress = "x"\nport = 1', []],
      ['a second [server] header', `${valid}[server]\nname = "x"`, []],
      ['[[ server.route ]] with blanks', `${valid}[[ server.route ]]\npath = "/"`, []],
      ['single brackets around server.headers', `${valid}[server.headers]\nkey = 1`, [error("Invalid section '[server.headers]'", L, 1, 17)]],
      ['[[server]]', `${valid}[[server]]\nkey = 1`, [error("Invalid section '[[server]]'", L, 1, 11)]],
      ['the marker spans the raw line, comment included', `${valid}  [x] # c`, [error("Invalid section '[x]'", L, 1, 10)]],
      ['a header line holding "=" that ends in "]"', `${valid}[a=b]`, [error("Invalid section '[a=b]'", L, 1, 6)]],
      ['an unclosed header without "=" makes the section invalid without a marker', `${valid}[server\nfoo = 1\nport = "x"`, []],
      ['a continuation line that begins with "[" counts as such a header', `${valid}name = "x"\n  ["a"],\nfoo = 1`, []],
      ['"[" and "server]" on two lines are no [server] header', '[\nserver]\naddress = "x"\nport = 1', [noServer]],
    ])('%s', (_, text, markers) => {
      expect(checkToml(text)).toEqual(markers);
    });
  });

  describe('routes', () => {
    const route = (lines: string) => `${valid}[[server.route]]\n${lines}`;
    const noPath = warning('path property is recommended', L, 1, 20);
    it.each<[string, string, TomlMarker[]]>([
      ['with a path', route('path = "/"\nifs = "./"'), []],
      ['with a path after other lines', route('ifs = "./"\n\n  path = "/api"'), []],
      ['only ifs lines', route('ifs = "./"\nwatch = true'), [noPath]],
      ['directly followed by another header', `${valid}[[server.route]]\n[[server.route]]\npath = "/"`, [noPath]],
      ['at the end of the text', route(''), [noPath]],
      ['a commented path does not count', route('# path = "/"'), [noPath]],
      ['a key that begins with "path" counts', route('pathname = "/"'), [error("Unknown property 'pathname'", L + 1, 1, 9)]],
      ['the scan stops at a line that begins with "["', route('ifs = [\n  ["a"],\n]\npath = "/"'), [
        error('Expected string value', L + 1, 6, 8),
        noPath,
      ]],
    ])('%s', (_, text, markers) => {
      expect(checkToml(text)).toEqual(markers);
    });
  });

  it('orders per-line markers by line, then the summary, then the route warnings', () => {
    const text = '[[server.route]]\nifs = 1\n[bad]\n[[server.route]]\nfoo = 1\n[server]\nport = "x"';
    expect(checkToml(text)).toEqual([
      error('Expected string value', 2, 6, 8),
      error("Invalid section '[bad]'", 3, 1, 6),
      error("Unknown property 'foo'", 5, 1, 4),
      error('Expected integer value', 7, 7, 11),
      noAddress,
      warning('path property is recommended', 1, 1, 20),
      warning('path property is recommended', 4, 1, 20),
    ]);
  });
});
