import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { attempt, clearLogs } from '../api';
import { inAlertBox } from '../dialog';
import { formatTimeOfDay } from '../format';
import { planRows, RowHeights, type Viewport } from '../logWindow';
import type { OutputEntry } from '../types';
import { TrashIcon } from './Icons';

export interface LogViewProps {
  serverId: string;
  serverName: string;
  /** The server's output, oldest first; the same list object until it changes. */
  logs: readonly OutputEntry[];
  /** Empties the page's list of a server after its log file was cleared. */
  onClearLogs: (id: string) => void;
}

/** One server's output as a terminal. */
export default function LogView({ serverId, serverName, logs, onClearLogs }: LogViewProps) {
  const handleClear = async () => {
    const cleared = await attempt(() => clearLogs(serverId), {
      show: inAlertBox,
      lead: 'Failed to clear logs: ',
      log: 'Failed to clear logs:',
    });
    if (cleared.ok) onClearLogs(serverId);
  };

  return (
    <div className="view-container">
      <div className="view-header">
        <h3>Logs: {serverName}</h3>
        <div style={{ display: 'flex', gap: 12 }}>
          <button className="btn" title="Clear Terminal" onClick={handleClear}>
            <TrashIcon size={14} style={{ marginRight: 6 }} /> Clear
          </button>
        </div>
      </div>
      <Terminal logs={logs} />
    </div>
  );
}

/** Pixels of rows kept in the page beyond either edge of the visible part. */
const OVERSCAN_PX = 600;
/** How long a change of width keeps the line at the top of the view in place. */
const ANCHOR_HOLD_MS = 500;
/** Room of one unwrapped line before any line has been measured. */
const FIRST_GUESS_SLOT_PX = 20;

const prefixStyle = { opacity: 0.4, marginRight: 12, fontSize: '0.85em', fontWeight: 600 } as const;

type LineRef = (line: HTMLDivElement | null) => void;

const LogLine = memo(function LogLine({ entry, lineRef }: { entry: OutputEntry; lineRef: LineRef }) {
  return (
    <div ref={lineRef} className={entry.stream === 'stderr' ? 'log-line log-err' : 'log-line'}>
      <span style={prefixStyle}>{entry.time ? formatTimeOfDay(entry.time) : 'HISTORY'}</span>
      {entry.line}
    </div>
  );
});

interface Shown {
  logs: readonly OutputEntry[];
  view: Viewport;
}

/**
 * The lines as a terminal. A busy server delivers many lines between two
 * frames, so the terminal catches up once per animation frame: it renders
 * the latest list and scroll position together, lays out once and scrolls
 * once. Only the lines near the visible part and at the end are in the
 * page; each is measured when it appears (lines wrap) and estimated until
 * then.
 */
const Terminal = memo(function Terminal({ logs }: { logs: readonly OutputEntry[] }) {
  const box = useRef<HTMLDivElement>(null);
  const endMarker = useRef<HTMLDivElement>(null);
  const [heights] = useState(() => new RowHeights<OutputEntry>(FIRST_GUESS_SLOT_PX));
  const [shown, setShown] = useState<Shown>({ logs, view: { top: 0, height: 0 } });
  // What the next frame shows, filled in by new lists, scrolling and measuring.
  const next = useRef({ ...shown, frame: 0 });
  const padTop = useRef(0);
  const lineGap = useRef(0);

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

  const readViewport = useCallback(() => {
    const terminal = box.current!;
    next.current.view = { top: terminal.scrollTop - padTop.current, height: terminal.clientHeight };
    requestFrame();
  }, [requestFrame]);

  // One observer for the terminal and its lines, so that a new width is
  // handled before the lines it rewrapped. Made with the first rendering,
  // since the first lines are attached before any effect runs.
  const terminalWidth = useRef(-1);
  const onResize = (entries: ResizeObserverEntry[]) => {
    const terminal = box.current!;
    let moved = false;
    if (entries.some((entry) => entry.target === terminal)) {
      padTop.current = parseFloat(getComputedStyle(terminal).paddingTop) || 0;
      if (terminal.clientWidth !== terminalWidth.current) {
        // Lines wrap anew; those in the page report their new heights below.
        // A reader scrolled back keeps the line at the top of the view.
        if (terminalWidth.current >= 0 && !following.current) holdTopLine(terminal);
        terminalWidth.current = terminal.clientWidth;
        heights.reset();
      }
      moved = true;
    }
    for (const entry of entries) {
      const row = lines.rows.get(entry.target);
      if (!row) continue;
      if (!lineGap.current) {
        // Margins of neighbouring lines overlap: one gap between two lines.
        const style = getComputedStyle(entry.target);
        lineGap.current = Math.max(parseFloat(style.marginTop) || 0, parseFloat(style.marginBottom) || 0);
      }
      if (heights.measure(row, entry.borderBoxSize[0].blockSize + lineGap.current)) moved = true;
    }
    if (moved) readViewport();
  };

  // The line at the top of the view when the width changed, and how far into
  // it the view began; held while the rewrapped lines are measured anew.
  const anchor = useRef<{ row: OutputEntry; into: number; until: number } | null>(null);
  const holdTopLine = (terminal: HTMLDivElement) => {
    const rows = shown.logs;
    const top = terminal.scrollTop - padTop.current;
    let start = 0;
    for (let i = 0; i < rows.length; i++) {
      const slot = heights.slot(rows[i]);
      if (start + slot > top) {
        anchor.current = { row: rows[i], into: slot ? (top - start) / slot : 0, until: performance.now() + ANCHOR_HOLD_MS };
        return;
      }
      start += slot;
    }
  };
  const resizeHandler = useRef(onResize);
  resizeHandler.current = onResize;
  const [lines] = useState(() => ({
    rows: new WeakMap<Element, OutputEntry>(),
    refs: new Map<OutputEntry, LineRef>(),
    observer: new ResizeObserver((entries) => resizeHandler.current(entries)),
  }));
  useEffect(() => {
    lines.observer.observe(box.current!);
    return () => lines.observer.disconnect();
  }, [lines]);

  // A stable ref per line, so that lines already shown are not rendered again.
  const lineRef = (row: OutputEntry): LineRef => {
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
  };

  // The list changes with every line, the shown state once per frame at most:
  // the rows are worked out only for the latter. (`lineRef` only reads
  // `lines`, which lives as long as the view.)
  const list = shown.logs;
  const { plan, children } = useMemo(() => {
    const slots = new Float64Array(shown.logs.length);
    for (let i = 0; i < shown.logs.length; i++) slots[i] = heights.slot(shown.logs[i]);
    const plan = planRows(slots, shown.view, OVERSCAN_PX);
    const children: ReactNode[] = [];
    plan.ranges.forEach((range, i) => {
      // A spacer between two lines sits between two gaps instead of one.
      const room = plan.skipped[i] - (i > 0 ? lineGap.current : 0);
      if (room > 0) children.push(<div key={`skip${i}`} style={{ height: room }} aria-hidden="true" />);
      for (let row = range.start; row < range.end; row++) {
        const entry = shown.logs[row];
        children.push(<LogLine key={heights.key(entry)} entry={entry} lineRef={lineRef(entry)} />);
      }
    });
    return { plan, children };
  }, [shown, heights]);

  // Every new list (a line, the history, a clear) brings the end into view
  // with a smooth scroll. Lines measured on the way move the end, so the
  // scroll is renewed whenever the end moves, until the user scrolls by hand.
  // A renewed smooth scroll starts slowly again, so an end farther away than
  // the visible height is reached at once ("auto": the terminal sets no
  // smooth scrolling of its own). With a server that prints faster than the
  // animation moves, the newest lines stay in sight that way.
  const scrolledList = useRef<readonly OutputEntry[] | null>(null);
  const scrolledEnd = useRef(-1);
  const following = useRef(false);
  useEffect(() => {
    if (list !== scrolledList.current) {
      scrolledList.current = list;
      following.current = true;
    } else if (!following.current || plan.total === scrolledEnd.current) {
      return;
    }
    scrolledEnd.current = plan.total;
    const terminal = box.current!;
    const distance = terminal.scrollHeight - terminal.clientHeight - terminal.scrollTop;
    endMarker.current!.scrollIntoView({ behavior: distance > terminal.clientHeight ? 'auto' : 'smooth' });
  });
  const stopFollowing = () => {
    following.current = false;
    anchor.current = null;
  };

  // After a change of width, the held line goes back to the top of the view
  // each time new heights have been laid out.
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
    const wanted = Math.round(padTop.current + start + held.into * heights.slot(held.row));
    if (Math.abs(terminal.scrollTop - wanted) >= 1) terminal.scrollTop = wanted;
  });

  return (
    <div
      className="terminal"
      ref={box}
      onScroll={readViewport}
      onWheel={stopFollowing}
      onPointerDown={stopFollowing}
      onTouchStart={stopFollowing}
    >
      {list.length === 0 ? <div style={{ opacity: 0.5, fontStyle: 'italic' }}>Waiting for output...</div> : children}
      <div ref={endMarker} style={{ height: 10 }} />
    </div>
  );
});
