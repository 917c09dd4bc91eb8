// Settles once the page's first text or image has been painted (at once
// after that), or after LATEST_MS when the browser never reports it. For
// work that is not needed to read the first screen and would compete with
// it: the text font, the usage charts' code.
const LATEST_MS = 1500;
let painted = null;

export function firstPaint() {
  if (painted) return painted;
  painted = new Promise((resolve) => {
    const timer = setTimeout(resolve, LATEST_MS);
    if (typeof PerformanceObserver !== 'function' || !PerformanceObserver.supportedEntryTypes?.includes('paint')) return;
    const observer = new PerformanceObserver((list) => {
      if (list.getEntriesByName('first-contentful-paint').length === 0) return;
      observer.disconnect();
      clearTimeout(timer);
      resolve();
    });
    observer.observe({ type: 'paint', buffered: true });
  });
  return painted;
}

// Settles after the next frame has been painted.
export const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));

// Settles in a task after this one: work split at it never holds the page
// for long in one go, and the browser may paint or answer input between.
export const nextTask = () => new Promise((resolve) => setTimeout(resolve));
