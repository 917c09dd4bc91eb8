import { firstPaint } from './first-paint.js';

// The text font (Inter) makes the page look right but is not needed to read
// it, and at 48 KB it is the largest file of the first load: fetched at once,
// it shares a slow link with the scripts that draw the first screen. So on a
// first visit the page is drawn in the system's sans-serif; once that first
// screen has been painted the font is fetched, and put in only when it is
// there, so the page is laid out again once rather than once for the switch
// and once more for the swap. Once a visit has loaded it, the browser keeps
// it (the file's name changes with its content), and later visits put it in
// from the start, so they never swap.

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
  root.classList.add(CLASS);
  storage()?.setItem(REMEMBERED, '1');
}

// Puts the font in before the first frame if an earlier visit has loaded it,
// else once the first text or image has been painted (or a page whose first
// paint is never reported, a moment later) and the font has arrived. A font
// that cannot be loaded leaves the system's.
export function useTextFont(root = document.documentElement) {
  if (storage()?.getItem(REMEMBERED) === '1') {
    root.classList.add(CLASS);
    return;
  }
  firstPaint()
    .then(() => document.fonts?.load(FACE))
    .then(
      (faces) => {
        if (faces?.length > 0) putIn(root);
      },
      () => {},
    );
}
