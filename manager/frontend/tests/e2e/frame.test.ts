import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotPath } from './support/harness';
import { browserSuite } from './support/suite';
import { noPortDocs, runningBlog, stoppedShop } from './support/fixtures';

const suite = browserSuite();

const servers = {
  get_servers: { result: [runningBlog, stoppedShop, noPortDocs] },
  read_config_file: { result: '[server]\nport = 7701\n' },
};

const rgb = (page: Page, selector: string, property: string) =>
  page.locator(selector).first().evaluate((el, p) => getComputedStyle(el).getPropertyValue(p), property);

describe('page frame', () => {
  it('is the page the shell expects: title, icon, one module script, style sheet, font, all from its own origin', async () => {
    const app = await suite.open({ answers: servers });
    const { page } = app;
    await page.evaluate(() => document.fonts.ready);

    expect(await page.title()).toBe('Tessel Manager');
    expect(await page.locator('html').getAttribute('lang')).toBe('en');
    expect(await page.locator('h1').textContent()).toBe('Tessel Manager');
    const head = await page.evaluate(() => ({
      icon: document.querySelector('link[rel="icon"]')?.getAttribute('href'),
      scripts: [...document.querySelectorAll('script[src]')].map((s) => ({
        src: s.getAttribute('src'),
        type: s.getAttribute('type'),
        crossorigin: s.hasAttribute('crossorigin'),
      })),
      styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute('href')),
    }));
    expect(head.icon).toBe('/tessel.svg');
    expect(head.scripts).toEqual([{ src: expect.stringMatching(/^\/assets\/index-[\w-]{8}\.js$/), type: 'module', crossorigin: true }]);
    expect(head.styles).toEqual([expect.stringMatching(/^\/assets\/index-[\w-]{8}\.css$/)]);

    expect(await page.evaluate(() => document.fonts.check('700 16px "Open Sans"'))).toBe(true);
    expect(await rgb(page, 'h1', 'font-family')).toMatch(/^"Open Sans"/);
    // Every file the page asked for exists in the build (no fallback to index.html).
    const icon = await page.request.get(`${suite.site.origin}/tessel.svg`);
    expect(icon.headers()['content-type']).toBe('image/svg+xml');
    expect(suite.site.requests.filter((r) => r.fallback)).toEqual([]);
    expect(suite.site.requests.map((r) => r.file)).toEqual(
      expect.arrayContaining(['index.html', head.scripts[0].src!.slice(1), head.styles[0]!.slice(1), 'fonts/OpenSans-Variable.woff2']),
    );
  });

  it('opens no context menu anywhere', async () => {
    const app = await suite.open({ answers: servers });
    const prevented = await app.page.locator('.server-card').first().evaluate((el) => {
      const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      el.dispatchEvent(event);
      return event.defaultPrevented;
    });
    expect(prevented).toBe(true);
  });

  it('calls close_splash once, 2000 ms after start, with no arguments', async () => {
    const app = await suite.open({
      answers: { ...servers, close_splash: { error: 'ignored' } },
      // A clock of the test's own, paused before the page loads.
      beforeLoad: async (page) => {
        await page.clock.install({ time: new Date('2025-01-01T09:00:00Z') });
        await page.clock.pauseAt(new Date('2025-01-01T09:00:01Z'));
      },
    });
    const { page, bridge } = app;
    await page.waitForSelector('.server-card');

    await page.clock.runFor(1999);
    expect(await bridge.count('close_splash')).toBe(0);
    await page.clock.runFor(1);
    expect(await bridge.calls('close_splash')).toEqual([{ cmd: 'close_splash', args: {}, argCount: 2 }]);
    await page.clock.runFor(60_000);
    expect(await bridge.count('close_splash')).toBe(1);
    // Its failure is not reported.
    expect(await page.locator('.dialog-overlay').count()).toBe(0);
    expect(app.consoleLines.filter((line) => line.startsWith('error:'))).toEqual([]);
  });

  it('shows what the launch could not start in one "Start Error" dialog, once, whenever the answer comes', async () => {
    const failures = [
      { id: stoppedShop.id, message: 'Server exited: Error: Address already in use', name: 'Shop API' },
      { id: noPortDocs.id, message: 'Server exited: invalid type: string "8082", expected i32', name: 'Docs' },
    ];
    // The auto-start is still at work when the page has loaded.
    const app = await suite.open({ answers: { ...servers, take_startup_failures: { hold: true } } });
    const { page, bridge } = app;
    await page.waitForSelector('.server-card');
    expect(await bridge.calls('take_startup_failures')).toEqual([{ cmd: 'take_startup_failures', args: {}, argCount: 2 }]);
    expect(await page.locator('.dialog-overlay').count()).toBe(0);

    expect(await bridge.release('take_startup_failures', { result: failures })).toBe(true);
    const dialog = page.locator('.dialog-box');
    await dialog.waitFor();
    expect(await dialog.locator('.dialog-title').textContent()).toBe('Start Error');
    expect(await dialog.locator('.dialog-message').textContent()).toBe(
      'Shop API: Server exited: Error: Address already in use\nDocs: Server exited: invalid type: string "8082", expected i32',
    );
    // One line per server, as written.
    expect(await dialog.locator('.dialog-message').evaluate((el) => (el as HTMLElement).innerText.split('\n'))).toHaveLength(2);
    expect(await dialog.locator('button').allTextContents()).toEqual(['Dismiss']);
    await page.screenshot({ path: screenshotPath('startup-failures') });
    await dialog.locator('button', { hasText: 'Dismiss' }).click();
    expect(await page.locator('.dialog-overlay').count()).toBe(0);
    expect(await bridge.count('take_startup_failures')).toBe(1);

    // Nothing failed: no dialog; a failed call goes to the console only.
    for (const [answer, consoleErrors] of [
      [{ result: [] }, []],
      [
        { error: 'Command take_startup_failures not found' },
        ['error: Failed to load start-up failures: Command take_startup_failures not found'],
      ],
    ] as const) {
      const quiet = await suite.openAnother({ answers: { ...servers, take_startup_failures: answer } });
      await quiet.page.waitForSelector('.server-card');
      await quiet.bridge.waitForCalls('take_startup_failures');
      await expect.poll(() => quiet.consoleLines.filter((line) => line.startsWith('error:'))).toEqual(consoleErrors);
      expect(await quiet.page.locator('.dialog-overlay').count()).toBe(0);
    }
  });

  it('follows the system colour scheme, also when it changes while the page runs', async () => {
    const app = await suite.open({ answers: servers, colorScheme: 'dark' });
    const { page } = app;
    const look = async () => ({
      page: await rgb(page, 'body', 'background-color'),
      text: await rgb(page, 'body', 'color'),
      card: await rgb(page, '.server-card', 'background-color'),
      border: await rgb(page, '.server-card', 'border-top-color'),
    });
    // Cards fade between schemes, so the colours are read once they have settled.
    await expect.poll(look).toEqual({
      page: 'rgb(10, 11, 13)',
      text: 'rgb(245, 247, 250)',
      card: 'rgb(18, 20, 23)',
      border: 'rgb(34, 38, 43)',
    });
    await page.emulateMedia({ colorScheme: 'light' });
    await expect.poll(look).toEqual({
      page: 'rgb(241, 245, 249)',
      text: 'rgb(15, 23, 42)',
      card: 'rgb(255, 255, 255)',
      border: 'rgb(203, 213, 225)',
    });
  });

  it('collects every server\'s output and loads a log history only for a server without a list', async () => {
    const app = await suite.open({
      answers: {
        ...servers,
        get_log_history: [{ result: [{ line: 'old', stream: 'stdout', time: '' }] }, { error: 'Server not found' }],
      },
    });
    const { page, bridge } = app;
    await page.waitForSelector('.server-card');

    // A live line for Blog before its log view opens: no history load for Blog.
    expect(await bridge.emit('server-output', { id: runningBlog.id, line: 'GET /', stream: 'stdout' })).toBe(1);
    const openLogs = async (name: string) => {
      await page.locator('.server-card', { hasText: name }).locator('button[title="View Logs"]').click();
      expect(await page.locator('.view-header h3').textContent()).toBe(`Logs: ${name}`);
      await page.locator('.header button[title="Back to Dashboard"]').click();
      await page.waitForSelector('.server-card');
    };
    await openLogs('Blog');
    expect(await bridge.count('get_log_history')).toBe(0);

    // Shop has no list: its history is asked for once, with its id.
    await openLogs('Shop API');
    await openLogs('Shop API');
    expect(await bridge.calls('get_log_history')).toEqual([
      { cmd: 'get_log_history', args: { id: stoppedShop.id }, argCount: 2 },
    ]);

    // A failed history load goes to the console only.
    await openLogs('Docs');
    await page.waitForFunction(() => window.__fakeBridge.calls.filter((c) => c.cmd === 'get_log_history').length === 2);
    await expect.poll(() => suite.app.consoleLines.filter((l) => l.startsWith('error:'))).toEqual([
      'error: Failed to load log history: Server not found',
    ]);
    expect(await page.locator('.dialog-overlay').count()).toBe(0);
  });

  it('keeps the header and its way back when a view fails to render', async () => {
    const app = await suite.open({ answers: { ...servers, get_log_history: { result: [] } } });
    const { page } = app;
    await page.waitForSelector('.server-card');
    // A line that is not a text cannot be shown.
    await app.bridge.emit('server-output', { id: runningBlog.id, line: { text: 'GET /' }, stream: 'stdout' });
    await page.locator('.server-card', { hasText: 'Blog' }).locator('button[title="View Logs"]').click();

    const failed = page.locator('.view-container[role="alert"]');
    await failed.waitFor();
    expect(await failed.locator('.view-header h3').textContent()).toBe('This view could not be shown');
    expect(await failed.locator('.view-content').textContent()).toMatch(/Objects are not valid as a React child|Minified React error #31/);
    await expect.poll(() => app.consoleLines.filter((line) => line.startsWith('error:')).length).toBe(1);
    await page.screenshot({ path: screenshotPath('view-failed') });

    // The header leads back, and the other views work as before.
    await page.locator('.header button[title="Back to Dashboard"]').click();
    await page.waitForSelector('.server-card');
    await page.locator('.server-card', { hasText: 'Shop API' }).locator('button[title="View Logs"]').click();
    await page.locator('.terminal', { hasText: 'Waiting for output...' }).waitFor();
    expect(await failed.count()).toBe(0);
  });

  it('switches between the views from the header', async () => {
    const app = await suite.open({ answers: servers });
    const { page } = app;
    await page.waitForSelector('.server-card');
    const header = page.locator('.header button');
    expect(await header.getAttribute('title')).toBe('Application Settings');
    expect(await header.getAttribute('class')).toBe('btn btn-icon-only');
    expect(await header.locator('svg').getAttribute('width')).toBe('18');

    const views: [string, string][] = [
      ['Edit Settings', 'Edit Server Configuration'],
      ['Copy Configuration', 'Edit Server Configuration'],
      ['Edit Config File', 'Editing: Blog config.toml'],
      ['View Logs', 'Logs: Blog'],
    ];
    for (const [button, heading] of views) {
      await page.locator('.server-card', { hasText: 'Blog' }).locator(`button[title="${button}"]`).click();
      expect(await page.locator('.view-header h3').textContent()).toBe(heading);
      expect(await header.getAttribute('title')).toBe('Back to Dashboard');
      await header.click();
      await page.waitForSelector('.server-card');
    }
    await page.locator('.view-header button', { hasText: 'Add Server' }).click();
    expect(await page.locator('.view-header h3').textContent()).toBe('Create New Server');
  });
});

describe('splash page', () => {
  it('shows the picture with the spinner and the loading text, without a script', async () => {
    const app = await suite.open({ path: '/splash.html', viewport: { width: 400, height: 400 } });
    const { page } = app;
    await page.waitForFunction(() => {
      const img = document.querySelector<HTMLImageElement>('img.bg-img');
      return img?.complete && img.naturalWidth > 0;
    });
    expect(await page.title()).toBe('Loading Tessel Manager...');
    expect(await page.locator('img.bg-img').evaluate((img: HTMLImageElement) => [img.alt, img.getAttribute('src'), img.naturalWidth, img.naturalHeight])).toEqual([
      'Tessel Manager Splash',
      'splash.png',
      1024,
      1024,
    ]);
    expect(await page.locator('script').count()).toBe(0);
    expect(await page.locator('.loading-text').innerText()).toBe('INITIALIZING SYSTEMS...');
    const overlayBottom = await page.locator('.overlay').evaluate((el) => window.innerHeight - el.getBoundingClientRect().bottom);
    expect(overlayBottom).toBe(30);
    expect(suite.site.requests.filter((r) => r.fallback)).toEqual([]);
    await page.screenshot({ path: screenshotPath('splash') });
  });

  it('is served for "/splash" as the shell does, and a path that matches nothing gives the main page', async () => {
    const app = await suite.open({ path: '/splash', viewport: { width: 400, height: 400 } });
    expect(await app.page.title()).toBe('Loading Tessel Manager...');
    await app.page.goto(`${suite.site.origin}/nothing/here`);
    expect(await app.page.title()).toBe('Tessel Manager');
  });
});
