// One browser and one served build per test file, one page per test:
//
//   const suite = browserSuite();
//   it('...', async () => {
//     const { page, bridge } = await suite.open({ answers: { ... } });
//   });
//
// The pages of each test are closed after it (which fails the test when a
// page threw or a request left its origin), and the served build's request
// record starts empty for the next test.
import { afterAll, afterEach, beforeAll } from 'vitest';
import type { Browser } from 'playwright-core';
import { distDir, launchBrowser, openPage, type AppPage, type OpenOptions } from './harness';
import { serveFolder, type StaticServer } from './static-server';

export interface BrowserSuite {
  open(options?: OpenOptions): Promise<AppPage>;
  /** A further page beside the test's own, closed after the test too. */
  openAnother(options?: OpenOptions): Promise<AppPage>;
  /** The page the running test opened. */
  readonly app: AppPage;
  /** The served build, with the requests it has answered in this test. */
  readonly site: StaticServer;
}

export function browserSuite(): BrowserSuite {
  let browser: Browser;
  let site: StaticServer;
  let app: AppPage | undefined;
  let others: AppPage[] = [];

  beforeAll(async () => {
    [browser, site] = await Promise.all([launchBrowser(), serveFolder(distDir)]);
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
  });
  afterEach(async () => {
    const closing = [...others, ...(app ? [app] : [])];
    app = undefined;
    others = [];
    site.requests.length = 0;
    for (const page of closing) await page.close();
  });

  return {
    async open(options = {}) {
      app = await openPage(browser, site, options);
      return app;
    },
    async openAnother(options = {}) {
      const page = await openPage(browser, site, options);
      others.push(page);
      return page;
    },
    get app() {
      if (!app) throw new Error('no page is open');
      return app;
    },
    get site() {
      return site;
    },
  };
}
