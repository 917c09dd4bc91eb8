import { createApp } from 'vue';
import App from './App.vue';
import { useAppState } from './composables/useAppState.js';
import { useTextFontAfterFirstPaint, useTextFontIfKept } from './lib/text-font.js';
import './style.css';

// Ask for the status first, so the server works on it while the page is
// being drawn signed out.
useAppState().start({ hash: window.location.hash });
useTextFontIfKept();
useTextFontAfterFirstPaint();
createApp(App).mount('#app');
