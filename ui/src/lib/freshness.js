// When the status was read, and refreshing it on a timer.

export const AUTO_REFRESH_KEY = 'kivo.auto-refresh';
// Seconds between refreshes; 0 is off (the default).
export const AUTO_REFRESH_CHOICES = Object.freeze([
  { seconds: 0, label: 'Off' },
  { seconds: 30, label: '30 s' },
  { seconds: 60, label: '1 min' },
  { seconds: 300, label: '5 min' },
]);

// "read 14:03:12" in the browser's own clock format.
export function readAtText(date, locale = undefined) {
  if (!(date instanceof Date)) return '';
  return `read ${date.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' })}`;
}

// How long ago: "just now", "40 s ago", "3 min ago", "2 h ago".
export function ageText(date, now) {
  if (!(date instanceof Date)) return '';
  const s = Math.max(0, Math.floor((now - date.getTime()) / 1000));
  if (s < 5) return 'just now';
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  return `${Math.floor(s / 3600)} h ago`;
}

// The remembered choice; anything unknown (or no storage) is off.
export function storedAutoRefresh(storage) {
  let value = null;
  try {
    value = storage?.getItem(AUTO_REFRESH_KEY);
  } catch {
    return 0;
  }
  const n = Number(value);
  return AUTO_REFRESH_CHOICES.some((c) => c.seconds === n) ? n : 0;
}

export function storeAutoRefresh(storage, seconds) {
  try {
    storage?.setItem(AUTO_REFRESH_KEY, String(seconds));
  } catch {
    // storage turned off: the choice lasts this page only
  }
}

// Milliseconds until the next automatic refresh, or null for none: off, the
// tab hidden, or nothing read yet. A status older than the interval is due
// at once.
export function nextRefreshIn(seconds, readAt, now, hidden) {
  if (!seconds || hidden || !(readAt instanceof Date)) return null;
  return Math.max(0, readAt.getTime() + seconds * 1000 - now);
}
