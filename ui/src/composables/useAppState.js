import { computed, reactive, ref, shallowRef, watch } from 'vue';
import { createApi, createClient } from '../api/client.js';
import { sortPool, sortUsage } from '../lib/pool.js';
import { displayedHostId } from '../lib/texts.js';
import { VIEW_HASH } from '../lib/views.js';

const STATUS_PATH = '/api/status';

// Builds the client state shared by every view, with the values derived from
// the last status and the sequences that change it. `notify` shows a browser
// alert; `baseURL` is empty in the browser (same origin).
export function createAppState({ baseURL = '', notify = (text) => window.alert(text) } = {}) {
  const loggedIn = ref(false);
  const connected = ref(true);
  const signedInBy = ref('');
  const status = shallowRef(null);
  const showNotification = ref(false);
  const licDelta = ref(0);
  // Operations under way; their controls show a spinner and refuse a second
  // press, so a double click sends nothing twice.
  const busy = reactive({ start: false, stop: false, reread: false, upload: false, password: false });

  // Runs `work` unless the same operation is already under way.
  async function once(name, work) {
    if (busy[name]) return;
    busy[name] = true;
    try {
      return await work();
    } finally {
      busy[name] = false;
    }
  }

  const api = createApi(createClient({ loggedIn, connected, signedInBy }, { baseURL }));

  // Until the first status request has come back, whether the page is signed
  // in is not known: showing the sign-in screen meanwhile would flash it at
  // every administrator who has a session or needs no password.
  const answered = ref(false);
  const refreshing = ref(0);
  // Signed in with no status yet, while one is on its way: whether the
  // license server runs is not known, so no view may say it does not.
  const awaitingStatus = computed(() => status.value === null && refreshing.value > 0);
  const disconnected = computed(() => !connected.value);
  const running = computed(() => Boolean(status.value) && Number(status.value.port) > 0);
  const hostId = computed(() => displayedHostId(status.value));
  const license_pool = computed(() => sortPool(status.value?.licenses));
  const usage_pool = computed(() => sortUsage(status.value?.in_use));

  // A failed refresh keeps the last status on screen; the client has already
  // dealt with sign-in and connection state.
  async function refreshStatus() {
    refreshing.value += 1;
    try {
      const body = await api.fetchStatus();
      if (body && typeof body === 'object') status.value = body;
    } catch {
      // nothing to show
    } finally {
      refreshing.value -= 1;
    }
  }

  // A page opened on the history or the log asks for that view's list beside
  // the first status (the page's head has preloaded it, so this takes that
  // answer). Returns the promise of that answer, or nothing for other
  // addresses; it never fails.
  const early = new Map();
  function askEarly(hash) {
    const views = { [VIEW_HASH.history]: ['history', api.fetchHistory], [VIEW_HASH.log]: ['log', api.fetchLog] };
    if (!views[hash]) return undefined;
    const [name, fetch] = views[hash];
    const answer = fetch().then((data) => ({ data }), () => null);
    early.set(name, answer);
    return answer;
  }
  // A view's list: the answer asked for early if one is waiting (once), else
  // a fresh request; also a fresh one when the early one failed (before a
  // sign-in, say).
  async function loadView(name, fetch) {
    const asked = early.get(name);
    early.delete(name);
    const answer = asked ? await asked : null;
    return answer ? answer.data : fetch();
  }

  // Reports every change of the pool's size from the moment it is called.
  function startCountWatch() {
    watch(
      () => license_pool.value.length,
      (n, o) => {
        if (n !== o) {
          licDelta.value = n - o;
          showNotification.value = true;
        }
      },
      { flush: 'sync' },
    );
  }

  // Makes the license server reread and shows what that did to the pool; a
  // failed reread is the caller's to report.
  async function rereadAndNotify() {
    await api.reread();
    licDelta.value = 0;
    await refreshStatus();
    showNotification.value = true;
  }

  function uploadLicense(file) {
    return once('upload', async () => {
      try {
        await api.upload(file);
      } catch (error) {
        notify(error?.message ?? String(error));
        return;
      }
      licDelta.value = 0;
      await refreshStatus();
      showNotification.value = true;
    });
  }

  function rereadFromMenu() {
    return once('reread', () => rereadAndNotify().catch(() => {}));
  }

  function stopServer() {
    return once('stop', () => api.shutdown().then(refreshStatus, () => {}));
  }

  function startServer() {
    return once('start', () => api.startup().then(refreshStatus, () => {}));
  }

  function signOut() {
    showNotification.value = false;
    return api.signOut().then(refreshStatus, () => {});
  }

  // The page starts signed out and asks at once; a valid session (or a server
  // without a password) answers and so leaves the sign-in screen.
  // Signing in refreshes the status, except when the answer that signed the
  // page in was a status, or one is still on its way: asking again would run
  // the license server's utility twice for every page load.
  // The first screen is drawn once the status and, on a page opened at a
  // list's address (`hash`), that list are in: the view then shows with its
  // list instead of empty for a moment.
  function start({ hash = '' } = {}) {
    watch(
      loggedIn,
      (now, before) => {
        if (now && !before && signedInBy.value !== STATUS_PATH && refreshing.value === 0) refreshStatus();
      },
      { flush: 'sync' },
    );
    const first = refreshStatus().finally(startCountWatch);
    return Promise.all([first, askEarly(hash)]).finally(() => {
      answered.value = true;
    });
  }

  return {
    api,
    loggedIn,
    answered,
    connected,
    disconnected,
    status,
    awaitingStatus,
    showNotification,
    licDelta,
    busy,
    once,
    running,
    hostId,
    license_pool,
    usage_pool,
    refreshStatus,
    rereadAndNotify,
    rereadFromMenu,
    uploadLicense,
    stopServer,
    startServer,
    signOut,
    notify,
    start,
    loadView,
  };
}

let shared = null;

// The one state of the page.
export function useAppState() {
  if (!shared) shared = createAppState();
  return shared;
}
