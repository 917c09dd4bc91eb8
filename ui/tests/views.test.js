import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { nextTick } from 'vue';
import { hashForView, placeForHash } from '../src/lib/views.js';
import { startAppliance } from './appliance.js';

let appliance;
beforeAll(async () => {
  appliance = await startAppliance();
});
afterAll(() => appliance.server.close());
beforeEach(() => appliance.reset());

const at = (view, back = 'dashboard') => ({ view, back });

describe('addressable views', () => {
  test.each([
    ['dashboard', ''],
    ['history', '#/history'],
    ['log', '#/log'],
    ['usage', '#/usage'],
    ['activity', '#/activity'],
    ['checkouts', '#/checkouts'],
  ])('%s has the address %j', (view, hash) => {
    expect(hashForView(view)).toBe(hash);
  });

  test.each([
    ['#/log', at('history'), at('log', 'history')],
    ['#/log', at('dashboard'), at('log')],
    ['#/log', at('log', 'history'), at('log', 'history')],
    ['#/history', at('log', 'history'), at('history')],
    ['', at('log', 'history'), at('dashboard')],
    ['#/elsewhere', at('log'), at('dashboard')],
    ['#/usage', at('history'), at('usage')],
    ['#/activity', at('log', 'history'), at('activity')],
    ['#/checkouts', at('usage'), at('checkouts')],
    ['#/log', at('usage'), at('log')],
    ['#/toString', at('usage'), at('dashboard')],
  ])('%j over %o', (hash, current, place) => {
    expect(placeForHash(hash, current)).toEqual(place);
  });
});

// Enough of a browser window for the address binding: its address, its
// history entries with their kept states, and its events.
function fakeWindow(hash = '') {
  const listeners = {};
  const win = {
    entries: [{ state: null, hash }],
    index: 0,
    location: { hash, pathname: '/', search: '' },
    history: {
      get state() {
        return win.entries[win.index].state;
      },
      pushState(state, _title, url) {
        win.entries.splice(win.index + 1, Infinity, { state, hash: url.startsWith('#') ? url : '' });
        win.index += 1;
        win.location.hash = win.entries[win.index].hash;
      },
      replaceState(state) {
        win.entries[win.index].state = state;
      },
    },
    addEventListener: (name, fn) => (listeners[name] = fn),
    removeEventListener: (name) => delete listeners[name],
    back() {
      win.index -= 1;
      win.location.hash = win.entries[win.index].hash;
      listeners.popstate?.();
    },
  };
  return win;
}

describe('views', () => {
  test('one view value: the log opened from the history closes back to it, and the address follows', async () => {
    const { views } = appliance.console();
    const win = fakeWindow();
    const unbind = views.bindAddress(win);
    views.open('history');
    await nextTick();
    views.open('log');
    await nextTick();
    expect([views.view.value, win.location.hash]).toEqual(['log', '#/log']);
    views.close();
    await nextTick();
    expect([views.view.value, win.location.hash]).toEqual(['history', '#/history']);

    // Back returns to the log, which still closes to the history.
    win.back();
    expect(views.view.value).toBe('log');
    views.close();
    expect(views.view.value).toBe('history');
    unbind();
  });

  test('the product chosen for the Checkouts view holds for that opening only', async () => {
    const { views } = appliance.console();
    const win = fakeWindow();
    const unbind = views.bindAddress(win);
    views.open('checkouts', { filter: { product: 'sprocket' } });
    await nextTick();
    expect([views.view.value, win.location.hash, views.checkoutFilter.value]).toEqual(['checkouts', '#/checkouts', { product: 'sprocket' }]);
    views.close();
    await nextTick();
    win.back();
    await nextTick();
    expect([views.view.value, views.checkoutFilter.value]).toEqual(['checkouts', {}]);
    views.open('usage');
    views.open('checkouts');
    expect(views.checkoutFilter.value).toEqual({});
    unbind();
  });

  test('a page loaded at the log over the history (kept by the browser) closes back to the history', () => {
    const { views } = appliance.console();
    const win = fakeWindow('#/log');
    win.entries[0].state = at('log', 'history');
    views.bindAddress(win)();
    expect(views.place.value).toEqual(at('log', 'history'));
  });

  test('a page opened on the log asks for it beside the first status and is drawn once both are in, the view taking that answer', async () => {
    const { state, server, count } = appliance;
    const from = server.requests.length;
    state.signedIn = true;
    state.logDelay = 200;
    const app = appliance.console();
    const started = app.start({ hash: '#/log' });
    await vi.waitFor(() => expect(app.status.status.value).not.toBeNull());
    expect(app.views.answered.value).toBe(false);
    await started;
    expect(app.views.answered.value).toBe(true);
    expect(await app.views.loadList('log')).toBe('the log\n');
    expect([count('/api/log', from), count('/api/status', from)]).toEqual([1, 1]);
    await app.views.loadList('log');
    expect(count('/api/log', from)).toBe(2);

    // Refused before a sign-in, it is asked again once signed in.
    state.signedIn = false;
    state.logDelay = 0;
    const signedOut = appliance.console();
    await signedOut.start({ hash: '#/log' });
    await signedOut.session.signIn('right');
    expect(await signedOut.views.loadList('log')).toBe('the log\n');
    expect(count('/api/log', from)).toBe(4);
  });
});
