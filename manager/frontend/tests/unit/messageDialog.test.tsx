import { describe, expect, it } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import MessageDialog from '../../src/components/MessageDialog';
import type { DialogType } from '../../src/types';

const render = (title: string, message: string, type?: DialogType) =>
  renderToStaticMarkup(<MessageDialog title={title} message={message} type={type} />);

const buttons = (html: string) => [...html.matchAll(/<button class="([^"]+)"[^>]*>([^<]*)<\/button>/g)].map((m) => [m[1], m[2]]);
const title = (html: string) => /<h3 class="dialog-title">([^<]*)<\/h3>/.exec(html)?.[1];

describe('MessageDialog', () => {
  it('renders nothing without title and message', () => {
    expect(render('', '')).toBe('');
  });

  it.each([
    ['error', 'Notice'],
    ['info', 'Notification'],
    ['confirm', 'Notification'],
    [undefined, 'Notification'],
  ] as const)('without a title, type %s is headed "%s"', (type, heading) => {
    expect(title(render('', 'Something happened', type))).toBe(heading);
  });

  it('offers Cancel then Confirm for a question, Dismiss otherwise', () => {
    expect(buttons(render('Delete Configuration', 'Sure?', 'confirm'))).toEqual([
      ['btn', 'Cancel'],
      ['btn btn-primary', 'Confirm'],
    ]);
    for (const type of ['info', 'error'] as const) {
      expect(buttons(render('T', 'M', type))).toEqual([['btn btn-primary', 'Dismiss']]);
    }
  });

  it('shows title and message as text, never as markup', () => {
    const html = render('<b>x</b>', '<img src=x onerror="alert(1)">');
    expect(html).not.toContain('<img');
    expect(html).not.toContain('<b>');
    expect(title(html)).toBe('&lt;b&gt;x&lt;/b&gt;');
    expect(html).toContain('&lt;img src=x onerror=&quot;alert(1)&quot;&gt;');
  });
});
