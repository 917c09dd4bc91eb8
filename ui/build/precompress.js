// Writes gzip and brotli forms beside the built files that gain from them
// ("x.js" -> "x.js.gz", "x.js.br"), so the server can answer with the
// smallest form a browser accepts without compressing anything at run time.
// Run after `vite build`, which empties its folder first, so no stale form is left.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

// The folder is the first argument (the CMake build writes its own), ui/dist by default.
const dist = process.argv[2]
  ? path.resolve(process.argv[2])
  : path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');

// Formats that are compressed already: another pass only costs bytes.
const PACKED = new Set(['.woff2', '.woff', '.png', '.jpg', '.jpeg', '.gif', '.webp', '.avif', '.gz', '.br']);
// A form is kept only when it saves at least a tenth of the file.
const KEEP_RATIO = 0.9;

function* walk(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* walk(full);
    else if (entry.isFile()) yield full;
  }
}

const encoders = {
  gz: (data) => zlib.gzipSync(data, { level: zlib.constants.Z_BEST_COMPRESSION }),
  br: (data) =>
    zlib.brotliCompressSync(data, {
      params: {
        [zlib.constants.BROTLI_PARAM_QUALITY]: zlib.constants.BROTLI_MAX_QUALITY,
        [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }),
};

let before = 0;
let after = 0;
for (const file of [...walk(dist)].sort()) {
  if (PACKED.has(path.extname(file).toLowerCase())) continue;
  const data = fs.readFileSync(file);
  const sizes = [];
  for (const [ext, encode] of Object.entries(encoders)) {
    const packed = encode(data);
    if (packed.length <= data.length * KEEP_RATIO) {
      fs.writeFileSync(`${file}.${ext}`, packed);
      sizes.push(`${ext} ${packed.length}`);
    }
  }
  before += data.length;
  after += Math.min(data.length, ...sizes.map((s) => Number(s.split(' ')[1])));
  console.log(`${path.relative(dist, file).padEnd(44)} ${String(data.length).padStart(7)}  ${sizes.join(', ') || 'kept as is'}`);
}
console.log(`compressible files: ${before} bytes, ${after} bytes in their smallest forms`);
