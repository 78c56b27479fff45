import { describe, expect, it, vi } from 'vitest';
import { closedDialog, createShowDialog, type DialogState } from '../../src/dialog';

// A state holder that applies updates the way React's setter does.
function holder() {
  let state: DialogState = closedDialog;
  const showDialog = createShowDialog((update) => {
    state = update(state);
  });
  return { showDialog, get: () => state };
}

const settled = async (promise: Promise<boolean>) => {
  const marker = Symbol('pending');
  const result = await Promise.race([promise, new Promise((r) => setTimeout(() => r(marker), 10))]);
  return result === marker ? 'pending' : result;
};

describe('showDialog', () => {
  it('opens with the given content and "info" as the default type', () => {
    const { showDialog, get } = holder();
    expect(get()).toEqual({ isOpen: false, title: '', message: '', type: 'info' });
    void showDialog({ title: 'T', message: 'M' });
    expect(get()).toMatchObject({ isOpen: true, title: 'T', message: 'M', type: 'info' });
  });

  it('Confirm runs the caller first, then closes and resolves true', async () => {
    const { showDialog, get } = holder();
    const order: string[] = [];
    const onConfirm = vi.fn(() => order.push(`caller saw open=${get().isOpen}`));
    const answer = showDialog({ title: 'Delete', message: 'Sure?', type: 'confirm', onConfirm });
    get().onConfirm!();
    expect(onConfirm).toHaveBeenCalledOnce();
    expect(order).toEqual(['caller saw open=true']);
    expect(await answer).toBe(true);
    // Closing keeps the content.
    expect(get()).toMatchObject({ isOpen: false, title: 'Delete', message: 'Sure?', type: 'confirm' });
  });

  it('Dismiss, Cancel and the backdrop resolve false without calling the caller', async () => {
    const { showDialog, get } = holder();
    const onConfirm = vi.fn();
    const answer = showDialog({ title: 'Start Error', message: 'Server already running', type: 'error', onConfirm });
    get().onClose!();
    expect(await answer).toBe(false);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(get().isOpen).toBe(false);
  });

  it('a second call replaces the content; the first promise never settles', async () => {
    const { showDialog, get } = holder();
    const first = showDialog({ title: 'One', message: '1' });
    const second = showDialog({ title: 'Two', message: '2', type: 'error' });
    expect(get()).toMatchObject({ isOpen: true, title: 'Two', type: 'error' });
    get().onClose!();
    expect(await second).toBe(false);
    expect(await settled(first)).toBe('pending');
  });
});
