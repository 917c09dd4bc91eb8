// Starts the first status request while the scripts are still loading; it
// would otherwise be asked only once they have run. The preload matches the
// interface's own same-origin fetch, so the answer is used, not fetched twice.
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
        ];
      },
    },
  };
}
