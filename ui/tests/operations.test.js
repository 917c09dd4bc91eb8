import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { MAX_LICENSE_FILE_BYTES } from '../src/lib/limits.js';
import { license, startAppliance, startSignedIn } from './appliance.js';

let appliance;
beforeAll(async () => {
  appliance = await startAppliance();
});
afterAll(() => appliance.server.close());
beforeEach(() => appliance.reset());

async function signedIn() {
  appliance.state.signedIn = true;
  const app = appliance.console();
  await startSignedIn(app);
  return app;
}

describe('notices', () => {
  test('signing in reports nothing: the first status is no change', async () => {
    const app = appliance.console();
    await app.start();
    await app.session.signIn('right');
    await vi.waitFor(() => expect(app.status.licensePool.value).toHaveLength(3));
    expect(app.operations.notice.value).toBeNull();
  });

  test("a reread names what changed, or that nothing did; a failed one says the server's words", async () => {
    const app = await signedIn();
    const ops = app.operations;
    await ops.reread();
    expect(ops.notice.value).toMatchObject({ kind: 'success', lines: ['No change to the license pool.'] });

    appliance.state.pool = [license('a'), { ...license('b'), count: 3 }];
    await ops.reread();
    expect(ops.notice.value.lines).toEqual(['b: 1 → 3 seats', 'c: removed (1 seat)']);

    appliance.state.rereadFails = true;
    await ops.reread();
    expect(ops.notice.value).toMatchObject({ kind: 'error', lines: ['exit status 1'] });
  });

  test('a stop and a start are reported as such, never as a license change', async () => {
    const app = await signedIn();
    const ops = app.operations;
    await ops.stop();
    expect(ops.notice.value).toEqual({ kind: 'info', title: 'The license server was stopped.', lines: [] });
    expect(app.status.running.value).toBe(false);
    await ops.start();
    expect(ops.notice.value).toEqual({ kind: 'info', title: 'The license server was started.', lines: [] });
    expect(app.status.running.value).toBe(true);
  });

  test('a start whose server exits at once says how it ended', async () => {
    appliance.state.running = false;
    const app = await signedIn();
    appliance.state.startExits = true;
    await app.operations.start();
    expect(app.operations.notice.value).toMatchObject({ kind: 'error' });
    expect(app.operations.notice.value.title).toMatch(/^The license server exited with status 1 at /);
    expect(app.views.screen.value).toBe('stopped');
  });
});

describe('history actions', () => {
  test.each([
    ['enable', 'x.lic enabled'],
    ['disable', 'x.lic disabled'],
    ['destroy', 'x.lic deleted'],
  ])('%s asks the server once and asks for no reread of its own; the notice names the change', async (action, title) => {
    const app = await signedIn();
    const from = appliance.server.requests.length;
    await app.operations.historyAction(action, { name: '1.lic', hash: 'h', enabled: true }, 'x.lic');
    const sent = appliance.server.requests.slice(from).map((r) => r.url);
    expect(sent).toContain(`/api/history/1.lic/${action}`);
    expect(sent).not.toContain('/api/reread');
    expect(app.operations.notice.value).toMatchObject({ title, lines: ['a: removed (1 seat)'] });
  });
});

describe('uploads', () => {
  test.each([
    [
      'stored',
      200,
      undefined,
      { kind: 'success', lines: ['Added license file: x.lic', 'license files reread: 4 (3 skipped, see the server log)', 'p3: added (1 seat)'] },
      null,
    ],
    ['not a license', 400, 'x.lic is not a license file: it holds no license line\n', null, ['x.lic is not a license file: it holds no license line']],
    ['a duplicate', 409, 'license file already installed as 1718000000.lic\n', null, ['license file already installed as 1718000000.lic']],
    ['too large for the server', 413, 'license file too large\n', null, ['license file too large']],
    ['refused without a text', 500, '', null, ['Request failed with status code 500']],
  ])("%s: the server's answer text is shown, a failure at the form it came from", async (_name, code, text, notice, failure) => {
    appliance.state.uploadStatus = code;
    appliance.state.uploadText = text;
    const app = await signedIn();
    await app.operations.uploadLicense(new File(['x'], 'x.lic'), 'pool');
    if (notice) expect(app.operations.notice.value).toMatchObject(notice);
    else expect(app.operations.notice.value).toBeNull();
    if (failure) expect(app.operations.uploadFailure.value).toEqual({ from: 'pool', title: 'Upload failed', lines: failure });
    else expect(app.operations.uploadFailure.value).toBeNull();
  });

  test('a file over the limit is refused before anything is sent', async () => {
    const app = await signedIn();
    const from = appliance.server.requests.length;
    const big = { name: 'big.lic', size: MAX_LICENSE_FILE_BYTES + 1 };
    await app.operations.uploadLicense(big, 'history');
    expect(app.operations.uploadFailure.value).toMatchObject({ from: 'history', title: 'Upload refused' });
    expect(app.operations.uploadFailure.value.lines[0]).toMatch(/up to 8\.0 MiB/);
    expect(appliance.count('/api/licenses', from)).toBe(0);
  });
});

describe('busy', () => {
  test.each([
    ['start', 'start'],
    ['stop', 'stop'],
    ['reread', 'reread'],
    ['uploadLicense', 'upload'],
  ])('%s is busy until its status refresh is over and sends once for a double press', async (operation, name) => {
    const app = await signedIn();
    const ops = app.operations;
    const from = appliance.server.requests.length;
    const file = new File(['x'], 'x.lic');
    const first = ops[operation](file);
    expect(ops.busy[name]).toBe(true);
    const second = ops[operation](file);
    await Promise.all([first, second]);
    expect(ops.busy[name]).toBe(false);
    const sent = appliance.server.requests.slice(from).map((r) => r.url);
    expect(sent.filter((u) => u !== '/api/status' && u !== '/api/server')).toHaveLength(1);
    expect(sent.at(-1)).toMatch(/^\/api\/(status|server)$/);
  });

  test('the shutdown waits for a yes', async () => {
    const app = await signedIn();
    const from = appliance.server.requests.length;
    app.operations.askToStop();
    expect(app.operations.confirmingStop.value).toBe(true);
    app.operations.cancelStop();
    expect(appliance.count('/api/shutdown', from)).toBe(0);
    app.operations.askToStop();
    await app.operations.stop();
    expect(app.operations.confirmingStop.value).toBe(false);
    expect(appliance.count('/api/shutdown', from)).toBe(1);
  });
});
