import { computed, ref } from 'vue';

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
      if (status >= 200 && status < 300) {
        signedInBy.value = url;
        loggedIn.value = true;
      }
    },
    onUnauthorized() {
      loggedIn.value = false;
    },
    // Timed out or never answered: the appliance is out of reach.
    onNoAnswer() {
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
    signIn: (password) => api.signIn(password),
  };
}
