import { createApp } from 'vue';
import App from './App.vue';
import { useConsole } from './composables/console.js';
import { useTextFont } from './lib/text-font.js';
import './style.css';

// Ask for the status first, so the server works on it while the scripts
// set the page up.
useConsole().start({ hash: window.location.hash });
useTextFont();
createApp(App).mount('#app');
