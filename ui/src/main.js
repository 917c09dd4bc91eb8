import { createApp } from 'vue';
import App from './App.vue';
import { useAppState } from './composables/useAppState.js';
import './style.css';

createApp(App).mount('#app');
useAppState().start();
