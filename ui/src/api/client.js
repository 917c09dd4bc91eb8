import { STATUS_TIMEOUT_MS } from '../lib/limits.js';
import { decodeBody } from './body.js';

export const DEFAULT_TIMEOUT = 3000;
export const LONG_TIMEOUT = 15000;
// A test notice tries each channel in turn, each for up to 30 s.
export const TEST_NOTICE_TIMEOUT = 120000;

// A failed request. `response` ({ status, data }) is there when the server
// answered; `code` tells a time-out ("ECONNABORTED") from a network failure
// ("ERR_NETWORK"). The messages are the ones browsers' HTTP libraries
// commonly give, since the upload shows them as they are.
export class RequestError extends Error {
  constructor(message, { response, code } = {}) {
    super(message);
    this.name = 'RequestError';
    this.response = response;
    this.code = code;
  }
}

// A body for fetch with the content type it implies: objects travel as JSON,
// strings and forms as they are (a form sets its own multipart type).
function encode(body, headers) {
  if (body === undefined || body === null) return { headers };
  if (typeof body === 'string' || body instanceof FormData) return { body, headers };
  return { body: JSON.stringify(body), headers: { 'Content-Type': 'application/json', ...headers } };
}

// Builds the HTTP client that every view goes through. It keeps no state of
// the page: whoever builds it learns of the answers through the hooks.
// `onRequest` sees each request's method, path and time-out before it is
// sent; `onAnswer` each answer's path and status; `onUnauthorized` each 401
// (the session has ended, or there was none); `onNoAnswer` each request that
// timed out or found no server, with its failure.
export function createClient({ baseURL = '', onRequest, onAnswer, onUnauthorized, onNoAnswer, defaultTimeout = DEFAULT_TIMEOUT } = {}) {
  async function request(method, url, { body, headers, timeout = defaultTimeout } = {}) {
    onRequest?.({ method, url, timeout });
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, timeout);
    let res;
    let text;
    try {
      // The time-out covers the whole answer, body included.
      res = await fetch(baseURL + url, {
        method,
        ...encode(body, headers),
        credentials: 'same-origin',
        signal: controller.signal,
      });
      text = await res.text();
    } catch {
      const error = timedOut
        ? new RequestError(`timeout of ${timeout}ms exceeded`, { code: 'ECONNABORTED' })
        : new RequestError('Network Error', { code: 'ERR_NETWORK' });
      onNoAnswer?.({ method, url, timeout, error });
      throw error;
    } finally {
      clearTimeout(timer);
    }
    // Keep the body as text unless the server labelled it as its own JSON.
    const data = decodeBody(text, res.headers.get('content-type') ?? undefined);
    onAnswer?.({ method, url, status: res.status });
    if (res.ok) return { status: res.status, data };
    if (res.status === 401) onUnauthorized?.({ method, url });
    // A refusal to try again later says when (whole seconds).
    const retryAfter = Number.parseInt(res.headers.get('retry-after') ?? '', 10);
    throw new RequestError(`Request failed with status code ${res.status}`, {
      response: {
        status: res.status,
        data,
        ...(Number.isFinite(retryAfter) && retryAfter > 0 ? { retryAfter } : {}),
      },
    });
  }

  return {
    get: (url, options) => request('GET', url, options),
    post: (url, body, options = {}) => request('POST', url, { ...options, body }),
    put: (url, body, options = {}) => request('PUT', url, { ...options, body }),
    delete: (url, options) => request('DELETE', url, options),
  };
}

// The lists that the history and the log views show; the page's head asks
// for the one its address names (build/preload.js).
export const STATUS_PATH = '/api/status';

export const LIST_PATH = Object.freeze({
  history: '/api/history',
  log: '/api/log',
  usage: '/api/usage',
  activity: '/api/activity',
  // Who held what is part of the usage answer.
  checkouts: '/api/usage',
  accounts: '/api/users',
  notifications: '/api/notifications',
});

// Who is signed in and with which role; the page's head asks for it with the status.
export const ME_PATH = '/api/me';

// The operations of the appliance's API on top of a client.
export function createApi(http) {
  const historyAction = (action) => (entry) =>
    http.post(`/api/history/${encodeURIComponent(entry.name)}/${action}`, {
      hash: entry.hash,
      enabled: entry.enabled,
    });

  return {
    // The server reads the sign-in body as JSON whatever its label, and the
    // form label keeps the request a simple one for the browser.
    // Without an account name it is the shared password, in the body a
    // site without accounts has always sent.
    signIn: (password, user = '') =>
      http.post('/auth/login', JSON.stringify(user ? { user, password } : { password }), {
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      }),
    signOut: () => http.post('/auth/logout'),
    // The status runs the license server's utility, which the server lets
    // run for a while before it gives up; the page waits that long.
    fetchStatus: () => http.get(STATUS_PATH, { timeout: STATUS_TIMEOUT_MS }).then((r) => r.data),
    fetchServer: () => http.get('/api/server').then((r) => r.data),
    fetchLog: () => http.get(LIST_PATH.log).then((r) => r.data),
    fetchHistory: () => http.get(LIST_PATH.history).then((r) => r.data),
    // `query` is '' or a '?…' string; a year of many products takes a while.
    fetchUsage: (query = '') => http.get(LIST_PATH.usage + query, { timeout: LONG_TIMEOUT }).then((r) => r.data),
    fetchActivity: (query = '') => http.get(LIST_PATH.activity + query).then((r) => r.data),
    fetchNotifications: () => http.get(LIST_PATH.notifications).then((r) => r.data),
    saveNotifications: (settings) => http.put(LIST_PATH.notifications, settings).then((r) => r.data),
    // Each channel is tried in turn, each within its own time limit.
    testNotifications: () =>
      http.post(`${LIST_PATH.notifications}/test`, {}, { timeout: TEST_NOTICE_TIMEOUT }).then((r) => r.data),
    enable: historyAction('enable'),
    disable: historyAction('disable'),
    destroy: historyAction('destroy'),
    reread: () => http.post('/api/reread'),
    shutdown: () => http.post('/api/shutdown', {}, { timeout: LONG_TIMEOUT }),
    startup: () => http.post('/api/startup', {}, { timeout: LONG_TIMEOUT }),
    upload: (file) => {
      const form = new FormData();
      form.append('file', file);
      return http.post('/api/licenses', form, { timeout: LONG_TIMEOUT });
    },
    changePassword: (oldPassword, newPassword) =>
      http.post('/api/password', { old: oldPassword, new: newPassword }),
    fetchMe: () => http.get(ME_PATH).then((r) => r.data),
    fetchAccounts: () => http.get(LIST_PATH.accounts).then((r) => r.data),
    addAccount: ({ name, role, password }) => http.post(LIST_PATH.accounts, { name, role, password }),
    // `change` is { role } or { password } (or both).
    changeAccount: (name, change) => http.put(`${LIST_PATH.accounts}/${encodeURIComponent(name)}`, change),
    removeAccount: (name) => http.delete(`${LIST_PATH.accounts}/${encodeURIComponent(name)}`),
  };
}
