import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { createAccounts } from '../src/composables/accounts.js';
import { startAppliance, startSignedIn } from './appliance.js';

let appliance;
beforeAll(async () => {
  appliance = await startAppliance();
});
afterAll(() => appliance.server.close());
beforeEach(() => appliance.reset());

describe('who is signed in', () => {
  test('a page load asks once, beside the status, and draws its first screen with the role', async () => {
    const { state, server, count } = appliance;
    state.signedIn = true;
    state.me = { user: 'olga', role: 'operator' };
    const from = server.requests.length;
    const app = appliance.console();
    await app.start();
    expect(app.views.answered.value).toBe(true);
    expect([app.me.user.value, app.me.role.value]).toEqual(['olga', 'operator']);
    expect([app.me.may('stop'), app.me.may('retire')]).toEqual([true, false]);
    await app.session.api.fetchLog();
    expect(count('/api/me', from)).toBe(1);
  });

  test('signing out forgets the account; signing in by name asks again and takes the new role', async () => {
    const { state, server, count } = appliance;
    state.signedIn = true;
    const app = appliance.console();
    await startSignedIn(app);
    expect(app.me.role.value).toBe('admin');

    state.signedIn = false;
    await app.status.refresh();
    expect([app.session.loggedIn.value, app.me.known.value, app.me.may('stop')]).toEqual([false, false, false]);

    const from = server.requests.length;
    await app.session.signIn('right', 'vera');
    await vi.waitFor(() => expect(app.me.user.value).toBe('vera'));
    expect([app.me.role.value, app.me.may('stop'), app.me.may('read')]).toEqual(['viewer', false, true]);
    expect(count('/api/me', from)).toBe(1);
  });

  test('a server older than accounts has only the shared password, which is offered everything', async () => {
    appliance.state.signedIn = true;
    appliance.state.me = null;
    const app = appliance.console();
    await startSignedIn(app);
    expect([app.me.user.value, app.me.role.value, app.me.may('accounts')]).toEqual(['admin', 'admin', true]);
  });

  test('an answer that failed is asked for again with the next status, and only a viewer\'s controls meanwhile', async () => {
    const { state } = appliance;
    state.signedIn = true;
    state.meFails = true;
    const app = appliance.console();
    await startSignedIn(app);
    expect([app.me.known.value, app.me.may('read'), app.me.may('stop')]).toEqual([false, true, false]);
    state.meFails = false;
    await app.status.refresh();
    await vi.waitFor(() => expect(app.me.role.value).toBe('admin'));
  });

  test('signed out, nothing is known and nothing beyond reading is offered', async () => {
    const app = appliance.console();
    await app.start();
    expect([app.session.loggedIn.value, app.me.known.value, app.me.may('upload')]).toEqual([false, false, false]);
  });
});

describe('managing accounts', () => {
  async function accountsOf() {
    appliance.state.signedIn = true;
    const app = appliance.console();
    await startSignedIn(app);
    const accounts = createAccounts({ api: app.session.api });
    await accounts.start();
    return accounts;
  }
  const names = (accounts) => accounts.accounts.value.map((a) => `${a.name}:${a.role}`);

  test('add, change the role, reset the password and remove: each read back from the server', async () => {
    const accounts = await accountsOf();
    expect(names(accounts)).toEqual(['admin:admin', 'vera:viewer']);
    expect(await accounts.add({ name: 'bob', role: 'operator', password: 'long enough' })).toBe('');
    expect(names(accounts)).toEqual(['admin:admin', 'bob:operator', 'vera:viewer']);
    expect(await accounts.setRole('vera', 'admin')).toBe('');
    expect(await accounts.setPassword('bob', 'another one')).toBe('');
    expect(await accounts.remove('bob')).toBe('');
    expect(names(accounts)).toEqual(['admin:admin', 'vera:admin']);
  });

  test.each([
    ['a name in use', (a) => a.add({ name: 'vera', role: 'viewer', password: 'long enough' }), 'the name is in use'],
    ['a password the server refuses', (a) => a.add({ name: 'cid', role: 'viewer', password: 'short' }), 'the password needs at least 8 characters'],
    ['the built-in account\'s role', (a) => a.setRole('admin', 'viewer'), 'the built-in account keeps its role'],
  ])('%s is refused in the server\'s words and changes nothing', async (_name, change, reason) => {
    const accounts = await accountsOf();
    expect(await change(accounts)).toBe(reason);
    expect(names(accounts)).toEqual(['admin:admin', 'vera:viewer']);
  });

  test('an account removed meanwhile is said to be gone and leaves the list', async () => {
    const accounts = await accountsOf();
    appliance.state.accounts = appliance.state.accounts.filter((a) => a.name !== 'vera');
    expect(await accounts.remove('vera')).toBe('There is no account "vera" any more.');
    expect(names(accounts)).toEqual(['admin:admin']);
  });

  test('a list that cannot be read is said, with the reason', async () => {
    appliance.state.signedIn = true;
    const app = appliance.console();
    await startSignedIn(app);
    const accounts = createAccounts({
      api: app.session.api,
      loadFirst: () => Promise.reject({ response: { status: 403, data: 'operator accounts cannot manage accounts\n' } }),
    });
    await accounts.start();
    expect(accounts.failure.value).toBe('The accounts could not be read: operator accounts cannot manage accounts');
  });
});
