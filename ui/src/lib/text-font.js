import { firstPaint } from './first-paint.js';

// The text font (Inter) makes the page look right but is not needed to read
// it, and at 48 KB it is the largest file of the first load: fetched at once,
// it shares a slow link with the scripts that draw the first screen, and
// swapped in later, it makes the browser style and lay out the whole page
// again while the reader starts to use it. So a first visit stays in the
// system's sans-serif (as `font-display: optional` would have it) and fetches
// the font once its first screen has been painted; the browser keeps the file
// (its name changes with its content), and every later visit is drawn in it
// from the start.

const CLASS = 'with-text-font';
const REMEMBERED = 'kivo.text-font-loaded';
const FACE = '1em "Inter Variable"';

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null; // storage turned off: every visit is a first one
  }
}

// Puts the font in before the first frame if an earlier visit has loaded
// it, else fetches it for the next visit once the first text or image has
// been painted (or a page whose first paint is never reported, a moment
// later). A font that cannot be loaded leaves the system's.
export function useTextFont(root = document.documentElement) {
  if (storage()?.getItem(REMEMBERED) === '1') {
    root.classList.add(CLASS);
    return;
  }
  firstPaint()
    .then(() => document.fonts?.load(FACE))
    .then(
      (faces) => {
        if (faces?.length > 0) storage()?.setItem(REMEMBERED, '1');
      },
      () => {},
    );
}
