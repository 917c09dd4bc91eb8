import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { startAppliance, startSignedIn } from './appliance.js';

let appliance;
beforeAll(async () => {
  appliance = await startAppliance();
});
afterAll(() => appliance.server.close());
beforeEach(() => appliance.reset());

describe('session', () => {
  test('a wrong password leaves the page signed out; the right one signs it in and shows the status', async () => {
    const app = appliance.console();
    await app.start();
    expect(app.session.loggedIn.value).toBe(false);
    expect(app.views.screen.value).toBe('sign-in');

    await expect(app.session.signIn('wrong')).rejects.toBeTruthy();
    expect(app.session.loggedIn.value).toBe(false);

    await app.session.signIn('right');
    await vi.waitFor(() => expect(app.status.licensePool.value).toHaveLength(3));
    expect(app.views.screen.value).toBe('dashboard');
  });

  test('a session that ends on the server returns the page to sign-in, the last status kept', async () => {
    appliance.state.signedIn = true;
    const app = appliance.console();
    await startSignedIn(app);
    expect(app.session.loggedIn.value).toBe(true);
    appliance.state.signedIn = false;
    await app.status.refresh();
    expect(app.session.loggedIn.value).toBe(false);
    expect(app.status.status.value.port).toBe(5053);
  });

  test('a page load asks for the status once, and signing in asks again once', async () => {
    const { state, server, count } = appliance;
    state.signedIn = true;
    let from = server.requests.length;
    const app = appliance.console();
    await startSignedIn(app);
    // A late second request would show up while other requests are answered.
    await app.session.api.fetchLog().catch(() => {});
    expect(count('/api/status', from)).toBe(1);

    state.signedIn = false;
    const signedOut = appliance.console();
    await signedOut.start();
    from = server.requests.length;
    await signedOut.session.signIn('right');
    await vi.waitFor(() => expect(signedOut.status.status.value).not.toBeNull());
    await signedOut.session.api.fetchLog().catch(() => {});
    expect(count('/api/status', from)).toBe(1);
  });

  test('a server that cannot be reached marks the page disconnected until one answers', async () => {
    const app = appliance.console({ baseURL: 'http://127.0.0.1:1' });
    await app.start();
    expect(app.session.disconnected.value).toBe(true);
  });

  // Other requests wait 200 ms here; the status waits its own long while.
  test.each([
    ['an answer held up behind a slow status is no connection error', { statusDelay: 1000, serverDelay: 600 }, 'refresh', false],
    ['a slow status alone is no connection error', { statusDelay: 1000 }, 'refresh', false],
    ['a request left unanswered with no status under way is one', { logDelay: 600 }, 'log', true],
  ])('%s', async (_name, delays, what, disconnected) => {
    appliance.state.signedIn = true;
    const app = appliance.console({ defaultTimeout: 200 });
    await startSignedIn(app);
    Object.assign(appliance.state, delays);
    if (what === 'refresh') {
      const refresh = app.status.refresh();
      // While the status is out, the page knows since when it waits.
      expect(app.session.statusWaitingSince.value).toBeTypeOf('number');
      await refresh;
    } else {
      await app.session.api.fetchLog().catch(() => {});
    }
    expect(app.session.disconnected.value).toBe(disconnected);
    expect(app.session.statusWaitingSince.value).toBeNull();
  });
});
