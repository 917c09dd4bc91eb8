// Draws the favicon (the logo's mark on the navbar blue) as a 32x32 ICO with
// one 32-bit bitmap, so no binary has to be kept in the repository.

const SIZE = 32;
const BLUE = [0x0b, 0x2a, 0x5b]; // r, g, b
const WHITE = [0xff, 0xff, 0xff];

// Coverage of the mark at a point, in the logo's 0..32 coordinates: a rounded
// blue tile with a white diamond ring and a white centre dot.
function pixel(x, y) {
  const cx = x - 16;
  const cy = y - 16;
  const r = 4; // corner radius of the tile
  const ex = Math.max(Math.abs(cx) - (16 - r), 0);
  const ey = Math.max(Math.abs(cy) - (16 - r), 0);
  if (ex * ex + ey * ey > r * r) return null; // outside the tile: transparent
  const d = Math.abs(cx) + Math.abs(cy);
  if ((d <= 12 && d >= 8) || d <= 3.5) return WHITE;
  return BLUE;
}

export function makeFavicon() {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0); // reserved
  header.writeUInt16LE(1, 2); // type: icon
  header.writeUInt16LE(1, 4); // one image

  const info = Buffer.alloc(40);
  info.writeUInt32LE(40, 0);
  info.writeInt32LE(SIZE, 4);
  info.writeInt32LE(SIZE * 2, 8); // colour bitmap plus mask, as ICO wants
  info.writeUInt16LE(1, 12);
  info.writeUInt16LE(32, 14);

  const colours = Buffer.alloc(SIZE * SIZE * 4);
  const maskStride = 4; // 32 bits a row, already a multiple of 4 bytes
  const mask = Buffer.alloc(SIZE * maskStride);
  for (let row = 0; row < SIZE; row++) {
    const y = SIZE - 1 - row; // bitmaps run bottom-up
    for (let x = 0; x < SIZE; x++) {
      // Four samples a pixel smooth the diagonal edges.
      let acc = [0, 0, 0];
      let alpha = 0;
      for (const [sx, sy] of [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]]) {
        const c = pixel(x + sx, y + sy);
        if (!c) continue;
        alpha += 0.25;
        acc = acc.map((v, i) => v + c[i] * 0.25);
      }
      const o = (row * SIZE + x) * 4;
      const norm = alpha > 0 ? 1 / alpha : 0;
      colours[o] = Math.round(acc[2] * norm);
      colours[o + 1] = Math.round(acc[1] * norm);
      colours[o + 2] = Math.round(acc[0] * norm);
      colours[o + 3] = Math.round(alpha * 255);
      if (alpha === 0) mask[row * maskStride + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }

  const image = Buffer.concat([info, colours, mask]);
  const entry = Buffer.alloc(16);
  entry.writeUInt8(SIZE, 0);
  entry.writeUInt8(SIZE, 1);
  entry.writeUInt8(0, 2); // no palette
  entry.writeUInt16LE(1, 4); // planes
  entry.writeUInt16LE(32, 6); // bits per pixel
  entry.writeUInt32LE(image.length, 8);
  entry.writeUInt32LE(header.length + entry.length, 12);
  return Buffer.concat([header, entry, image]);
}

// Emits favicon.ico at the root of the build and serves it in development.
export function faviconPlugin() {
  return {
    name: 'kivo-favicon',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'favicon.ico', source: makeFavicon() });
    },
    configureServer(server) {
      server.middlewares.use('/favicon.ico', (_req, res) => {
        res.setHeader('Content-Type', 'image/x-icon');
        res.end(makeFavicon());
      });
    },
  };
}
