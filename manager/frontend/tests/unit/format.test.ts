import { afterAll, beforeAll, describe, expect, it } from 'vitest';

// Local time is New York's for these cases; Node reads TZ when it changes.
const zone = process.env.TZ;
beforeAll(() => {
  process.env.TZ = 'America/New_York';
});
afterAll(() => {
  process.env.TZ = zone;
});

describe('formatLastSaved', () => {
  it.each([
    [Date.UTC(2025, 11, 15, 0, 40, 12), 'Dec 14, 2025, 07:40:12 PM'],
    [Date.UTC(2026, 0, 2, 5, 5, 9), 'Jan 2, 2026, 12:05:09 AM'],
    [Date.UTC(2025, 6, 4, 16, 0, 0), 'Jul 4, 2025, 12:00:00 PM'],
  ])('writes %d as "%s"', async (milliseconds, text) => {
    const { formatLastSaved } = await import('../../src/format');
    expect(formatLastSaved(milliseconds).replace(/\u202f/g, ' ')).toBe(text);
  });

  it.each([null, undefined, 0])('writes nothing for %s', async (value) => {
    const { formatLastSaved } = await import('../../src/format');
    expect(formatLastSaved(value)).toBe('');
  });
});

describe('formatTimeOfDay', () => {
  it('writes a time of day, and never throws on a text that is no time', async () => {
    const { formatTimeOfDay } = await import('../../src/format');
    expect(formatTimeOfDay('2025-03-01T00:30:05.000Z')).toMatch(/\d{1,2}\D30\D05/);
    expect(formatTimeOfDay('not a time')).toBe('Invalid Date');
  });
});
