// The views that an address names: "#/history" and "#/log" (the dashboard,
// or the stopped view, has none). The view flags stay the page's state; the
// address only mirrors them, so Back, Forward and a reload can set them.

export const VIEW_HASH = Object.freeze({ history: '#/history', log: '#/log' });

// The address for the flags: the debug log shows over the history.
export function hashForFlags({ showDebug, showHistory }) {
  if (showDebug) return VIEW_HASH.log;
  if (showHistory) return VIEW_HASH.history;
  return '';
}

// The flags an address asks for. The log keeps the history flag as it is,
// so that closing the log still returns to the history opened before it.
export function flagsForHash(hash, current) {
  if (hash === VIEW_HASH.log) return { showDebug: true, showHistory: current.showHistory };
  if (hash === VIEW_HASH.history) return { showDebug: false, showHistory: true };
  return { showDebug: false, showHistory: false };
}
