import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { startAppliance } from './appliance.js';

let appliance;
beforeAll(async () => {
  appliance = await startAppliance();
});
afterAll(() => appliance.server.close());
beforeEach(() => appliance.reset());

describe('status', () => {
  test.each([
    ['arrives', false, true],
    ['fails', true, false],
  ])('after signing in, the state waits for the status while it is on its way, then shows it (the status %s)', async (_, fails, shown) => {
    appliance.state.statusFails = fails;
    const app = appliance.console();
    await app.start();
    await app.session.signIn('right');
    // Signed in, the refresh under way: neither running nor known to be stopped.
    expect(app.session.loggedIn.value).toBe(true);
    expect(app.status.awaitingStatus.value).toBe(true);
    expect(app.views.screen.value).toBe('loading');
    await vi.waitFor(() => expect(app.status.awaitingStatus.value).toBe(false));
    expect(app.status.status.value !== null).toBe(shown);
    expect(app.status.running.value).toBe(shown);
    expect(app.views.screen.value).toBe(shown ? 'dashboard' : 'stopped');
  });
});
