import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotPath, type Answers, type OpenOptions } from './support/harness';
import { browserSuite } from './support/suite';
import { runningBlog, stoppedShop } from './support/fixtures';

const suite = browserSuite();

const validConfig = '[server]\naddress = "127.0.0.1"\nport = 7701\n';
const saveButton = (page: Page) => page.locator('.view-header button');
const editorLines = (page: Page) => page.locator('.monaco-editor .view-lines');

/** The badge beside the Save button, or null when none shows. */
const badge = async (page: Page) => {
  const span = page.locator('.view-header > div > span');
  return (await span.count()) ? span.textContent() : null;
};
const squiggles = (page: Page) =>
  page.evaluate(() => ({
    errors: document.querySelectorAll('.monaco-editor .squiggly-error').length,
    warnings: document.querySelectorAll('.monaco-editor .squiggly-warning').length,
  }));
/** The text the editor shows, line by line, with its blanks as typed. */
const shownText = (page: Page) =>
  editorLines(page)
    .locator('.view-line')
    .evaluateAll((lines) =>
      lines
        .map((line) => [parseFloat((line as HTMLElement).style.top), (line.textContent ?? '').replace(/\u00a0/g, ' ')] as const)
        .sort(([a], [b]) => a - b)
        .map(([, text]) => text)
        .join('\n'),
    );

/** Opens the main page and the configuration editor of `name`, and waits until it can be typed in. */
async function openEditor(answers: Answers = {}, options: OpenOptions & { name?: string; waitForEditor?: boolean } = {}) {
  const app = await suite.open({
    ...options,
    answers: {
      get_servers: { result: [runningBlog, stoppedShop] },
      read_config_file: { result: validConfig },
      save_config_file: { result: null },
      ...answers,
    },
  });
  const { page } = app;
  await page.locator('.server-card', { hasText: options.name ?? 'Blog' }).locator('button[title="Edit Config File"]').click();
  if (options.waitForEditor !== false) await page.waitForSelector('.monaco-editor .view-line');
  return app;
}

/** Puts the cursor at the end of line `n` (counted from 1). */
async function endOfLine(page: Page, n: number) {
  await editorLines(page).locator('.view-line').nth(n - 1).click();
  await page.keyboard.press('End');
}

async function dialogText(page: Page) {
  const dialog = page.locator('.dialog-box');
  await dialog.waitFor();
  return [await dialog.locator('.dialog-title').textContent(), await dialog.locator('.dialog-message').textContent()];
}

const settledAnimations = (page: Page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState === 'finished'));

describe('configuration editor', () => {
  it('loads the file, marks its problems on the first check, and blocks Save while errors stand', async () => {
    const { page, bridge } = await openEditor({ read_config_file: { result: '[server]\naddress = "127.0.0.1"\nport = 77.1\n\n[[server.route]]\nifs = "./"\n' } }, { name: 'Shop API' });
    expect(await bridge.calls('read_config_file')).toEqual([{ cmd: 'read_config_file', args: { id: stoppedShop.id }, argCount: 2 }]);
    // "config.toml" whatever the file is called.
    expect(await page.locator('.view-header h3').textContent()).toBe('Editing: Shop API config.toml');
    await page.locator('.view-header span', { hasText: 'FIX ERRORS' }).waitFor();
    expect(await squiggles(page)).toEqual({ errors: 1, warnings: 1 });
    expect(await saveButton(page).isDisabled()).toBe(true);
    expect(await page.locator('.view-header span').evaluate((el) => {
      const style = getComputedStyle(el);
      return [style.color, style.fontSize, style.fontWeight, style.letterSpacing];
    })).toEqual(['rgb(248, 113, 113)', '11px', '700', '0.55px']);

    // The marker's message shows when the pointer rests on it.
    await page.locator('.squiggly-error').hover({ force: true });
    await page.locator('.monaco-hover', { hasText: 'Expected integer value' }).waitFor();
    await settledAnimations(page);
    await page.screenshot({ path: screenshotPath('config-editor-errors-dark') });
  });

  it('checks what the user types, 150 ms after typing stops, and saves the editor\'s exact text', async () => {
    const { page, bridge } = await openEditor();
    await page.waitForTimeout(400); // past the first check
    expect(await badge(page)).toBe(null);
    expect(await squiggles(page)).toEqual({ errors: 0, warnings: 0 });
    expect(await saveButton(page).isEnabled()).toBe(true);
    expect(await saveButton(page).textContent()).toBe(' Save Changes');

    await endOfLine(page, 3);
    await page.keyboard.type('x');
    await page.locator('.view-header span', { hasText: 'FIX ERRORS' }).waitFor();
    expect(await squiggles(page)).toEqual({ errors: 1, warnings: 0 });
    expect(await saveButton(page).isDisabled()).toBe(true);

    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => !document.querySelector('.view-header span'));
    expect(await squiggles(page)).toEqual({ errors: 0, warnings: 0 });

    // Warnings only: the other badge, and Save stays possible.
    await endOfLine(page, 2);
    await page.keyboard.press('Control+Shift+k');
    await page.locator('.view-header span', { hasText: 'SUGGESTIONS' }).waitFor();
    expect(await page.locator('.view-header span').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(251, 191, 36)');
    expect(await squiggles(page)).toEqual({ errors: 0, warnings: 1 });
    expect(await saveButton(page).isEnabled()).toBe(true);

    // Fast typing keeps every character, and Save takes the text of the
    // moment of the click, also when its check is still to come.
    await endOfLine(page, 2);
    await page.keyboard.press('Enter');
    const typed = 'name = "fast typing keeps every character"';
    await page.keyboard.type(typed);
    await saveButton(page).click();
    await page.waitForSelector('.server-card');
    expect(await bridge.calls('save_config_file')).toEqual([
      { cmd: 'save_config_file', args: { id: runningBlog.id, content: `[server]\nport = 7701\n${typed}\n` }, argCount: 2 },
    ]);
  });

  it('offers the headers and the section\'s keys, inserting snippets and replacing a typed "["', async () => {
    const { page, bridge } = await openEditor({ read_config_file: { result: '[server]\n' } });
    await endOfLine(page, 2);
    await page.keyboard.press('Control+Space');
    const rows = page.locator('.suggest-widget .monaco-list-row');
    await rows.first().waitFor();
    expect((await rows.allInnerTexts()).map((t) => t.split('\n')[0])).toEqual([
      '[[server.headers]]',
      '[[server.route]]',
      '[server]',
      'address',
      'port',
      'cache',
      'https',
      'name',
    ]);
    await page.screenshot({ path: screenshotPath('config-editor-completion') });

    // A key's snippet selects its default, so typing replaces it.
    await page.keyboard.type('por');
    await page.keyboard.press('Enter');
    await page.keyboard.type('8080');
    await page.keyboard.press('Escape');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    // Typing "[" opens the headers; the choice replaces the typed "[".
    await page.keyboard.type('[[server.r');
    await page.locator('.suggest-widget .monaco-list-row.focused', { hasText: '[[server.route]]' }).waitFor();
    await page.keyboard.press('Enter');
    await page.locator('.view-header span', { hasText: 'SUGGESTIONS' }).waitFor();
    // The editor draws the accepted choice on a later frame.
    await expect.poll(() => shownText(page)).toBe('[server]\nport = 8080\n[[server.route]]');

    // After a "=" only words of the text are offered.
    await page.keyboard.press('Enter');
    await page.keyboard.type('ifs = ');
    await page.keyboard.press('Control+Space');
    await rows.first().waitFor();
    const words = (await rows.allInnerTexts()).map((t) => t.split('\n')[0]);
    expect(words).not.toContain('[server]');
    expect(words).toEqual(expect.arrayContaining(['server', 'port', 'route']));
    await page.keyboard.press('Escape');
    await page.keyboard.type('"./"');

    await saveButton(page).click();
    await page.waitForSelector('.server-card');
    expect((await bridge.calls('save_config_file'))[0].args.content).toBe('[server]\nport = 8080\n[[server.route]]\nifs = "./"');
  });

  it.each([
    ['a failed load', { error: 'Configuration file not found' }, 'Configuration file not found'],
    // An answer that is not a text fails like a failed load, rather than in the editor.
    ['a null answer', { result: null }, 'Unexpected answer from read_config_file: null'],
    ['an object answer', { result: {} }, 'Unexpected answer from read_config_file: {}'],
    ['a number answer', { result: 42 }, 'Unexpected answer from read_config_file: 42'],
  ])('reports %s, then lets the user write a new file', async (_, answer, error) => {
    const { page, bridge } = await openEditor({ read_config_file: answer });
    expect(await dialogText(page)).toEqual(['Load Error', `Failed to read configuration file: ${error}`]);
    await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
    // The empty text lacks its [server] section.
    await page.locator('.view-header span', { hasText: 'FIX ERRORS' }).waitFor();
    expect(await saveButton(page).isDisabled()).toBe(true);

    await editorLines(page).click();
    await page.keyboard.insertText(validConfig);
    await page.waitForFunction(() => !document.querySelector('.view-header span'));
    await saveButton(page).click();
    await page.waitForSelector('.server-card');
    expect((await bridge.calls('save_config_file')).map((c) => c.args)).toEqual([{ id: runningBlog.id, content: validConfig }]);
  });

  it('shows "Saving..." during a save and keeps the text after a failed one', async () => {
    const { page, bridge } = await openEditor({ save_config_file: [{ hold: true }, { result: null }] });
    await endOfLine(page, 3);
    await page.keyboard.type('1');
    await saveButton(page).click();
    expect(await saveButton(page).textContent()).toBe('Saving...');
    expect(await saveButton(page).isDisabled()).toBe(true);
    await bridge.release('save_config_file', { error: 'Access is denied. (os error 5)' });
    expect(await dialogText(page)).toEqual(['Save Error', 'Failed to save configuration: Access is denied. (os error 5)']);
    expect(await saveButton(page).textContent()).toBe(' Save Changes');
    await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
    expect(await shownText(page)).toBe('[server]\naddress = "127.0.0.1"\nport = 77011\n');

    await saveButton(page).click();
    await page.waitForSelector('.server-card');
    expect((await bridge.calls('save_config_file')).map((c) => c.args.content)).toEqual([
      '[server]\naddress = "127.0.0.1"\nport = 77011\n',
      '[server]\naddress = "127.0.0.1"\nport = 77011\n',
    ]);
  });

  it('a file that arrives after the editor replaces its text as one undoable edit, without a check', async () => {
    const { page } = await openEditor({ read_config_file: { hold: true } });
    // The first check finds the empty text.
    await page.locator('.view-header span', { hasText: 'FIX ERRORS' }).waitFor();
    await editorLines(page).click();
    await page.keyboard.insertText('typed early');
    await suite.app.bridge.release('read_config_file', { result: validConfig });
    await page.waitForFunction(() => document.querySelector('.view-lines')?.textContent?.includes('7701'));
    expect(await shownText(page)).toBe(validConfig);
    // The typed text's check is still pending and runs on what was typed.
    await page.waitForTimeout(300);
    expect(await badge(page)).toBe('FIX ERRORS');
    await page.keyboard.press('Control+z');
    await page.waitForFunction(() => !document.querySelector('.view-lines')?.textContent?.includes('7701'));
    expect(await shownText(page)).toBe('typed early');
  });
});

describe('typing over a selection', () => {
  // Chromium takes the keys through EditContext; without it, as in WebKitGTK
  // (the desktop program's engine), the editor takes them from a hidden
  // textarea into which it copies its selection.
  const withoutEditContext = async (page: Page) => {
    await page.addInitScript(() => {
      delete (window as { EditContext?: unknown }).EditContext;
    });
  };

  it.each([
    ['through EditContext', false],
    ['through the textarea, as in WebKit', true],
  ])('keeps every key typed over a backward or a forward selection, %s', async (_, textarea) => {
    const { page } = await openEditor(
      { read_config_file: { result: '[server]\nport = 8081\n' } },
      { beforeLoad: textarea ? withoutEditContext : undefined },
    );
    expect(await page.locator('.monaco-editor textarea.inputarea').count()).toBe(textarea ? 1 : 0);
    const steps: [string, string[], string, string][] = [
      // what is selected, the keys that select it from the line's end, what is typed, the line then
      ['the word, backward', ['Control+Shift+ArrowLeft'], '9090', 'port = 9090'],
      ['four characters, backward', Array(4).fill('Shift+ArrowLeft'), '7070', 'port = 7070'],
      ['the word, forward', ['Control+ArrowLeft', 'Control+Shift+ArrowRight'], '5050', 'port = 5050'],
      ['the line, backward', ['Shift+Home'], '6060', '6060'],
    ];
    for (const [what, keys, typed, line] of steps) {
      await endOfLine(page, 2);
      for (const key of keys) await page.keyboard.press(key);
      await page.keyboard.type(typed);
      await expect.poll(() => shownText(page), { message: what, timeout: 5000 }).toBe(`[server]\n${line}\n`);
    }
  });
});

describe('leaving the editor', () => {
  const back = (page: Page) => page.locator('.header button[title="Back to Dashboard"]').click();
  const editEntry = (page: Page) =>
    page.locator('.server-card', { hasText: 'Blog' }).locator('button[title="Edit Config File"]').click();
  const unsavedChanges = ['Unsaved Changes', 'Are you sure you want to leave the editor? The changes you have not saved will be lost.'];
  const dialogButtons = (page: Page) => page.locator('.dialog-box button').allTextContents();
  const focusedButton = (page: Page) => page.evaluate(() => document.activeElement?.textContent);
  const dialogGone = (page: Page) => page.waitForFunction(() => !document.querySelector('.dialog-overlay'));
  /** Whether a dialog shows once the page has drawn twice more. */
  const dialogShown = (page: Page) =>
    page.evaluate(
      () =>
        new Promise<boolean>((resolve) =>
          requestAnimationFrame(() => requestAnimationFrame(() => resolve(!!document.querySelector('.dialog-overlay')))),
        ),
    );

  it('Back with unsaved changes asks first; staying is the default and keeps them, leaving drops them', async () => {
    const { page, bridge } = await openEditor({}, { colorScheme: 'dark' });
    // Nothing changed: Back leaves at once.
    await back(page);
    expect(await dialogShown(page)).toBe(false);
    await page.waitForSelector('.server-card');

    await editEntry(page);
    await page.waitForSelector('.monaco-editor .view-line');
    await endOfLine(page, 3);
    await page.keyboard.type('2');
    await back(page);
    expect(await dialogText(page)).toEqual(unsavedChanges);
    expect(await dialogButtons(page)).toEqual(['Cancel', 'Confirm']);
    expect(await focusedButton(page)).toBe('Cancel');
    await settledAnimations(page);
    await page.screenshot({ path: screenshotPath('config-editor-leave-dark') });

    // Enter on the default button, Escape and a click beside the dialog: the view stays with the text.
    const stays = async () => {
      await dialogGone(page);
      expect(await page.locator('.view-header h3').textContent()).toBe('Editing: Blog config.toml');
      expect(await shownText(page)).toBe('[server]\naddress = "127.0.0.1"\nport = 77012\n');
    };
    await page.keyboard.press('Enter');
    await stays();
    await back(page);
    await page.locator('.dialog-box').waitFor();
    await page.keyboard.press('Escape');
    await stays();
    await page.emulateMedia({ colorScheme: 'light' });
    await back(page);
    await page.locator('.dialog-box').waitFor();
    await settledAnimations(page);
    await page.screenshot({ path: screenshotPath('config-editor-leave-light') });
    await page.locator('.dialog-overlay').click({ position: { x: 5, y: 5 } });
    await stays();

    // Confirm leaves without saving; the view opened again shows the file.
    await back(page);
    await page.locator('.dialog-box button', { hasText: 'Confirm' }).click();
    await page.waitForSelector('.server-card');
    expect(await dialogShown(page)).toBe(false);
    expect(await bridge.count('save_config_file')).toBe(0);
    await editEntry(page);
    await page.waitForSelector('.monaco-editor .view-line');
    expect(await shownText(page)).toBe(validConfig);
  });

  it.each([
    ['a file typed in and undone', validConfig, 'type and undo'],
    // The editor puts a text that comes after it is ready in with its own line ends.
    ['a file with CRLF line ends that came after the editor', '[server]\r\naddress = "127.0.0.1"\r\nport = 7701\r\n', 'late'],
  ] as const)('Back leaves at once from %s', async (_, file, how) => {
    const { page, bridge } = await openEditor({ read_config_file: how === 'late' ? { hold: true } : { result: file } });
    if (how === 'late') {
      await bridge.release('read_config_file', { result: file });
      await page.waitForFunction(() => document.querySelector('.view-lines')?.textContent?.includes('7701'));
    } else {
      await endOfLine(page, 3);
      await page.keyboard.type('12');
      await page.keyboard.press('Control+z');
      await expect.poll(() => shownText(page), { timeout: 5000 }).toBe(validConfig);
    }
    await back(page);
    expect(await dialogShown(page)).toBe(false);
    await page.waitForSelector('.server-card');
  });

  it('Back during a save waits for it: a written file leaves without a question, a failed save stays with its error', async () => {
    const { page, bridge } = await openEditor({ save_config_file: [{ hold: true }, { hold: true }] });
    await endOfLine(page, 3);
    await page.keyboard.type('3');
    await saveButton(page).click();
    await back(page);
    expect(await dialogShown(page)).toBe(false);
    await bridge.release('save_config_file', { error: 'Access is denied. (os error 5)' });
    expect(await dialogText(page)).toEqual(['Save Error', 'Failed to save configuration: Access is denied. (os error 5)']);
    await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
    expect(await shownText(page)).toBe('[server]\naddress = "127.0.0.1"\nport = 77013\n');

    await saveButton(page).click();
    await bridge.waitForCalls('save_config_file', 2);
    await back(page);
    expect(await dialogShown(page)).toBe(false);
    await bridge.release('save_config_file', { result: null });
    await page.waitForSelector('.server-card');
    expect(await dialogShown(page)).toBe(false);
  });

  it('after a failed load, Back leaves the empty editor at once and asks once something is typed', async () => {
    const { page } = await openEditor({ read_config_file: { error: 'Configuration file not found' } });
    await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
    await back(page);
    expect(await dialogShown(page)).toBe(false);
    await page.waitForSelector('.server-card');
    await editEntry(page);
    await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
    await editorLines(page).click();
    await page.keyboard.type('[server]');
    await back(page);
    expect(await dialogText(page)).toEqual(unsavedChanges);
  });
});

describe('loading the code editor', () => {
  it('comes from the page\'s own origin, once per page, with its worker', async () => {
    const { page, foreignRequests } = await openEditor();
    const files = suite.site.requests.map((r) => r.file);
    expect(suite.site.requests.filter((r) => r.fallback)).toEqual([]);
    const editorFiles = files.filter((f) => /^assets\/(monacoCore-[\w-]+\.(js|css)|editor\.worker-[\w-]+\.js)$/.test(f));
    expect(editorFiles).toHaveLength(3);
    await page.waitForTimeout(400);
    expect(suite.app.consoleLines.filter((l) => !l.startsWith('log:'))).toEqual([]);

    // A second opening creates its editor at once from the loaded chunk.
    await page.locator('.header button[title="Back to Dashboard"]').click();
    await page.locator('.server-card', { hasText: 'Blog' }).locator('button[title="Edit Config File"]').click();
    await page.waitForSelector('.monaco-editor .view-line');
    expect(suite.site.requests.filter((r) => r.file.startsWith('assets/monacoCore-'))).toHaveLength(2);
    expect(foreignRequests).toEqual([]);

    const fresh = await suite.openAnother({ answers: { get_servers: { result: [runningBlog] } } });
    await fresh.page.waitForSelector('.server-card');
    expect(await fresh.page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name).filter((n) => /monaco|worker/.test(n)))).toEqual([]);
  });

  it('keeps showing "Loading..." after a failed load, until the page is loaded again', async () => {
    const app = await suite.open({ answers: { get_servers: { result: [runningBlog] }, read_config_file: { result: validConfig } } });
    const { page, bridge } = app;
    await page.route(/\/assets\/monacoCore-[\w-]+\.js$/, (route) => route.abort('internetdisconnected'));
    const openView = () => page.locator('.server-card', { hasText: 'Blog' }).locator('button[title="Edit Config File"]').click();
    const failures = () => suite.app.consoleLines.filter((l) => l.startsWith('error: The code editor could not be loaded:'));
    await openView();
    await expect.poll(failures).toHaveLength(1);
    expect(await page.locator('.view-container section').innerText()).toBe('Loading...');

    await saveButton(page).click();
    expect(await dialogText(page)).toEqual(['Save Error', 'Failed to save configuration: Error: the code editor has not loaded']);
    expect(await bridge.count('save_config_file')).toBe(0);
    await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
    await page.screenshot({ path: screenshotPath('config-editor-not-loaded') });

    // The network comes back: the page still does not try again.
    await page.unrouteAll();
    const requestsBefore = suite.site.requests.length;
    await page.locator('.header button[title="Back to Dashboard"]').click();
    await openView();
    await expect.poll(failures).toHaveLength(2);
    expect(await page.locator('.view-container section').innerText()).toBe('Loading...');
    expect(suite.site.requests.slice(requestsBefore).filter((r) => r.file.startsWith('assets/monacoCore-'))).toEqual([]);
  });

  it('drops a load for a view that is gone, and touches no editor that is gone', async () => {
    const app = await suite.open({ answers: { get_servers: { result: [runningBlog] }, read_config_file: { result: validConfig } } });
    const { page } = app;
    const openView = () => page.locator('.server-card', { hasText: 'Blog' }).locator('button[title="Edit Config File"]').click();
    const back = () => page.locator('.header button[title="Back to Dashboard"]').click();
    // Away before the editor has loaded.
    await openView();
    await back();
    // Away within the 300 ms before the first check.
    await openView();
    await page.waitForSelector('.monaco-editor .view-line');
    await back();
    await page.waitForTimeout(500);
    expect(app.consoleLines.filter((l) => l.startsWith('error:'))).toEqual([]);
    expect(app.pageErrors).toEqual([]);
  });

  it('works on the page\'s thread when its worker cannot start', async () => {
    const app = await suite.open({ answers: { get_servers: { result: [runningBlog] }, read_config_file: { result: validConfig } } });
    const { page } = app;
    await page.route(/\/assets\/editor\.worker-[\w-]+\.js$/, (route) => route.abort('blockedbyclient'));
    await page.locator('button[title="Edit Config File"]').click();
    await page.waitForSelector('.monaco-editor .view-line');
    await endOfLine(page, 3);
    await page.keyboard.type('x');
    await page.locator('.view-header span', { hasText: 'FIX ERRORS' }).waitFor();
    // Word suggestions are the worker's job, done here on the page's thread.
    await page.keyboard.type(' = ');
    await page.keyboard.press('Control+Space');
    await page.locator('.suggest-widget .monaco-list-row', { hasText: 'address' }).waitFor();
    expect(app.consoleLines.some((l) => l.startsWith('warning: The editor worker did not start:'))).toBe(true);
  });
});

describe('editor theme', () => {
  it('follows the system colour scheme, also when it changes while the view is open', async () => {
    const { page } = await openEditor({ read_config_file: { result: '[server]\nport = 7701\n\n[[server.route]]\nifs = "./"\n' } }, { colorScheme: 'dark' });
    const look = () =>
      page.evaluate(() => ({
        theme: document.querySelector('.monaco-editor')!.classList.contains('vs-dark') ? 'vs-dark' : document.querySelector('.monaco-editor')!.classList.contains('vs') ? 'vs' : '?',
        background: getComputedStyle(document.querySelector('.monaco-editor-background')!).backgroundColor,
      }));
    expect(await look()).toEqual({ theme: 'vs-dark', background: 'rgb(30, 30, 30)' });
    await page.locator('.view-header span', { hasText: 'SUGGESTIONS' }).waitFor();
    await page.screenshot({ path: screenshotPath('config-editor-suggestions-dark') });

    await page.emulateMedia({ colorScheme: 'light' });
    await expect.poll(look).toEqual({ theme: 'vs', background: 'rgb(255, 255, 254)' });
    await settledAnimations(page);
    await page.screenshot({ path: screenshotPath('config-editor-suggestions-light') });

    await endOfLine(page, 2);
    await page.keyboard.type('x');
    await page.locator('.view-header span', { hasText: 'FIX ERRORS' }).waitFor();
    await page.screenshot({ path: screenshotPath('config-editor-errors-light') });

    await page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(look).toEqual({ theme: 'vs-dark', background: 'rgb(30, 30, 30)' });
  });
});
