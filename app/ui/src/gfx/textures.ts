// The painted themes' wall (256 × 64) and floor (256 × 96) textures: a palette
// and a seeded noise make bricks, planks, tiles and linen, then each theme's
// wall gets its decoration. Painted on a raster on first use, so the page, the
// build's theme pictures and the tests share the dots; kept in the registry.
// Also the tile lookup the world frame calls for every cell.
import {rasterCanvas} from "./canvas";
import {WALL_PICTURES} from "./catalogue";
import {shade} from "./dots";
import {reducedMotion} from "./motion";
import {paintObject} from "./painter";
import {Raster} from "./raster";
import {hasSprite, setSprite, type Drawable} from "./sprites";
import {DEFAULT_THEME, THEMES, type Palette, type Theme} from "./themes";

export {shade};

export const WALL_W = 256;
export const WALL_H = 64;
export const FLOOR_H = 96;
/** Rows 0–3 of a room are wall, 4–9 floor. */
export const WALL_ROWS = 4;
export const FLOW_FRAMES = 80;
export const FLOW_COLUMNS = 8;
export const FLOW_MS = 100;

/** A deterministic hash of a cell in [0, 1]: 32-bit wrapping multiplies and logical shifts. */
export function noise(x: number, y: number, seed = 0): number {
  let h = Math.imul(x + seed * 73, 374761393) ^ Math.imul(y + seed * 131, 668265263);
  h = Math.imul(h ^ (h >>> 13), 1274126177);
  return ((h ^ (h >>> 16)) >>> 0) / 4294967295;
}

/**
 * One plank of w × h dots at (x, y), its grain running down when vertical:
 * edge lines, grain streaks with the odd highlight, and now and then a knot.
 */
export function plank(r: Raster, x: number, y: number, w: number, h: number, colour: string, vertical: boolean, seed: number): void {
  const length = vertical ? h : w;
  const breadth = vertical ? w : h;
  // (along, across) to the raster.
  const line = (a0: number, b0: number, a1: number, b1: number, c: string): void => {
    if (vertical) r.line(x + b0, y + a0, x + b1, y + a1, c);
    else r.line(x + a0, y + b0, x + a1, y + b1, c);
  };
  r.rect(x, y, w, h, shade(colour, (noise(x, y, seed) - 0.5) * 12));
  line(0, 0, length - 1, 0, shade(colour, -19));
  line(0, 1, length - 1, 1, shade(colour, 13));
  line(0, breadth - 1, length - 1, breadth - 1, shade(colour, -11));
  for (let b = 3; b < breadth - 1; b += 3) {
    for (let a = 2; a < length - 3; ) {
      const n = noise(a, b, seed);
      const g = Math.min(length - a - 2, 10 + Math.floor(n * 24));
      const wobble = Math.round(noise(a + 8, b, seed) * 2) - 1;
      line(a, b, a + g - 1, b + wobble, shade(colour, -3 - n * 6));
      if (n > 0.78 && b + 1 < breadth - 1) line(a + 1, b + 1, a + Math.max(1, g - 2), b + 1 + wobble, shade(colour, 4));
      a += g + 5 + Math.floor(noise(b, a, seed) * 9);
    }
  }
  if (breadth >= 9 && length >= 22 && noise(x, y, seed) > 0.46) {
    const a = 8 + Math.floor(noise(x + 1, y, seed) * (length - 18));
    const b = 4 + Math.floor(noise(x, y + 1, seed) * (breadth - 7));
    line(a - 2, b - 2, a + 2, b - 2, shade(colour, -10));
    line(a - 3, b - 1, a + 3, b - 1, shade(colour, -12));
    line(a - 3, b + 1, a + 3, b + 1, shade(colour, -12));
    line(a - 1, b, a + 1, b, shade(colour, -21));
    line(a - 2, b + 2, a + 2, b + 2, shade(colour, 9));
  }
}

/** Nearest-neighbour copy of a whole raster into a w × h box at (x, y). */
function scaleInto(r: Raster, picture: Raster, x: number, y: number, w: number, h: number): void {
  for (let j = 0; j < h; j++) {
    const sy = Math.floor((j * picture.height) / h);
    for (let i = 0; i < w; i++) r.blend(x + i, y + j, picture.at(Math.floor((i * picture.width) / w), sy));
  }
}

const wallPictures = new Map<string, Raster>();

function wallPicture(name: string): Raster {
  let picture = wallPictures.get(name);
  if (!picture) {
    const [w, h] = WALL_PICTURES[name]!;
    wallPictures.set(name, (picture = paintObject(`wall-${name}`, w, h)));
  }
  return picture;
}

/** A wall picture in a frame: a one-dot border round a mat, the picture one dot inside the mat. */
function framed(r: Raster, name: string, x: number, y: number, w: number, h: number): void {
  r.rect(x, y, w, h, "#665d50");
  r.rect(x + 1, y + 1, w - 2, h - 2, "#ece8d8");
  scaleInto(r, wallPicture(name), x + 2, y + 2, w - 4, h - 4);
}

export const DAY_SKY = [145, 183, 197] as const;
export const NIGHT_SKY = [107, 126, 191] as const;
/** Where a window's sky starts, inside its frame. */
export const SKY_INSET = 2;
export const SKY_TOP = 12;
export const SKY_ROWS = 32;

function window(r: Raster, x: number, night: boolean): void {
  r.rect(x, 10, 31, 36, night ? "#c4c1ed" : "#ede8d6");
  const base = night ? NIGHT_SKY : DAY_SKY;
  for (let o = 0; o < SKY_ROWS; o++) {
    const c = [45, 35, 35].map((d, i) => Math.round(base[i]! + (o / 31) * d));
    r.rect(x + SKY_INSET, SKY_TOP + o, 31 - 2 * SKY_INSET, 1, `rgb(${c[0]},${c[1]},${c[2]})`);
  }
  r.rect(x + 15, SKY_TOP, 1, SKY_ROWS, "#e4dcff");
  r.rect(x + SKY_INSET, SKY_TOP + 15, 31 - 2 * SKY_INSET, 1, "#e4dcff");
  r.line(x + 5, 21, x + 10, 16, "#faf0ff");
  r.line(x + 5, 24, x + 12, 17, "#e8e5ff");
  r.rect(x - 1, 46, 33, 2, night ? "#9f95ca" : "#b2b5a8");
}

const wireY = (x: number): number => 7 + Math.round(Math.abs(Math.sin(x / 51)) * 8);

function lightString(r: Raster): void {
  for (let x = 5; x + 2 <= 249; x += 2) r.line(x, wireY(x), x + 2, wireY(x + 2), "#64503b");
  for (let x = 13; x <= 249; x += 18) {
    const y = wireY(x);
    r.rect(x - 1, y + 1, 3, 2, "#473b30");
    r.rect(x - 4, y + 1, 9, 9, "#f5bd6430");
    r.rect(x - 3, y + 2, 7, 7, "#ffda8138");
    r.rect(x - 1, y + 3, 3, 4, "#e9bb68");
    r.rect(x, y + 4, 1, 2, "#fff0b8");
  }
}

/** The neon cat's outline, ears up, closed at the first point. */
export const NEON_OUTLINE: readonly (readonly [number, number])[] = [
  [117, 23], [117, 13], [123, 18], [131, 18], [137, 13], [137, 23], [141, 28], [141, 35], [137, 40], [119, 40], [114, 35], [114, 28], [117, 23],
];

function neonFace(r: Raster): void {
  const strokes: [number, string][] = [[9, "#f48cff18"], [5, "#ed8cff40"], [3, "#e99bfa"], [1, "#ffe0ff"]];
  const path = (points: readonly (readonly [number, number])[], colour: string, width = 1): void => {
    for (let i = 1; i < points.length; i++) r.line(points[i - 1]![0], points[i - 1]![1], points[i]![0], points[i]![1], colour, width);
  };
  for (const [width, colour] of strokes) path(NEON_OUTLINE, colour, width);
  // Closed, smiling eyes, a small mouth and the nose between them.
  path([[120, 29], [121, 27], [123, 26], [125, 27], [126, 29]], "#e9d7ff");
  path([[129, 29], [130, 27], [132, 26], [134, 27], [135, 29]], "#e9d7ff");
  path([[124, 34], [125, 35], [127, 34], [128, 34], [130, 35], [131, 34]], "#ffc6fb");
  r.rect(127, 31, 2, 2, "#ddd3fc");
}

function decorate(r: Raster, id: string): void {
  switch (id) {
    case "oat-sage":
      r.rect(0, 48, WALL_W, 13, "#a5aa99");
      r.rect(0, 47, WALL_W, 1, "#b5ae98");
      framed(r, "poster-1", 58, 14, 11, 17);
      break;
    case "retro-wood":
      framed(r, "poster-2", 66, 9, 15, 22);
      framed(r, "painting-sun", 115, 21, 24, 13);
      break;
    case "industrial-brick":
      framed(r, "poster-3", 90, 6, 12, 19);
      scaleInto(r, wallPicture("notice-board"), 116, 20, 25, 18);
      framed(r, "poster-2", 165, 16, 12, 18);
      framed(r, "poster-1", 211, 7, 12, 18);
      break;
    case "dark-rock":
      for (const [name, x, y] of [["poster-3", 25, 9], ["poster-2", 78, 7], ["poster-1", 132, 10], ["poster-3", 187, 8]] as const) framed(r, name, x, y, 16, 25);
      break;
    case "sunlit-wood":
      r.rect(0, 3, WALL_W, 57, "#edeadd");
      for (let x = 48; x < WALL_W; x += 48) r.rect(x, 3, 1, 57, "#c4bba5");
      window(r, 52, false);
      window(r, 155, false);
      framed(r, "painting-green", 211, 12, 20, 20);
      break;
    case "fresh-white-brick":
      window(r, 47, false);
      scaleInto(r, wallPicture("notice-board"), 150, 14, 40, 32);
      framed(r, "poster-1", 113, 14, 12, 19);
      break;
    case "warm-study":
      lightString(r);
      break;
    case "neon-night":
      window(r, 55, true);
      window(r, 170, true);
      neonFace(r);
      break;
  }
}

/**
 * Bricks of `width` × 9 dots (a dot of joint between them) over a joint band
 * from row 2 to 61, rows from y = 3, every other row shifted by 11 dots: each
 * brick shaded by noise (± vary / 2), lit on top, shaded below and right,
 * speckled, and now and then chipped.
 */
export function bricks(r: Raster, wall: string, joint: string, width: number, vary: number, light: number): void {
  const bw = width;
  r.rect(0, 2, WALL_W, 60, joint);
  for (let row = 0, y = 3; y < 61; row++, y += 9) {
    const offset = row % 2 === 1 ? 11 : 0;
    for (let col = 0, x = -offset; x < WALL_W; col++, x += bw) {
      const w = bw - 1;
      const h = 8;
      const colour = shade(wall, (noise(col, row, 7) - 0.5) * vary);
      r.rect(x, y, w, h, colour);
      r.rect(x, y, w, 1, shade(colour, light));
      r.rect(x, y + h - 1, w, 1, shade(colour, -8));
      r.rect(x + w - 1, y, 1, h, shade(colour, -8));
      for (let k = 0; k < 9; k++) {
        const sx = x + 1 + Math.floor(noise(col * 9 + k, row, 11) * (w - 3));
        const sy = y + 1 + Math.floor(noise(col, row * 9 + k, 12) * (h - 2));
        r.rect(sx, sy, k % 3 === 0 ? 2 : 1, 1, shade(colour, noise(k, col + row, 13) > 0.5 ? 6 : -6));
      }
      if (noise(col, row, 17) > 0.68) {
        r.line(x + 1, y + h - 2, x + 3, y + h - 2, shade(colour, -17));
        r.line(x + 1, y + h - 3, x + 2, y + h - 3, shade(colour, -10));
      }
    }
  }
}

const PLANK_WIDTHS = [19, 15, 22, 17, 20];

/** The wall texture of a painted theme. */
export function wallTexture(theme: Theme): Raster {
  const pal = theme.palette!;
  const id = theme.id;
  const r = new Raster(WALL_W, WALL_H).rect(0, 0, WALL_W, WALL_H, pal.wall);
  if (id.includes("brick") || id === "dark-rock") {
    const white = id === "fresh-white-brick";
    bricks(r, pal.wall, pal.joint, white ? 23 : 22, white ? 7 : 15, white ? 4 : 7);
  }
  else if (id === "retro-wood" || id === "warm-study") {
    for (let i = 0, x = 0; x < WALL_W; x += PLANK_WIDTHS[i % 5]!, i++) plank(r, x, 3, PLANK_WIDTHS[i % 5]!, 59, pal.wall, true, i + 1);
  } else {
    for (let x = 48; x < WALL_W; x += 48) {
      r.rect(x, 2, 1, 60, pal.joint);
      r.rect(x + 1, 2, 1, 60, "#ffffff13");
    }
    if (id === "oat-sage") {
      r.rect(0, 45, WALL_W, 17, "#a5af9c");
      r.rect(0, 45, WALL_W, 2, "#c5c7b2");
      for (let x = 24; x < WALL_W; x += 24) {
        r.rect(x, 47, 1, 14, "#8d9a8928");
        r.rect(x + 1, 47, 1, 14, "#e1e5cf20");
      }
    }
  }
  r.rect(0, 0, WALL_W, 2, pal.joint);
  r.rect(0, 2, WALL_W, 1, shade(pal.wall, 14));
  r.rect(0, 60, WALL_W, 1, shade(pal.trim, 18));
  r.rect(0, 61, WALL_W, 3, pal.trim);
  decorate(r, id);
  return r;
}

function tiles(r: Raster, pal: Palette, tw: number, th: number, checker: boolean): void {
  for (let row = 0; row * th < FLOOR_H; row++) {
    for (let col = 0; col * tw < WALL_W; col++) {
      const x = col * tw;
      const y = row * th;
      const base = checker && (row + col) % 2 === 0 ? pal.light : pal.floor;
      const colour = shade(base, (noise(col, row, 13) - 0.5) * (checker ? 3 : 13));
      r.rect(x, y, tw, th, colour);
      r.rect(x, y, tw, 1, pal.seam);
      r.rect(x, y, 1, th, pal.seam);
      r.rect(x + 1, y + 1, tw - 1, 1, shade(colour, 10));
      r.rect(x + 1, y + th - 1, tw - 1, 1, shade(colour, -9));
      if (checker) continue;
      for (let k = 0; k < 30; k++) {
        const sx = x + 2 + Math.floor(noise(col * 30 + k, row, 19) * (tw - 4));
        const sy = y + 2 + Math.floor(noise(col, row * 30 + k, 20) * (th - 4));
        r.rect(sx, sy, k % 7 === 0 ? 2 : 1, 1, shade(colour, noise(k, col * 5 + row, 22) > 0.5 ? 7 : -8));
      }
      if (noise(col, row, 21) > 0.6) {
        const cx = x + 4 + Math.floor(noise(col, row, 23) * (tw - 14));
        const cy = y + 4 + Math.floor(noise(row, col, 23) * (th - 10));
        r.line(cx, cy, cx + 4, cy + 3, shade(colour, -18));
        r.line(cx + 4, cy + 3, cx + 8, cy + 4, shade(colour, -14));
      }
    }
  }
}

/** The floor texture of a painted theme. */
export function floorTexture(theme: Theme): Raster {
  const pal = theme.palette!;
  const r = new Raster(WALL_W, FLOOR_H).rect(0, 0, WALL_W, FLOOR_H, pal.floor);
  switch (pal.type) {
    case "wood":
      for (let row = 0; row * 10 < FLOOR_H; row++) {
        const y = row * 10;
        for (let col = 0, x = -Math.floor(noise(row, 3, 5) * 40); x < WALL_W; col++) {
          const length = 31 + Math.floor(noise(col, row, 9) * 29);
          plank(r, x, y, length, 10, pal.floor, false, row * 17 + col + 2);
          r.rect(x, y + 1, 1, 8, pal.seam);
          x += length;
        }
      }
      break;
    case "stone":
      tiles(r, pal, 32, 20, false);
      break;
    case "checker":
      tiles(r, pal, 16, 16, true);
      break;
    case "linen":
      for (let x = 0; x < WALL_W; x += 8) r.rect(x, 0, 1, FLOOR_H, "#ffffff09");
      for (let y = 0; y < FLOOR_H; y += 8) r.rect(0, y, WALL_W, 1, "#555f4d0a");
      break;
  }
  r.rect(0, 0, WALL_W, 1, "#26332e2b");
  r.rect(0, 1, WALL_W, 1, "#26332e15");
  return r;
}

const PAINTED = new Map(THEMES.filter((t) => t.palette).map((t) => [t.id, t]));

/**
 * Paints a painted theme's wall and floor into the registry unless they are
 * there; an id without a palette paints "oat-sage". Returns the id painted.
 */
export function paintTextures(id: string, drawable: (r: Raster) => Drawable = (r) => rasterCanvas(r)): string {
  const theme = PAINTED.get(id) ?? PAINTED.get(DEFAULT_THEME)!;
  if (!hasSprite(`space-wall-${theme.id}`)) setSprite(`space-wall-${theme.id}`, drawable(wallTexture(theme)));
  if (!hasSprite(`space-floor-${theme.id}`)) setSprite(`space-floor-${theme.id}`, drawable(floorTexture(theme)));
  return theme.id;
}

export interface TileRef {
  key: string;
  x: number;
  y: number;
  /** Drawn straight from the flow sheet, not through the tile cache. */
  flow: boolean;
}

const IMAGE_THEMES = new Set(THEMES.filter((t) => !t.palette).map((t) => t.id));

let flowAt: number | undefined;
let flowFrame = 0;

/**
 * The 16 × 16 tile to draw at cell (x, y) of a room of the theme at time
 * `now` (none: a still) with its wall lit or not. An image theme whose
 * pictures are missing, and any unknown theme, draws "oat-sage".
 */
export function tileFor(x: number, y: number, theme: string, now: number | undefined, wallLit: boolean): TileRef {
  const wallRow = y < WALL_ROWS;
  if (IMAGE_THEMES.has(theme)) {
    const wall = `space-wall-${theme}`;
    const off = `space-wall-off-${theme}`;
    const flow = `space-wall-flow-${theme}`;
    const floor = `space-floor-${theme}`;
    if (hasSprite(wall) && hasSprite(floor) && (!wallRow || wallLit || hasSprite(off))) {
      if (!wallRow) return {key: floor, x, y: y - WALL_ROWS, flow: false};
      if (!wallLit) return {key: off, x, y, flow: false};
      if (now !== undefined && x < 16 && hasSprite(flow) && !reducedMotion()) {
        if (now !== flowAt) {
          flowAt = now;
          flowFrame = ((Math.floor(now / FLOW_MS) % FLOW_FRAMES) + FLOW_FRAMES) % FLOW_FRAMES;
        }
        return {key: flow, x: (flowFrame % FLOW_COLUMNS) * 16 + x, y: Math.floor(flowFrame / FLOW_COLUMNS) * WALL_ROWS + y, flow: true};
      }
      return {key: wall, x, y, flow: false};
    }
  }
  const painted = paintTextures(theme);
  return wallRow ? {key: `space-wall-${painted}`, x, y, flow: false} : {key: `space-floor-${painted}`, x, y: y - WALL_ROWS, flow: false};
}
