import { watch } from 'vue';
import { STATUS_PATH, createApi, createClient } from '../api/client.js';
import { createMe } from './me.js';
import { createOperations } from './operations.js';
import { createSession } from './session.js';
import { createStatus } from './status.js';
import { createViews } from './views.js';

// The page's state by concern, wired together. `notify` shows a browser
// alert; `baseURL` is empty in the browser (same origin).
// `defaultTimeout` (ms) is how long a request other than the slow ones waits
// for its answer (tests make it short).
export function createConsole({ baseURL = '', notify = (text) => window.alert(text), storage, pause, defaultTimeout } = {}) {
  const session = createSession((hooks) =>
    createApi(createClient({ baseURL, ...hooks, ...(defaultTimeout ? { defaultTimeout } : {}) })),
  );
  const status = createStatus(session, storage === undefined ? {} : { storage });
  const operations = createOperations({ session, status, notify, ...(pause ? { pause } : {}) });
  const views = createViews({ session, status });
  const me = createMe(session, status.readAt);

  // The page starts signed out and asks at once; a valid session (or a server
  // without a password) answers and so leaves the sign-in screen.
  // Signing in refreshes the status, except when the answer that signed the
  // page in was a status, or one is still on its way: asking again would run
  // the license server's utility twice for every page load.
  // The first screen is drawn once the status and, on a page opened at a
  // list's address (`hash`), that list are in: the view then shows with its
  // list instead of empty for a moment.
  // `also` is anything else that first screen needs (a promise that never fails).
  function start({ hash = '', also } = {}) {
    watch(
      session.loggedIn,
      (now, before) => {
        if (now && !before && session.signedInBy.value !== STATUS_PATH && status.refreshing.value === 0) {
          status.refresh();
        }
      },
      { flush: 'sync' },
    );
    const first = status.refresh();
    // The controls on the first screen are those of the account's role.
    return Promise.all([first, views.askEarly(hash), also, me.refresh()]).finally(() => {
      views.answered.value = true;
    });
  }

  return { session, status, operations, views, me, start };
}

let shared = null;

// The one state of the page.
export function useConsole() {
  if (!shared) shared = createConsole();
  return shared;
}

export const useSession = () => useConsole().session;
export const useStatus = () => useConsole().status;
export const useOperations = () => useConsole().operations;
export const useViews = () => useConsole().views;
export const useMe = () => useConsole().me;
