import { computed, ref } from 'vue';
import { appendPage, csvHref, hasMore, NO_FILTER, pageQuery } from '../lib/activity.js';
import { useSession, useViews } from './console.js';

// The Activity view's state: the filters, the events shown so far, newest
// first, and whether "More" may find older ones. `fetchPage(query)` asks the
// server for a page; `loadFirst()` gives the first unfiltered one (the one
// the page's head preloaded).
export function createActivity({ fetchPage, loadFirst = () => fetchPage('') }) {
  const filter = ref({ ...NO_FILTER });
  const events = ref([]);
  const more = ref(false);
  const loading = ref(false);
  const failure = ref('');

  // Pages asked for under an older filter are dropped when they come.
  let generation = 0;
  async function take(answer, { fresh = false } = {}) {
    const asked = generation;
    const page = await answer;
    if (asked !== generation) return;
    const list = Array.isArray(page?.events) ? page.events : [];
    events.value = appendPage(fresh ? [] : events.value, list);
    more.value = hasMore(list);
    failure.value = '';
  }

  let pending = 0;
  async function run(step, { force = false } = {}) {
    if (loading.value && !force) return;
    pending += 1;
    loading.value = true;
    const asked = generation;
    try {
      await step();
    } catch {
      if (asked === generation) failure.value = 'The activity trail could not be loaded.';
    } finally {
      pending -= 1;
      loading.value = pending > 0;
    }
  }

  // A new choice of filters starts the list again from the newest event.
  function setFilter(next) {
    filter.value = { ...NO_FILTER, ...next };
    generation += 1;
    events.value = [];
    more.value = false;
    return run(() => take(fetchPage(pageQuery([], filter.value)), { fresh: true }), { force: true });
  }

  return {
    filter,
    events,
    more,
    loading,
    failure,
    csv: computed(() => csvHref(events.value, filter.value)),
    setFilter,
    start: () => run(() => take(loadFirst())),
    loadMore: () => run(() => take(fetchPage(pageQuery(events.value, filter.value)))),
  };
}

export function useActivity() {
  const { api } = useSession();
  const { loadList } = useViews();
  return createActivity({ fetchPage: api.fetchActivity, loadFirst: () => loadList('activity') });
}
