// The supervisor's account of the license server (GET /api/server).

function when(text) {
  const d = typeof text === 'string' ? new Date(text) : text;
  return d instanceof Date && !Number.isNaN(d.getTime()) ? d : null;
}

const clock = (d, locale) => d.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });

// "The license server exited with status 1 at 14:02", or "... was ended by
// signal 9 at ...".
export function exitText(lastExit, locale = undefined) {
  if (!lastExit) return '';
  const at = when(lastExit.at);
  const time = at ? ` at ${clock(at, locale)}` : '';
  if (typeof lastExit.status === 'number') return `The license server exited with status ${lastExit.status}${time}`;
  return `The license server was ended by signal ${lastExit.signal ?? '?'}${time}`;
}

// The latest start ended again: not running, and the last exit came after it.
export function endedAfterStart(server) {
  if (!server || server.running || !server.last_exit) return false;
  const started = when(server.started_at);
  const ended = when(server.last_exit.at);
  return Boolean(started && ended && ended >= started);
}

// A failure rather than a stop: a non-zero status or a signal.
export function exitedBadly(lastExit) {
  return Boolean(lastExit) && lastExit.status !== 0;
}

// "running since 14:02 (3 h)"; "" when not running.
export function runningSinceText(server, now, locale = undefined) {
  const started = when(server?.started_at);
  if (!server?.running || !started) return '';
  const s = Math.max(0, Math.floor((now - started.getTime()) / 1000));
  const span = s < 60 ? 'under 1 min' : s < 3600 ? `${Math.floor(s / 60)} min` : s < 86400 ? `${Math.floor(s / 3600)} h` : `${Math.floor(s / 86400)} d`;
  const sameDay = new Date(now).toDateString() === started.toDateString();
  const at = sameDay ? clock(started, locale) : started.toLocaleDateString(locale);
  return `running since ${at} (${span})`;
}
