import { computed, ref, shallowRef, watch } from 'vue';
import { nextRefreshIn, storeAutoRefresh, storedAutoRefresh } from '../lib/freshness.js';
import { calendarOf } from '../lib/days.js';
import { statusTimeoutText } from '../lib/limits.js';
import { sortPool, sortUsage } from '../lib/pool.js';
import { statusProblems } from '../lib/problems.js';
import { displayedHostId } from '../lib/texts.js';

function browserStorage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// What went wrong reading the status, said in place: a utility that did not
// answer in time (the server's 504, or no answer within the page's wait), or
// another failure with the server's text. A 401 is the session's business.
function problemOf(error) {
  const response = error?.response;
  if (!response) {
    return error?.code === 'ECONNABORTED' ? { kind: 'timeout', text: statusTimeoutText() } : null;
  }
  const said = typeof response.data === 'string' ? response.data.trim() : '';
  if (response.status === 504) {
    return { kind: 'timeout', text: said ? `${said[0].toUpperCase()}${said.slice(1)}.` : statusTimeoutText() };
  }
  if (response.status === 401) return null;
  return { kind: 'failed', text: `The status could not be read${said ? `: ${said}` : ` (status ${response.status})`}.` };
}

// The license server's last status, when it was read, what went wrong with
// the latest read, the supervisor's account of the server, and the values
// the views draw from them.
export function createStatus(session, { storage = browserStorage() } = {}) {
  const status = shallowRef(null);
  const readAt = shallowRef(null);
  const problem = shallowRef(null);
  const server = shallowRef(null);
  // Requests for the status under way.
  const refreshing = ref(0);

  // Never fails; a failed request leaves the last account as it was.
  async function refreshServer() {
    try {
      const body = await session.api.fetchServer();
      if (body && typeof body === 'object') server.value = body;
    } catch {
      // the header simply shows less
    }
    return server.value;
  }

  // A failed refresh keeps the last status on screen, dated, and says what
  // went wrong; the session has already learnt from the answer (or its
  // absence) what it means for the sign-in and the connection.
  async function refresh() {
    refreshing.value += 1;
    try {
      // Both answers are in before the refresh counts as over, so a late
      // one cannot change the sign-in behind a later request's back.
      const [answer] = await Promise.allSettled([session.api.fetchStatus(), refreshServer()]);
      if (answer.status === 'rejected') {
        problem.value = problemOf(answer.reason);
      } else if (answer.value && typeof answer.value === 'object') {
        status.value = answer.value;
        readAt.value = new Date();
        problem.value = null;
      }
    } finally {
      refreshing.value -= 1;
    }
  }

  // Automatic refresh: off by default, the choice remembered, paused while
  // the page is hidden.
  const autoRefresh = ref(storedAutoRefresh(storage));
  function setAutoRefresh(seconds) {
    autoRefresh.value = seconds;
    storeAutoRefresh(storage, seconds);
  }
  // Keeps the timer in step with the choice, the last read and the page's
  // visibility. Returns the unbinding.
  function bindAutoRefresh(doc = document) {
    let timer = null;
    const schedule = () => {
      clearTimeout(timer);
      timer = null;
      if (!session.loggedIn.value || refreshing.value > 0) return;
      const wait = nextRefreshIn(autoRefresh.value, readAt.value, Date.now(), doc.hidden);
      if (wait !== null) timer = setTimeout(refresh, wait);
    };
    const stop = watch([autoRefresh, readAt, refreshing, session.loggedIn], schedule);
    doc.addEventListener('visibilitychange', schedule);
    schedule();
    return () => {
      stop();
      clearTimeout(timer);
      doc.removeEventListener('visibilitychange', schedule);
    };
  }

  // The zone the appliance counts its days in, when the server names it;
  // else the browser's own.
  const timeZone = computed(() => (typeof server.value?.time_zone === 'string' && server.value.time_zone) || undefined);

  return {
    status,
    readAt,
    problem,
    server,
    refreshing,
    // Signed in with no status yet, while one is on its way: whether the
    // license server runs is not known, so no view may say it does not.
    awaitingStatus: computed(() => status.value === null && refreshing.value > 0),
    running: computed(() => Boolean(status.value) && Number(status.value.port) > 0),
    hostId: computed(() => displayedHostId(status.value)),
    timeZone,
    // Expiry and support days are counted in it, from the status's own today.
    calendar: computed(() => calendarOf(status.value, timeZone.value)),
    licensePool: computed(() => sortPool(status.value?.licenses)),
    usagePool: computed(() => sortUsage(status.value?.in_use)),
    problems: computed(() => statusProblems(status.value)),
    refresh,
    refreshServer,
    autoRefresh,
    setAutoRefresh,
    bindAutoRefresh,
  };
}
