// Draws the page's artwork into public/assets: the brand mark (SVG), the application and
// status icons (PNG) and one logo per tool (SVG; "crush" as PNG). Every picture is a list of
// simple shapes, written out both as SVG and through a small supersampling rasteriser, so the
// script needs nothing beyond Node itself. Run with `npm run artwork`; the results are committed.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'assets');

// Shapes, in a square box of `size` units:
//   { kind: 'tile', r, from, to }                     rounded square filling the box, vertical gradient
//   { kind: 'line', points, width, closed?, color }   stroked polyline, round caps and joins
//   { kind: 'disc', cx, cy, r, color }                filled circle
//   { kind: 'ring', cx, cy, r, width, color }         stroked circle
//   { kind: 'poly', points, color }                   filled polygon

const WHITE = '#ffffff';

function arc(cx, cy, r, fromDeg, toDeg, steps = 24) {
  const points = [];
  for (let i = 0; i <= steps; i++) {
    const a = ((fromDeg + ((toDeg - fromDeg) * i) / steps) * Math.PI) / 180;
    points.push([cx + r * Math.cos(a), cy + r * Math.sin(a)]);
  }
  return points;
}

function wave(x0, x1, y, amplitude, steps = 24) {
  const points = [];
  for (let i = 0; i <= steps; i++) {
    const t = i / steps;
    points.push([x0 + (x1 - x0) * t, y - amplitude * Math.sin(t * 2 * Math.PI)]);
  }
  return points;
}

// Mountain ridge over a drift of mist: the brand.
const brandGlyph = (color, w) => [
  { kind: 'line', points: [[13, 41], [25, 25], [32, 33], [38, 27], [51, 41]], width: w, color },
  { kind: 'line', points: wave(17, 47, 50, 2.3), width: w * 0.8, color },
  { kind: 'disc', cx: 45, cy: 17, r: 4.2, color },
];
const brand = { size: 64, shapes: [{ kind: 'tile', r: 15, from: '#3b74f2', to: '#1d4fcb' }, ...brandGlyph(WHITE, 5)] };
const statusTemplate = { size: 64, shapes: brandGlyph('#000000', 6.5) };

const tile = (from, to) => ({ kind: 'tile', r: 11, from, to });
const S = 3.6; // glyph stroke width in the 48-unit logo box

const logos = {
  workbuddy: [tile('#3d7cf5', '#2458d6'),
    { kind: 'line', points: [[15, 11], [33, 11], [33, 37], [15, 37]], width: S, closed: true, color: WHITE },
    { kind: 'line', points: [[20, 19], [28, 19]], width: S, color: WHITE },
    { kind: 'line', points: [[20, 25], [28, 25]], width: S, color: WHITE },
    { kind: 'line', points: [[20, 31], [25, 31]], width: S, color: WHITE }],
  dsh: [tile('#5a68e0', '#3a46b8'),
    { kind: 'line', points: [[15, 13], [24, 19], [33, 13]], width: S, color: WHITE },
    { kind: 'line', points: [[15, 21], [24, 27], [33, 21]], width: S, color: WHITE },
    { kind: 'line', points: [[15, 29], [24, 35], [33, 29]], width: S, color: WHITE }],
  qwen: [tile('#8b5cf6', '#6336d6'),
    { kind: 'ring', cx: 22.5, cy: 22.5, r: 9, width: S, color: WHITE },
    { kind: 'line', points: [[29, 29], [35, 35]], width: S, color: WHITE }],
  kimi: [tile('#2b3447', '#151b28'),
    { kind: 'disc', cx: 24, cy: 24, r: 12, color: WHITE },
    { kind: 'disc', cx: 30, cy: 19, r: 10.5, color: '#1f2736' }],
  codebuddy: [tile('#18b09b', '#0c8676'),
    { kind: 'ring', cx: 19, cy: 24, r: 8, width: S, color: WHITE },
    { kind: 'ring', cx: 29, cy: 24, r: 8, width: S, color: WHITE }],
  minimax: [tile('#f0607a', '#cf3653'),
    { kind: 'line', points: [[15, 27], [15, 34]], width: S, color: WHITE },
    { kind: 'line', points: [[21, 16], [21, 34]], width: S, color: WHITE },
    { kind: 'line', points: [[27, 22], [27, 34]], width: S, color: WHITE },
    { kind: 'line', points: [[33, 12], [33, 34]], width: S, color: WHITE }],
  mimocode: [tile('#ff8d3a', '#e86a10'),
    { kind: 'line', points: [[19, 15], [12, 24], [19, 33]], width: S, color: WHITE },
    { kind: 'line', points: [[29, 15], [36, 24], [29, 33]], width: S, color: WHITE }],
  deveco: [tile('#e5484d', '#bb2d33'),
    { kind: 'line', points: arc(24, 24, 11, -90, 270, 6), width: S, closed: true, color: WHITE },
    { kind: 'disc', cx: 24, cy: 24, r: 3, color: WHITE }],
  codex: [tile('#3a4458', '#1f2633'),
    { kind: 'line', points: [[20, 12], [17, 14], [17, 21], [14, 24], [17, 27], [17, 34], [20, 36]], width: S, color: WHITE },
    { kind: 'line', points: [[28, 12], [31, 14], [31, 21], [34, 24], [31, 27], [31, 34], [28, 36]], width: S, color: WHITE }],
  claude: [tile('#5d6fe6', '#3f4fc4'),
    { kind: 'line', points: [[13, 16], [21, 23.5], [13, 31]], width: S, color: WHITE },
    { kind: 'line', points: [[24, 32], [35, 32]], width: S, color: WHITE }],
  opencode: [tile('#475569', '#2c3646'),
    { kind: 'line', points: arc(24, 24, 10.5, 35, 325), width: S, color: WHITE },
    { kind: 'disc', cx: 24, cy: 24, r: 3, color: WHITE }],
  pi: [tile('#1597b3', '#0d6f86'),
    { kind: 'line', points: [[13, 16], [35, 16]], width: S, color: WHITE },
    { kind: 'line', points: [[19.5, 16], [18, 34]], width: S, color: WHITE },
    { kind: 'line', points: [[28.5, 16], [29.5, 31], [33, 34]], width: S, color: WHITE }],
  crush: [tile('#ec4899', '#c21f6f'),
    { kind: 'disc', cx: 24, cy: 24, r: 12, color: WHITE },
    { kind: 'line', points: [[13, 35], [35, 13]], width: 4.2, color: '#d6337f' }],
  goose: [tile('#7cbf1e', '#548f0b'),
    { kind: 'poly', points: [[11, 23], [37, 12], [29, 37], [23, 27]], color: WHITE }],
  droid: [tile('#64748b', '#434f62'),
    { kind: 'line', points: [[14, 18], [34, 18], [34, 35], [14, 35]], width: S, closed: true, color: WHITE },
    { kind: 'disc', cx: 20, cy: 26, r: 2.4, color: WHITE },
    { kind: 'disc', cx: 28, cy: 26, r: 2.4, color: WHITE },
    { kind: 'line', points: [[24, 18], [24, 13]], width: S, color: WHITE },
    { kind: 'disc', cx: 24, cy: 11.5, r: 2.6, color: WHITE }],
  openclaw: [tile('#d97706', '#a85604'),
    { kind: 'line', points: [[14, 32], [21, 14]], width: S, color: WHITE },
    { kind: 'line', points: [[21, 35], [28, 16]], width: S, color: WHITE },
    { kind: 'line', points: [[28, 34], [34, 18]], width: S, color: WHITE }],
  hermes: [tile('#e0a40e', '#b27b03'),
    { kind: 'poly', points: [[28, 9], [14, 27], [23, 27], [19, 39], [34, 20], [25, 20]], color: WHITE }],
};

// ---------- SVG ----------

const fmt = (n) => Number(n.toFixed(2)).toString();
const pts = (points) => points.map(([x, y]) => `${fmt(x)},${fmt(y)}`).join(' ');

function svg({ size, shapes }) {
  const defs = [];
  const body = shapes.map((s, i) => {
    switch (s.kind) {
      case 'tile':
        defs.push(
          `<linearGradient id="g${i}" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${s.from}"/><stop offset="1" stop-color="${s.to}"/></linearGradient>`,
        );
        return `<rect width="${size}" height="${size}" rx="${s.r}" fill="url(#g${i})"/>`;
      case 'line':
        return `<${s.closed ? 'polygon' : 'polyline'} points="${pts(s.points)}" fill="none" stroke="${s.color}" stroke-width="${s.width}" stroke-linecap="round" stroke-linejoin="round"/>`;
      case 'disc':
        return `<circle cx="${s.cx}" cy="${s.cy}" r="${s.r}" fill="${s.color}"/>`;
      case 'ring':
        return `<circle cx="${s.cx}" cy="${s.cy}" r="${s.r}" fill="none" stroke="${s.color}" stroke-width="${s.width}"/>`;
      case 'poly':
        return `<polygon points="${pts(s.points)}" fill="${s.color}" stroke="${s.color}" stroke-width="1" stroke-linejoin="round"/>`;
      default:
        throw new Error(`unknown shape ${s.kind}`);
    }
  });
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}">${
    defs.length ? `<defs>${defs.join('')}</defs>` : ''
  }${body.join('')}</svg>\n`;
}

// ---------- raster ----------

const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

function segDist(px, py, [ax, ay], [bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const len = dx * dx + dy * dy;
  const t = len === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len));
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
}

function inPolygon(px, py, points) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [xi, yi] = points[i];
    const [xj, yj] = points[j];
    if (yi > py !== yj > py && px < ((xj - xi) * (py - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

function inRoundSquare(px, py, size, r) {
  const qx = Math.max(r - px, 0, px - (size - r));
  const qy = Math.max(r - py, 0, py - (size - r));
  return px >= 0 && py >= 0 && px <= size && py <= size && qx * qx + qy * qy <= r * r;
}

/** Colour of the shape at a point, or null where it does not cover the point. */
function paint(s, x, y, size) {
  switch (s.kind) {
    case 'tile': {
      if (!inRoundSquare(x, y, size, s.r)) return null;
      const [a, b] = [rgb(s.from), rgb(s.to)];
      const t = y / size;
      return a.map((c, i) => c + (b[i] - c) * t);
    }
    case 'line': {
      const p = s.closed ? [...s.points, s.points[0]] : s.points;
      for (let i = 1; i < p.length; i++) if (segDist(x, y, p[i - 1], p[i]) <= s.width / 2) return rgb(s.color);
      return null;
    }
    case 'disc':
      return Math.hypot(x - s.cx, y - s.cy) <= s.r ? rgb(s.color) : null;
    case 'ring':
      return Math.abs(Math.hypot(x - s.cx, y - s.cy) - s.r) <= s.width / 2 ? rgb(s.color) : null;
    case 'poly': {
      if (inPolygon(x, y, s.points)) return rgb(s.color);
      const p = [...s.points, s.points[0]];
      for (let i = 1; i < p.length; i++) if (segDist(x, y, p[i - 1], p[i]) <= 0.5) return rgb(s.color);
      return null;
    }
    default:
      throw new Error(`unknown shape ${s.kind}`);
  }
}

/** RGBA pixels of the picture at `pixels` × `pixels`, 4×4 samples per pixel. */
function raster({ size, shapes }, pixels) {
  const data = Buffer.alloc(pixels * pixels * 4);
  const n = 4;
  const scale = size / pixels;
  for (let py = 0; py < pixels; py++) {
    for (let px = 0; px < pixels; px++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const x = (px + (sx + 0.5) / n) * scale;
          const y = (py + (sy + 0.5) / n) * scale;
          let color = null;
          for (const s of shapes) color = paint(s, x, y, size) ?? color;
          if (color) {
            r += color[0];
            g += color[1];
            b += color[2];
            a += 1;
          }
        }
      }
      const o = (py * pixels + px) * 4;
      if (a > 0) {
        data[o] = Math.round(r / a);
        data[o + 1] = Math.round(g / a);
        data[o + 2] = Math.round(b / a);
        data[o + 3] = Math.round((255 * a) / (n * n));
      }
    }
  }
  return data;
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, crc]);
}

function png(picture, pixels) {
  const rgba = raster(picture, pixels);
  const rows = Buffer.alloc(pixels * (pixels * 4 + 1));
  for (let y = 0; y < pixels; y++) {
    rows[y * (pixels * 4 + 1)] = 0; // no filter
    rgba.copy(rows, y * (pixels * 4 + 1) + 1, y * pixels * 4, (y + 1) * pixels * 4);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(pixels, 0);
  ihdr.writeUInt32BE(pixels, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---------- output ----------

mkdirSync(out, { recursive: true });
const write = (name, content) => {
  writeFileSync(join(out, name), content);
  console.log(`wrote ${name}`);
};

write('brand.svg', svg(brand));
write('application-icon.png', png(brand, 512));
write('status-template.png', png(statusTemplate, 44));
for (const [id, shapes] of Object.entries(logos)) {
  const picture = { size: 48, shapes };
  if (id === 'crush') write('crush.png', png(picture, 96));
  else write(`${id}.svg`, svg(picture));
}
