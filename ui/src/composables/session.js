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

  // When the oldest status request still under way was sent (ms), or null.
  // The license server's utility can be slow, and the server answers other
  // requests late while it runs: that is a slow answer, not a lost appliance.
  const statusWaitingSince = ref(null);
  let statusRequests = 0;
  function statusSettled(url) {
    if (url !== STATUS_PATH || statusRequests === 0) return;
    statusRequests -= 1;
    if (statusRequests === 0) statusWaitingSince.value = null;
  }

  const hooks = {
    onRequest({ url }) {
      if (url !== STATUS_PATH) return;
      if (statusRequests === 0) statusWaitingSince.value = Date.now();
      statusRequests += 1;
    },
    onAnswer({ url, status }) {
      statusSettled(url);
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
    // Never answered: the appliance is out of reach. A request that took
    // too long is not, when the status is what it was slow for (the status
    // itself, or any request while one is under way): the status says so
    // in place.
    onNoAnswer({ url, error }) {
      const slowStatus = statusRequests > 0 || url === STATUS_PATH;
      statusSettled(url);
      if (error.code === 'ECONNABORTED' && slowStatus) return;
      connected.value = false;
    },
  };
  const api = makeApi(hooks);

  return {
    api,
    loggedIn,
    connected,
    signedInBy,
    statusWaitingSince,
    disconnected: computed(() => !connected.value),
    signIn: (password, user = '') => api.signIn(password, user),
  };
}
