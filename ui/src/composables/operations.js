import { reactive, ref, watch } from 'vue';

// What the administrator sets going (start, stop, reread, upload, password
// change, sign-out) and the notice of what it did to the pool.
export function createOperations({ session, status, notify }) {
  const { api } = session;
  const showNotification = ref(false);
  const licDelta = ref(0);
  // Operations under way; their controls show a spinner and refuse a second
  // press, so a double click sends nothing twice.
  const busy = reactive({ start: false, stop: false, reread: false, upload: false, password: false });

  // Runs `work` unless the same operation is already under way.
  async function once(name, work) {
    if (busy[name]) return;
    busy[name] = true;
    try {
      return await work();
    } finally {
      busy[name] = false;
    }
  }

  // Reports every change of the pool's size from the moment it is called.
  function startCountWatch() {
    watch(
      () => status.licensePool.value.length,
      (n, o) => {
        if (n !== o) {
          licDelta.value = n - o;
          showNotification.value = true;
        }
      },
      { flush: 'sync' },
    );
  }

  // Makes the license server reread and shows what that did to the pool; a
  // failed reread is the caller's to report.
  async function rereadAndNotify() {
    await api.reread();
    licDelta.value = 0;
    await status.refresh();
    showNotification.value = true;
  }

  function uploadLicense(file) {
    return once('upload', async () => {
      try {
        await api.upload(file);
      } catch (error) {
        notify(error?.message ?? String(error));
        return;
      }
      licDelta.value = 0;
      await status.refresh();
      showNotification.value = true;
    });
  }

  return {
    busy,
    once,
    notify,
    showNotification,
    licDelta,
    hideNotification: () => (showNotification.value = false),
    startCountWatch,
    rereadAndNotify,
    reread: () => once('reread', () => rereadAndNotify().catch(() => {})),
    stop: () => once('stop', () => api.shutdown().then(status.refresh, () => {})),
    start: () => once('start', () => api.startup().then(status.refresh, () => {})),
    uploadLicense,
    signOut() {
      showNotification.value = false;
      return api.signOut().then(status.refresh, () => {});
    },
  };
}
