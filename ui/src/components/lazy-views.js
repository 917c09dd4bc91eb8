import { defineAsyncComponent, h } from 'vue';

// The views other than the dashboard come as chunks of their own, fetched
// when one is first opened: the dashboard, which every visit starts with,
// neither downloads nor runs their code before its first paint. The page's
// head preloads the chunk of the view its address names (build/preload.js,
// which finds them by the names in VIEW_COMPONENT).
const loaders = {
  history: () => import('./HistoryManager.vue'),
  log: () => import('./DebugLog.vue'),
  usage: () => import('./UsageView.vue'),
  activity: () => import('./ActivityView.vue'),
};

// A chunk that cannot be fetched (the server was updated under an open page
// and the old file names are gone, or the link dropped) is said in place,
// rather than leaving the view blank.
const NotLoaded = {
  name: 'ViewNotLoaded',
  render: () =>
    h(
      'p',
      { class: 'rounded-md bg-red-50 px-4 py-3 text-sm text-red-800', role: 'alert', 'data-testid': 'view-not-loaded' },
      'This view could not be loaded. Reload the page to try again.',
    ),
};

export const viewComponents = Object.fromEntries(
  Object.entries(loaders).map(([name, loader]) => [name, defineAsyncComponent({ loader, errorComponent: NotLoaded })]),
);

// Settles once the view's chunk is in (or failed); at once for the
// dashboard. A module is fetched once however often it is asked for.
export function viewLoaded(name) {
  const loader = loaders[name];
  if (!loader) return Promise.resolve();
  return loader().then(
    () => undefined,
    () => undefined,
  );
}
