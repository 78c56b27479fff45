import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotPath, type OpenOptions } from './support/harness';
import { browserSuite } from './support/suite';
import { runningBlog, stoppedShop } from './support/fixtures';

const suite = browserSuite();

// Live lines are stamped with the page's clock: 09:30:05 in Tokyo.
const now = new Date('2025-03-01T00:30:05Z');

const history = [
  { line: 'Serving at http://localhost:7701', stream: 'stdout', time: '' },
  { line: 'GET /index.html', stream: 'stdout', time: '' },
];

async function open(options: OpenOptions = {}) {
  const app = await suite.open({
    locale: 'en-US',
    timezoneId: 'Asia/Tokyo',
    beforeLoad: (page) => page.clock.setFixedTime(now),
    ...options,
    answers: { get_servers: { result: [runningBlog, stoppedShop] }, get_log_history: { result: history }, ...options.answers },
  });
  await app.page.waitForSelector('.server-card');
  return app;
}

async function openLogs(page: Page, name = 'Blog') {
  await page.locator('.server-card', { hasText: name }).locator('button[title="View Logs"]').click();
  await page.waitForSelector('.terminal');
}

async function backToDashboard(page: Page) {
  await page.locator('.header button[title="Back to Dashboard"]').click();
  await page.waitForSelector('.server-card');
}

/** Each line in the page: its classes, its prefix and its text after the prefix. */
const shownLines = (page: Page) =>
  page.locator('.terminal > .log-line').evaluateAll((lines) =>
    lines.map((line) => ({
      className: line.className,
      prefix: line.firstElementChild!.textContent,
      line: line.textContent!.slice(line.firstElementChild!.textContent!.length),
    })),
  );

const emit = (line: string, stream = 'stdout', id = runningBlog.id) =>
  suite.app.bridge.emit('server-output', { id, line, stream });

describe('log view', () => {
  it('shows the day\'s history as "HISTORY" lines, then live lines with their time of arrival', async () => {
    const { page, bridge } = await open();
    await openLogs(page);

    expect(await page.locator('.view-header h3').textContent()).toBe('Logs: Blog');
    const clear = page.locator('.view-header button');
    expect(await clear.getAttribute('class')).toBe('btn');
    expect(await clear.getAttribute('title')).toBe('Clear Terminal');
    expect(await clear.textContent()).toBe(' Clear');
    expect(await clear.locator('svg').getAttribute('width')).toBe('14');

    await page.waitForSelector('.log-line');
    expect(await bridge.calls('get_log_history')).toEqual([
      { cmd: 'get_log_history', args: { id: runningBlog.id }, argCount: 2 },
    ]);

    await emit('GET /app.js 200');
    await emit('thread panicked', 'stderr');
    // Another server's lines go to its own list only.
    await emit('shop line', 'stdout', stoppedShop.id);
    await expect.poll(() => shownLines(page)).toEqual([
      { className: 'log-line', prefix: 'HISTORY', line: 'Serving at http://localhost:7701' },
      { className: 'log-line', prefix: 'HISTORY', line: 'GET /index.html' },
      { className: 'log-line', prefix: '9:30:05 AM', line: 'GET /app.js 200' },
      { className: 'log-line log-err', prefix: '9:30:05 AM', line: 'thread panicked' },
    ]);

    const look = await page.locator('.log-line').last().evaluate((line) => {
      const prefix = getComputedStyle(line.firstElementChild!);
      return {
        color: getComputedStyle(line).color,
        prefix: [prefix.opacity, prefix.marginRight, prefix.fontSize, prefix.fontWeight],
      };
    });
    expect(look).toEqual({ color: 'rgb(255, 107, 107)', prefix: ['0.4', '12px', '11.05px', '600'] });

    // Coming back shows the kept lines; the history is not asked for again.
    await backToDashboard(page);
    await openLogs(page);
    expect((await shownLines(page)).map((l) => l.line)).toEqual([
      'Serving at http://localhost:7701',
      'GET /index.html',
      'GET /app.js 200',
      'thread panicked',
    ]);
    await backToDashboard(page);
    await openLogs(page, 'Shop API');
    expect((await shownLines(page)).map((l) => l.prefix + l.line)).toEqual(['9:30:05 AMshop line']);
    expect(await bridge.count('get_log_history')).toBe(1);
  });

  it('Clear deletes the day\'s file and empties the view; a failure alerts and keeps the lines', async () => {
    const { page, bridge, consoleLines } = await open({
      answers: { clear_logs: [{ error: 'Permission denied (os error 13)' }, { result: null }] },
    });
    const alerts: string[] = [];
    page.on('dialog', (dialog) => {
      alerts.push(`${dialog.type()}: ${dialog.message()}`);
      void dialog.accept();
    });
    await openLogs(page);
    await page.waitForSelector('.log-line');

    await page.locator('button[title="Clear Terminal"]').click();
    await expect.poll(() => alerts).toEqual(['alert: Failed to clear logs: Permission denied (os error 13)']);
    expect(consoleLines.filter((line) => line.startsWith('error:'))).toEqual([
      'error: Failed to clear logs: Permission denied (os error 13)',
    ]);
    expect(await page.locator('.log-line').count()).toBe(2);
    expect(await page.locator('.dialog-overlay').count()).toBe(0);

    await page.locator('button[title="Clear Terminal"]').click();
    const waiting = page.locator('.terminal > div', { hasText: 'Waiting for output...' });
    await waiting.waitFor();
    expect(await waiting.evaluate((el) => [getComputedStyle(el).opacity, getComputedStyle(el).fontStyle])).toEqual(['0.5', 'italic']);
    expect(await page.locator('.log-line').count()).toBe(0);
    expect(await bridge.calls('clear_logs')).toEqual([
      { cmd: 'clear_logs', args: { id: runningBlog.id }, argCount: 2 },
      { cmd: 'clear_logs', args: { id: runningBlog.id }, argCount: 2 },
    ]);

    // The cleared list stays: no history load when the view opens again,
    // only lines that arrived after the Clear.
    await backToDashboard(page);
    await openLogs(page);
    await waiting.waitFor();
    await emit('after clear');
    await expect.poll(() => shownLines(page)).toEqual([{ className: 'log-line', prefix: '9:30:05 AM', line: 'after clear' }]);
    expect(await bridge.count('get_log_history')).toBe(1);
    expect(alerts).toHaveLength(1);
  });

  it('wraps a long name in its header and a long unbroken line in the terminal', async () => {
    const long = { ...runningBlog, name: 'MyVeryLongServerName_'.repeat(10) };
    const { page } = await open({ answers: { get_servers: { result: [long] } } });
    await openLogs(page, long.name);
    await emit('x'.repeat(500));
    await page.locator('.log-line', { hasText: 'xxxx' }).waitFor();

    const clear = (await page.locator('button[title="Clear Terminal"]').boundingBox())!;
    expect(clear.x + clear.width).toBeLessThanOrEqual(page.viewportSize()!.width);
    const terminal = page.locator('.terminal');
    expect(await terminal.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
  });

  it('keeps the line at the top of the view in place when the window gets narrower', async () => {
    const { page } = await open({ answers: { get_log_history: { result: [] } } });
    await page.evaluate(() => {
      for (let i = 0; i < 1500; i++) {
        const line = i % 7 === 3 ? `line ${i}: ${'wide '.repeat(40)}end` : `line ${i}`;
        window.__fakeBridge.emit('server-output', { id: '1733000000001', line, stream: 'stdout' });
      }
    });
    await openLogs(page);
    await page.locator('.log-line', { hasText: 'line 1499' }).waitFor();
    await page.mouse.move(400, 300);
    await page.mouse.wheel(0, -200);
    const topLine = () =>
      page.locator('.terminal').evaluate((terminal) => {
        const box = terminal.getBoundingClientRect();
        const first = [...terminal.querySelectorAll('.log-line')].find((line) => line.getBoundingClientRect().bottom > box.top + 24)!;
        return Number(/^line (\d+)/.exec(first.textContent!.slice(first.firstElementChild!.textContent!.length))?.[1]);
      });
    // Scrolled back to the middle, as a reader would.
    await page.locator('.terminal').evaluate(async (terminal) => {
      terminal.scrollTop = terminal.scrollHeight / 2;
      for (let i = 0; i < 10; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    const before = await topLine();
    expect(before).toBeGreaterThan(500);
    expect(before).toBeLessThan(1000);

    await page.setViewportSize({ width: 500, height: 600 });
    await page.waitForTimeout(700);
    expect(await topLine()).toBe(before);
    // Once the new heights are in, the reader scrolls freely again.
    await page.locator('.terminal').evaluate((terminal) => {
      terminal.scrollTop -= 300;
    });
    await page.waitForTimeout(300);
    const scrolled = await topLine();
    expect(scrolled).toBeLessThan(before);
    await page.waitForTimeout(300);
    expect(await topLine()).toBe(scrolled);
  });

  it.each([
    ['fails to load', { error: 'Server not found' }, 'Server not found'],
    // Answers of another shape fail like a failed load, rather than in a rendering.
    ['is null', { result: null }, 'Unexpected answer from get_log_history: null'],
    ['is an object', { result: {} }, 'Unexpected answer from get_log_history: {}'],
    ['holds null', { result: [null] }, 'Unexpected answer from get_log_history: [null]'],
  ])('shows "Waiting for output..." and keeps its controls when the history %s', async (_, answer, error) => {
    const { page, bridge, consoleLines } = await open({ answers: { get_log_history: answer, clear_logs: { result: null } } });
    await openLogs(page);
    await page.locator('.terminal', { hasText: 'Waiting for output...' }).waitFor();
    await expect.poll(() => consoleLines.filter((line) => line.startsWith('error:'))).toEqual([
      `error: Failed to load log history: ${error}`,
    ]);
    // Live lines still arrive, Clear works, and the way back too.
    await emit('after the failed load');
    await page.locator('.log-line', { hasText: 'after the failed load' }).waitFor();
    await page.locator('button[title="Clear Terminal"]').click();
    await page.locator('.terminal', { hasText: 'Waiting for output...' }).waitFor();
    expect(await bridge.count('clear_logs')).toBe(1);
    await backToDashboard(page);
  });

  it('keeps only lines near the visible part in the page, yet every line can be scrolled to, in order', async () => {
    const { page } = await open({ answers: { get_log_history: { result: [] } } });
    const count = 1500;
    // Every seventh line is long and wraps; blanks inside lines are kept.
    await page.evaluate((count) => {
      for (let i = 0; i < count; i++) {
        const line = i % 7 === 3 ? `line ${i}:   ${'wide '.repeat(40)}end` : `line ${i}`;
        window.__fakeBridge.emit('server-output', { id: '1733000000001', line, stream: i % 5 === 0 ? 'stderr' : 'stdout' });
      }
    }, count);
    await openLogs(page);

    // The view opens at its end, with the newest line in sight.
    const atEnd = () =>
      page.locator('.terminal').evaluate((terminal) => {
        const lines = terminal.querySelectorAll('.log-line');
        const last = lines[lines.length - 1].getBoundingClientRect();
        const box = terminal.getBoundingClientRect();
        return {
          last: lines[lines.length - 1].textContent!.slice(lines[lines.length - 1].firstElementChild!.textContent!.length),
          inSight: last.bottom <= box.bottom && last.top >= box.top,
          fromEnd: Math.round(terminal.scrollHeight - terminal.clientHeight - terminal.scrollTop),
        };
      });
    await expect.poll(atEnd).toEqual({ last: `line ${count - 1}`, inSight: true, fromEnd: 0 });
    expect(await page.locator('.log-line').count()).toBeLessThan(150);

    // Page through the whole list from the top: the lines in sight always
    // continue the ones seen before, with nothing left out or repeated.
    await page.mouse.move(400, 300);
    await page.mouse.wheel(0, -200);
    const seen = await page.locator('.terminal').evaluate(async (terminal) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      // A scroll is seen by the page with its scroll event, which a loaded
      // machine may deliver a frame late; the view has caught up one frame
      // after that event. The wheel's smooth scroll is let finish first.
      const scrollTo = async (top: number) => {
        const scrolled = new Promise((resolve) => terminal.addEventListener('scroll', resolve, { once: true }));
        const before = terminal.scrollTop;
        terminal.scrollTop = top;
        if (terminal.scrollTop !== before) await scrolled;
        await frame();
        await frame();
      };
      for (let still = 0, last = -1; still < 3; still = terminal.scrollTop === last ? still + 1 : 0) {
        last = terminal.scrollTop;
        await frame();
      }
      const numbers: number[] = [];
      const problems: string[] = [];
      await scrollTo(0);
      for (let step = 0; step < 1000; step++) {
        const box = terminal.getBoundingClientRect();
        // No blank stretch in sight: lines follow each other at the line gap
        // and fill the view from edge to edge (but for the padding at the ends).
        const inSight = [...terminal.querySelectorAll('.log-line')]
          .map((line) => line.getBoundingClientRect())
          .filter((rect) => rect.bottom > box.top && rect.top < box.bottom);
        const atTop = terminal.scrollTop < 30;
        const atEnd = terminal.scrollTop + terminal.clientHeight >= terminal.scrollHeight - 40;
        if (!atTop && inSight[0].top - box.top > 2.5) problems.push(`blank above at ${terminal.scrollTop}`);
        if (!atEnd && box.bottom - inSight[inSight.length - 1].bottom > 2.5) problems.push(`blank below at ${terminal.scrollTop}`);
        for (let i = 1; i < inSight.length; i++) {
          const gap = inSight[i].top - inSight[i - 1].bottom;
          if (gap < 1.5 || gap > 2.5) problems.push(`gap of ${gap} at ${terminal.scrollTop}`);
        }
        for (const line of terminal.querySelectorAll('.log-line')) {
          const rect = line.getBoundingClientRect();
          if (rect.bottom <= box.top || rect.top >= box.bottom) continue;
          const text = line.textContent!.slice(line.firstElementChild!.textContent!.length);
          const n = Number(/^line (\d+)/.exec(text)?.[1]);
          if (numbers.length && n <= numbers[numbers.length - 1]) continue;
          if (numbers.length && n !== numbers[numbers.length - 1] + 1) problems.push(`${numbers[numbers.length - 1]} -> ${n}`);
          if (n % 7 === 3 && !text.endsWith(`line ${n}:   ${'wide '.repeat(40)}end`)) problems.push(`text of ${n}`);
          numbers.push(n);
        }
        if (terminal.scrollTop + terminal.clientHeight >= terminal.scrollHeight - 1) break;
        await scrollTo(terminal.scrollTop + terminal.clientHeight * 0.8);
      }
      return { first: numbers[0], last: numbers[numbers.length - 1], count: numbers.length, problems };
    });
    expect(seen).toEqual({ first: 0, last: count - 1, count, problems: [] });

    // The long lines wrap inside the terminal instead of widening it.
    const wrap = await page.locator('.terminal').evaluate((terminal) => ({
      scrollWidth: terminal.scrollWidth,
      clientWidth: terminal.clientWidth,
      tallest: Math.max(...[...terminal.querySelectorAll('.log-line')].map((line) => line.getBoundingClientRect().height)),
    }));
    expect(wrap.scrollWidth).toBe(wrap.clientWidth);
    expect(wrap.tallest).toBeGreaterThan(40);

    // A new line brings the end back into view, however far up the view was.
    await page.locator('.terminal').evaluate((terminal) => (terminal.scrollTop = 0));
    await emit('newest');
    await expect.poll(atEnd, { timeout: 10_000 }).toEqual({ last: 'newest', inSight: true, fromEnd: 0 });
  });

  it('shows exactly the newest 5,000 lines of a flood, in order', async () => {
    const { page } = await open({ answers: { get_log_history: { result: [] } } });
    const count = 7000;
    // Delivered in a few batches, as the shell hands a flood over.
    for (let from = 0; from < count; from += 1750) {
      await page.evaluate(
        ([from, to]) => {
          for (let i = from; i < to; i++) {
            window.__fakeBridge.emit('server-output', { id: '1733000000001', line: `line ${i}`, stream: 'stdout' });
          }
        },
        [from, from + 1750] as const,
      );
    }
    await openLogs(page);
    const shownLine = (which: 'first' | 'last') =>
      page.locator('.terminal').evaluate((terminal, which) => {
        const lines = terminal.querySelectorAll('.log-line');
        const line = lines[which === 'first' ? 0 : lines.length - 1];
        return line?.textContent!.slice(line.firstElementChild!.textContent!.length);
      }, which);
    await expect.poll(() => shownLine('last')).toBe(`line ${count - 1}`);
    await page.locator('.terminal').evaluate(async (terminal) => {
      terminal.scrollTop = 0;
      for (let i = 0; i < 5; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    await expect.poll(() => shownLine('first')).toBe(`line ${count - 5000}`);
  });

  it.each(['dark', 'light'] as const)('looks right in the %s scheme', async (colorScheme) => {
    const { page } = await open({ colorScheme });
    await openLogs(page);
    await page.waitForSelector('.log-line');
    await emit('GET /api/items?page=2 200 OK (3 ms)');
    await emit('Error: upstream http://localhost:9000 refused the connection', 'stderr');
    await emit(`GET /assets/${'very-long-file-name-'.repeat(8)}.js 200 OK`);
    await page.locator('.log-line', { hasText: 'very-long' }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    // Once the smooth scroll has reached the newest line.
    await page.waitForFunction(() => {
      const terminal = document.querySelector('.terminal')!;
      return terminal.scrollHeight - terminal.clientHeight - terminal.scrollTop < 1;
    });
    await page.screenshot({ path: screenshotPath(`log-view-${colorScheme}`) });
  });
});
