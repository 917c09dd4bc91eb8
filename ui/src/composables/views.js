import { computed, ref, shallowRef, watch } from 'vue';
import { HOME, hashForView, isPlace, openFrom, placeForHash, viewForHash } from '../lib/views.js';

// Which view the page shows: `view` is 'dashboard', 'history' or 'log'
// (and `screen` what is actually drawn, with the sign-in, the loading and
// the stopped screens); the lists the history and the log show.
export function createViews({ session, status }) {
  const { api } = session;
  const place = shallowRef(HOME);
  const view = computed(() => place.value.view);
  // Until the first status request has come back, whether the page is signed
  // in is not known: showing the sign-in screen meanwhile would flash it at
  // every administrator who has a session or needs no password.
  const answered = ref(false);

  const screen = computed(() => {
    if (!answered.value) return 'loading';
    if (!session.loggedIn.value) return 'sign-in';
    if (view.value !== 'dashboard') return view.value;
    if (status.awaitingStatus.value) return 'loading';
    // Never read: whether the license server runs is not known either.
    if (status.status.value === null && status.problem.value) return 'unread';
    return status.running.value ? 'dashboard' : 'stopped';
  });

  // The filter the Checkouts view opens with: a product chosen from the
  // dashboard's licenses in use, or none.
  const checkoutFilter = shallowRef({});
  // Only the opening it was chosen for: the view reached again later (Back,
  // the menu) starts unfiltered.
  watch(place, (now) => {
    if (now.view !== 'checkouts') checkoutFilter.value = {};
  });
  const open = (name, { filter = {} } = {}) => {
    if (name === 'checkouts') checkoutFilter.value = filter;
    place.value = openFrom(name, place.value);
  };
  const close = () => (place.value = { view: place.value.back, back: 'dashboard' });

  // A page opened on the history or the log asks for that view's list beside
  // the first status (the page's head has preloaded it, so this takes that
  // answer). Returns the promise of that answer, or nothing for other
  // addresses; it never fails.
  const fetchers = {
    history: api.fetchHistory,
    log: api.fetchLog,
    usage: () => api.fetchUsage(),
    activity: () => api.fetchActivity(),
    checkouts: () => api.fetchUsage(),
    accounts: api.fetchAccounts,
    notifications: () => api.fetchNotifications(),
  };
  const early = new Map();
  function askEarly(hash) {
    const name = viewForHash(hash);
    if (!name) return undefined;
    const answer = fetchers[name]().then((data) => ({ data }), () => null);
    early.set(name, answer);
    return answer;
  }
  // A view's list: the answer asked for early if one is waiting (once), else
  // a fresh request; also a fresh one when the early one failed (before a
  // sign-in, say).
  async function loadList(name) {
    const asked = early.get(name);
    early.delete(name);
    const answer = asked ? await asked : null;
    return answer ? answer.data : fetchers[name]();
  }

  // The address names the open view, so Back and Forward move between views
  // and a reload keeps the view. Each entry of the browser's history also
  // keeps the place it was made with, so the log reloaded over the history
  // still closes back to it. Returns the unbinding.
  function bindAddress(win = window) {
    function follow() {
      const kept = win.history.state;
      place.value = placeForHash(win.location.hash, isPlace(kept) ? kept : place.value);
    }
    follow();
    win.addEventListener('popstate', follow);
    win.addEventListener('hashchange', follow);
    const stop = watch(place, (now) => {
      const hash = hashForView(now.view);
      const kept = { ...now };
      if (hash === win.location.hash) {
        win.history.replaceState(kept, '');
        return;
      }
      const { pathname, search } = win.location;
      win.history.pushState(kept, '', hash || pathname + search);
    });
    return () => {
      stop();
      win.removeEventListener('popstate', follow);
      win.removeEventListener('hashchange', follow);
    };
  }

  return { view, place, screen, answered, open, close, checkoutFilter, askEarly, loadList, bindAddress };
}
