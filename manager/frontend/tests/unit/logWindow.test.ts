import { describe, expect, it } from 'vitest';
import { planRows, RowHeights } from '../../src/logWindow';

const uniform = (count: number, slot = 20) => new Array<number>(count).fill(slot);

describe('planRows', () => {
  it('renders nothing for an empty list', () => {
    expect(planRows([], { top: 0, height: 400 }, 100)).toEqual({ ranges: [], skipped: [], total: 0 });
  });

  it('renders everything when the list is shorter than the view', () => {
    expect(planRows(uniform(5), { top: 0, height: 400 }, 100)).toEqual({
      ranges: [{ start: 0, end: 5 }],
      skipped: [0],
      total: 100,
    });
  });

  it.each([
    // view at the top: its rows plus overscan, then the tail after a gap
    [{ top: 0, height: 200 }, [{ start: 0, end: 15 }, { start: 85, end: 100 }], [0, 1400]],
    // view in the middle: rows [45, 55) and 5 rows of overscan on either side
    [{ top: 900, height: 200 }, [{ start: 40, end: 60 }, { start: 85, end: 100 }], [800, 500]],
    // view near the end merges with the tail
    [{ top: 1500, height: 200 }, [{ start: 70, end: 100 }], [1400]],
    // a view past the end (the list just shrank) still renders the tail
    [{ top: 5000, height: 200 }, [{ start: 85, end: 100 }], [1700]],
  ])('view %o renders %o', (view, ranges, skipped) => {
    const plan = planRows(uniform(100), view, 100);
    expect(plan.ranges).toEqual(ranges);
    expect(plan.skipped).toEqual(skipped);
    expect(plan.total).toBe(2000);
  });

  it('accounts for rows of different heights, so the skipped room matches the rows left out', () => {
    const slots = [20, 60, 20, 100, 20, 20, 40, 20, 20, 20];
    const plan = planRows(slots, { top: 100, height: 40 }, 0);
    // Rows start at 0, 20, 80, 100, 200, ...: rows 3 and 4 meet [100, 140).
    expect(plan.ranges[0]).toEqual({ start: 3, end: 4 });
    expect(plan.skipped[0]).toBe(100);
    const left = plan.ranges.reduce((sum, r, i) => sum + plan.skipped[i] + slots.slice(r.start, r.end).reduce((a, b) => a + b, 0), 0);
    expect(left).toBe(plan.total);
  });
});

describe('RowHeights', () => {
  it('gives each row a stable key of its own, also after a reset', () => {
    const heights = new RowHeights<object>(20);
    const [a, b] = [{}, {}];
    const keyA = heights.key(a);
    expect(heights.key(b)).not.toBe(keyA);
    heights.reset();
    expect(heights.key(a)).toBe(keyA);
  });

  it('estimates unmeasured rows by the mean measured slot and reports changed layouts', () => {
    const heights = new RowHeights<object>(20);
    const [a, b, c] = [{}, {}, {}];
    expect(heights.slot(a)).toBe(20);
    expect(heights.measure(a, 20.2)).toBe(false);
    expect(heights.measure(b, 60.2)).toBe(true);
    expect(heights.slot(c)).toBeCloseTo(40.2);
    // Measuring again with the same height changes nothing.
    expect(heights.measure(b, 60.2)).toBe(false);
    expect(heights.slot(c)).toBeCloseTo(40.2);
    expect(heights.measure(b, 20.2)).toBe(true);
    expect(heights.slot(c)).toBeCloseTo(20.2);
    heights.reset();
    expect(heights.slot(a)).toBe(20);
  });
});
