import { LIST_PATH } from '../src/api/client.js';
import { VIEW_COMPONENT, VIEW_HASH } from '../src/lib/views.js';

// The list each address asks for: { '#/history': '/api/history', ... }.
const listForHash = Object.fromEntries(Object.entries(VIEW_HASH).map(([view, hash]) => [hash, LIST_PATH[view]]));

// The built chunk of each view's component: { '#/usage': '/assets/UsageView-….js', ... }.
function chunkForHash(bundle) {
  const chunks = Object.values(bundle ?? {}).filter((c) => c.type === 'chunk' && c.isDynamicEntry);
  const found = {};
  for (const [view, hash] of Object.entries(VIEW_HASH)) {
    const chunk = chunks.find((c) => c.facadeModuleId?.endsWith(`/src/components/${VIEW_COMPONENT[view]}.vue`));
    if (!chunk) throw new Error(`no chunk of its own for the ${view} view`);
    found[hash] = `/${chunk.fileName}`;
  }
  return found;
}

// Run from the page's head: preloads the list and the chunk of the view the
// address names. The server allows this one inline script by its digest.
const headScript = (chunks) =>
  `{const h=location.hash,l=${JSON.stringify(listForHash)}[h],c=${JSON.stringify(chunks)}[h];` +
  "const p=(r,u,a)=>{const e=document.createElement('link');e.rel=r;e.href=u;e.crossOrigin='';if(a)e.as=a;document.head.append(e)};" +
  "if(l)p('preload',l,'fetch');if(c)p('modulepreload',c);" +
  // The first date or time the page formats sets up the browser's locale
  // data, tens of milliseconds of work: done here, it fills the wait for the
  // scripts instead of lengthening the first screen's drawing.
  'setTimeout(()=>new Date(0).toLocaleString())}';

// Starts the first requests while the scripts are still loading, ahead of
// them in the page's head; they would otherwise be asked only once the
// scripts have run. That is the status, and on another view's address (known
// only in the browser) that view's list and its code. A preload matches the interface's own same-origin fetch, so
// the answer is used, not fetched twice.
// The font is not preloaded: it is not needed to read the first screen and
// would share a slow link with the scripts (src/lib/text-font.js).
export function preloadPlugin() {
  return {
    name: 'kivo-preload',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, { bundle }) {
        // Before the scripts and the style sheet: an inline script after a
        // style sheet waits until that sheet is in.
        const first = html.indexOf('<script type="module"');
        if (first < 0) throw new Error('no module script in the page');
        const head =
          '<link rel="preload" href="/api/status" as="fetch" crossorigin="">\n    ' +
          '<link rel="preload" href="/api/server" as="fetch" crossorigin="">\n    ' +
          '<link rel="preload" href="/api/me" as="fetch" crossorigin="">\n    ' +
          `<script>${headScript(chunkForHash(bundle))}</script>\n    `;
        return html.slice(0, first) + head + html.slice(first);
      },
    },
  };
}
