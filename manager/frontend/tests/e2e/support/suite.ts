// One browser and one served build per test file, one page per test:
//
//   const suite = browserSuite();
//   it('...', async () => {
//     const { page, bridge } = await suite.open({ answers: { ... } });
//   });
//
// The page of each test is closed after it (which fails the test when the
// page threw or a request left its origin).
import { afterAll, afterEach, beforeAll } from 'vitest';
import type { Browser } from 'playwright-core';
import { distDir, launchBrowser, openPage, type AppPage, type OpenOptions } from './harness';
import { serveFolder, type StaticServer } from './static-server';

export interface BrowserSuite {
  open(options?: OpenOptions): Promise<AppPage>;
  /** The page the running test opened. */
  readonly app: AppPage;
}

export function browserSuite(): BrowserSuite {
  let browser: Browser;
  let site: StaticServer;
  let app: AppPage | undefined;

  beforeAll(async () => {
    [browser, site] = await Promise.all([launchBrowser(), serveFolder(distDir)]);
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
  });
  afterEach(async () => {
    const closing = app;
    app = undefined;
    await closing?.close();
  });

  return {
    async open(options = {}) {
      app = await openPage(browser, site, options);
      return app;
    },
    get app() {
      if (!app) throw new Error('no page is open');
      return app;
    },
  };
}
