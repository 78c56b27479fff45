import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke, listenEvent, unlistenEvent } from '../../src/bridge';

// Plays the shell's globals, recording every member call in order.
function installBridge(answer: (cmd: string, args: unknown) => Promise<unknown>) {
  const log: unknown[][] = [];
  const callbacks = new Map<number, (event: unknown) => void>();
  const bridge = {
    invoke: vi.fn((...call: unknown[]) => {
      log.push(['invoke', ...call]);
      return answer(call[0] as string, call[1]);
    }),
    transformCallback: vi.fn((fn: (event: unknown) => void, once: boolean) => {
      log.push(['transformCallback', once]);
      callbacks.set(7, fn);
      return 7;
    }),
  };
  const eventBridge = {
    unregisterListener: vi.fn((event: string, eventId: number) => {
      log.push(['unregisterListener', event, eventId]);
    }),
  };
  vi.stubGlobal('window', { __TESSEL_BRIDGE__: bridge, __TESSEL_EVENT_BRIDGE__: eventBridge });
  return { log, bridge, callbacks };
}

describe('bridge', () => {
  beforeEach(() => vi.unstubAllGlobals());
  afterEach(() => vi.unstubAllGlobals());

  it('invoke passes the name and an argument object, and no options', async () => {
    const { bridge } = installBridge(async () => [{ id: '1' }]);
    expect(await invoke('get_servers')).toEqual([{ id: '1' }]);
    expect(await invoke('start_server', { id: '1' })).toEqual([{ id: '1' }]);
    expect(bridge.invoke.mock.calls).toEqual([
      ['get_servers', {}],
      ['start_server', { id: '1' }],
    ]);
  });

  it('invoke rejects with the command error text unchanged', async () => {
    installBridge(() => Promise.reject('Server already running'));
    await expect(invoke('start_server', { id: '1' })).rejects.toBe('Server already running');
  });

  it('invoke rejects, rather than throws, when the shell gave no bridge', async () => {
    vi.stubGlobal('window', {});
    const result = invoke('get_servers');
    await expect(result).rejects.toBeInstanceOf(TypeError);
  });

  it('listenEvent registers the handler and subscribes with the exact arguments', async () => {
    const { log, callbacks } = installBridge(async (cmd) => (cmd === 'plugin:event|listen' ? 42 : null));
    const seen: unknown[] = [];
    const unlisten = await listenEvent<{ id: string }>('server-status', (event) => seen.push(event.payload));

    expect(log).toEqual([
      ['transformCallback', false],
      ['invoke', 'plugin:event|listen', { event: 'server-status', target: { kind: 'Any' }, handler: 7 }],
    ]);
    callbacks.get(7)!({ event: 'server-status', id: 42, payload: { id: 'a' } });
    expect(seen).toEqual([{ id: 'a' }]);

    log.length = 0;
    await unlisten();
    expect(log).toEqual([
      ['unregisterListener', 'server-status', 42],
      ['invoke', 'plugin:event|unlisten', { event: 'server-status', eventId: 42 }],
    ]);
  });

  it('listenEvent fails when the subscription is refused', async () => {
    installBridge(() => Promise.reject('Command plugin:event|listen not allowed by ACL'));
    await expect(listenEvent('server-output', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL');
  });

  it('unlistenEvent drops the handler before it asks the shell, and waits for the shell', async () => {
    let finish!: () => void;
    const { log } = installBridge(() => new Promise((resolve) => (finish = () => resolve(null))));
    let done = false;
    const pending = unlistenEvent('server-output', 3).then(() => (done = true));
    expect(log[0]).toEqual(['unregisterListener', 'server-output', 3]);
    expect(log[1]).toEqual(['invoke', 'plugin:event|unlisten', { event: 'server-output', eventId: 3 }]);
    await Promise.resolve();
    expect(done).toBe(false);
    finish();
    await pending;
    expect(done).toBe(true);
  });
});
