import { createApp } from 'vue';
import App from './App.vue';
import { useAppState } from './composables/useAppState.js';
import { useTextFont } from './lib/text-font.js';
import './style.css';

// Ask for the status first, so the server works on it while the scripts
// set the page up.
useAppState().start({ hash: window.location.hash });
useTextFont();
createApp(App).mount('#app');
