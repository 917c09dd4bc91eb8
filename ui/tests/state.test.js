import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { createAppState } from '../src/composables/useAppState.js';
import { JSON_TYPE, send, startFakeServer } from './fake-server.js';

// A small appliance: the status lists `pool.length` licenses, and only a
// signed-in client gets it.
let server;
let pool;
let signedIn;
let rereadFails;
let uploadStatus;
let statusFails;
let logDelay;

const license = (product) => ({
  product,
  count: 1,
  permanent: true,
  uncounted: false,
  msa_date: '2030-01-01T00:00:00Z',
});

beforeAll(async () => {
  server = await startFakeServer();
  server.answer((req, res) => {
    if (req.url === '/auth/login') {
      signedIn = req.body === '{"password":"right"}';
      return signedIn ? send(res, 200, 'Login successful.\n') : send(res, 401, 'Invalid password.\n');
    }
    if (!signedIn) return send(res, 401, 'Please login.\n', 'text/plain; charset=utf-8');
    if (req.url === '/api/status') {
      if (statusFails) return send(res, 500, 'exit status 1\n');
      const body = { auth_required: true, hostid: 'h', port: 5053, isv_port: 5054, licenses: pool, in_use: [] };
      return send(res, 200, JSON.stringify(body) + '\n', JSON_TYPE);
    }
    if (req.url === '/api/log') {
      return setTimeout(() => send(res, 200, 'the log\n', 'text/plain; charset=utf-8'), logDelay);
    }
    if (req.url === '/api/startup' || req.url === '/api/shutdown') return send(res, 200, '');
    if (req.url === '/api/reread') return rereadFails ? send(res, 500, 'exit status 1\n') : send(res, 200, '');
    if (req.url === '/api/licenses') {
      if (uploadStatus === 200) pool = [...pool, license(`p${pool.length}`)];
      return send(res, uploadStatus, 'Added license file: x.lic\n');
    }
    send(res, 404, '404 page not found\n');
  });
});
afterAll(() => server.close());
beforeEach(() => {
  pool = [license('a'), license('b'), license('c')];
  signedIn = false;
  rereadFails = false;
  uploadStatus = 200;
  statusFails = false;
  logDelay = 0;
});

// Loads the page signed in and waits until its status is on screen.
async function startSignedIn(app) {
  await app.start();
  await vi.waitFor(() => expect(app.status.value).not.toBeNull());
}

describe('page state', () => {
  test('signing in on a page loaded signed out reports the whole pool as new', async () => {
    const app = createAppState({ baseURL: server.url, notify: vi.fn() });
    await app.start();
    expect(app.loggedIn.value).toBe(false);
    expect(app.showNotification.value).toBe(false);

    await expect(app.api.signIn('wrong')).rejects.toBeTruthy();
    expect(app.loggedIn.value).toBe(false);

    await app.api.signIn('right');
    await vi.waitFor(() => expect(app.license_pool.value).toHaveLength(3));
    expect(app.running.value).toBe(true);
    expect(app.licDelta.value).toBe(3);
    expect(app.showNotification.value).toBe(true);
  });

  test('a reread that changes nothing reports an unchanged count; a failed one is the caller\'s', async () => {
    signedIn = true;
    const app = createAppState({ baseURL: server.url, notify: vi.fn() });
    await startSignedIn(app);
    // The pool of the first status is where counting starts, not a change.
    expect(app.showNotification.value).toBe(false);

    await app.rereadAndNotify();
    expect([app.licDelta.value, app.showNotification.value]).toEqual([0, true]);

    rereadFails = true;
    app.showNotification.value = false;
    await expect(app.rereadAndNotify()).rejects.toBeTruthy();
    await app.rereadFromMenu();
    expect(app.showNotification.value).toBe(false);
  });

  test('an upload reports the new license; a refused one alerts with the HTTP failure', async () => {
    signedIn = true;
    const notify = vi.fn();
    const app = createAppState({ baseURL: server.url, notify });
    await startSignedIn(app);

    await app.uploadLicense(new File(['x'], 'x.lic'));
    expect([app.licDelta.value, app.showNotification.value]).toEqual([1, true]);
    expect(notify).not.toHaveBeenCalled();

    uploadStatus = 500;
    app.showNotification.value = false;
    await app.uploadLicense(new File(['x'], 'x.lic'));
    expect(notify).toHaveBeenCalledWith('Request failed with status code 500');
    expect(app.showNotification.value).toBe(false);
  });

  test('a page load asks for the status once, and signing in asks again once', async () => {
    const statusRequests = (from) => server.requests.slice(from).filter((r) => r.url === '/api/status');
    signedIn = true;
    let from = server.requests.length;
    const app = createAppState({ baseURL: server.url, notify: vi.fn() });
    await startSignedIn(app);
    // A late second request would show up while other requests are answered.
    await app.api.fetchLog().catch(() => {});
    expect(statusRequests(from)).toHaveLength(1);

    signedIn = false;
    const signedOut = createAppState({ baseURL: server.url, notify: vi.fn() });
    await signedOut.start();
    from = server.requests.length;
    await signedOut.api.signIn('right');
    await vi.waitFor(() => expect(signedOut.status.value).not.toBeNull());
    await signedOut.api.fetchLog().catch(() => {});
    expect(statusRequests(from)).toHaveLength(1);
  });

  test('a page opened on the log asks for it beside the first status and is drawn once both are in, the view taking that answer', async () => {
    const from = server.requests.length;
    const count = (url) => server.requests.slice(from).filter((r) => r.url === url).length;
    signedIn = true;
    logDelay = 200;
    const app = createAppState({ baseURL: server.url, notify: vi.fn() });
    const started = app.start({ hash: '#/log' });
    await vi.waitFor(() => expect(app.status.value).not.toBeNull());
    expect(app.answered.value).toBe(false);
    await started;
    expect(app.answered.value).toBe(true);
    expect(await app.loadView('log', app.api.fetchLog)).toBe('the log\n');
    expect([count('/api/log'), count('/api/status')]).toEqual([1, 1]);
    await app.loadView('log', app.api.fetchLog);
    expect(count('/api/log')).toBe(2);

    // Refused before a sign-in, it is asked again once signed in.
    signedIn = false;
    logDelay = 0;
    const signedOut = createAppState({ baseURL: server.url, notify: vi.fn() });
    await signedOut.start({ hash: '#/log' });
    await signedOut.api.signIn('right');
    expect(await signedOut.loadView('log', signedOut.api.fetchLog)).toBe('the log\n');
    expect(count('/api/log')).toBe(4);
  });

  test.each([
    ['arrives', false, true],
    ['fails', true, false],
  ])('after signing in, the state waits for the status while it is on its way, then shows it (the status %s)', async (_, fails, shown) => {
    statusFails = fails;
    const app = createAppState({ baseURL: server.url, notify: vi.fn() });
    await app.start();
    await app.api.signIn('right');
    // Signed in, the refresh under way: neither running nor known to be stopped.
    expect(app.loggedIn.value).toBe(true);
    expect(app.awaitingStatus.value).toBe(true);
    await vi.waitFor(() => expect(app.awaitingStatus.value).toBe(false));
    expect(app.status.value !== null).toBe(shown);
    expect(app.running.value).toBe(shown);
  });

  test('a session that ends on the server returns the page to sign-in', async () => {
    signedIn = true;
    const app = createAppState({ baseURL: server.url, notify: vi.fn() });
    await startSignedIn(app);
    expect(app.loggedIn.value).toBe(true);
    signedIn = false;
    await app.refreshStatus();
    expect(app.loggedIn.value).toBe(false);
    expect(app.status.value.port).toBe(5053); // the last status stays
  });

  test.each(['startServer', 'stopServer', 'rereadFromMenu', 'uploadLicense'])(
    '%s is busy until its status refresh is over and sends once for a double press',
    async (operation) => {
      signedIn = true;
      const app = createAppState({ baseURL: server.url, notify: vi.fn() });
      await startSignedIn(app);
      const name = { startServer: 'start', stopServer: 'stop', rereadFromMenu: 'reread', uploadLicense: 'upload' }[
        operation
      ];
      const from = server.requests.length;
      const file = new File(['x'], 'x.lic');
      const first = app[operation](file);
      expect(app.busy[name]).toBe(true);
      const second = app[operation](file);
      await Promise.all([first, second]);
      expect(app.busy[name]).toBe(false);
      const sent = server.requests.slice(from).map((r) => r.url);
      expect(sent.filter((u) => u !== '/api/status')).toHaveLength(1);
      expect(sent.at(-1)).toBe('/api/status');
    },
  );
});
