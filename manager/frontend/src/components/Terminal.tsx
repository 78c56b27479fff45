import { memo, useCallback, useMemo, useRef, useState, type ReactNode } from 'react';
import { formatTimeOfDay } from '../format';
import { planRows, RowHeights } from '../logWindow';
import type { OutputEntry } from '../types';
import {
  useFollowEnd,
  useFrameCatchUp,
  useHeldTopLine,
  useLineMeasurement,
  type LineRef,
  type TerminalGeometry,
} from './terminalScroll';

/** Pixels of rows kept in the page beyond either edge of the visible part. */
const OVERSCAN_PX = 600;
/** Room of one unwrapped line before any line has been measured. */
const FIRST_GUESS_SLOT_PX = 20;

const LogLine = memo(function LogLine({ entry, lineRef }: { entry: OutputEntry; lineRef: LineRef }) {
  return (
    <div ref={lineRef} className={entry.stream === 'stderr' ? 'log-line log-err' : 'log-line'}>
      <span className="log-time">{entry.time ? formatTimeOfDay(entry.time) : 'HISTORY'}</span>
      {entry.line}
    </div>
  );
});

/**
 * A server's output lines as a terminal that keeps its newest line in view.
 * Only the lines near the visible part and at the end are in the page; each
 * is measured when it appears (lines wrap) and estimated until then. The
 * scrolling is in `terminalScroll.ts`.
 */
const Terminal = memo(function Terminal({ logs }: { logs: readonly OutputEntry[] }) {
  const box = useRef<HTMLDivElement>(null);
  const endMarker = useRef<HTMLDivElement>(null);
  const [heights] = useState(() => new RowHeights<OutputEntry>(FIRST_GUESS_SLOT_PX));
  const [geometry] = useState<TerminalGeometry>(() => ({ padTop: 0, lineGap: 0 }));
  const following = useRef(false);

  const { shown, showView } = useFrameCatchUp(logs);
  const list = shown.logs;
  const heldTopLine = useHeldTopLine(box, list, heights, geometry, following);

  const readViewport = useCallback(() => {
    const terminal = box.current!;
    showView({ top: terminal.scrollTop - geometry.padTop, height: terminal.clientHeight });
  }, [showView, geometry]);

  const lineRef = useLineMeasurement(box, heights, geometry, {
    onWidthChange: () => {
      if (!following.current) heldTopLine.hold();
    },
    onMoved: readViewport,
  });

  // The list changes with every line, the shown state once per frame at most:
  // the rows are worked out only for the latter.
  const { plan, children } = useMemo(() => {
    const slots = new Float64Array(shown.logs.length);
    for (let i = 0; i < shown.logs.length; i++) slots[i] = heights.slot(shown.logs[i]);
    const plan = planRows(slots, shown.view, OVERSCAN_PX);
    const children: ReactNode[] = [];
    plan.ranges.forEach((range, i) => {
      // A spacer between two lines sits between two gaps instead of one. Its
      // height is layout worked out here, so it is the one inline style.
      const room = plan.skipped[i] - (i > 0 ? geometry.lineGap : 0);
      if (room > 0) children.push(<div key={`skip${i}`} style={{ height: room }} aria-hidden="true" />);
      for (let row = range.start; row < range.end; row++) {
        const entry = shown.logs[row];
        children.push(<LogLine key={heights.key(entry)} entry={entry} lineRef={lineRef(entry)} />);
      }
    });
    return { plan, children };
  }, [shown, heights, geometry, lineRef]);

  const stopFollowingEnd = useFollowEnd(box, endMarker, list, plan.total, following);
  const stopFollowing = () => {
    stopFollowingEnd();
    heldTopLine.release();
  };

  return (
    <div
      className="terminal"
      ref={box}
      onScroll={readViewport}
      onWheel={stopFollowing}
      onPointerDown={stopFollowing}
      onTouchStart={stopFollowing}
    >
      {list.length === 0 ? <div className="terminal-waiting">Waiting for output...</div> : children}
      <div ref={endMarker} className="terminal-end" />
    </div>
  );
});

export default Terminal;
