// Reading the license server's output log.

// The line the server writes before each start of the license server.
const START_LINE = /^---- license server started .* ----$/;

export function splitLines(text) {
  if (typeof text !== 'string' || text === '') return [];
  const lines = text.split('\n');
  if (lines.at(-1) === '') lines.pop();
  return lines;
}

// The lines that contain `query`, case ignored; all of them for an empty query.
export function filterLines(lines, query) {
  const q = String(query ?? '').trim().toLowerCase();
  return q === '' ? lines : lines.filter((line) => line.toLowerCase().includes(q));
}

// The last `n` lines of the latest run: what it printed before it ended.
export function lastRunLines(text, n = 8) {
  const lines = splitLines(text);
  let from = 0;
  for (let i = lines.length - 1; i >= 0; i--) {
    if (START_LINE.test(lines[i])) {
      from = i + 1;
      break;
    }
  }
  return lines.slice(Math.max(from, lines.length - n));
}
