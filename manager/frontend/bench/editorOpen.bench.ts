// Size of the code editor's files and the time from a click on "Edit Config
// File" to an editor that shows its text and takes input, first opening
// (the editor's chunk is fetched and run) and later ones (it is loaded).
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import { afterAll, beforeAll, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { distDir, launchBrowser, openPage } from '../tests/e2e/support/harness';
import { serveFolder, type StaticServer } from '../tests/e2e/support/static-server';
import { runningBlog } from '../tests/e2e/support/fixtures';

const RUNS = Number(process.env.RUNS ?? 5);

let browser: Browser;
let site: StaticServer;
beforeAll(async () => {
  [browser, site] = await Promise.all([launchBrowser(), serveFolder(distDir)]);
});
afterAll(async () => {
  await browser?.close();
  await site?.close();
});

const kb = (bytes: number) => `${(bytes / 1024).toFixed(1)} KiB`;

it('sizes of the built files', () => {
  const assets = path.join(distDir, 'assets');
  const rows = readdirSync(assets).map((name) => {
    const plain = readFileSync(path.join(assets, name));
    const brotli = brotliCompressSync(plain, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
    return `${name.padEnd(36)} ${kb(plain.length).padStart(12)} ${kb(brotli.length).padStart(12)}`;
  });
  console.log(`${'file'.padEnd(36)} ${'plain'.padStart(12)} ${'brotli'.padStart(12)}\n${rows.join('\n')}`);
});

/** Clicks the button and resolves with the milliseconds until the editor shows its text, measured in the page. */
async function timeOpening(page: Page): Promise<number> {
  const measured = page.evaluate(
    () =>
      new Promise<number>((resolve) => {
        document.addEventListener(
          'click',
          () => {
            const start = performance.now();
            const check = () => {
              const editor = document.querySelector('.monaco-editor');
              const lines = [...(editor?.querySelectorAll('.view-line') ?? [])];
              if (editor?.querySelector('textarea') && lines.some((line) => line.textContent?.includes('7701'))) {
                resolve(performance.now() - start);
              } else {
                requestAnimationFrame(check);
              }
            };
            check();
          },
          { capture: true, once: true },
        );
      }),
  );
  await page.locator('button[title="Edit Config File"]').click();
  const ms = await measured;
  // It takes input.
  await page.locator('.monaco-editor .view-line').first().click();
  await page.keyboard.press('Home');
  await page.keyboard.insertText('#');
  await page.waitForFunction(() => document.querySelector('.monaco-editor .view-line')?.textContent?.startsWith('#'));
  return ms;
}

const summary = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(0)} ms (min ${sorted[0].toFixed(0)}, max ${sorted[sorted.length - 1].toFixed(0)}, ${values.length} runs)`;
};

it('time from opening the view to an editable editor', async () => {
  const first: number[] = [];
  const later: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    const app = await openPage(browser, site, {
      answers: { get_servers: { result: [runningBlog] }, read_config_file: { result: '[server]\nport = 7701\n' } },
    });
    await app.page.waitForSelector('.server-card');
    first.push(await timeOpening(app.page));
    await app.page.locator('.header button').click();
    await app.page.waitForSelector('.server-card');
    later.push(await timeOpening(app.page));
    await app.close();
  }
  console.log(`first opening: ${summary(first)}\nlater opening: ${summary(later)}`);
});
