import { createApp } from 'vue';
import App from './App.vue';
import { viewLoaded } from './components/lazy-views.js';
import { useConsole } from './composables/console.js';
import { nextTask } from './lib/first-paint.js';
import { useTextFont } from './lib/text-font.js';
import { viewForHash } from './lib/views.js';
import './style.css';

// Setting the page up is split into tasks (evaluating the scripts, mounting
// the app, taking the first answers, drawing them), so none of them holds
// the page for long. The status and a view's list are on their way already
// (the page's head preloads them); asking for them takes the answers, and a
// page opened at another view's address fetches that view's chunk meanwhile
// and draws its first screen with it.
nextTask()
  .then(() => createApp(App).mount('#app'))
  .then(nextTask)
  .then(() => {
    const { hash } = window.location;
    useConsole().start({ hash, also: viewLoaded(viewForHash(hash)) });
    useTextFont();
  });
