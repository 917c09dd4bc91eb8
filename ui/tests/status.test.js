import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { RequestError } from '../src/api/client.js';
import { createSession } from '../src/composables/session.js';
import { createStatus } from '../src/composables/status.js';
import { startAppliance, startSignedIn } from './appliance.js';

let appliance;
beforeAll(async () => {
  appliance = await startAppliance();
});
afterAll(() => appliance.server.close());
beforeEach(() => appliance.reset());

describe('status', () => {
  test.each([
    ['arrives', false, 'dashboard'],
    ['fails', true, 'unread'],
  ])('after signing in, the state waits for the status while it is on its way, then shows it (the status %s)', async (_, fails, screen) => {
    appliance.state.statusFails = fails;
    const app = appliance.console();
    await app.start();
    await app.session.signIn('right');
    // Signed in, the refresh under way: neither running nor known to be stopped.
    expect(app.session.loggedIn.value).toBe(true);
    expect(app.status.awaitingStatus.value).toBe(true);
    expect(app.views.screen.value).toBe('loading');
    await vi.waitFor(() => expect(app.status.awaitingStatus.value).toBe(false));
    expect(app.views.screen.value).toBe(screen);
  });

  test.each([
    ['the server gave up on its utility', 504, 'the license server did not answer within 15 s\n', 'timeout', 'The license server did not answer within 15 s.'],
    ['the utility could not be run', 500, 'fork/exec /usr/brivex/bin/rlmutil: No such file or directory\n', 'failed',
      'The status could not be read: fork/exec /usr/brivex/bin/rlmutil: No such file or directory.'],
  ])('when %s the page stays signed in and connected, keeps the dated status and says so in place', async (_name, code, text, kind, said) => {
    appliance.state.signedIn = true;
    const app = appliance.console();
    await startSignedIn(app);
    const readAt = app.status.readAt.value;
    expect(readAt).toBeInstanceOf(Date);

    Object.assign(appliance.state, { statusFails: true, statusCode: code, statusText: text });
    await app.status.refresh();
    expect(app.status.problem.value).toEqual({ kind, text: said });
    expect([app.session.loggedIn.value, app.session.connected.value]).toEqual([true, true]);
    expect(app.status.readAt.value).toBe(readAt);
    expect(app.views.screen.value).toBe('dashboard');

    appliance.state.statusFails = false;
    await app.status.refresh();
    expect(app.status.problem.value).toBeNull();
    expect(app.status.readAt.value.getTime()).toBeGreaterThanOrEqual(readAt.getTime());
  });

  test('a status the page stops waiting for is said in place; the page stays signed in and connected', async () => {
    const timedOut = new RequestError('timeout of 20000ms exceeded', { code: 'ECONNABORTED' });
    let hooks;
    const session = createSession((h) => {
      hooks = h;
      return { fetchStatus: () => Promise.reject(timedOut), fetchServer: () => Promise.resolve(null) };
    });
    session.loggedIn.value = true;
    const status = createStatus(session, { storage: null });
    await status.refresh();
    expect(status.problem.value).toEqual({ kind: 'timeout', text: 'The license server did not answer within 15 s.' });

    // Only the status's time-out leaves the connection alone.
    hooks.onNoAnswer({ url: '/api/status', error: timedOut });
    expect(session.connected.value).toBe(true);
    hooks.onNoAnswer({ url: '/api/history', error: timedOut });
    expect(session.connected.value).toBe(false);
    hooks.onNoAnswer({ url: '/api/status', error: new RequestError('Network Error', { code: 'ERR_NETWORK' }) });
    expect(session.loggedIn.value).toBe(true);
  });

  test('the server account comes with each status', async () => {
    appliance.state.signedIn = true;
    const app = appliance.console();
    await startSignedIn(app);
    expect(app.status.server.value).toMatchObject({ running: true, version: '1.1' });
  });

  test('the report\'s problems are listed, each with its entry', async () => {
    appliance.state.signedIn = true;
    appliance.state.pool = [{ product: 'w', version: '202701.01', count: 0, errors: ['unable to parse license pool line: count: x'] }];
    const app = appliance.console();
    await startSignedIn(app);
    expect(app.status.problems.value).toEqual([
      { where: 'license', label: 'w 202701.01', text: 'unable to parse license pool line: count: x' },
    ]);
  });
});
