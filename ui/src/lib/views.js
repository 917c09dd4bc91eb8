// The views that an address names: "#/history" and "#/log" (the dashboard,
// or the stopped view, has none). The page's place is its view and the view
// that closing it returns to; the address only mirrors the view, so Back,
// Forward and a reload can set it.

export const VIEW_HASH = Object.freeze({ history: '#/history', log: '#/log' });

export const HOME = Object.freeze({ view: 'dashboard', back: 'dashboard' });

export function hashForView(view) {
  return VIEW_HASH[view] ?? '';
}

// The place reached by opening `view` from `current`: the log opened from
// the history closes back to it; everything else closes to the dashboard.
export function openFrom(view, current) {
  if (view === 'log') {
    if (current.view === 'log') return current;
    return { view: 'log', back: current.view === 'history' ? 'history' : 'dashboard' };
  }
  if (view === 'history') return { view: 'history', back: 'dashboard' };
  return HOME;
}

// The place an address asks for, given the place the page is at (or the
// one the browser kept with that entry of its history).
export function placeForHash(hash, current) {
  if (hash === VIEW_HASH.log) return openFrom('log', current);
  if (hash === VIEW_HASH.history) return openFrom('history', current);
  return HOME;
}

export function isPlace(value) {
  return Boolean(value) && typeof value.view === 'string' && typeof value.back === 'string';
}
