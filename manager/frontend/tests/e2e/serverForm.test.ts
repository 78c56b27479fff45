import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotPath, type OpenOptions } from './support/harness';
import { browserSuite } from './support/suite';
import { noPortDocs, runningBlog, stoppedShop } from './support/fixtures';

const suite = browserSuite();

async function open(options: OpenOptions = {}) {
  const app = await suite.open({
    ...options,
    answers: { get_servers: { result: [runningBlog, stoppedShop, noPortDocs] }, save_server: { result: null }, ...options.answers },
  });
  await app.page.waitForSelector('.server-card');
  return app;
}

const cardButton = (page: Page, name: string, title: string) =>
  page.locator('.server-card', { hasText: name }).locator(`button[title="${title}"]`);

const field = (page: Page, name: string) => page.locator(`.form-input[name="${name}"]`);

/** The form's inputs as the user sees them. */
const formValues = (page: Page) =>
  page.locator('form').evaluate((form: HTMLFormElement) =>
    Object.fromEntries(
      [...form.querySelectorAll('input')].map((input) => [input.name, input.type === 'checkbox' ? input.checked : input.value]),
    ),
  );

async function dialogText(page: Page) {
  const dialog = page.locator('.dialog-box');
  await dialog.waitFor();
  return {
    title: await dialog.locator('.dialog-title').textContent(),
    message: await dialog.locator('.dialog-message').textContent(),
  };
}

async function dismiss(page: Page) {
  await page.locator('.dialog-box button', { hasText: 'Dismiss' }).click();
  await page.locator('.dialog-overlay').waitFor({ state: 'detached' });
}

describe('server form', () => {
  it('creates a server under the time the form opened, with "webconfig.toml" for an empty file name', async () => {
    const opened = new Date('2025-05-06T07:08:09.123Z');
    const { page, bridge } = await open({ beforeLoad: (page) => page.clock.setFixedTime(opened) });
    await page.locator('.view-header button', { hasText: 'Add Server' }).click();

    expect(await page.locator('.view-header h3').textContent()).toBe('Create New Server');
    const groups = await page.locator('.form-group').evaluateAll((groups) =>
      groups.map((group) => {
        const input = group.querySelector('input')!;
        return [group.querySelector('label')!.textContent, input.name, input.className, input.placeholder];
      }),
    );
    expect(groups).toEqual([
      ['Display Name', 'name', 'form-input', 'e.g. Production Backend'],
      ['Project Root Path', 'path', 'form-input', 'C:\\Work\\my-project'],
      ['Configuration Filename', 'config_path', 'form-input', 'webconfig.toml'],
    ]);
    const checks = await page.locator('.checkbox-group').evaluateAll((tiles) =>
      tiles.map((tile) => {
        const input = tile.querySelector('input')!;
        const label = tile.querySelector('label')!;
        return [input.type, input.id, input.name, label.htmlFor, label.textContent];
      }),
    );
    expect(checks).toEqual([
      ['checkbox', 'auto_start', 'auto_start', 'auto_start', 'Auto-start server'],
      ['checkbox', 'verbose', 'verbose', 'verbose', 'Verbose output'],
    ]);
    expect(await page.locator('.form-actions button').evaluateAll((buttons) => buttons.map((b) => [b.className, b.getAttribute('type'), b.textContent]))).toEqual([
      ['btn', 'button', ' Cancel'],
      ['btn btn-primary', 'submit', ' Create Server'],
    ]);
    expect(await formValues(page)).toEqual({ name: '', path: '', config_path: '', auto_start: false, verbose: false });

    // A click on a tile's label toggles its checkbox.
    await page.locator('label[for="verbose"]').click();
    await field(page, 'name').fill('Blog');
    await field(page, 'path').fill('~/sites/blog');
    await page.locator('button[type="submit"]').click();
    await page.waitForSelector('.server-card');

    expect(await bridge.calls('save_server')).toEqual([
      {
        cmd: 'save_server',
        args: {
          config: {
            id: String(opened.getTime()),
            name: 'Blog',
            path: '~/sites/blog',
            config_path: 'webconfig.toml',
            auto_start: false,
            verbose: true,
          },
        },
        argCount: 2,
      },
    ]);
    // Back on the dashboard, which loads the list afresh.
    expect(await bridge.commands()).toEqual(['get_servers', 'save_server', 'get_servers']);
  });

  it('refuses an empty name or path, but takes blanks as typed', async () => {
    const { page, bridge } = await open();
    await page.locator('.view-header button', { hasText: 'Add Server' }).click();

    for (const [name, path] of [['', ''], ['Blog', ''], ['', '/srv/blog']]) {
      await field(page, 'name').fill(name);
      await field(page, 'path').fill(path);
      await page.locator('button[type="submit"]').click();
      expect(await dialogText(page)).toEqual({
        title: 'Validation Error',
        message: 'Name and Path are required to save a server configuration.',
      });
      await dismiss(page);
    }
    expect(await bridge.count('save_server')).toBe(0);

    // The check does not trim; Enter in a field submits like the button.
    await field(page, 'name').fill('  ');
    await field(page, 'path').fill(' ');
    await field(page, 'config_path').fill('   ');
    await field(page, 'path').press('Enter');
    await page.waitForSelector('.server-card');
    const [call] = await bridge.calls('save_server');
    expect(call.args.config).toEqual({
      id: expect.stringMatching(/^\d{13}$/),
      name: '  ',
      path: ' ',
      config_path: 'webconfig.toml',
      auto_start: false,
      verbose: false,
    });
  });

  it('edits a record under its own id, sending the list entry\'s extra members along', async () => {
    const { verbose: _, ...withoutVerbose } = stoppedShop;
    const { page, bridge } = await open({ answers: { get_servers: { result: [runningBlog, withoutVerbose] } } });
    await cardButton(page, 'Shop API', 'Edit Settings').click();

    expect(await page.locator('.view-header h3').textContent()).toBe('Edit Server Configuration');
    expect(await page.locator('button[type="submit"]').textContent()).toBe(' Save Changes');
    expect(await formValues(page)).toEqual({
      name: 'Shop API',
      path: '$HOME/work/shop',
      config_path: 'shop.toml',
      auto_start: false,
      verbose: false,
    });

    await field(page, 'config_path').fill(' shop.toml ');
    await page.locator('label[for="auto_start"]').click();
    await page.locator('button[type="submit"]').click();
    await page.waitForSelector('.server-card');
    expect((await bridge.calls('save_server')).map((call) => call.args)).toEqual([
      {
        config: {
          id: stoppedShop.id,
          name: 'Shop API',
          path: '$HOME/work/shop',
          config_path: ' shop.toml ',
          auto_start: true,
          running: false,
          address: 'localhost:8080',
          verbose: false,
        },
      },
    ]);
  });

  it.each([
    ['without a file name', (({ config_path: _, ...rest }) => rest)(stoppedShop)],
    ['with a null file name', { ...stoppedShop, config_path: null }],
  ])('saves a record %s as "webconfig.toml"', async (_, record) => {
    const { page, bridge } = await open({ answers: { get_servers: { result: [record] } } });
    await cardButton(page, 'Shop API', 'Edit Settings').click();
    expect((await formValues(page)).config_path).toBe('');
    await page.locator('button[type="submit"]').click();
    await page.waitForSelector('.server-card');
    expect((await bridge.calls('save_server')).map((call) => call.args)).toEqual([
      { config: { ...stoppedShop, config_path: 'webconfig.toml' } },
    ]);
  });

  it('saves each copy under an id of its own, so a second copy never replaces the first', async () => {
    let time = new Date('2025-05-06T07:08:09Z').getTime();
    const { page, bridge } = await open({ beforeLoad: (page) => page.clock.setFixedTime(time) });

    const ids: string[] = [];
    for (let copy = 0; copy < 2; copy++) {
      await page.clock.setFixedTime((time += 1000));
      await cardButton(page, 'Blog', 'Copy Configuration').click();
      expect(await page.locator('.view-header h3').textContent()).toBe('Edit Server Configuration');
      expect(await formValues(page)).toEqual({
        name: 'Blog (Copy)',
        path: '/home/dev/sites/blog',
        config_path: 'webconfig.toml',
        auto_start: false,
        verbose: false,
      });
      await page.locator('button[type="submit"]').click();
      await page.waitForSelector('.server-card');
      const calls = await bridge.calls('save_server');
      expect(calls[copy].args).toEqual({
        config: { ...runningBlog, id: String(time), name: 'Blog (Copy)' },
      });
      ids.push((calls[copy].args.config as { id: string }).id);
    }
    expect(new Set([...ids, runningBlog.id]).size).toBe(3);
  });

  it('keeps the form and its input after a failed save, and saves the same record again', async () => {
    const { page, bridge, consoleLines } = await open({
      answers: { save_server: [{ error: 'Permission denied (os error 13)' }, { result: null }] },
    });
    await cardButton(page, 'Docs', 'Edit Settings').click();
    await field(page, 'name').fill('Docs site');
    await page.locator('button[type="submit"]').click();

    expect(await dialogText(page)).toEqual({
      title: 'Save Error',
      message: 'Failed to save server configuration: Permission denied (os error 13)',
    });
    expect(consoleLines.filter((line) => line.startsWith('error:'))).toEqual([
      'error: Failed to save: Permission denied (os error 13)',
    ]);
    await dismiss(page);
    expect(await page.locator('.view-header h3').textContent()).toBe('Edit Server Configuration');
    expect((await formValues(page)).name).toBe('Docs site');

    await page.locator('button[type="submit"]').click();
    await page.waitForSelector('.server-card');
    const calls = await bridge.calls('save_server');
    expect(calls).toHaveLength(2);
    expect(calls[1].args).toEqual(calls[0].args);
    expect(calls[1].args.config).toMatchObject({ id: noPortDocs.id, name: 'Docs site' });
  });

  it('Cancel leaves without saving or asking', async () => {
    const { page, bridge } = await open();
    await cardButton(page, 'Blog', 'Edit Settings').click();
    await field(page, 'name').fill('changed');
    await page.locator('.form-actions button', { hasText: 'Cancel' }).click();
    await page.waitForSelector('.server-card');
    expect(await bridge.count('save_server')).toBe(0);
    expect(await page.locator('.dialog-overlay').count()).toBe(0);
  });

  it.each(['dark', 'light'] as const)('looks right in the %s scheme', async (colorScheme) => {
    const { page } = await open({ colorScheme });
    await cardButton(page, 'Shop API', 'Edit Settings').click();
    await field(page, 'path').focus();
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await page.screenshot({ path: screenshotPath(`server-form-${colorScheme}`) });

    const look = await page.locator('label[for="verbose"]').evaluate((label) => {
      const style = getComputedStyle(label);
      return [style.marginBottom, style.cursor, style.fontWeight, style.fontSize];
    });
    expect(look).toEqual(['0px', 'pointer', '600', '11px']);
  });
});
