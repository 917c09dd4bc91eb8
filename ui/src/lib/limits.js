// Limits the server keeps, known here so the page can say them first.

// The largest license file the server takes (413 beyond).
export const MAX_LICENSE_FILE_BYTES = 8 * 1024 * 1024;

// How long the server lets the status utility run before it kills it.
export const STATUS_LIMIT_SECONDS = 15;
// The page waits a little longer, so the server's own answer to a stuck
// utility (504) arrives rather than the page giving up at the same moment.
export const STATUS_TIMEOUT_MS = (STATUS_LIMIT_SECONDS + 5) * 1000;

export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

// Why a chosen file will not be sent, or null.
export function uploadRefusal(file) {
  if (!file || typeof file.size !== 'number' || file.size <= MAX_LICENSE_FILE_BYTES) return null;
  return `${file.name} is ${sizeText(file.size)}; license files may have up to ${sizeText(MAX_LICENSE_FILE_BYTES)}.`;
}

export function statusTimeoutText(seconds = STATUS_LIMIT_SECONDS) {
  return `The license server did not answer within ${seconds} s.`;
}
