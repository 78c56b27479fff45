// Measures the log view under a server that prints fast: 5,000 lines already
// kept, then 1,000 "server-output" events a second for 10 seconds, each event
// in a task of its own as the shell delivers them. Prints frames per second,
// frame intervals and the longest main-thread tasks. Not a test: run it by
// hand after `npm run build`:
//
//   npx vite-node bench/logView.ts [--seconds N] [--rate LINES_PER_SECOND] [--no-view]
//
// --no-view leaves the dashboard shown: what collecting the lines costs alone.
import { distDir, launchBrowser, openPage } from '../tests/e2e/support/harness';
import { serveFolder } from '../tests/e2e/support/static-server';
import { server } from '../tests/e2e/support/fixtures';

function option(name: string, fallback: number): number {
  const at = process.argv.indexOf(`--${name}`);
  return at >= 0 ? Number(process.argv[at + 1]) : fallback;
}
const seconds = option('seconds', 10);
const rate = option('rate', 1000);
const kept = 5000;
const withView = !process.argv.includes('--no-view');

const busy = server({ id: '1', name: 'Busy', running: true, address: 'localhost:7701' });

const browser = await launchBrowser();
const site = await serveFolder(distDir);
try {
  const app = await openPage(browser, site, { answers: { get_servers: { result: [busy] } } });
  const { page } = app;
  await page.waitForSelector('.server-card');

  // The kept lines arrive before the view opens, so no history is loaded.
  await page.evaluate((count) => {
    for (let i = 0; i < count; i++) {
      const line = i % 10 === 9 ? `kept ${i} ` + 'a fairly long line that wraps '.repeat(8) : `kept ${i} GET /assets/app.js 200`;
      window.__fakeBridge.emit('server-output', { id: '1', line, stream: i % 7 === 0 ? 'stderr' : 'stdout' });
    }
  }, kept);
  if (withView) {
    await page.locator('button[title="View Logs"]').click();
    await page.waitForSelector('.terminal .log-line');
  }
  await page.waitForTimeout(1500);

  // The main thread's CPU time tells the view's cost apart from a busy machine.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const cpu = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name: string) => metrics.find((m) => m.name === name)?.value ?? 0;
    return { thread: value('ThreadTime'), script: value('ScriptDuration'), layout: value('LayoutDuration') + value('RecalcStyleDuration') };
  };
  const before = await cpu();

  const result = await page.evaluate(
    ({ seconds, rate }) =>
      new Promise<Record<string, number>>((resolve) => {
        const longTasks: number[] = [];
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) longTasks.push(entry.duration);
        });
        observer.observe({ type: 'longtask' });

        const frames: number[] = [];
        let measuring = true;
        const onFrame = (time: number) => {
          frames.push(time);
          if (measuring) requestAnimationFrame(onFrame);
        };
        requestAnimationFrame(onFrame);

        // Many timers with one event per tick: every event is a task of its
        // own, and the emitter never sends more than the rate allows.
        const total = seconds * rate;
        const start = performance.now();
        let sent = 0;
        const timers: number[] = [];
        let bottomGaps = 0;
        let bottomSamples = 0;
        const terminal = document.querySelector('.terminal');
        const tick = () => {
          const due = Math.min(total, Math.floor(((performance.now() - start) * rate) / 1000));
          if (sent >= due) return;
          const n = sent++;
          const line = n % 10 === 9 ? `live ${n} ` + 'a fairly long line that wraps '.repeat(8) : `live ${n} GET /api/items?page=${n} 200`;
          window.__fakeBridge.emit('server-output', { id: '1', line, stream: n % 7 === 0 ? 'stderr' : 'stdout' });
          if (terminal && n % 100 === 0) {
            bottomGaps += terminal.scrollHeight - terminal.clientHeight - terminal.scrollTop;
            bottomSamples++;
          }
          if (sent === total) finish();
        };
        const timerCount = Math.max(1, Math.ceil((rate * 2) / 100));
        for (let i = 0; i < timerCount; i++) timers.push(window.setInterval(tick, 10));

        const finish = () => {
          const elapsed = performance.now() - start;
          timers.forEach((t) => clearInterval(t));
          // Let the last lines reach the screen before reading it.
          setTimeout(() => {
            measuring = false;
            observer.disconnect();
            const gaps = frames.slice(1).map((t, i) => t - frames[i]).sort((a, b) => a - b);
            const timing = {
              eventsSent: sent,
              seconds: elapsed / 1000,
              framesPerSecond: (frames.length - 1) / ((frames[frames.length - 1] - frames[0]) / 1000),
              frameMedianMs: gaps[Math.floor(gaps.length / 2)],
              frameP99Ms: gaps[Math.floor(gaps.length * 0.99)],
              frameMaxMs: gaps[gaps.length - 1],
              longTasks: longTasks.length,
              longestTaskMs: longTasks.length ? Math.max(...longTasks) : 0,
              longTaskTotalMs: longTasks.reduce((a, b) => a + b, 0),
            };
            if (!terminal) return resolve(timing);
            const lines = [...terminal.querySelectorAll(':scope > .log-line')];
            const last = lines[lines.length - 1];
            const box = terminal.getBoundingClientRect();
            const lastBox = last.getBoundingClientRect();
            resolve({
              ...timing,
              linesInPage: lines.length,
              lastLineIsNewest: last.textContent!.includes(`live ${total - 1} `) ? 1 : 0,
              lastLineVisible: lastBox.bottom <= box.bottom && lastBox.top >= box.top ? 1 : 0,
              meanPixelsFromBottom: bottomGaps / bottomSamples,
            });
          }, 1000);
        };
      }),
    { seconds, rate },
  );

  const after = await cpu();
  // Seconds of CPU (or of script, layout) per second of the run.
  result.mainThreadCpuShare = (after.thread - before.thread) / result.seconds;
  result.scriptShare = (after.script - before.script) / result.seconds;
  result.styleAndLayoutShare = (after.layout - before.layout) / result.seconds;
  console.log(`${withView ? 'log view' : 'dashboard (no log view)'}, ${kept} kept lines, ${rate} new lines/s for ${seconds} s (Chromium headless, 800 x 600):`);
  for (const [name, value] of Object.entries(result)) {
    console.log(`  ${name}: ${Number.isInteger(value) ? value : value.toFixed(name.endsWith('Share') ? 2 : 1)}`);
  }
  await app.close();
} finally {
  await browser.close();
  await site.close();
}
