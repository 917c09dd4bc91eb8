import { decodeBody } from './body.js';

export const DEFAULT_TIMEOUT = 3000;
export const LONG_TIMEOUT = 15000;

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

// Builds the HTTP client that every view goes through. `state` holds the
// refs `loggedIn` and `connected`, which every answer updates, and optionally
// `signedInBy`, the path of the last successful request. `onRequest`
// sees each request's method, path and time-out before it is sent.
export function createClient(state, { baseURL = '', onRequest } = {}) {
  async function request(method, url, { body, headers, timeout = DEFAULT_TIMEOUT } = {}) {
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
      // Timed out or never answered: the appliance is out of reach.
      state.connected.value = false;
      throw timedOut
        ? new RequestError(`timeout of ${timeout}ms exceeded`, { code: 'ECONNABORTED' })
        : new RequestError('Network Error', { code: 'ERR_NETWORK' });
    } finally {
      clearTimeout(timer);
    }
    // Keep the body as text unless the server labelled it as its own JSON.
    const data = decodeBody(text, res.headers.get('content-type') ?? undefined);
    state.connected.value = true;
    if (res.ok) {
      // Watchers of `loggedIn` learn which answer signed the page in.
      if (state.signedInBy) state.signedInBy.value = url;
      state.loggedIn.value = true;
      return { status: res.status, data };
    }
    if (res.status === 401) state.loggedIn.value = false;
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
  };
}

// The lists that the history and the log views show; the page's head asks
// for the one its address names (build/preload.js).
export const LIST_PATH = Object.freeze({ history: '/api/history', log: '/api/log' });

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
    signIn: (password) =>
      http.post('/auth/login', JSON.stringify({ password }), {
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      }),
    signOut: () => http.post('/auth/logout'),
    fetchStatus: () => http.get('/api/status').then((r) => r.data),
    fetchLog: () => http.get(LIST_PATH.log).then((r) => r.data),
    fetchHistory: () => http.get(LIST_PATH.history).then((r) => r.data),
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
  };
}
