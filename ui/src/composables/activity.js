import { ref } from 'vue';
import { appendPage, hasMore, pageQuery } from '../lib/activity.js';
import { useSession, useViews } from './console.js';

// The Activity view's state: the events shown so far, newest first, and
// whether "More" may find older ones. `fetchPage(query)` asks the server
// for a page; `loadFirst()` gives the first one (the one the page's head
// preloaded).
export function createActivity({ fetchPage, loadFirst = () => fetchPage('') }) {
  const events = ref([]);
  const more = ref(false);
  const loading = ref(false);
  const failure = ref('');

  async function take(answer) {
    const page = await answer;
    const list = Array.isArray(page?.events) ? page.events : [];
    events.value = appendPage(events.value, list);
    more.value = hasMore(list);
    failure.value = '';
  }

  async function run(step) {
    if (loading.value) return;
    loading.value = true;
    try {
      await step();
    } catch {
      failure.value = 'The activity trail could not be loaded.';
    } finally {
      loading.value = false;
    }
  }

  return {
    events,
    more,
    loading,
    failure,
    start: () => run(() => take(loadFirst())),
    loadMore: () => run(() => take(fetchPage(pageQuery(events.value)))),
  };
}

export function useActivity() {
  const { api } = useSession();
  const { loadList } = useViews();
  return createActivity({ fetchPage: api.fetchActivity, loadFirst: () => loadList('activity') });
}
