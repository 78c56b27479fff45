import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotPath, type Answers, type OpenOptions } from './support/harness';
import { browserSuite } from './support/suite';
import { runningBlog } from './support/fixtures';

const suite = browserSuite();

// 2025-12-14 19:40:12 in New York.
const savedAt = Date.UTC(2025, 11, 15, 0, 40, 12);
const savedAgainAt = Date.UTC(2026, 0, 2, 14, 5, 9);

const plugins: Answers = {
  'plugin:autostart|is_enabled': { result: false },
  'plugin:autostart|enable': { result: null },
  'plugin:autostart|disable': { result: null },
  'plugin:app|version': { result: '0.1.10' },
  save_app_settings: { result: null },
};

/** Opens the settings view from the dashboard and waits until it has loaded. */
async function open(answers: Answers, options: OpenOptions & { waitForLoad?: boolean } = {}) {
  const app = await suite.open({
    locale: 'en-US',
    timezoneId: 'America/New_York',
    ...options,
    answers: { get_servers: { result: [runningBlog] }, ...plugins, ...answers },
  });
  await app.page.waitForSelector('.server-card');
  await app.page.locator('.header button[title="Application Settings"]').click();
  if (options.waitForLoad !== false) await app.page.locator('.view-header h3', { hasText: 'Application Settings' }).waitFor();
  return app;
}

/** Clicks a switch where the user does: on its track (the checkbox itself is invisible). */
const flip = (page: Page, title: string) => page.locator('.settings-item', { hasText: title }).locator('.tessel-slider').click();

const switches = (page: Page) =>
  page.locator('.settings-item input').evaluateAll((inputs: HTMLInputElement[]) => inputs.map((i) => ({ on: i.checked, disabled: i.disabled })));

const footer = (page: Page) =>
  page.locator('.view-content > div').last().evaluate((el: HTMLElement) => [...el.children].map((line) => (line as HTMLElement).innerText));

/** The commands of the view, in order, with their argument objects. */
async function viewCalls() {
  return (await suite.app.bridge.calls())
    .filter(
      (call) =>
        !call.cmd.startsWith('plugin:event|') &&
        !['close_splash', 'take_startup_failures', 'get_servers'].includes(call.cmd),
    )
    .map((call) => [call.cmd, call.args]);
}

async function dialogText(page: Page) {
  const dialog = page.locator('.dialog-box');
  await dialog.waitFor();
  return [await dialog.locator('.dialog-title').textContent(), await dialog.locator('.dialog-message').textContent()];
}

describe('settings view', () => {
  it('shows the real logon-start state, the stored start-hidden flag, the version and the last save', async () => {
    const { page } = await open({
      get_app_settings: { result: { autostart: false, startHidden: true, lastModified: savedAt } },
      'plugin:autostart|is_enabled': { result: true },
    });

    const rows = await page.locator('.settings-item').evaluateAll((items) =>
      items.map((item) => [item.firstElementChild!.children[0].textContent, item.firstElementChild!.children[1].textContent]),
    );
    expect(rows).toEqual([
      ['Start with System', 'Launch Tessel Manager automatically when you log in to your machine.'],
      ['Start Hidden', 'Minimize to tray on startup without showing the main window.'],
    ]);
    expect(await page.locator('.tessel-switch > input + .tessel-slider').count()).toBe(2);
    expect(await switches(page)).toEqual([
      { on: true, disabled: false },
      { on: true, disabled: false },
    ]);
    expect(await footer(page)).toEqual([
      'Tessel Manager v0.1.10',
      'Settings are stored locally on your system.',
      'LAST SAVED DEC 14, 2025, 07:40:12 PM',
    ]);
    expect(await page.locator('.view-content > div').last().locator('div').last().textContent()).toBe(
      'Last saved Dec 14, 2025, 07:40:12 PM',
    );
    expect(await viewCalls()).toEqual([
      ['get_app_settings', {}],
      ['plugin:autostart|is_enabled', {}],
      ['plugin:app|version', {}],
    ]);
  });

  it('shows "Loading..." until the settings have arrived', async () => {
    const { page, bridge } = await open({ get_app_settings: { hold: true } }, { waitForLoad: false });
    const loading = page.locator('main > .view-container');
    await expect.poll(() => loading.textContent()).toBe('Loading...');
    expect(await loading.evaluate((el) => getComputedStyle(el).padding)).toBe('24px');
    await bridge.release('get_app_settings', { result: { autostart: false, startHidden: false } });
    await page.locator('.view-header h3', { hasText: 'Application Settings' }).waitFor();
    // No stored save time: no "Last saved" line.
    expect(await footer(page)).toEqual(['Tessel Manager v0.1.10', 'Settings are stored locally on your system.']);
  });

  it('switches logon start before storing both settings, and shows the time the shell stamped', async () => {
    const { page, bridge } = await open({
      get_app_settings: [
        { result: { autostart: false, startHidden: false, lastModified: 0 } },
        { hold: true },
      ],
    });
    expect(await footer(page)).toHaveLength(2);

    await flip(page, 'Start with System');
    // The switch moves at once; both are locked until the save has ended.
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'get_app_settings').length === 2);
    expect(await switches(page)).toEqual([
      { on: true, disabled: true },
      { on: false, disabled: true },
    ]);
    await bridge.release('get_app_settings', { result: { autostart: true, startHidden: false, lastModified: savedAgainAt } });
    await expect.poll(() => switches(page)).toEqual([
      { on: true, disabled: false },
      { on: false, disabled: false },
    ]);
    expect((await footer(page))[2]).toBe('LAST SAVED JAN 2, 2026, 09:05:09 AM');
    await bridge.setAnswer('get_app_settings', { result: { autostart: true, startHidden: false, lastModified: savedAgainAt } });

    await flip(page, 'Start with System');
    await expect.poll(() => switches(page)).toEqual([
      { on: false, disabled: false },
      { on: false, disabled: false },
    ]);
    // Start Hidden calls no plugin.
    await flip(page, 'Start Hidden');
    await expect.poll(async () => (await viewCalls()).length).toBe(11);

    expect(await viewCalls()).toEqual([
      ['get_app_settings', {}],
      ['plugin:autostart|is_enabled', {}],
      ['plugin:app|version', {}],
      ['plugin:autostart|enable', {}],
      ['save_app_settings', { settings: { autostart: true, startHidden: false, lastModified: null } }],
      ['get_app_settings', {}],
      ['plugin:autostart|disable', {}],
      ['save_app_settings', { settings: { autostart: false, startHidden: false, lastModified: savedAgainAt } }],
      ['get_app_settings', {}],
      ['save_app_settings', { settings: { autostart: false, startHidden: true, lastModified: savedAgainAt } }],
      ['get_app_settings', {}],
    ]);
    const saved = await bridge.calls('save_app_settings');
    expect(Object.keys(saved[0].args.settings as object)).toEqual(['autostart', 'startHidden', 'lastModified']);
  });

  it.each([
    ['logon start', { 'plugin:autostart|enable': { error: 'Access is denied. (os error 5)' } }, 'Access is denied. (os error 5)', ['plugin:autostart|enable']],
    ['the store', { save_app_settings: { error: 'No space left on device (os error 28)' } }, 'No space left on device (os error 28)', ['plugin:autostart|enable', 'save_app_settings']],
    ['the re-read', { get_app_settings: [{ result: { autostart: false, startHidden: false } }, { error: 'expected value at line 1 column 1' }] }, 'expected value at line 1 column 1', ['plugin:autostart|enable', 'save_app_settings', 'get_app_settings']],
  ])('a failure of %s shows "Save Error" and moves the switch back', async (_, answers, error, calls) => {
    const { page, consoleLines } = await open({ get_app_settings: { result: { autostart: false, startHidden: false } }, ...answers });
    await flip(page, 'Start with System');

    expect(await dialogText(page)).toEqual(['Save Error', `Failed to save application setting: ${error}`]);
    await expect.poll(() => switches(page)).toEqual([
      { on: false, disabled: false },
      { on: false, disabled: false },
    ]);
    expect(consoleLines.filter((line) => line.startsWith('error:'))).toEqual([`error: Failed to save setting: ${error}`]);
    expect((await viewCalls()).slice(3).map(([cmd]) => cmd)).toEqual(calls);
    expect(await footer(page)).toHaveLength(2);
  });

  it('reports a failed load in a dialog and shows both switches off', async () => {
    const { page, consoleLines } = await open({
      get_app_settings: { error: 'missing field `startHidden` at line 3 column 1' },
      'plugin:autostart|is_enabled': { result: true },
    });
    expect(await dialogText(page)).toEqual([
      'Settings Error',
      'Failed to load application settings: missing field `startHidden` at line 3 column 1',
    ]);
    expect(await switches(page)).toEqual([
      { on: false, disabled: false },
      { on: false, disabled: false },
    ]);
    expect(await footer(page)).toEqual(['Tessel Manager v...', 'Settings are stored locally on your system.']);
    expect(consoleLines.filter((line) => line.startsWith('error:'))).toEqual([
      'error: Failed to load settings: missing field `startHidden` at line 3 column 1',
    ]);
  });

  it('falls back to the stored logon start and "v..." when the shell cannot answer', async () => {
    const { page, consoleLines } = await open({
      get_app_settings: { result: { autostart: true, startHidden: false, lastModified: null } },
      'plugin:autostart|is_enabled': { error: 'registry unavailable' },
      'plugin:app|version': { error: 'Command plugin:app|version not allowed by ACL' },
    });
    expect(await switches(page)).toEqual([
      { on: true, disabled: false },
      { on: false, disabled: false },
    ]);
    expect(await footer(page)).toEqual(['Tessel Manager v...', 'Settings are stored locally on your system.']);
    expect(await page.locator('.dialog-overlay').count()).toBe(0);
    expect(consoleLines.filter((line) => line.startsWith('error:'))).toEqual([
      'error: Failed to get app version: Command plugin:app|version not allowed by ACL',
    ]);
  });

  it('loads everything again each time it is opened', async () => {
    const { page, bridge } = await open({ get_app_settings: { result: { autostart: false, startHidden: false } } });
    await page.locator('.header button[title="Back to Dashboard"]').click();
    await page.waitForSelector('.server-card');
    await bridge.setAnswer('plugin:autostart|is_enabled', { result: true });
    await page.locator('.header button[title="Application Settings"]').click();
    await expect.poll(() => switches(page)).toEqual([
      { on: true, disabled: false },
      { on: false, disabled: false },
    ]);
    expect(await bridge.count('get_app_settings')).toBe(2);
    expect(await bridge.count('plugin:autostart|is_enabled')).toBe(2);
  });

  it.each(['dark', 'light'] as const)('looks right in the %s scheme', async (colorScheme) => {
    const { page } = await open(
      {
        get_app_settings: { result: { autostart: false, startHidden: false, lastModified: savedAt } },
        'plugin:autostart|is_enabled': { result: true },
      },
      { colorScheme },
    );
    const look = await page.locator('.view-content > div').last().locator('div').last().evaluate((el) => {
      const style = getComputedStyle(el);
      return [style.color, style.fontWeight, style.textTransform, style.letterSpacing];
    });
    expect(look).toEqual(['rgb(52, 211, 153)', '700', 'uppercase', '0.6px']);
    await page.mouse.move(0, 599);
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await page.screenshot({ path: screenshotPath(`settings-${colorScheme}`) });
  });
});
