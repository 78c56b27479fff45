// End-to-end harness: the built front-end served on loopback, Debian's
// Chromium driven by playwright-core, and a fake native bridge in the page.
//
//   const browser = await launchBrowser();
//   const server = await serveFolder(distDir);
//   const app = await openPage(browser, server, { answers: { get_servers: { result: [] } } });
//   await app.bridge.emit('server-status', { id: '1', status: 'running' });
//   expect(await app.bridge.calls('start_server')).toEqual([...]);
//   await app.close();            // also fails on requests that left the origin
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import type { StaticServer } from './static-server';

const frontendDir = fileURLToPath(new URL('../../../', import.meta.url));

/** The production build under test: `FRONTEND_DIST` or the default build folder. */
export const distDir = path.resolve(process.env.FRONTEND_DIST ?? path.join(frontendDir, 'dist'));

/** Where screenshots go: `FRONTEND_TEST_OUTPUT` or test-output/ beside the sources. */
export const outputDir = path.resolve(process.env.FRONTEND_TEST_OUTPUT ?? path.join(frontendDir, 'test-output'));

export function screenshotPath(name: string): string {
  mkdirSync(outputDir, { recursive: true });
  return path.join(outputDir, `${name}.png`);
}

// Never a downloaded browser: the distribution's Chromium. Sandboxing needs a
// non-root user, which CI does not have.
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Starts Chromium; every launch gets a fresh temporary profile. Scrollbars
 * stay visible (Playwright hides them by default) so screenshots show them.
 */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    ignoreDefaultArgs: ['--hide-scrollbars'],
    // Nothing of the desktop of whoever runs the tests: no session bus.
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' },
  });
}

export type Answer = { result: unknown } | { error: unknown } | { hold: true };
export type Answers = Record<string, Answer | Answer[]>;

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
  /** How many arguments the page passed to the bridge's invoke. */
  argCount: number;
}

/** The test's side of the fake bridge (see fake-bridge.init.js). */
export class FakeBridge {
  constructor(private readonly page: Page) {}

  /** Every call so far, or those of one command, with their argument objects. */
  async calls(cmd?: string): Promise<RecordedCall[]> {
    const all = await this.page.evaluate(() => window.__fakeBridge.calls);
    return all
      .filter((call) => cmd === undefined || call.cmd === cmd)
      .map(({ cmd, args, argCount }) => ({ cmd, args, argCount }));
  }

  /**
   * The commands called so far, in order, without the frame's own calls that
   * come at their own time (the event commands, close_splash and
   * take_startup_failures).
   */
  async commands(): Promise<string[]> {
    return (await this.calls())
      .map((call) => call.cmd)
      .filter((cmd) => !cmd.startsWith('plugin:event|') && cmd !== 'close_splash' && cmd !== 'take_startup_failures');
  }

  async count(cmd: string): Promise<number> {
    return (await this.calls(cmd)).length;
  }

  /** Waits until `cmd` has been called at least `times` times. */
  async waitForCalls(cmd: string, times = 1): Promise<void> {
    await this.page.waitForFunction(
      ([name, n]) => window.__fakeBridge.calls.filter((call) => call.cmd === name).length >= n,
      [cmd, times] as const,
    );
  }

  async setAnswer(cmd: string, answer: Answer | Answer[]): Promise<void> {
    await this.page.evaluate(([name, value]) => window.__fakeBridge.setAnswer(name, value), [cmd, answer] as const);
  }

  /** Sends an event to the page; resolves with the number of handlers that got it. */
  async emit(event: string, payload: unknown): Promise<number> {
    return this.page.evaluate(([name, value]) => window.__fakeBridge.emit(name, value), [event, payload] as const);
  }

  /** Answers the oldest held call of `cmd`; false when none was held. */
  async release(cmd: string, answer: { result: unknown } | { error: unknown }): Promise<boolean> {
    return this.page.evaluate(([name, value]) => window.__fakeBridge.release(name, value), [cmd, answer] as const);
  }

  /** Subscriptions to `event` that still stand. */
  async listeners(event: string): Promise<number> {
    return this.page.evaluate((name) => window.__fakeBridge.activeListeners(name), event);
  }
}

export interface AppPage {
  context: BrowserContext;
  page: Page;
  bridge: FakeBridge;
  /** Requests that tried to leave the page's origin (they were blocked). */
  foreignRequests: string[];
  /** Uncaught errors of the page. */
  pageErrors: string[];
  /** The page's console, as "type: text". */
  consoleLines: string[];
  /** Closes the page; fails when a request tried to leave the origin or the page threw. */
  close(): Promise<void>;
}

export interface OpenOptions {
  answers?: Answers;
  colorScheme?: 'dark' | 'light';
  /** Fixed for tests that check how dates and times are written (e.g. "en-US", "Europe/Berlin"). */
  locale?: string;
  timezoneId?: string;
  /** Page path, "/index.html" by default. */
  path?: string;
  viewport?: { width: number; height: number };
  /** Runs after the bridge is installed and before the page loads (e.g. page.clock.install). */
  beforeLoad?: (page: Page) => Promise<void>;
  /** Wait for this selector after loading; ".server-list" by default for the main page. */
  waitFor?: string | null;
}

/** Opens a page of the build in a fresh context, at the main window's size, with a fake bridge. */
export async function openPage(browser: Browser, server: StaticServer, options: OpenOptions = {}): Promise<AppPage> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 800, height: 600 },
    colorScheme: options.colorScheme ?? 'dark',
    locale: options.locale,
    timezoneId: options.timezoneId,
  });
  const foreignRequests: string[] = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (new URL(url).origin === server.origin) return route.continue();
    foreignRequests.push(url);
    return route.abort('blockedbyclient');
  });

  const page = await context.newPage();
  const pageErrors: string[] = [];
  const consoleLines: string[] = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));

  await page.addInitScript({ content: `window.__FAKE_BRIDGE_ANSWERS__ = ${JSON.stringify(options.answers ?? {})};` });
  await page.addInitScript({ path: fileURLToPath(new URL('./fake-bridge.init.js', import.meta.url)) });
  await options.beforeLoad?.(page);

  const pagePath = options.path ?? '/index.html';
  await page.goto(server.origin + pagePath);
  const waitFor = options.waitFor === undefined ? (pagePath === '/index.html' ? '.view-container' : null) : options.waitFor;
  if (waitFor) await page.waitForSelector(waitFor);

  return {
    context,
    page,
    bridge: new FakeBridge(page),
    foreignRequests,
    pageErrors,
    consoleLines,
    async close() {
      await context.close();
      if (foreignRequests.length) throw new Error(`requests left the page's origin: ${foreignRequests.join(', ')}`);
      if (pageErrors.length) throw new Error(`the page threw: ${pageErrors.join('; ')}`);
    },
  };
}

declare global {
  interface Window {
    __fakeBridge: {
      calls: (RecordedCall & { options?: unknown })[];
      unregistered: { event: string; eventId: number }[];
      setAnswer(cmd: string, answer: Answer | Answer[]): void;
      emit(event: string, payload: unknown): number;
      release(cmd: string, answer: { result: unknown } | { error: unknown }): boolean;
      activeListeners(event: string): number;
    };
  }
}
