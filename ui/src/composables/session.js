import { computed, ref } from 'vue';
import { STATUS_PATH } from '../api/client.js';

// Whether the page is signed in and whether the appliance answers, as the
// answers to its requests tell. `makeApi(hooks)` builds the API on a client
// that reports to these hooks; the session keeps that API for the other
// parts of the page.
export function createSession(makeApi) {
  const loggedIn = ref(false);
  const connected = ref(true);
  // The path of the last successful request: watchers of `loggedIn` learn
  // from it which answer signed the page in.
  const signedInBy = ref('');

  const hooks = {
    onAnswer({ url, status }) {
      connected.value = true;
      // The status is behind the session, so the server's own "the utility
      // did not answer in time" also says the session is good.
      if ((status >= 200 && status < 300) || (url === STATUS_PATH && status === 504)) {
        signedInBy.value = url;
        loggedIn.value = true;
      }
    },
    onUnauthorized() {
      loggedIn.value = false;
    },
    // Timed out or never answered: the appliance is out of reach. Only a
    // status that takes too long is not: the license server's utility is
    // slow, which the status says in place.
    onNoAnswer({ url, error }) {
      if (url === STATUS_PATH && error.code === 'ECONNABORTED') return;
      connected.value = false;
    },
  };
  const api = makeApi(hooks);

  return {
    api,
    loggedIn,
    connected,
    signedInBy,
    disconnected: computed(() => !connected.value),
    signIn: (password, user = '') => api.signIn(password, user),
  };
}
