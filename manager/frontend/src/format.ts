// Dates and times as the views show them.

// One formatter for every log line: building one per call is slow at the
// rate a busy server prints. Same fields as toLocaleTimeString() gives.
const timeOfDay = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });

/** An instant (ISO text) as a local time of day in the page's locale. */
export function formatTimeOfDay(iso: string): string {
  const date = new Date(iso);
  // format() throws on an invalid date; a render must not.
  return Number.isNaN(date.getTime()) ? 'Invalid Date' : timeOfDay.format(date);
}

/**
 * When the settings were last saved, like "Dec 14, 2025, 07:40:12 PM" in
 * local time; the empty text when there is no such time (absent or 0).
 */
export function formatLastSaved(milliseconds: number | null | undefined): string {
  if (!milliseconds) return '';
  return new Date(milliseconds).toLocaleString('en-US', {
    month: 'short',
    day: 'numeric',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}
