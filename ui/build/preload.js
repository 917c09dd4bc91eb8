import { LIST_PATH } from '../src/api/client.js';
import { VIEW_HASH } from '../src/lib/views.js';

// The list each address asks for: { '#/history': '/api/history', ... }.
const listForHash = Object.fromEntries(Object.entries(VIEW_HASH).map(([view, hash]) => [hash, LIST_PATH[view]]));

// Run from the page's head: preloads the list of the view the address names.
// The server allows this one inline script by its digest.
const listPreload =
  `{const l=${JSON.stringify(listForHash)}[location.hash];` +
  "if(l){const e=document.createElement('link');e.rel='preload';e.as='fetch';e.crossOrigin='';e.href=l;document.head.append(e)}}";

// Starts the first requests while the scripts are still loading; they would
// otherwise be asked only once the scripts have run. That is the status, and
// on the history or the log (the address is known only in the browser) that
// view's list. A preload matches the interface's own same-origin fetch, so
// the answer is used, not fetched twice.
// The font is not preloaded: it is not needed to read the first screen and
// would share a slow link with the scripts (src/lib/text-font.js).
export function preloadPlugin() {
  return {
    name: 'kivo-preload',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler() {
        return [
          {
            tag: 'link',
            attrs: { rel: 'preload', href: '/api/status', as: 'fetch', crossorigin: '' },
            injectTo: 'head',
          },
          { tag: 'script', children: listPreload, injectTo: 'head' },
        ];
      },
    },
  };
}
