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
      statusText: undefined,
      uploadText: undefined,
      statusCode: 500,
      statusDelay: 0,
      logDelay: 0,
      serverDelay: 0,
      running: true,
      startExits: false,
      server: { running: true, started_at: '2026-12-16T14:00:00Z', last_exit: null, version: '1.1', uptime_seconds: 60 },
      // Who `/api/me` says is signed in (null: a server without accounts),
      // and the accounts `/api/users` lists.
      me: { user: 'admin', role: 'admin' },
      meFails: false,
      accounts: [
        { name: 'admin', role: 'admin', created: '2026-12-01T10:00:00Z', last_login: null, builtin: true },
        { name: 'vera', role: 'viewer', created: '2026-12-02T10:00:00Z', last_login: '2026-12-17T09:30:00Z', builtin: false },
      ],
    });
  }
  reset();
  server.answer((req, res) => {
    if (req.url === '/auth/login') {
      const named = /^\{"user":"(\w+)","password":"right"\}$/.exec(req.body);
      if (named) state.me = { user: named[1], role: state.accounts.find((a) => a.name === named[1])?.role ?? 'viewer' };
      state.signedIn = req.body === '{"password":"right"}' || Boolean(named);
      return state.signedIn ? send(res, 200, 'Login successful.\n') : send(res, 401, 'Invalid password.\n');
    }
    if (!state.signedIn) return send(res, 401, 'Please login.\n', 'text/plain; charset=utf-8');
    if (req.url === '/api/status') {
      if (state.statusFails) return send(res, state.statusCode, state.statusText ?? 'exit status 1\n');
      const port = state.running ? 5053 : 0;
      const body = { auth_required: true, hostid: 'h', port, isv_port: port && 5054, licenses: state.running ? state.pool : [], in_use: [] };
      return setTimeout(() => send(res, 200, JSON.stringify(body) + '\n', JSON_TYPE), state.statusDelay);
    }
    if (req.url === '/api/server') {
      return setTimeout(() => send(res, 200, JSON.stringify(state.server), JSON_TYPE), state.serverDelay);
    }
    if (req.url === '/api/log') {
      return setTimeout(() => send(res, 200, 'the log\n', 'text/plain; charset=utf-8'), state.logDelay);
    }
    if (req.url === '/api/history') return send(res, 200, '[]\n', JSON_TYPE);
    // The server rereads the license files itself as part of the action.
    if (req.url.startsWith('/api/history/')) {
      state.pool = state.pool.slice(1);
      return send(res, 200, '');
    }
    if (req.url === '/api/shutdown') {
      state.running = false;
      state.server = { ...state.server, running: false, last_exit: { status: 0, at: new Date().toISOString() } };
      return send(res, 200, 'sent shutdown command');
    }
    if (req.url === '/api/startup') {
      const started = new Date(Date.now() - 1000).toISOString();
      state.running = !state.startExits;
      state.server = state.startExits
        ? { ...state.server, running: false, started_at: started, last_exit: { status: 1, at: new Date().toISOString() } }
        : { ...state.server, running: true, started_at: started };
      return send(res, 200, 'sent startup command');
    }
    if (req.url === '/api/reread') return state.rereadFails ? send(res, 500, 'exit status 1\n') : send(res, 200, '');
    if (req.url === '/api/licenses') {
      if (state.uploadStatus === 200) {
        state.pool = [...state.pool, license(`p${state.pool.length}`)];
        return send(res, 200, 'Added license file: x.lic\nlicense files reread: 4 (3 skipped, see the server log)\n');
      }
      return send(res, state.uploadStatus, state.uploadText ?? 'Request refused\n');
    }
    if (req.url === '/api/me') {
      if (state.meFails) return send(res, 500, 'unable to read the accounts\n');
      return state.me ? send(res, 200, JSON.stringify(state.me), JSON_TYPE) : send(res, 404, '404 page not found\n');
    }
    if (req.url.startsWith('/api/users')) return answerAccounts(state, req, res);
    send(res, 404, '404 page not found\n');
  });
  return {
    server,
    state,
    reset,
    console: (options = {}) =>
      createConsole({ baseURL: server.url, notify: vi.fn(), storage: null, pause: () => Promise.resolve(), ...options }),
    // Requests to `url` since the `from`th one.
    count: (url, from = 0) => server.requests.slice(from).filter((r) => r.url === url).length,
  };
}

// The accounts of the appliance, as an administrator manages them.
function answerAccounts(state, req, res) {
  const name = decodeURIComponent(req.url.slice('/api/users/'.length));
  const found = state.accounts.find((a) => a.name === name);
  const body = req.body ? JSON.parse(req.body) : {};
  if (req.method === 'GET') return send(res, 200, JSON.stringify({ users: state.accounts }), JSON_TYPE);
  if (req.method === 'POST') {
    if (state.accounts.some((a) => a.name === body.name)) return send(res, 409, 'the name is in use\n');
    if (String(body.password).length < 8) return send(res, 400, 'the password needs at least 8 characters\n');
    state.accounts.push({ name: body.name, role: body.role, created: new Date().toISOString(), last_login: null, builtin: false });
    return send(res, 200, '{}', JSON_TYPE);
  }
  if (!found) return send(res, 404, '');
  if (req.method === 'PUT') {
    if (body.role && found.builtin) return send(res, 400, 'the built-in account keeps its role\n');
    if (body.role) found.role = body.role;
    return send(res, 200, '{}', JSON_TYPE);
  }
  state.accounts = state.accounts.filter((a) => a !== found);
  return send(res, 200, '');
}

// Loads the page signed in and waits until its status is on screen.
export async function startSignedIn(app) {
  await app.start();
  await vi.waitFor(() => {
    if (app.status.status.value === null) throw new Error('no status yet');
  });
}
