import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { startAppliance, startSignedIn } from './appliance.js';

let appliance;
beforeAll(async () => {
  appliance = await startAppliance();
});
afterAll(() => appliance.server.close());
beforeEach(() => appliance.reset());

describe('operations', () => {
  test('signing in on a page loaded signed out reports the whole pool as new', async () => {
    const app = appliance.console();
    await app.start();
    expect(app.operations.showNotification.value).toBe(false);
    await app.session.signIn('right');
    await vi.waitFor(() => expect(app.status.licensePool.value).toHaveLength(3));
    expect(app.operations.licDelta.value).toBe(3);
    expect(app.operations.showNotification.value).toBe(true);
  });

  test("a reread that changes nothing reports an unchanged count; a failed one is the caller's", async () => {
    appliance.state.signedIn = true;
    const app = appliance.console();
    const ops = app.operations;
    await startSignedIn(app);
    // The pool of the first status is where counting starts, not a change.
    expect(ops.showNotification.value).toBe(false);

    await ops.rereadAndNotify();
    expect([ops.licDelta.value, ops.showNotification.value]).toEqual([0, true]);

    appliance.state.rereadFails = true;
    ops.hideNotification();
    await expect(ops.rereadAndNotify()).rejects.toBeTruthy();
    await ops.reread();
    expect(ops.showNotification.value).toBe(false);
  });

  test('an upload reports the new license; a refused one alerts with the HTTP failure', async () => {
    appliance.state.signedIn = true;
    const notify = vi.fn();
    const app = appliance.console({ notify });
    const ops = app.operations;
    await startSignedIn(app);

    await ops.uploadLicense(new File(['x'], 'x.lic'));
    expect([ops.licDelta.value, ops.showNotification.value]).toEqual([1, true]);
    expect(notify).not.toHaveBeenCalled();

    appliance.state.uploadStatus = 500;
    ops.hideNotification();
    await ops.uploadLicense(new File(['x'], 'x.lic'));
    expect(notify).toHaveBeenCalledWith('Request failed with status code 500');
    expect(ops.showNotification.value).toBe(false);
  });

  test.each([
    ['start', 'start'],
    ['stop', 'stop'],
    ['reread', 'reread'],
    ['uploadLicense', 'upload'],
  ])('%s is busy until its status refresh is over and sends once for a double press', async (operation, name) => {
    appliance.state.signedIn = true;
    const app = appliance.console();
    const ops = app.operations;
    await startSignedIn(app);
    const from = appliance.server.requests.length;
    const file = new File(['x'], 'x.lic');
    const first = ops[operation](file);
    expect(ops.busy[name]).toBe(true);
    const second = ops[operation](file);
    await Promise.all([first, second]);
    expect(ops.busy[name]).toBe(false);
    const sent = appliance.server.requests.slice(from).map((r) => r.url);
    expect(sent.filter((u) => u !== '/api/status')).toHaveLength(1);
    expect(sent.at(-1)).toBe('/api/status');
  });
});
