// The page's only way to the native side. The shell injects the two globals
// below before any script of the page runs; nothing else in the page may
// touch them.

/** The event object a listener receives; the page reads only `payload`. */
export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>;
  transformCallback(callback: (value: never) => void, once: boolean): number;
}

interface NativeEventBridge {
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __TESSEL_BRIDGE__: NativeBridge;
    __TESSEL_EVENT_BRIDGE__: NativeEventBridge;
  }
}

export type Unlisten = () => Promise<void>;

/**
 * Runs a command by name. Resolves with its JSON result (null when it has
 * none) and rejects with its error, a plain text for the application's own
 * commands. Being async, a missing bridge also ends in a rejection rather
 * than a throw inside a render.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await window.__TESSEL_BRIDGE__.invoke(cmd, args)) as T;
}

/**
 * Subscribes `handler` to an event sent to every window. Resolves, once the
 * subscription stands, with a function that ends it.
 */
export async function listenEvent<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  const callbackId = window.__TESSEL_BRIDGE__.transformCallback(handler as (value: never) => void, false);
  const eventId = await invoke<number>('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: callbackId,
  });
  return () => unlistenEvent(event, eventId);
}

/** Ends a subscription: the handler is dropped first, so it is not called again. */
export async function unlistenEvent(event: string, eventId: number): Promise<void> {
  window.__TESSEL_EVENT_BRIDGE__.unregisterListener(event, eventId);
  await invoke('plugin:event|unlisten', { event, eventId });
}
