// Starts the two requests the first screen waits for while the scripts are
// still loading: the font (otherwise found only once the page's text is laid
// out) and the first status (otherwise asked only once the scripts have run).
// The status preload matches the interface's own same-origin fetch, so the
// answer is used, not fetched twice.
export function preloadPlugin() {
  return {
    name: 'kivo-preload',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        const fonts = Object.keys(bundle ?? {}).filter((name) => name.endsWith('.woff2'));
        return [
          ...fonts.map((name) => ({
            tag: 'link',
            attrs: { rel: 'preload', href: `/${name}`, as: 'font', type: 'font/woff2', crossorigin: '' },
            injectTo: 'head',
          })),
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
