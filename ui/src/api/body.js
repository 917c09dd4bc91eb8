// Turning answer bodies into values.

// Members with these keys carry RFC 3339 times wherever they stand.
const DATE_KEYS = new Set(['expiration', 'checkout_time', 'msa_date', 'timestamp']);

export const JSON_CONTENT_TYPE = 'application/json; charset=utf-8';

function reviveDate(key, value) {
  if (DATE_KEYS.has(key) && typeof value === 'string') return new Date(value);
  return value;
}

// Parses JSON text, turning the time members at any depth into Dates.
export function parseJson(text) {
  return JSON.parse(text, reviveDate);
}

// Only the server's own JSON label is trusted; anything else, and JSON that
// does not parse, is handed on as the text that came.
export function decodeBody(text, contentType) {
  if (typeof text !== 'string' || contentType !== JSON_CONTENT_TYPE) return text;
  try {
    return parseJson(text);
  } catch {
    return text;
  }
}
