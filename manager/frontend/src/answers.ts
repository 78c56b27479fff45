// The shapes of the native side's answers that the views render, checked
// where they arrive. A value of another shape counts as that call's failure,
// with a text of its own, instead of reaching a rendering where it would
// throw and take the view down with it.
import type { OutputEntry, ServerListEntry, StartupFailure } from './types';

type Guard<T> = (value: unknown) => value is T;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const isOptionalBoolean = (value: unknown) => value === undefined || typeof value === 'boolean';

/** A `get_servers` item: the texts a card shows are texts; a missing or null file name is tolerated. */
function isServerListEntry(value: unknown): value is ServerListEntry {
  return (
    isObject(value) &&
    typeof value.id === 'string' &&
    typeof value.name === 'string' &&
    typeof value.path === 'string' &&
    (value.config_path === undefined || value.config_path === null || typeof value.config_path === 'string') &&
    typeof value.running === 'boolean' &&
    typeof value.address === 'string' &&
    isOptionalBoolean(value.auto_start) &&
    isOptionalBoolean(value.verbose)
  );
}

function isOutputEntry(value: unknown): value is OutputEntry {
  return (
    isObject(value) &&
    typeof value.line === 'string' &&
    (value.stream === 'stdout' || value.stream === 'stderr') &&
    typeof value.time === 'string'
  );
}

export const isServerList: Guard<ServerListEntry[]> = (value): value is ServerListEntry[] =>
  Array.isArray(value) && value.every(isServerListEntry);

export const isLogHistory: Guard<OutputEntry[]> = (value): value is OutputEntry[] =>
  Array.isArray(value) && value.every(isOutputEntry);

function isStartupFailure(value: unknown): value is StartupFailure {
  return (
    isObject(value) && typeof value.id === 'string' && typeof value.message === 'string' && typeof value.name === 'string'
  );
}

export const isStartupFailures: Guard<StartupFailure[]> = (value): value is StartupFailure[] =>
  Array.isArray(value) && value.every(isStartupFailure);

export const isText: Guard<string> = (value): value is string => typeof value === 'string';

/** A short picture of a value for a failure text. */
function describe(value: unknown): string {
  let text: string;
  try {
    text = JSON.stringify(value) ?? String(value);
  } catch {
    text = String(value);
  }
  return text.length > 120 ? `${text.slice(0, 120)}…` : text;
}

/**
 * `value` when it has the shape `guard` accepts; otherwise throws a failure
 * text, as the native side's failures are texts.
 */
export function expectAnswer<T>(cmd: string, value: unknown, guard: Guard<T>): T {
  if (guard(value)) return value;
  throw `Unexpected answer from ${cmd}: ${describe(value)}`;
}
