// The views that an address names: "#/history", "#/log", "#/usage",
// "#/activity", "#/checkouts", "#/accounts" and "#/notifications" (the dashboard, or the stopped view, has none). The page's place is its view and the view
// that closing it returns to; the address only mirrors the view, so Back,
// Forward and a reload can set it.

export const VIEW_HASH = Object.freeze({
  history: '#/history',
  log: '#/log',
  usage: '#/usage',
  activity: '#/activity',
  checkouts: '#/checkouts',
  accounts: '#/accounts',
  notifications: '#/notifications',
});

// The component each of those views is drawn by; each comes as a chunk of
// its own, named after it (src/components/lazy-views.js imports them).
export const VIEW_COMPONENT = Object.freeze({
  history: 'HistoryManager',
  log: 'DebugLog',
  usage: 'UsageView',
  activity: 'ActivityView',
  checkouts: 'CheckoutsView',
  accounts: 'AccountsView',
  notifications: 'NotificationsView',
});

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
  if (Object.hasOwn(VIEW_HASH, view)) return { view, back: 'dashboard' };
  return HOME;
}

// The view an address names, or undefined for the dashboard's.
export function viewForHash(hash) {
  return Object.keys(VIEW_HASH).find((name) => VIEW_HASH[name] === hash);
}

// The place an address asks for, given the place the page is at (or the
// one the browser kept with that entry of its history).
export function placeForHash(hash, current) {
  const view = viewForHash(hash);
  return view ? openFrom(view, current) : HOME;
}

export function isPlace(value) {
  return Boolean(value) && typeof value.view === 'string' && typeof value.back === 'string';
}
