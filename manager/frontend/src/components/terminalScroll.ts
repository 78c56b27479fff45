// The log terminal's scrolling, one hook per concern: catching up once per
// animation frame, measuring lines as they appear, following the newest
// line, and holding the line at the top of the view while a new width
// rewraps the lines. `Terminal` puts them together.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import type { RowHeights, Viewport } from '../logWindow';

/** How long a change of width keeps the line at the top of the view in place. */
const ANCHOR_HOLD_MS = 500;

export type LineRef = (line: HTMLDivElement | null) => void;

/** What the terminal shows: a list and the visible band of it. */
export interface Shown<T> {
  logs: readonly T[];
  view: Viewport;
}

/** Layout values of the terminal, read from its style when it is measured. */
export interface TerminalGeometry {
  /** The terminal's top padding, above the first line. */
  padTop: number;
  /** The room between two lines (their margins overlap). */
  lineGap: number;
}

/**
 * The list and viewport to show, caught up once per animation frame: a busy
 * server delivers many lines between two frames, so new lists, scrolling and
 * measuring only note what the next frame shows, which renders them together,
 * lays out once and scrolls once.
 */
export function useFrameCatchUp<T>(logs: readonly T[]): { shown: Shown<T>; showView: (view: Viewport) => void } {
  const [shown, setShown] = useState<Shown<T>>({ logs, view: { top: 0, height: 0 } });
  const next = useRef({ ...shown, frame: 0 });

  const requestFrame = useCallback(() => {
    if (next.current.frame) return;
    next.current.frame = requestAnimationFrame(() => {
      next.current.frame = 0;
      const { logs, view } = next.current;
      flushSync(() => setShown({ logs, view }));
    });
  }, []);
  useEffect(() => () => cancelAnimationFrame(next.current.frame), []);

  useEffect(() => {
    next.current.logs = logs;
    requestFrame();
  }, [logs, requestFrame]);

  const showView = useCallback(
    (view: Viewport) => {
      next.current.view = view;
      requestFrame();
    },
    [requestFrame],
  );
  return { shown, showView };
}

/**
 * Measures the terminal and its lines with one observer, so that a new width
 * is handled before the lines it rewrapped. Returns a stable ref per line,
 * so that lines already shown are not rendered again. `onWidthChange` comes
 * before the old heights are forgotten; `onMoved` whenever the terminal's
 * size or a line's height changed what the view holds.
 */
export function useLineMeasurement<T extends object>(
  box: RefObject<HTMLDivElement | null>,
  heights: RowHeights<T>,
  geometry: TerminalGeometry,
  events: { onWidthChange: () => void; onMoved: () => void },
): (row: T) => LineRef {
  const terminalWidth = useRef(-1);
  const onResize = (entries: ResizeObserverEntry[]) => {
    const terminal = box.current!;
    let moved = false;
    if (entries.some((entry) => entry.target === terminal)) {
      geometry.padTop = parseFloat(getComputedStyle(terminal).paddingTop) || 0;
      if (terminal.clientWidth !== terminalWidth.current) {
        // Lines wrap anew; those in the page report their new heights below.
        if (terminalWidth.current >= 0) events.onWidthChange();
        terminalWidth.current = terminal.clientWidth;
        heights.reset();
      }
      moved = true;
    }
    for (const entry of entries) {
      const row = lines.rows.get(entry.target);
      if (!row) continue;
      if (!geometry.lineGap) {
        // Margins of neighbouring lines overlap: one gap between two lines.
        const style = getComputedStyle(entry.target);
        geometry.lineGap = Math.max(parseFloat(style.marginTop) || 0, parseFloat(style.marginBottom) || 0);
      }
      if (heights.measure(row, entry.borderBoxSize[0].blockSize + geometry.lineGap)) moved = true;
    }
    if (moved) events.onMoved();
  };
  const resizeHandler = useRef(onResize);
  resizeHandler.current = onResize;

  // Made with the first rendering, since the first lines are attached before any effect runs.
  const [lines] = useState(() => ({
    rows: new WeakMap<Element, T>(),
    refs: new Map<T, LineRef>(),
    observer: new ResizeObserver((entries) => resizeHandler.current(entries)),
  }));
  useEffect(() => {
    lines.observer.observe(box.current!);
    return () => lines.observer.disconnect();
  }, [box, lines]);

  return useCallback(
    (row: T): LineRef => {
      let ref = lines.refs.get(row);
      if (!ref) {
        let observed: HTMLDivElement | null = null;
        ref = (line) => {
          if (observed) {
            lines.observer.unobserve(observed);
            lines.refs.delete(row);
          }
          observed = line;
          if (line) {
            lines.rows.set(line, row);
            lines.observer.observe(line);
          }
        };
        lines.refs.set(row, ref);
      }
      return ref;
    },
    [lines],
  );
}

/**
 * Every new list (a line, the history, a clear) brings the end into view
 * with a smooth scroll. Lines measured on the way move the end, so the
 * scroll is renewed whenever the end moves, until the user scrolls by hand
 * (the returned function, which clears `following`). A renewed smooth scroll
 * starts slowly again, so an end farther away than the visible height is
 * reached at once ("auto": the terminal sets no smooth scrolling of its
 * own). With a server that prints faster than the animation moves, the
 * newest lines stay in sight that way.
 */
export function useFollowEnd(
  box: RefObject<HTMLDivElement | null>,
  endMarker: RefObject<HTMLDivElement | null>,
  list: readonly unknown[],
  total: number,
  following: RefObject<boolean>,
): () => void {
  const scrolledList = useRef<readonly unknown[] | null>(null);
  const scrolledEnd = useRef(-1);
  useEffect(() => {
    if (list !== scrolledList.current) {
      scrolledList.current = list;
      following.current = true;
    } else if (!following.current || total === scrolledEnd.current) {
      return;
    }
    scrolledEnd.current = total;
    const terminal = box.current!;
    const distance = terminal.scrollHeight - terminal.clientHeight - terminal.scrollTop;
    endMarker.current!.scrollIntoView({ behavior: distance > terminal.clientHeight ? 'auto' : 'smooth' });
  });
  return useCallback(() => {
    following.current = false;
  }, [following]);
}

/**
 * A reader scrolled back keeps the line at the top of the view when the
 * width changes: `hold` notes that line and how far into it the view began,
 * and after each layout of new heights the view goes back to it, for a short
 * while or until the reader scrolls (`release`) or the view follows the end.
 */
export function useHeldTopLine<T extends object>(
  box: RefObject<HTMLDivElement | null>,
  list: readonly T[],
  heights: RowHeights<T>,
  geometry: TerminalGeometry,
  following: RefObject<boolean>,
): { hold: () => void; release: () => void } {
  const anchor = useRef<{ row: T; into: number; until: number } | null>(null);
  const shownList = useRef(list);
  shownList.current = list;

  const hold = useCallback(() => {
    const rows = shownList.current;
    const top = box.current!.scrollTop - geometry.padTop;
    let start = 0;
    for (let i = 0; i < rows.length; i++) {
      const slot = heights.slot(rows[i]);
      if (start + slot > top) {
        anchor.current = { row: rows[i], into: slot ? (top - start) / slot : 0, until: performance.now() + ANCHOR_HOLD_MS };
        return;
      }
      start += slot;
    }
  }, [box, heights, geometry]);
  const release = useCallback(() => {
    anchor.current = null;
  }, []);

  useLayoutEffect(() => {
    const held = anchor.current;
    if (!held) return;
    const index = following.current || performance.now() > held.until ? -1 : list.indexOf(held.row);
    if (index < 0) {
      anchor.current = null;
      return;
    }
    let start = 0;
    for (let i = 0; i < index; i++) start += heights.slot(list[i]);
    const terminal = box.current!;
    const wanted = Math.round(geometry.padTop + start + held.into * heights.slot(held.row));
    if (Math.abs(terminal.scrollTop - wanted) >= 1) terminal.scrollTop = wanted;
  });

  return { hold, release };
}
