// The eleven hair styles, drawn at build time. Each style is a few shapes in
// face coordinates (56 columns, the head from column 6 to 49 and from row 10):
// a cap over the skull, a fringe line across the brow, side locks, the length
// behind, and for some spikes. One sampler gives the double-resolution
// picture (72 columns, shaded in up to 32 colours, with the shadow it casts)
// and the 56 × 48 tone art that the low-resolution templates come from.
import type {HairArt, PerView} from "../../src/doll/art_types";
import {mixColour} from "../../src/doll/colour";
import {parseColour, Raster} from "../../src/gfx/raster";
import {HAIR_COLOURS} from "../../src/look/look";
import type {View} from "../../src/doll/templates";

const SYMBOLS = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
const CX = 28;

interface Spike {
  /** Centre column, half width at the base, tip row, base row. */
  x: number;
  w: number;
  tip: number;
  base: number;
  /** Columns the tip leans by. */
  lean?: number;
}

interface Style {
  name: string;
  colour?: string;
  /** Colours of a style with no hair colour of its own: base, shade, highlight. */
  own?: readonly [string, string, string];
  rows: number;
  /** Cap: extra rows above the skull and extra columns each side. */
  lift: number;
  puff: number;
  /** The fringe's lowest row at a column (front view, face columns). */
  fringe: (x: number) => number;
  /** How far the side locks hang (row), and how wide they are (columns from the head's edge inwards). */
  sides: number;
  sideWidth: number;
  /** How far the hair falls behind (back view, row) and its half width there. */
  back: number;
  backWidth: number;
  spikes?: Spike[];
  /** Strand period in columns; a part line's column (front), if any. */
  strand: number;
  part?: number;
  undercoat?: boolean;
  topRow?: number;
  /** A layered edge: the lower edge steps every n columns. */
  jag?: number;
}

const wave = (x: number, period: number, depth: number): number => Math.round(Math.abs(Math.sin((x * Math.PI) / period)) * depth);

export const STYLES: readonly Style[] = [
  {name: "bob", colour: "gold", rows: 64, lift: 3, puff: 4, fringe: (x) => 27 + wave(x, 5, 1), sides: 48, sideWidth: 9, back: 50, backWidth: 27, strand: 4},
  {name: "sidepart", colour: "gold", rows: 64, lift: 6, puff: 3, fringe: (x) => 18 + Math.round(Math.max(0, x - 12) * 0.38) + wave(x, 4, 1), sides: 38, sideWidth: 6, back: 42, backWidth: 25, strand: 5, part: 17},
  {
    name: "frontspike",
    colour: "black",
    rows: 64,
    lift: 2,
    puff: 1,
    fringe: (x) => 21 + wave(x, 3, 2),
    sides: 30,
    sideWidth: 4,
    back: 36,
    backWidth: 24,
    strand: 3,
    spikes: [
      {x: 14, w: 5, tip: 1, base: 14, lean: -3},
      {x: 22, w: 5, tip: 0, base: 12, lean: -1},
      {x: 30, w: 5, tip: 0, base: 12, lean: 1},
      {x: 38, w: 5, tip: 2, base: 13, lean: 3},
    ],
    topRow: 1,
  },
  {name: "longwave", colour: "grey", rows: 76, lift: 4, puff: 6, fringe: (x) => 16 + Math.round(Math.abs(x - CX) * 0.7), sides: 74, sideWidth: 8, back: 75, backWidth: 30, strand: 6, part: 28, jag: 5},
  {name: "softcrop", colour: "brown", rows: 64, lift: 4, puff: 2, fringe: (x) => 25 + (x % 4 < 2 ? 2 : 0), sides: 34, sideWidth: 5, back: 40, backWidth: 25, strand: 3, jag: 2},
  {name: "hime", colour: "black", rows: 76, lift: 2, puff: 3, fringe: () => 28, sides: 50, sideWidth: 6, back: 75, backWidth: 28, strand: 4},
  {name: "comma", colour: "brown", rows: 64, lift: 4, puff: 2, fringe: (x) => (x < 22 ? 32 - Math.round(Math.abs(x - 16) * 0.6) : 22 + Math.round((x - 22) * 0.15)), sides: 36, sideWidth: 5, back: 40, backWidth: 25, strand: 5},
  {name: "hush", colour: "grey", rows: 70, lift: 5, puff: 5, fringe: (x) => 29 + wave(x, 3, 2), sides: 56, sideWidth: 8, back: 58, backWidth: 28, strand: 3, jag: 3},
  {name: "jellyfish", colour: "black", rows: 72, lift: 3, puff: 3, fringe: (x) => 30 + (x % 6 < 3 ? 1 : 0), sides: 68, sideWidth: 4, back: 70, backWidth: 26, strand: 2, jag: 2},
  {name: "pixie", colour: "brown", rows: 64, lift: 1, puff: 0, fringe: (x) => 20 + wave(x, 6, 3), sides: 30, sideWidth: 3, back: 36, backWidth: 22, strand: 3, jag: 3},
  {
    name: "tealspike",
    own: ["#3fb4a4", "#24786e", "#8ee6d8"],
    rows: 64,
    lift: 2,
    puff: 2,
    fringe: (x) => 22 + ((x * 7) % 5),
    sides: 32,
    sideWidth: 4,
    back: 38,
    backWidth: 24,
    strand: 3,
    undercoat: false,
    topRow: 0,
    spikes: [
      {x: 10, w: 5, tip: 6, base: 18, lean: -5},
      {x: 18, w: 6, tip: 0, base: 14, lean: -2},
      {x: 28, w: 6, tip: 0, base: 12, lean: 0},
      {x: 38, w: 6, tip: 0, base: 14, lean: 2},
      {x: 46, w: 5, tip: 6, base: 18, lean: 5},
    ],
  },
];

/** Hair at a point of the face (x, y) in a view: null, or how dark (0 light … 1 dark). */
function sample(style: Style, view: View, x: number, y: number): number | null {
  const top = 10 - style.lift;
  const rx = 23 + style.puff;
  const ry = 24 + style.lift;
  // Side views face left: the skull sits a little to the right.
  const cx = view === "side" ? CX + 3 : CX;
  const cy = top + ry;
  const dx = (x - cx) / rx;
  const dy = (y - cy) / ry;
  const inCap = dx * dx + dy * dy <= 1 && y <= cy;
  const jag = style.jag ? ((Math.floor(x / style.jag) * 5) % 3) - 1 : 0;
  let inside = false;
  let depth = 0;
  if (view === "front") {
    const edge = Math.abs(x - CX);
    const inFringe = inCap && y <= style.fringe(x);
    const side = edge >= 22 - style.sideWidth + 2 && edge <= 23 + style.puff && y >= top + 8 && y <= style.sides + jag;
    const wrapped = inCap && edge >= 18 && y <= cy;
    inside = inFringe || side || wrapped;
    depth = side && !inFringe ? 0.25 : 0;
  } else if (view === "side") {
    const front = x < 20;
    const reach = front ? style.fringe(CX - 14 + x) : Math.min(style.back, style.sides + (x - 20) * 2) + jag;
    const behind = x >= 26 && x <= cx + rx && y <= Math.min(style.back, 75) + jag && y > cy - 4 && Math.abs(x - (cx + 6)) <= style.backWidth / 2 + 2;
    // The face template leaves the brow's front to the hair (rows 22-36).
    const brow = x >= 4 && x < 15 && y >= 20 && y <= 37;
    inside = (inCap && y <= reach) || behind || (inCap && x >= 30) || brow;
    depth = front ? 0 : 0.15;
  } else {
    const lower = Math.abs(x - CX) <= style.backWidth && y <= style.back + jag && y >= cy - 2;
    inside = inCap || lower;
    depth = 0.1;
  }
  for (const s of style.spikes ?? []) {
    if (y < s.tip || y > s.base + 4) continue;
    const t = (s.base - y) / Math.max(1, s.base - s.tip);
    const mid = (view === "side" ? s.x + 2 : s.x) + (s.lean ?? 0) * Math.max(0, t);
    if (Math.abs(x - mid) <= s.w * (1 - Math.max(0, t)) + 0.5) {
      inside = true;
      depth = Math.min(depth, -0.1);
    }
  }
  if (!inside) return null;
  const v = Math.max(0, Math.min(1, (y - top) / Math.max(1, style.back - top)));
  const across = Math.min(1, Math.abs(x - cx) / rx);
  let dark = 0.3 + 0.45 * v + 0.25 * across * across + depth;
  // A lit band round the crown, strands, and a part line.
  if (y >= top + 5 && y <= top + 9 && across < 0.7) dark -= 0.3;
  dark += 0.1 * Math.sin(((x + y * 0.35) * 2 * Math.PI) / Math.max(2, style.strand));
  if (style.part !== undefined && view === "front" && Math.abs(x - style.part) < 1 && y < style.fringe(x) - 2) dark += 0.35;
  if (x < cx - rx * 0.5 && view !== "back") dark -= 0.08;
  return Math.max(0, Math.min(1, dark));
}

function paletteOf(style: Style): string[] {
  const [base, shade, high] = style.own ?? HAIR_COLOURS[style.colour!]!;
  const outline = mixColour(shade, "#1c1430", 0.55);
  const stops = [mixColour(high, "#ffffff", 0.25), high, base, shade, mixColour(shade, "#1c1430", 0.3)];
  const out: string[] = [];
  const n = 23;
  for (let i = 0; i < n; i++) {
    const p = (i / (n - 1)) * (stops.length - 1);
    const k = Math.min(stops.length - 2, Math.floor(p));
    out.push(mixColour(stops[k]!, stops[k + 1]!, p - k));
  }
  out.push(outline);
  return [...new Set(out)];
}

export interface DrawnStyle {
  art: HairArt;
  tones: PerView<string[]>;
}

/** The picture (on a raster, then read as symbols), its shadows and its tone art. */
export function drawStyle(style: Style): DrawnStyle {
  const palette = paletteOf(style);
  const outline = palette.length - 1;
  const views: View[] = ["front", "side", "back"];
  const rows = {} as Record<View, string[]>;
  const shadows = {} as Record<View, string[]>;
  const tones = {} as Record<View, string[]>;
  for (const view of views) {
    const raster = new Raster(72, style.rows);
    const has = (x: number, y: number): boolean => x >= 0 && y >= 0 && x < 72 && y < style.rows && sample(style, view, x - 8, y) !== null;
    for (let y = 0; y < style.rows; y++) {
      for (let x = 0; x < 72; x++) {
        const dark = sample(style, view, x - 8, y);
        if (dark === null) continue;
        const rim = !has(x - 1, y) || !has(x + 1, y) || !has(x, y - 1) || !has(x, y + 1);
        const index = rim ? outline : Math.min(outline - 1, Math.round(dark * (outline - 1)));
        raster.dot(x, y, palette[index]!);
      }
    }
    const keys = palette.map((c) => parseColour(c).join(","));
    rows[view] = [];
    shadows[view] = [];
    for (let y = 0; y < style.rows; y++) {
      let line = "";
      let shade = "";
      for (let x = 0; x < 72; x++) {
        const [r, g, b, a] = raster.at(x, y);
        line += a === 0 ? "." : SYMBOLS[keys.indexOf(`${r},${g},${b},${a}`)]!;
        // The hair's shadow on the skin just under it.
        const above = [1, 2, 3].find((d) => has(x, y - d));
        shade += a !== 0 || above === undefined ? "." : above === 1 ? "2" : "1";
      }
      rows[view].push(line);
      shadows[view].push(shade);
    }
    tones[view] = [];
    for (let y = 0; y < 48; y++) {
      let line = "";
      for (let x = 0; x < 56; x++) {
        const dark = sample(style, view, x, y + 2);
        if (dark === null) {
          line += ".";
          continue;
        }
        const rim = [[x - 1, y], [x + 1, y], [x, y - 1], [x, y + 1]].some(([a, b]) => sample(style, view, a!, b! + 2) === null);
        line += rim ? "O" : String(1 + Math.min(4, Math.floor(dark * 5)));
      }
      tones[view].push(line);
    }
  }
  const art: HairArt = {source: `${style.name} (drawn by tools/doll/hair.ts)`, palette, rows, shadows};
  if (style.colour !== undefined) art.color = style.colour;
  if (style.undercoat === false) art.undercoat = false;
  if (style.topRow !== undefined) art.topRow = style.topRow;
  return {art, tones};
}
