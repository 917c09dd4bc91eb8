import { computed, ref, shallowRef } from 'vue';
import { csvHref, DEFAULT_RANGE, queryString, rangeQuery, usageView } from '../lib/usage.js';
import { useSession, useViews } from './console.js';

// The Usage view's state: the chosen range, the server's answer for it and
// the figures drawn from that answer. `fetchUsage(query)` asks the server;
// `loadFirst()` gives the default range's answer (the one the page's head
// preloaded). Only the answer to the latest choice is kept: a slow year
// coming back after the 24 hours were chosen again is dropped.
export function createUsage({ fetchUsage, loadFirst = () => fetchUsage(''), now = () => Date.now() }) {
  const range = ref(DEFAULT_RANGE);
  const shownRange = ref(DEFAULT_RANGE);
  const answer = shallowRef(null);
  const loading = ref(false);
  const failure = ref('');
  let latest = 0;

  async function ask(key, first) {
    const query = rangeQuery(key, now());
    if (first && !query.from) return loadFirst();
    try {
      return await fetchUsage(queryString(query));
    } catch (err) {
      // A server sampling less often than the range's bucket refuses that
      // step: its own choice of step does then.
      if (err?.response?.status !== 400 || !query.step) throw err;
      return fetchUsage(queryString(rangeQuery(key, now(), { withStep: false })));
    }
  }

  async function load(key = range.value, { first = false } = {}) {
    const asked = ++latest;
    range.value = key;
    loading.value = true;
    try {
      const data = await ask(key, first);
      if (asked !== latest) return;
      if (!data || typeof data !== 'object' || !Array.isArray(data.series)) throw new Error('no usage in the answer');
      answer.value = data;
      shownRange.value = key;
      failure.value = '';
    } catch (err) {
      if (asked !== latest) return;
      const reason = typeof err?.response?.data === 'string' ? err.response.data.trim() : '';
      failure.value = reason ? `Usage could not be loaded: ${reason}` : 'Usage could not be loaded.';
    } finally {
      if (asked === latest) loading.value = false;
    }
  }

  const products = computed(() => (answer.value ? usageView(answer.value, shownRange.value, 5, now()) : []));
  const csv = computed(() => csvHref(answer.value));

  return { range, shownRange, answer, products, csv, loading, failure, load, start: () => load(DEFAULT_RANGE, { first: true }) };
}

// `list` is the view whose preloaded answer the first range takes: the
// Usage view's, or the Checkouts view's (the same request).
export function useUsage(list = 'usage') {
  const { api } = useSession();
  const { loadList } = useViews();
  return createUsage({ fetchUsage: api.fetchUsage, loadFirst: () => loadList(list) });
}
