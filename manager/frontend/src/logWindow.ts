// Windowing for the log view: of thousands of kept lines only those near the
// visible part of the terminal, and those at its end, are in the page. Rows
// wrap, so their heights differ; each is measured once it has been shown and
// estimated until then. Written here because the view needs so little of a
// general virtual-list library and the page ships no other.

/** Rows [start, end) of a list. */
export interface RowRange {
  start: number;
  end: number;
}

/** What to render: row ranges in order, and the room of the rows left out. */
export interface RowPlan {
  ranges: RowRange[];
  /** Height of the rows left out before each range. */
  skipped: number[];
  /** Height of all rows. */
  total: number;
}

/** The visible band of the list, in pixels from the top of its first row. */
export interface Viewport {
  top: number;
  height: number;
}

/** Index of the row that holds `offset` (the last one for an offset past the end). */
function rowAt(prefix: Float64Array, count: number, offset: number): number {
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (prefix[mid] <= offset) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** Rows that meet the band [from, to); at least one row. */
function rowsIn(prefix: Float64Array, count: number, from: number, to: number): RowRange {
  const start = rowAt(prefix, count, from);
  let lo = start + 1;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (prefix[mid] >= to) hi = mid;
    else lo = mid + 1;
  }
  return { start, end: lo };
}

/**
 * Rows to render for the viewport, `overscan` pixels beyond it on either
 * side, and the last rows filling one viewport: the view keeps scrolling to
 * its end, so the newest rows are in place before the scroll arrives.
 */
export function planRows(slots: ArrayLike<number>, view: Viewport, overscan: number): RowPlan {
  const count = slots.length;
  const prefix = new Float64Array(count + 1);
  for (let i = 0; i < count; i++) prefix[i + 1] = prefix[i] + slots[i];
  const total = prefix[count];
  if (count === 0) return { ranges: [], skipped: [], total };

  const seen = rowsIn(prefix, count, view.top - overscan, view.top + view.height + overscan);
  const tail = rowsIn(prefix, count, total - view.height - overscan, total);
  const ranges = seen.end >= tail.start ? [{ start: Math.min(seen.start, tail.start), end: count }] : [seen, tail];
  const skipped = ranges.map((range, i) => prefix[range.start] - (i === 0 ? 0 : prefix[ranges[i - 1].end]));
  return { ranges, skipped, total };
}

/**
 * Per-row facts kept by row identity (rows are immutable objects that
 * successive lists share): a stable key for rendering and the row's measured
 * slot (height plus the gap before it). Unmeasured rows count as the mean
 * measured slot.
 */
export class RowHeights<T extends object> {
  private readonly keys = new WeakMap<T, number>();
  private slots = new WeakMap<T, number>();
  private nextKey = 0;
  private sum = 0;
  private count = 0;

  constructor(private readonly fallback: number) {}

  key(row: T): number {
    let key = this.keys.get(row);
    if (key === undefined) {
      key = this.nextKey++;
      this.keys.set(row, key);
    }
    return key;
  }

  estimate(): number {
    return this.count ? this.sum / this.count : this.fallback;
  }

  slot(row: T): number {
    return this.slots.get(row) ?? this.estimate();
  }

  /** Notes a row's measured slot; true when it differs from what its layout assumed. */
  measure(row: T, slot: number): boolean {
    const assumed = this.slot(row);
    const known = this.slots.get(row);
    if (known === undefined) this.count++;
    else this.sum -= known;
    this.sum += slot;
    this.slots.set(row, slot);
    return Math.abs(assumed - slot) >= 0.5;
  }

  /** Forgets every measurement (the width changed, so rows wrap anew); keys stay. */
  reset(): void {
    this.slots = new WeakMap();
    this.sum = 0;
    this.count = 0;
  }
}
