import { reactive, ref, shallowRef } from 'vue';
import { uploadRefusal } from '../lib/limits.js';
import { answerLines, poolNotice } from '../lib/notices.js';
import { endedAfterStart, exitText } from '../lib/server.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The server's own words for a refused request, else the HTTP failure.
function failureLines(error) {
  const said = answerLines(error?.response?.data);
  if (said.length > 0) return said;
  return [error?.message ?? String(error)];
}

// What the administrator sets going (start, stop, reread, upload, history
// actions, sign-out), their busy marks, and the notice of what each did.
// `pause` waits between looks at a starting server (tests make it short).
export function createOperations({ session, status, notify, pause = sleep }) {
  const { api } = session;
  // { kind: 'success' | 'info' | 'error', title, lines } or null.
  const notice = shallowRef(null);
  // Operations under way; their controls show a spinner and refuse a second
  // press, so a double click sends nothing twice.
  const busy = reactive({ start: false, stop: false, reread: false, upload: false, password: false });
  // The shutdown waits for a yes in the console's own dialog.
  const confirmingStop = ref(false);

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

  // Runs `work` (which returns the server's answer text) and then reads the
  // status again; the notice names what changed in the pool, comparing only
  // statuses read from a running server. A failure of `work` is thrown.
  async function withPoolNotice(title, work) {
    const before = status.status.value;
    const said = await work();
    await status.refresh();
    notice.value = poolNotice(title, before, status.status.value, answerLines(said));
  }

  // Makes the license server reread; a failed reread is the caller's to report.
  function rereadAndNotify(title = 'License pool reread') {
    return withPoolNotice(title, async () => {
      await api.reread();
      return '';
    });
  }

  function reread() {
    return once('reread', () =>
      rereadAndNotify().catch((error) => {
        notice.value = { kind: 'error', title: 'The reread failed', lines: failureLines(error) };
      }),
    );
  }

  // A refused or failed upload is said at the form it was sent from (`from`
  // names it), not at the top of the page: { from, title, lines } or null.
  const uploadFailure = shallowRef(null);

  function uploadLicense(file, from = '') {
    uploadFailure.value = null;
    const refusal = uploadRefusal(file);
    if (refusal) {
      uploadFailure.value = { from, title: 'Upload refused', lines: [refusal] };
      return Promise.resolve();
    }
    return once('upload', () =>
      withPoolNotice('License file uploaded', async () => (await api.upload(file)).data).catch((error) => {
        uploadFailure.value = { from, title: 'Upload failed', lines: failureLines(error) };
      }),
    );
  }

  // A history action (enable, disable, destroy) on one file. The server
  // rereads the license files itself as part of the action; the status read
  // after it shows what changed.
  async function historyAction(action, entry, label) {
    const titles = { enable: 'enabled', disable: 'disabled', destroy: 'deleted' };
    await withPoolNotice(`${label} ${titles[action]}`, async () => (await api[action](entry)).data);
  }

  function stop() {
    confirmingStop.value = false;
    return once('stop', async () => {
      try {
        await api.shutdown();
      } catch (error) {
        notice.value = { kind: 'error', title: 'The shutdown failed', lines: failureLines(error) };
        return;
      }
      // The server is told to go; it may take a moment.
      for (let i = 0; i < 20; i++) {
        await status.refresh();
        if (!status.running.value) break;
        await pause(250);
      }
      notice.value = status.running.value
        ? { kind: 'info', title: 'The license server was told to shut down.', lines: [] }
        : { kind: 'info', title: 'The license server was stopped.', lines: [] };
    });
  }

  // Starts the license server and watches until it answers or ends: a
  // server that exits at once is reported, not left for the next look.
  function start() {
    return once('start', async () => {
      try {
        await api.startup();
      } catch (error) {
        notice.value = { kind: 'error', title: 'The start failed', lines: failureLines(error) };
        return;
      }
      for (let i = 0; i < 40; i++) {
        const server = await status.refreshServer();
        if (endedAfterStart(server)) {
          await status.refresh();
          notice.value = { kind: 'error', title: `${exitText(server.last_exit)}.`, lines: [] };
          return;
        }
        await status.refresh();
        if (status.running.value) {
          notice.value = { kind: 'info', title: 'The license server was started.', lines: [] };
          return;
        }
        await pause(250);
      }
      notice.value = { kind: 'info', title: 'The license server was started but has not answered yet.', lines: [] };
    });
  }

  return {
    busy,
    once,
    notify,
    notice,
    dismissNotice: () => (notice.value = null),
    confirmingStop,
    askToStop: () => (confirmingStop.value = true),
    cancelStop: () => (confirmingStop.value = false),
    withPoolNotice,
    rereadAndNotify,
    reread,
    stop,
    start,
    uploadLicense,
    uploadFailure,
    dismissUploadFailure: () => (uploadFailure.value = null),
    historyAction,
    signOut() {
      notice.value = null;
      return api.signOut().then(status.refresh, () => {});
    },
  };
}
