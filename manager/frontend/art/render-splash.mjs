// Renders splash.html into ../public/splash.png with Debian's Chromium.
// The picture is JPEG data under the name the splash page asks for: a
// photographic glow keeps far smaller as JPEG than as PNG.
import { chromium } from 'playwright-core';
import { fileURLToPath } from 'node:url';

const here = (name) => fileURLToPath(new URL(name, import.meta.url));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const page = await browser.newPage({ viewport: { width: 1024, height: 1024 } });
  await page.goto(`file://${here('splash.html')}`);
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: here('../public/splash.png'), type: 'jpeg', quality: 84 });
} finally {
  await browser.close();
}
