import { computed, ref, watch } from 'vue';
import { SHARED_ACCOUNT, may, mayOpen } from '../lib/roles.js';

// Who is signed in and with which role, as `/api/me` says. It is asked for
// with the first status and after each sign-in, and forgotten when the
// session ends: a role is never carried over from one sign-in to the next.
// `retry` is a value that changes when the server answered again (the time
// of the last status): an answer that did not come is asked for again then.
export function createMe(session, retry = null) {
  const user = ref('');
  const role = ref('');
  // The request for it under way; the first screen waits for the first one.
  let asking = null;

  function take(body) {
    if (!body || typeof body !== 'object' || typeof body.user !== 'string') return;
    user.value = body.user;
    role.value = typeof body.role === 'string' ? body.role : '';
  }

  // Never fails. A server without accounts (one older than them) has only
  // the shared password, which may do everything.
  function refresh() {
    if (asking) return asking;
    asking = session.api
      .fetchMe()
      .then(take, (error) => {
        if (error?.response?.status === 404) take({ user: SHARED_ACCOUNT, role: 'admin' });
      })
      .finally(() => {
        asking = null;
      });
    return asking;
  }

  function forget() {
    user.value = '';
    role.value = '';
  }

  // Signing in asks again (a different account may have signed in); the
  // end of a session forgets. The answer that signed the page in may have
  // been this one's own, which needs no second asking.
  watch(
    session.loggedIn,
    (now) => {
      if (!now) forget();
      else if (!role.value) refresh();
    },
    { flush: 'sync' },
  );
  if (retry) {
    watch(retry, () => {
      if (session.loggedIn.value && !role.value) refresh();
    });
  }

  return {
    user,
    role,
    known: computed(() => role.value !== ''),
    refresh,
    may: (action) => may(role.value, action),
    mayOpen: (view) => mayOpen(role.value, view),
  };
}
