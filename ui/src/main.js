import { createApp } from 'vue';
import App from './App.vue';
import { viewLoaded } from './components/lazy-views.js';
import { useConsole } from './composables/console.js';
import { useTextFont } from './lib/text-font.js';
import { viewForHash } from './lib/views.js';
import './style.css';

// Ask for the status first, so the server works on it while the scripts
// set the page up; a page opened at another view's address fetches that
// view's chunk meanwhile, and draws its first screen with it.
const { hash } = window.location;
useConsole().start({ hash, also: viewLoaded(viewForHash(hash)) });
useTextFont();
createApp(App).mount('#app');
