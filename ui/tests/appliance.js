import { vi } from 'vitest';
import { createConsole } from '../src/composables/console.js';
import { JSON_TYPE, send, startFakeServer } from './fake-server.js';

export const license = (product) => ({
  product,
  count: 1,
  permanent: true,
  uncounted: false,
  msa_date: '2030-01-01T00:00:00Z',
});

// A small appliance on a loopback server: the status lists `pool`, and only
// a signed-in client gets it. Tests steer it through `state`.
export async function startAppliance() {
  const server = await startFakeServer();
  const state = {};
  function reset() {
    Object.assign(state, {
      pool: [license('a'), license('b'), license('c')],
      signedIn: false,
      rereadFails: false,
      uploadStatus: 200,
      statusFails: false,
      logDelay: 0,
    });
  }
  reset();
  server.answer((req, res) => {
    if (req.url === '/auth/login') {
      state.signedIn = req.body === '{"password":"right"}';
      return state.signedIn ? send(res, 200, 'Login successful.\n') : send(res, 401, 'Invalid password.\n');
    }
    if (!state.signedIn) return send(res, 401, 'Please login.\n', 'text/plain; charset=utf-8');
    if (req.url === '/api/status') {
      if (state.statusFails) return send(res, 500, 'exit status 1\n');
      const body = { auth_required: true, hostid: 'h', port: 5053, isv_port: 5054, licenses: state.pool, in_use: [] };
      return send(res, 200, JSON.stringify(body) + '\n', JSON_TYPE);
    }
    if (req.url === '/api/log') {
      return setTimeout(() => send(res, 200, 'the log\n', 'text/plain; charset=utf-8'), state.logDelay);
    }
    if (req.url === '/api/history') return send(res, 200, '[]\n', JSON_TYPE);
    if (req.url === '/api/startup' || req.url === '/api/shutdown') return send(res, 200, '');
    if (req.url === '/api/reread') return state.rereadFails ? send(res, 500, 'exit status 1\n') : send(res, 200, '');
    if (req.url === '/api/licenses') {
      if (state.uploadStatus === 200) state.pool = [...state.pool, license(`p${state.pool.length}`)];
      return send(res, state.uploadStatus, 'Added license file: x.lic\n');
    }
    send(res, 404, '404 page not found\n');
  });
  return {
    server,
    state,
    reset,
    console: (options = {}) => createConsole({ baseURL: server.url, notify: vi.fn(), ...options }),
    // Requests to `url` since the `from`th one.
    count: (url, from = 0) => server.requests.slice(from).filter((r) => r.url === url).length,
  };
}

// Loads the page signed in and waits until its status is on screen.
export async function startSignedIn(app) {
  await app.start();
  await vi.waitFor(() => {
    if (app.status.status.value === null) throw new Error('no status yet');
  });
}
