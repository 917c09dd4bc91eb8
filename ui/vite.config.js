import { execSync } from 'node:child_process';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';
import tailwindcss from '@tailwindcss/vite';
import { faviconPlugin } from './build/favicon.js';
import { preloadPlugin } from './build/preload.js';

// The footer shows which commit the embedded interface was built from.
function buildRevision() {
  try {
    return execSync('git rev-parse --short HEAD', { stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .trim();
  } catch {
    return 'dev';
  }
}

// `npm run dev` can talk to a running kivo: KIVO_DEV_SERVER=https://127.0.0.1:5050
const devServer = process.env.KIVO_DEV_SERVER;
const proxyTo = (target) => ({ target, changeOrigin: true, secure: false });

export default defineConfig({
  plugins: [vue(), tailwindcss(), faviconPlugin(), preloadPlugin()],
  define: {
    // Every component is written with <script setup>: the Options API and the
    // production devtools hooks are dead weight on the first load.
    __VUE_OPTIONS_API__: 'false',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    __KIVO_REVISION__: JSON.stringify(buildRevision() || 'dev'),
    __KIVO_BUILD_YEAR__: JSON.stringify(String(new Date().getFullYear())),
  },
  build: {
    // The server embeds these files into the program: keep the font and the
    // logo as files of their own rather than data URLs inside the script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // What the Usage and Checkouts views share, fetched with either, is
        // named after the rules it holds rather than whichever module the
        // bundler met first.
        chunkFileNames: (chunk) =>
          !chunk.isDynamicEntry && chunk.moduleIds.some((id) => id.endsWith('/src/lib/usage.js'))
            ? 'assets/usage-[hash].js'
            : 'assets/[name]-[hash].js',
        manualChunks(id) {
          // uPlot stays in the chart's own chunk, loaded by the Usage view.
          if (id.includes('node_modules') && !id.includes('/node_modules/uplot/')) return 'vendor';
        },
      },
    },
  },
  server: devServer
    ? { proxy: { '/api': proxyTo(devServer), '/auth': proxyTo(devServer) } }
    : undefined,
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
});
