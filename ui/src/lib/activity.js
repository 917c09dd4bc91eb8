// The activity trail as the Activity view pages through it: newest first,
// one page at a time, each next page asked for with the id of the last
// event shown.

// The server's own page size: the first page is a plain request, the same
// one the page's head preloads.
export const PAGE_SIZE = 100;

// The filters the view offers, as the server names them: '' is any.
export const NO_FILTER = Object.freeze({ action: '', outcome: '' });

function query(params) {
  const kept = Object.entries(params).filter(([, v]) => v !== '' && v !== undefined && v !== null);
  return kept.length ? `?${new URLSearchParams(kept.map(([k, v]) => [k, String(v)])).toString()}` : '';
}

// The next page's query: the filters, and the id of the last event shown.
export function pageQuery(events, filter = NO_FILTER) {
  const last = events.at(-1);
  return query({ action: filter.action, outcome: filter.outcome, before: last?.id });
}

// The most events the server gives in one answer.
export const MAX_LIMIT = 1000;

// The CSV of exactly what the view shows: the same filters, from the newest
// event shown down to the oldest (the trail may have grown since); past the
// server's limit, the newest of them.
export function csvHref(events, filter = NO_FILTER) {
  const first = events[0];
  return `/api/activity.csv${query({
    action: filter.action,
    outcome: filter.outcome,
    ...(first ? { before: first.id + 1, limit: Math.min(events.length, MAX_LIMIT) } : {}),
  })}`;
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

// The choices of the filters, in the order offered.
export const ACTION_CHOICES = Object.freeze(Object.entries(ACTIONS).map(([value, label]) => ({ value, label })));
export const OUTCOME_CHOICES = Object.freeze(['ok', 'refused', 'failed', 'throttled']);


// "ok", "refused", "throttled ×12" (failed sign-ins are counted per address
// and minute in one event).
export function outcomeText(event) {
  const outcome = String(event.outcome ?? '');
  const count = Number(event.count) || 1;
  return count > 1 ? `${outcome} ×${count}` : outcome;
}

// Whether the outcome is a refusal or a failure, to mark it.
export const isFailure = (event) => event.outcome !== 'ok';
