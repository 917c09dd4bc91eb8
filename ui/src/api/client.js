import axios from 'axios';
import { decodeBody } from './body.js';

export const DEFAULT_TIMEOUT = 3000;
export const LONG_TIMEOUT = 15000;

// Builds the HTTP client that every view goes through. `state` holds the
// refs `loggedIn` and `connected`, which every answer updates.
export function createClient(state, { baseURL = '' } = {}) {
  const http = axios.create({
    baseURL,
    timeout: DEFAULT_TIMEOUT,
    responseType: 'text',
    // Keep the body as text unless the server labelled it as its own JSON.
    transformResponse: [
      function (data, headers) {
        const type = headers && typeof headers.get === 'function' ? headers.get('content-type') : undefined;
        return decodeBody(data, type ?? undefined);
      },
    ],
  });

  http.interceptors.response.use(
    (response) => {
      state.connected.value = true;
      state.loggedIn.value = true;
      return response;
    },
    (error) => {
      if (error && error.response) {
        state.connected.value = true;
        if (error.response.status === 401) state.loggedIn.value = false;
      } else {
        // Timed out or never answered: the appliance is out of reach.
        state.connected.value = false;
      }
      return Promise.reject(error);
    },
  );
  return http;
}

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
    fetchLog: () => http.get('/api/log').then((r) => r.data),
    fetchHistory: () => http.get('/api/history').then((r) => r.data),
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
