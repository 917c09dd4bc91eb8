import { firstPaint } from './first-paint.js';

// The text font (Inter) makes the page look right but is not needed to read
// it, and at 48 KB it is the largest file of the first load: fetched at once,
// it shares a slow link with the scripts that draw the first screen. So on a
// first visit the page is drawn in the system's sans-serif and the font is put
// in once that first screen has been painted (it swaps in when it arrives).
// Once a visit has loaded it, the browser keeps it (the file's name changes
// with its content), and later visits put it in from the start, so they never
// swap.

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

function putIn(root) {
  if (root.classList.contains(CLASS)) return;
  root.classList.add(CLASS);
  document.fonts?.load(FACE).then(
    (faces) => {
      if (faces.length > 0) storage()?.setItem(REMEMBERED, '1');
    },
    () => {},
  );
}

// Puts the font in before the first frame if an earlier visit has loaded it,
// else once the first text or image has been painted (or a page whose first
// paint is never reported, a moment later).
export function useTextFont(root = document.documentElement) {
  if (storage()?.getItem(REMEMBERED) === '1') {
    putIn(root);
    return;
  }
  firstPaint().then(() => putIn(root));
}
