import { useCallback, useState } from 'react';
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

/** A new store whose list for `id` is `entries`, capped like live lines. */
export function replaceEntries(
  store: OutputStore,
  id: string,
  entries: readonly OutputEntry[],
  cap: number = MAX_ENTRIES_PER_SERVER,
): OutputStore {
  return new Map(store).set(id, entries.slice(Math.max(0, entries.length - cap)));
}

/** The entry of a "server-output" line, stamped with the moment the page received it. */
export function receivedEntry({ line, stream }: ServerOutputPayload, receivedAt: Date): OutputEntry {
  return { line, stream, time: receivedAt.toISOString() };
}

/**
 * The page's output store, for `App`: every "server-output" line of every
 * server, shown or not, collected as long as the page lives (this is the one
 * place lines come in), and the replacing of one server's list (a history
 * load, a clear).
 */
export function useOutputStore(): { store: OutputStore; replaceList: (id: string, entries: readonly OutputEntry[]) => void } {
  const [store, setStore] = useState<OutputStore>(emptyStore);
  useEvent('server-output', (payload) => {
    const entry = receivedEntry(payload, new Date());
    // From the latest store, so lines that arrive in a burst are all kept.
    setStore((current) => appendEntry(current, payload.id, entry));
  });
  const replaceList = useCallback(
    (id: string, entries: readonly OutputEntry[]) => setStore((current) => replaceEntries(current, id, entries)),
    [],
  );
  return { store, replaceList };
}
