// The activity trail as the Activity view pages through it: newest first,
// one page at a time, each next page asked for with the id of the last
// event shown.

// The server's own page size: the first page is a plain request, the same
// one the page's head preloads.
export const PAGE_SIZE = 100;

export function pageQuery(events) {
  const last = events.at(-1);
  return last ? `?before=${encodeURIComponent(last.id)}` : '';
}

// The trail with a page added after it. An event already shown (the trail
// grew between two pages) is not shown twice; the order stays newest first.
export function appendPage(events, page) {
  const seen = new Set(events.map((e) => e.id));
  const added = (Array.isArray(page) ? page : []).filter((e) => Number.isFinite(e?.id) && !seen.has(e.id));
  return [...events, ...added].sort((a, b) => b.id - a.id);
}

// A full page may have more behind it; a short one is the trail's end.
export const hasMore = (page) => Array.isArray(page) && page.length >= PAGE_SIZE;

const ACTIONS = Object.freeze({
  login: 'Sign-in',
  logout: 'Sign-out',
  password: 'Password change',
  startup: 'License server start',
  shutdown: 'License server stop',
  reread: 'Reread',
  upload: 'Upload',
  enable: 'Enable',
  disable: 'Disable',
  retire: 'Retire',
  notify: 'Notice sent',
  notifications: 'Notification settings',
  'notify-test': 'Test notice',
});

export const actionText = (action) => ACTIONS[action] ?? String(action ?? '');

// "ok", "refused", "throttled ×12" (failed sign-ins are counted per address
// and minute in one event).
export function outcomeText(event) {
  const outcome = String(event.outcome ?? '');
  const count = Number(event.count) || 1;
  return count > 1 ? `${outcome} ×${count}` : outcome;
}

// Whether the outcome is a refusal or a failure, to mark it.
export const isFailure = (event) => event.outcome !== 'ok';
