import { useState, useSyncExternalStore } from 'react';
import type { OutputEntry, ServerOutputPayload } from './types';
import { useEvent } from './useEvent';

/**
 * Server id to that server's output, oldest entry first. A Map, since ids are
 * user data and must not meet an object's inherited members.
 */
export type OutputStore = ReadonlyMap<string, readonly OutputEntry[]>;

export const emptyStore: OutputStore = new Map();

/**
 * Entries kept per server. The page lives as long as the application, so a
 * chatty server would otherwise grow it without end; the oldest go first.
 */
export const MAX_ENTRIES_PER_SERVER = 5000;

/** A new store whose list for `id` has `entry` at its end (a new list when there was none). */
export function appendEntry(
  store: OutputStore,
  id: string,
  entry: OutputEntry,
  cap: number = MAX_ENTRIES_PER_SERVER,
): OutputStore {
  const list = store.get(id) ?? [];
  const kept = list.length >= cap ? list.slice(list.length - cap + 1) : list;
  return new Map(store).set(id, [...kept, entry]);
}

/**
 * A new store whose list for `id` has `entries` at its end, in one step: a
 * burst of lines costs one copy of the list, not one per line.
 */
export function appendEntries(
  store: OutputStore,
  id: string,
  entries: readonly OutputEntry[],
  cap: number = MAX_ENTRIES_PER_SERVER,
): OutputStore {
  if (entries.length === 0) return store;
  const list = store.get(id) ?? [];
  const from = Math.max(0, list.length + entries.length - cap);
  const joined =
    from >= list.length ? entries.slice(from - list.length) : list.slice(from).concat(entries);
  return new Map(store).set(id, joined);
}

/** A new store whose list for `id` is `entries`, capped like live lines. */
export function replaceEntries(
  store: OutputStore,
  id: string,
  entries: readonly OutputEntry[],
  cap: number = MAX_ENTRIES_PER_SERVER,
): OutputStore {
  return new Map(store).set(id, entries.slice(Math.max(0, entries.length - cap)));
}

/**
 * Every "server-output" line of every server, shown or not, as long as the
 * page lives, outside React's state: a burst of lines renders only the view
 * that shows the server's list (`useServerLines`), not the page around it.
 * The lines of one delivery (the shell hands them over together) go into the
 * store in one step, stamped with one time of arrival.
 */
export class OutputLines {
  private store: OutputStore = emptyStore;
  private waiting = new Map<string, ServerOutputPayload[]>();
  private readonly watchers = new Map<string, Set<() => void>>();

  /** The server's list, oldest first; the same list object until it changes. */
  get(id: string): readonly OutputEntry[] | undefined {
    return this.store.get(id);
  }

  has(id: string): boolean {
    return this.store.has(id);
  }

  /** Notes a line; the lines noted in one task reach the store together. */
  receive(payload: ServerOutputPayload): void {
    let lines = this.waiting.get(payload.id);
    if (!lines) {
      if (this.waiting.size === 0) queueMicrotask(() => this.takeWaiting());
      this.waiting.set(payload.id, (lines = []));
    }
    lines.push(payload);
  }

  /** Replaces a server's list (a history load, a clear); lines still waiting go after it. */
  replace(id: string, entries: readonly OutputEntry[]): void {
    this.store = replaceEntries(this.store, id, entries);
    this.changed(id);
  }

  /** Calls `watcher` whenever the server's list changes; returns the end of it. */
  watch(id: string, watcher: () => void): () => void {
    let set = this.watchers.get(id);
    if (!set) this.watchers.set(id, (set = new Set()));
    set.add(watcher);
    return () => {
      set.delete(watcher);
      if (set.size === 0) this.watchers.delete(id);
    };
  }

  private takeWaiting(): void {
    const waiting = this.waiting;
    this.waiting = new Map();
    const time = new Date().toISOString();
    for (const [id, payloads] of waiting) {
      const entries = payloads.map(({ line, stream }): OutputEntry => ({ line, stream, time }));
      this.store = appendEntries(this.store, id, entries);
    }
    for (const id of waiting.keys()) this.changed(id);
  }

  private changed(id: string): void {
    for (const watcher of this.watchers.get(id) ?? []) watcher();
  }
}

/** The page's output lines, for `App`: collected from the first rendering for the page's whole life. */
export function useOutputLines(): OutputLines {
  const [lines] = useState(() => new OutputLines());
  useEvent('server-output', (payload) => lines.receive(payload));
  return lines;
}

/** One server's list, for the view that shows it: renders again when that list changes. */
export function useServerLines(lines: OutputLines, id: string, none: readonly OutputEntry[]): readonly OutputEntry[] {
  return useSyncExternalStore(
    (changed) => lines.watch(id, changed),
    () => lines.get(id) ?? none,
  );
}
