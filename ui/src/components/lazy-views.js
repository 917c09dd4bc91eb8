import { h, shallowReactive } from 'vue';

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
  checkouts: () => import('./CheckoutsView.vue'),
  accounts: () => import('./AccountsView.vue'),
  notifications: () => import('./NotificationsView.vue'),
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

// The component of each view whose chunk is in. Once in, a view is drawn
// in the same frame as the page around it: a page opened at its address
// never shows a frame without it that it would then push down.
const loaded = shallowReactive({});

export const isLazyView = (name) => Object.hasOwn(loaders, name);

export function viewComponent(name) {
  return loaded[name];
}

// Fetches the view's chunk (once: a module is fetched once however often it
// is asked for); settles when it is in or failed, at once for the dashboard.
export function viewLoaded(name) {
  if (!isLazyView(name)) return Promise.resolve();
  return loaders[name]().then(
    (module) => {
      loaded[name] = module.default;
    },
    () => {
      // Asked again when the view is opened again, in case the link is back.
      if (!loaded[name]) loaded[name] = NotLoaded;
    },
  );
}
