import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { screenshotPath, type OpenOptions } from './support/harness';
import { browserSuite } from './support/suite';
import { noPortDocs, runningBlog, server, stoppedShop } from './support/fixtures';

const suite = browserSuite();

// Opens the main page on three servers (unless the test gives other answers)
// and waits for the list, or only for the first view with `waitForList` false.
async function open(options: OpenOptions & { waitForList?: boolean } = {}) {
  const app = await suite.open({
    ...options,
    answers: { get_servers: { result: [runningBlog, stoppedShop, noPortDocs] }, ...options.answers },
  });
  if (options.waitForList !== false) await app.page.waitForSelector('.server-list');
  return app;
}

const card = (page: Page, name: string): Locator => page.locator('.server-card', { hasText: name });
const titles = (locator: Locator) => locator.locator('button').evaluateAll((buttons) => buttons.map((b) => b.getAttribute('title')));

async function dialogText(page: Page) {
  const dialog = page.locator('.dialog-box');
  await dialog.waitFor();
  return {
    title: await dialog.locator('.dialog-title').textContent(),
    message: await dialog.locator('.dialog-message').textContent(),
    buttons: await dialog.locator('button').allTextContents(),
  };
}

describe('server list', () => {
  it('shows every server from get_servers with its state, address, config and buttons', async () => {
    const { page, bridge } = await open();

    expect(await page.locator('.server-card .server-name').allTextContents()).toEqual(['Blog', 'Shop API', 'Docs']);
    expect(await page.locator('.view-header h2').textContent()).toBe('Servers');
    expect(await page.locator('.view-header button').textContent()).toBe(' Add Server');

    const blog = card(page, 'Blog');
    expect(await blog.locator('.status-indicator').getAttribute('class')).toBe('status-indicator status-running');
    expect(await blog.locator('.status-indicator').getAttribute('title')).toBe('Running');
    expect(await blog.locator('.server-details').allTextContents()).toEqual([
      '/home/dev/sites/blog',
      'localhost:7701',
      'Config: webconfig.toml',
    ]);
    const runningAddress = await blog.locator('.server-details').nth(1).evaluate((el) => {
      const style = getComputedStyle(el);
      return { color: style.color, weight: style.fontWeight, opacity: style.opacity };
    });
    expect(runningAddress).toEqual({ color: 'rgb(52, 211, 153)', weight: '700', opacity: '1' });

    const shop = card(page, 'Shop API');
    expect(await shop.locator('.status-indicator').getAttribute('class')).toBe('status-indicator status-stopped');
    expect(await shop.locator('.status-indicator').getAttribute('title')).toBe('Stopped');
    expect(await shop.locator('.server-details').allTextContents()).toEqual([
      '$HOME/work/shop',
      'localhost:8080',
      'Config: shop.toml',
    ]);
    const stoppedAddress = await shop.locator('.server-details').nth(1).evaluate((el) => {
      const style = getComputedStyle(el);
      return { weight: style.fontWeight, opacity: style.opacity };
    });
    expect(stoppedAddress).toEqual({ weight: '400', opacity: '0.7' });

    // No readable port: no address line, every button all the same.
    const docs = card(page, 'Docs');
    expect(await docs.locator('.server-details').allTextContents()).toEqual(['%USERPROFILE%\\docs', 'Config: webconfig.toml']);

    const rest = ['Open in Browser', 'View Logs', 'Edit Settings', 'Edit Config File', 'Open Folder', 'Copy Configuration', 'Delete Server'];
    expect(await titles(blog)).toEqual(['Stop Server', ...rest]);
    expect(await titles(shop)).toEqual(['Start Server', ...rest]);
    expect(await titles(docs)).toEqual(['Start Server', ...rest]);
    expect(await blog.locator('button[title="Open in Browser"]').isDisabled()).toBe(false);
    expect(await shop.locator('button[title="Open in Browser"]').isDisabled()).toBe(true);
    expect(await blog.locator('button[title="Stop Server"]').evaluate((b) => getComputedStyle(b).color)).toBe('rgb(248, 113, 113)');
    expect(await shop.locator('button[title="Delete Server"]').getAttribute('class')).toBe('btn btn-icon-only btn-danger');
    const disabledLook = await shop
      .locator('button[title="Open in Browser"]')
      .evaluate((b) => [getComputedStyle(b).opacity, getComputedStyle(b).filter, getComputedStyle(b).cursor]);
    expect(disabledLook).toEqual(['0.3', 'grayscale(1)', 'not-allowed']);

    // The page asked for the list once, with an empty argument object and no options.
    expect(await bridge.calls('get_servers')).toEqual([{ cmd: 'get_servers', args: {}, argCount: 2 }]);
    const listens = await bridge.calls('plugin:event|listen');
    expect(listens.map((call) => call.args.event).sort()).toEqual(['server-output', 'server-status']);
    for (const call of listens) {
      expect(call.args).toEqual({ event: call.args.event, target: { kind: 'Any' }, handler: expect.any(Number) });
    }
  });

  it('shows names, paths and config names as text, never as markup', async () => {
    const hostile = server({
      id: 'x',
      name: '<img src=x onerror="window.__owned=1">Evil',
      path: '<b>bold</b>',
      config_path: '<script>window.__owned=2</script>',
      address: 'localhost:<i>1</i>',
    });
    const { page } = await open({ answers: { get_servers: { result: [hostile] } } });
    const shown = card(page, 'Evil');
    expect(await shown.locator('.server-name').textContent()).toBe(hostile.name);
    expect(await shown.locator('.server-details').allTextContents()).toEqual([
      '<b>bold</b>',
      'localhost:<i>1</i>',
      'Config: <script>window.__owned=2</script>',
    ]);
    expect(await page.locator('.server-card img, .server-card b, .server-card i, .server-card script').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __owned?: number }).__owned)).toBeUndefined();
  });

  it('keeps every button and message in reach with long unbroken names, paths and errors', async () => {
    const long = server({
      id: 'long',
      name: 'N'.repeat(300),
      path: `/home/dev/${'p'.repeat(400)}`,
      running: true,
      address: 'localhost:7701',
    });
    const error = `Path does not exist: /home/dev/${'deeply/nested/'.repeat(60)}\n${'line\n'.repeat(80)}end`;
    const { page } = await open({ answers: { get_servers: { result: [long] }, open_in_explorer: { error } } });
    const { width, height } = page.viewportSize()!;
    const inView = (box: { x: number; y: number; width: number; height: number } | null) =>
      box !== null && box.x >= 0 && box.y >= 0 && box.x + box.width <= width && box.y + box.height <= height;

    const shown = page.locator('.server-card');
    const cardBox = (await shown.boundingBox())!;
    for (const button of await shown.locator('button').all()) {
      const box = (await button.boundingBox())!;
      expect(box.x + box.width).toBeLessThanOrEqual(cardBox.x + cardBox.width);
    }
    expect(await shown.locator('.server-name').textContent()).toBe(long.name);

    await shown.locator('button[title="Open Folder"]').click();
    const dialog = page.locator('.dialog-box');
    await dialog.waitFor();
    await page.waitForFunction(() => document.getAnimations().length === 0);
    // The whole message can be read by scrolling the box; the button is in the window.
    expect(await dialog.locator('.dialog-message').textContent()).toBe(error);
    expect(await dialog.locator('.dialog-message').evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    expect(inView(await dialog.boundingBox())).toBe(true);
    expect(inView(await dialog.locator('button', { hasText: 'Dismiss' }).boundingBox())).toBe(true);
    await page.screenshot({ path: screenshotPath('server-list-long-texts') });
    await dialog.locator('button', { hasText: 'Dismiss' }).click();
    await page.locator('.dialog-overlay').waitFor({ state: 'detached' });
  });

  it('shows "Loading servers..." until the first list arrives', async () => {
    const { page, bridge } = await open({ answers: { get_servers: { hold: true } }, waitForList: false });
    const loading = page.locator('.view-content .empty-state');
    expect(await loading.textContent()).toBe('Loading servers...');
    expect(await loading.evaluate((el) => getComputedStyle(el).opacity)).toBe('0.5');
    expect(await page.locator('.view-header').textContent()).toBe('Servers');

    expect(await bridge.release('get_servers', { result: [runningBlog] })).toBe(true);
    await page.waitForSelector('.server-card');
    expect(await page.locator('.empty-state').count()).toBe(0);
  });

  it.each([
    ['an empty list', { result: [] }, 'none'],
    ['a failed load', { error: 'expected value at line 1 column 1' }, 'expected value at line 1 column 1'],
    // Answers of another shape fail like a failed load, rather than in a rendering.
    ['a null answer', { result: null }, 'Unexpected answer from get_servers: null'],
    ['an object answer', { result: {} }, 'Unexpected answer from get_servers: {}'],
    ['a list holding null', { result: [null] }, 'Unexpected answer from get_servers: [null]'],
  ])('shows the empty state after %s', async (_, answer, consoleError) => {
    const { page, bridge } = await open({ answers: { get_servers: answer } });
    const empty = page.locator('.server-list .empty-state');
    expect(await empty.locator('h3').textContent()).toBe('No Servers Configured');
    expect(await empty.locator('p').textContent()).toBe('Store and manage your local server configurations here.');
    expect(await empty.locator('button').textContent()).toBe(' Configure First Server');
    expect(await empty.locator('button').getAttribute('class')).toBe('btn btn-primary');
    expect(await page.locator('.view-header button').count()).toBe(0);
    const errors = suite.app.consoleLines.filter((line) => line.startsWith('error:'));
    expect(errors).toEqual(consoleError === 'none' ? [] : [`error: ${consoleError}`]);

    // The empty state's button opens the form for a new server.
    await empty.locator('button').click();
    expect(await page.locator('.view-header h3').textContent()).toBe('Create New Server');
    expect(await bridge.commands()).toEqual(['get_servers']);
  });

  it.each([
    ['Stop Server', 'Blog', 'stop_server', runningBlog.id, 'Stop Error', 'Server not running'],
    ['Start Server', 'Shop API', 'start_server', stoppedShop.id, 'Start Error', 'Server already running'],
  ])('%s sends its id, reloads on success and shows the error otherwise', async (button, name, cmd, id, title, error) => {
    const { page, bridge } = await open({ answers: { [cmd]: [{ result: null }, { error }] } });

    await card(page, name).locator(`button[title="${button}"]`).click();
    await bridge.waitForCalls('get_servers', 2);
    expect(await bridge.commands()).toEqual(['get_servers', cmd, 'get_servers']);
    expect(await bridge.calls(cmd)).toEqual([{ cmd, args: { id }, argCount: 2 }]);

    await card(page, name).locator(`button[title="${button}"]`).click();
    expect(await dialogText(page)).toEqual({ title, message: error, buttons: ['Dismiss'] });
    expect(await page.locator('.dialog-overlay').getAttribute('class')).toBe('dialog-overlay');
    // No reload after a failure.
    expect(await bridge.commands()).toEqual(['get_servers', cmd, 'get_servers', cmd]);

    // The dialog has the keyboard: Enter dismisses it instead of repeating
    // the action behind it, and the focus goes back to the card's button.
    const focused = () => page.evaluate(() => document.activeElement?.textContent || document.activeElement?.getAttribute('title'));
    expect(await focused()).toBe('Dismiss');
    await page.keyboard.press('Enter');
    await page.locator('.dialog-overlay').waitFor({ state: 'detached' });
    expect(await focused()).toBe(button);
    expect(await bridge.commands()).toEqual(['get_servers', cmd, 'get_servers', cmd]);

    await card(page, name).locator(`button[title="${button}"]`).click();
    await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
    await page.locator('.dialog-overlay').waitFor({ state: 'detached' });
  });

  it('takes no second start of a server while its start settles', async () => {
    const { page, bridge } = await open({ answers: { start_server: { hold: true } } });
    const start = card(page, 'Shop API').locator('button[title="Start Server"]');
    await start.click();
    await bridge.waitForCalls('start_server');
    await start.click();
    await start.click();
    expect(await bridge.count('start_server')).toBe(1);
    expect(await bridge.release('start_server', { error: 'Server exited: Error: Address already in use' })).toBe(true);
    expect(await dialogText(page)).toEqual({
      title: 'Start Error',
      message: 'Server exited: Error: Address already in use',
      buttons: ['Dismiss'],
    });
    await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
    // Settled: the next click starts again.
    await start.click();
    await bridge.waitForCalls('start_server', 2);
  });

  it.each([
    ['Open Folder', 'open_in_explorer', 'Explorer Error', 'Path does not exist: /home/dev/sites/blog'],
    ['Open in Browser', 'open_server_browser', 'Browser Error', 'Port not found in [server] section of config file'],
  ])('%s sends its id, does not reload, and shows its error', async (button, cmd, title, error) => {
    const { page, bridge } = await open({ answers: { [cmd]: [{ result: null }, { error }] } });
    const target = card(page, 'Blog').locator(`button[title="${button}"]`);

    await target.click();
    await bridge.waitForCalls(cmd);
    await target.click();
    expect(await dialogText(page)).toEqual({ title, message: error, buttons: ['Dismiss'] });
    expect(await bridge.calls(cmd)).toEqual([
      { cmd, args: { id: runningBlog.id }, argCount: 2 },
      { cmd, args: { id: runningBlog.id }, argCount: 2 },
    ]);
    expect(await bridge.count('get_servers')).toBe(1);
  });

  it('deletes only after confirmation; Cancel and the backdrop send nothing', async () => {
    const { page, bridge } = await open({
      answers: { delete_server: [{ result: null }, { error: 'Permission denied (os error 13)' }] },
    });
    const remove = card(page, 'Shop API').locator('button[title="Delete Server"]');

    await remove.click();
    expect(await dialogText(page)).toEqual({
      title: 'Delete Configuration',
      message: 'Are you sure you want to delete this server configuration? This action cannot be undone.',
      buttons: ['Cancel', 'Confirm'],
    });
    await page.locator('.dialog-box button', { hasText: 'Cancel' }).click();
    await page.locator('.dialog-overlay').waitFor({ state: 'detached' });

    // From the keyboard: the question starts on Cancel, Tab goes round its
    // two buttons only, and Escape cancels like the backdrop.
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    await remove.click();
    await page.locator('.dialog-box').waitFor();
    expect(await focused()).toBe('Cancel');
    const tabbed: (string | undefined)[] = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      tabbed.push(await focused());
    }
    expect(tabbed).toEqual(['Confirm', 'Cancel', 'Confirm', 'Cancel']);
    await page.keyboard.press('Escape');
    await page.locator('.dialog-overlay').waitFor({ state: 'detached' });
    expect(await page.evaluate(() => document.activeElement?.getAttribute('title'))).toBe('Delete Server');

    // A click inside the panel keeps the dialog; one on the dark backdrop cancels.
    await remove.click();
    await page.locator('.dialog-message').click();
    expect(await page.locator('.dialog-overlay').count()).toBe(1);
    await page.mouse.click(10, 590);
    await page.locator('.dialog-overlay').waitFor({ state: 'detached' });
    expect(await bridge.count('delete_server')).toBe(0);

    await bridge.setAnswer('get_servers', { result: [runningBlog, noPortDocs] });
    await remove.click();
    await page.locator('.dialog-box button', { hasText: 'Confirm' }).click();
    await card(page, 'Shop API').waitFor({ state: 'detached' });
    expect(await bridge.calls('delete_server')).toEqual([
      { cmd: 'delete_server', args: { id: stoppedShop.id }, argCount: 2 },
    ]);
    expect(await bridge.commands()).toEqual(['get_servers', 'delete_server', 'get_servers']);

    await card(page, 'Docs').locator('button[title="Delete Server"]').click();
    await page.locator('.dialog-box button', { hasText: 'Confirm' }).click();
    expect(await dialogText(page)).toEqual({
      title: 'Delete Error',
      message: 'Permission denied (os error 13)',
      buttons: ['Dismiss'],
    });
    expect(await bridge.count('get_servers')).toBe(2);
  });

  it('reloads on every "server-status" event and swaps start and stop', async () => {
    const { page, bridge } = await open();
    const shop = card(page, 'Shop API');
    expect(await titles(shop)).toContain('Start Server');

    await bridge.setAnswer('get_servers', { result: [runningBlog, { ...stoppedShop, running: true }, noPortDocs] });
    // The payload is not read: any status event reloads the whole list.
    expect(await bridge.emit('server-status', { id: stoppedShop.id, status: 'running' })).toBe(1);
    await shop.locator('button[title="Stop Server"]').waitFor();
    expect(await shop.locator('button[title="Open in Browser"]').isDisabled()).toBe(false);
    expect(await shop.locator('.status-indicator').getAttribute('title')).toBe('Running');

    await bridge.setAnswer('get_servers', { result: [runningBlog, stoppedShop, noPortDocs] });
    await bridge.emit('server-status', { id: stoppedShop.id, status: 'stopped' });
    await shop.locator('button[title="Start Server"]').waitFor();
    expect(await bridge.count('get_servers')).toBe(3);
  });

  it('leaving the dashboard ends its subscription; coming back loads afresh', async () => {
    // The settings view, shown meanwhile, loads without a failure dialog.
    const { page, bridge } = await open({
      answers: {
        get_app_settings: { result: { autostart: false, startHidden: false } },
        'plugin:autostart|is_enabled': { result: false },
        'plugin:app|version': { result: '0.1.10' },
      },
    });
    expect(await bridge.listeners('server-status')).toBe(1);

    await page.locator('.header button[title="Application Settings"]').click();
    expect(await page.locator('.view-header h3').textContent()).toBe('Application Settings');
    await page.waitForFunction(() => window.__fakeBridge.activeListeners('server-status') === 0);
    const unlisten = (await bridge.calls('plugin:event|unlisten')).map((call) => call.args);
    expect(unlisten).toEqual([{ event: 'server-status', eventId: expect.any(Number) }]);
    expect(await page.evaluate(() => window.__fakeBridge.unregistered)).toEqual([
      { event: 'server-status', eventId: unlisten[0].eventId },
    ]);
    // Events while away reach nobody and load nothing.
    expect(await bridge.emit('server-status', { id: '1', status: 'stopped' })).toBe(0);

    await bridge.setAnswer('get_servers', { hold: true });
    await page.locator('.header button[title="Back to Dashboard"]').click();
    expect(await page.locator('.empty-state').textContent()).toBe('Loading servers...');
    await bridge.release('get_servers', { result: [noPortDocs] });
    expect(await page.locator('.server-card .server-name').allTextContents()).toEqual(['Docs']);
    expect(await bridge.listeners('server-status')).toBe(1);
    // The page's own output subscription stood throughout.
    expect(await bridge.listeners('server-output')).toBe(1);
  });

  it('lets only view bodies scroll, never the page', async () => {
    const many = Array.from({ length: 25 }, (_, i) => server({ id: String(i), name: `Server ${i}` }));
    const { page } = await open({ answers: { get_servers: { result: many } } });
    const sizes = await page.evaluate(() => {
      const content = document.querySelector('.view-content')!;
      return {
        page: document.scrollingElement!.scrollHeight - window.innerHeight,
        content: content.scrollHeight - content.clientHeight,
      };
    });
    expect(sizes.page).toBeLessThanOrEqual(0);
    expect(sizes.content).toBeGreaterThan(0);
    await page.locator('.view-content').evaluate((el) => (el.scrollTop = 300));
    await page.screenshot({ path: screenshotPath('server-list-scrolled') });
  });

  it.each([560, 800])('keeps names and paths whole at %i px: the card\'s buttons wrap first', async (width) => {
    const { page } = await open({ viewport: { width, height: 600 } });
    await page.evaluate(() => document.fonts.ready);
    for (const shown of await page.locator('.server-card').all()) {
      // Each name and detail line is one line of text, and every button is inside the card.
      const lines = await shown.locator('.server-name, .server-details').evaluateAll((elements) =>
        elements.map((el) => {
          const tops = new Set<number>();
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let text = walker.nextNode(); text; text = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(text);
            for (const rect of range.getClientRects()) tops.add(Math.round(rect.top));
          }
          return [el.textContent, tops.size];
        }),
      );
      expect(lines.filter(([, count]) => count !== 1)).toEqual([]);
      const cardBox = (await shown.boundingBox())!;
      for (const button of await shown.locator('button').all()) {
        const box = (await button.boundingBox())!;
        expect(box.x + box.width).toBeLessThanOrEqual(cardBox.x + cardBox.width);
      }
    }
    const rows = await card(page, 'Shop API').locator('button').evaluateAll((buttons) => new Set(buttons.map((b) => b.getBoundingClientRect().top)).size);
    expect(rows).toBe(width < 640 ? 2 : 1);
    await page.screenshot({ path: screenshotPath(`server-list-${width}px`) });
  });

  it.each(['dark', 'light'] as const)('looks right in the %s scheme', async (colorScheme) => {
    const { page } = await open({ colorScheme });
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: screenshotPath(`server-list-${colorScheme}`) });

    // The delete button looks like its neighbours until the pointer is over it.
    const remove = card(page, 'Shop API').locator('button[title="Delete Server"]');
    const look = () => remove.evaluate((b) => [getComputedStyle(b).borderTopColor, getComputedStyle(b).color]);
    const neighbour = await card(page, 'Shop API')
      .locator('button[title="Copy Configuration"]')
      .evaluate((b) => [getComputedStyle(b).borderTopColor, getComputedStyle(b).color]);
    expect(await look()).toEqual(neighbour);
    await remove.hover();
    await page.waitForFunction(() => document.getAnimations().length === 0);
    expect((await look())[0]).toBe('rgb(248, 113, 113)');
    await page.screenshot({ path: screenshotPath(`server-list-hover-${colorScheme}`), clip: { x: 0, y: 280, width: 800, height: 150 } });

    await remove.click();
    await page.locator('.dialog-box').waitFor();
    // Let the dialog's entry animation finish before the picture.
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState === 'finished'));
    await page.screenshot({ path: screenshotPath(`dialog-${colorScheme}`) });
  });
});
