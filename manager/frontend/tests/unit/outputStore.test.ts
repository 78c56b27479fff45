import { describe, expect, it } from 'vitest';
import {
  MAX_ENTRIES_PER_SERVER,
  OutputLines,
  appendEntries,
  appendEntry,
  emptyStore,
  replaceEntries,
} from '../../src/outputStore';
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

  it('appends a batch in one step, in order, keeping the newest entries like single appends', () => {
    const cases: Array<{ before: number; batch: number; cap: number }> = [
      { before: 0, batch: 3, cap: 5 },
      { before: 2, batch: 2, cap: 5 },
      { before: 4, batch: 3, cap: 5 },
      { before: 5, batch: 5, cap: 5 },
      { before: 3, batch: 9, cap: 5 },
      { before: 0, batch: 0, cap: 5 },
    ];
    for (const { before, batch, cap } of cases) {
      let one = emptyStore;
      for (let i = 0; i < before; i++) one = appendEntry(one, 's', entry(`old ${i}`), cap);
      const old = one.get('s');
      const added = Array.from({ length: batch }, (_, i) => entry(`new ${i}`));
      const together = appendEntries(one, 's', added, cap);
      for (const e of added) one = appendEntry(one, 's', e, cap);
      expect(lines(together.get('s')), JSON.stringify({ before, batch })).toEqual(lines(one.get('s')));
      expect(one.get('s')?.length ?? 0).toBeLessThanOrEqual(cap);
      // The list before stays as it was.
      expect(lines(old)).toEqual(before ? Array.from({ length: before }, (_, i) => `old ${i}`) : undefined);
    }
  });

  it('takes the lines of one delivery together and keeps exactly the newest of a flood', async () => {
    const store = new OutputLines();
    const seen: number[] = [];
    store.watch('a', () => seen.push(store.get('a')!.length));
    const count = MAX_ENTRIES_PER_SERVER * 2 + 123;
    for (let i = 0; i < count; i++) {
      store.receive({ id: i % 3 === 0 ? 'b' : 'a', line: `line ${i}`, stream: i % 5 === 0 ? 'stderr' : 'stdout' });
    }
    expect(store.has('a')).toBe(false);
    await Promise.resolve();
    // One change for the whole delivery.
    expect(seen).toEqual([MAX_ENTRIES_PER_SERVER]);
    const sent = (id: string) =>
      Array.from({ length: count }, (_, i) => i).filter((i) => (i % 3 === 0 ? 'b' : 'a') === id);
    for (const id of ['a', 'b']) {
      const list = store.get(id)!;
      const newest = sent(id).slice(-MAX_ENTRIES_PER_SERVER);
      expect(list.map((e) => e.line)).toEqual(newest.map((i) => `line ${i}`));
      expect(list.map((e) => e.stream)).toEqual(newest.map((i) => (i % 5 === 0 ? 'stderr' : 'stdout')));
      expect(new Set(list.map((e) => e.time)).size).toBe(1);
    }
    // A history load replaces the list; later lines go after it.
    store.replace('a', [entry('h1')]);
    store.receive({ id: 'a', line: 'live', stream: 'stdout' });
    await Promise.resolve();
    expect(lines(store.get('a'))).toEqual(['h1', 'live']);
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
