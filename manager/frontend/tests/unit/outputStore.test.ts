import { describe, expect, it } from 'vitest';
import { MAX_ENTRIES_PER_SERVER, appendEntry, emptyStore, replaceEntries } from '../../src/outputStore';
import type { OutputEntry } from '../../src/types';

const entry = (line: string, stream: 'stdout' | 'stderr' = 'stdout'): OutputEntry => ({ line, stream, time: 't' });
const lines = (list: readonly OutputEntry[] | undefined) => list?.map((e) => e.line);

describe('output store', () => {
  it('creates a list for an unknown server and appends in arrival order without touching the old store', () => {
    const first = appendEntry(emptyStore, 'a', entry('1'));
    const second = appendEntry(first, 'a', entry('2', 'stderr'));
    const third = appendEntry(second, 'b', entry('x'));

    expect(lines(third.get('a'))).toEqual(['1', '2']);
    expect(third.get('a')?.[1].stream).toBe('stderr');
    expect(lines(third.get('b'))).toEqual(['x']);
    // Earlier stores and lists stay as they were: views compare lists by identity.
    expect(lines(first.get('a'))).toEqual(['1']);
    expect(second.has('b')).toBe(false);
    expect(emptyStore.size).toBe(0);
    expect(third.get('a')).toBe(second.get('a'));
  });

  it('keeps a burst of lines applied to the latest store', () => {
    let store = emptyStore;
    for (let i = 0; i < 100; i++) store = appendEntry(store, 's', entry(String(i)));
    expect(lines(store.get('s'))).toEqual(Array.from({ length: 100 }, (_, i) => String(i)));
  });

  it('drops the oldest entries beyond the cap', () => {
    let store = emptyStore;
    for (let i = 1; i <= 5; i++) store = appendEntry(store, 's', entry(String(i)), 3);
    expect(lines(store.get('s'))).toEqual(['3', '4', '5']);

    let full = replaceEntries(emptyStore, 's', Array.from({ length: MAX_ENTRIES_PER_SERVER }, (_, i) => entry(String(i))));
    full = appendEntry(full, 's', entry('new'));
    const list = full.get('s')!;
    expect(list).toHaveLength(MAX_ENTRIES_PER_SERVER);
    expect(list[0].line).toBe('1');
    expect(list[list.length - 1].line).toBe('new');
  });

  it('replaces a list (history load, clear) and caps a long one to its newest entries', () => {
    const store = appendEntry(emptyStore, 's', entry('live'));
    const history = [entry('h1'), entry('h2')];
    const loaded = replaceEntries(store, 's', history);
    expect(lines(loaded.get('s'))).toEqual(['h1', 'h2']);
    expect(loaded.get('s')).not.toBe(history);

    const cleared = replaceEntries(loaded, 's', []);
    expect(cleared.has('s')).toBe(true);
    expect(cleared.get('s')).toEqual([]);

    expect(lines(replaceEntries(emptyStore, 's', [entry('1'), entry('2'), entry('3')], 2).get('s'))).toEqual(['2', '3']);
  });

  it('treats ids that name object members as plain ids', () => {
    let store = emptyStore;
    for (const id of ['constructor', '__proto__', 'toString', 'hasOwnProperty']) {
      expect(store.has(id)).toBe(false);
      store = appendEntry(store, id, entry(id));
    }
    expect(lines(store.get('__proto__'))).toEqual(['__proto__']);
    expect(lines(store.get('constructor'))).toEqual(['constructor']);
  });
});
