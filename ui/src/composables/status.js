import { computed, ref, shallowRef } from 'vue';
import { sortPool, sortUsage } from '../lib/pool.js';
import { displayedHostId } from '../lib/texts.js';

// The license server's last status and the values the views draw from it.
export function createStatus(session) {
  const status = shallowRef(null);
  // Requests for the status under way.
  const refreshing = ref(0);

  // A failed refresh keeps the last status on screen; the session has
  // already learnt from the answer (or its absence) what it means for the
  // sign-in and the connection.
  async function refresh() {
    refreshing.value += 1;
    try {
      const body = await session.api.fetchStatus();
      if (body && typeof body === 'object') status.value = body;
    } catch {
      // nothing to show
    } finally {
      refreshing.value -= 1;
    }
  }

  return {
    status,
    refreshing,
    // Signed in with no status yet, while one is on its way: whether the
    // license server runs is not known, so no view may say it does not.
    awaitingStatus: computed(() => status.value === null && refreshing.value > 0),
    running: computed(() => Boolean(status.value) && Number(status.value.port) > 0),
    hostId: computed(() => displayedHostId(status.value)),
    licensePool: computed(() => sortPool(status.value?.licenses)),
    usagePool: computed(() => sortUsage(status.value?.in_use)),
    refresh,
  };
}
