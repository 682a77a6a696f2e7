import {Raster, parseColour} from "../gfx/raster";

// The comic speech bubble over a speaker's head: where it goes (above the
// head, or below the feet when the map's top would cut it) and its picture,
// a cloud of bumps with a two-dot tail, drawn dot by dot on the page's raster
// so it stays as crisp as the sprites at any zoom.

export const BUBBLE_FILL = "#fffdf5";
export const BUBBLE_OUTLINE = "#1b1d23";
export const BUBBLE_TEXT = "#22252d";
/** The picture's margin around the bubble's body, for the bumps and the outline. */
export const MARGIN = 17;
/** Extra room below (or above) the body for the tail. */
export const TAIL_ROOM = 26;
/** The widest a line of bubble text runs, at text scale 1. */
export const LINE_WIDTH = 168;
/** Pictures kept; past this the cache starts again (bubbles come and go). */
export const CACHE_MAX = 60;

export interface BubbleGeometryInput {
  text: string;
  /** The display's scale times the zoom (canvas dots per map unit). */
  g: number;
  /** The speaker's centre x, the top of its figure and its feet, in map units. */
  x: number;
  headTop: number;
  feet: number;
  /** A sub-label or an instrument line shows under the name. */
  labelled: boolean;
  /** The frame's width in map units. */
  width: number;
  measure(text: string, scale: number): number;
  wrap(text: string, width: number, scale: number): string[];
  shorten(text: string, width: number, scale: number): string;
}

export interface BubbleGeometry {
  lines: string[];
  /** Text scale and line height. */
  d: number;
  u: number;
  /** The body: left, top, width, height. */
  left: number;
  top: number;
  w: number;
  h: number;
  below: boolean;
  /** The tail's x within the body. */
  tail: number;
  /** Where the picture goes. */
  picX: number;
  picY: number;
}

/** The text scale for a display scale: whole canvas dots, a step larger on sharp screens. */
export function textScale(g: number): number {
  const f = Math.max(1, Math.floor(g + 0.001));
  return Math.max(Math.max(1, Math.round(g)), f >= 2 ? f + 1 : f) / g;
}

export function bubbleGeometry(input: BubbleGeometryInput): BubbleGeometry {
  const d = textScale(input.g);
  const u = Math.round(15 * d);
  let lines = input.wrap(input.text, LINE_WIDTH * d, d);
  if (lines.length > 3) lines = [lines[0]!, lines[1]!, input.shorten(lines.slice(2).join(""), LINE_WIDTH * d, d)];
  const h = lines.length * u + 10;
  const w = Math.ceil(Math.max(0, ...lines.map((l) => input.measure(l, d)))) + 18;
  const v = input.headTop - (input.labelled ? 40 : 25);
  const left = Math.round(Math.min(Math.max(input.x - 4, 21), input.width - w - 21));
  const below = v + 7 - 26 - h - 17 < 2;
  const top = below ? Math.round(input.feet + 26 - 4) : Math.round(v + 7 - 26 - h);
  return {lines, d, u, left, top, w, h, below, tail: Math.round(input.x - left), picX: left - MARGIN, picY: top - MARGIN - (below ? TAIL_ROOM : 0)};
}

// ---- the picture ----------------------------------------------------------------------------

const TOP_RADII = [14, 12, 13.5, 12.5];
const BOTTOM_RADII = [11, 10, 11.5, 10.5];

interface Circle {
  x: number;
  y: number;
  r: number;
}

/** The bubble's shape as circles and one rectangle, in body coordinates (0..w, 0..h). */
export function bubbleShape(w: number, h: number, tailX: number, below: boolean): {rect: [number, number, number, number]; circles: Circle[]} {
  const circles: Circle[] = [];
  const topCount = Math.max(2, Math.ceil((w - 12) / 22) + 1);
  for (let i = 0; i < topCount; i++) circles.push({x: 6 + ((w - 12) * i) / (topCount - 1), y: 4, r: TOP_RADII[i % 4]!});
  const bottomCount = Math.max(2, Math.ceil((w - 12) / 18) + 1);
  for (let i = 0; i < bottomCount; i++) circles.push({x: 6 + ((w - 12) * i) / (bottomCount - 1), y: h - 4, r: BOTTOM_RADII[i % 4]!});
  const side = Math.min(12, h / 2 + 3);
  circles.push({x: 1, y: h / 2 + 1, r: side}, {x: w - 1, y: h / 2 - 1, r: side});
  const t = Math.min(w - 6, Math.max(2, tailX));
  if (below) circles.push({x: t + 4, y: -19, r: 3.4}, {x: t, y: -23, r: 2.2});
  else circles.push({x: t + 4, y: h + 16, r: 3.4}, {x: t, y: h + 23, r: 2.2});
  return {rect: [2, 4, w - 2, h - 4], circles};
}

// Shine arcs: [degrees from, degrees to] measured from +x toward +y (y down).
const SIDE_SHINE: ReadonlyArray<[number, number]> = [[100, 150], [162, 180]];
const TOP_SHINE: ReadonlyArray<[number, number]> = [[205, 225], [235, 250]];

/**
 * The bubble's picture for a body of w × h with the tail at `tailX`:
 * (w + 34) × (h + 34 + 26) dots, the body at (17, 17), or at (17, 43) when it
 * hangs below the feet with the tail on top.
 */
export function bubblePicture(w: number, h: number, tailX: number, below: boolean): Raster {
  const pw = w + 2 * MARGIN;
  const ph = h + 2 * MARGIN + TAIL_ROOM;
  const ox = MARGIN;
  const oy = MARGIN + (below ? TAIL_ROOM : 0);
  const {rect, circles} = bubbleShape(w, h, tailX, below);
  const inside = new Uint8Array(pw * ph);
  for (let py = 0; py < ph; py++) {
    for (let px = 0; px < pw; px++) {
      // The dot's centre in body coordinates.
      const x = px - ox + 0.5;
      const y = py - oy + 0.5;
      let hit = x >= rect[0] && x <= rect[2] && y >= rect[1] && y <= rect[3];
      for (let i = 0; !hit && i < circles.length; i++) {
        const c = circles[i]!;
        const dx = x - c.x;
        const dy = y - c.y;
        hit = dx * dx + dy * dy <= c.r * c.r;
      }
      if (hit) inside[py * pw + px] = 1;
    }
  }
  const raster = new Raster(pw, ph);
  const fill = parseColour(BUBBLE_FILL);
  const outline = parseColour(BUBBLE_OUTLINE);
  for (let py = 0; py < ph; py++) {
    for (let px = 0; px < pw; px++) {
      if (inside[py * pw + px]) {
        raster.put(px, py, fill);
        continue;
      }
      let near = false;
      for (let dy = -2; dy <= 2 && !near; dy++) {
        for (let dx = -2; dx <= 2 && !near; dx++) {
          if (Math.abs(dx) + Math.abs(dy) > 3) continue;
          const nx = px + dx;
          const ny = py + dy;
          if (nx >= 0 && ny >= 0 && nx < pw && ny < ph && inside[ny * pw + nx]) near = true;
        }
      }
      if (near) raster.put(px, py, outline);
    }
  }
  const side = Math.min(12, h / 2 + 3);
  shine(raster, inside, pw, ox + 1, oy + h / 2 + 1, side, SIDE_SHINE, outline);
  shine(raster, inside, pw, ox + 6, oy + 4, TOP_RADII[0]!, TOP_SHINE, outline);
  return raster;
}

function shine(raster: Raster, inside: Uint8Array, pw: number, cx: number, cy: number, r: number, arcs: ReadonlyArray<[number, number]>, colour: readonly [number, number, number, number]): void {
  const reach = Math.ceil(r);
  for (let py = Math.floor(cy - reach); py <= cy + reach; py++) {
    for (let px = Math.floor(cx - reach); px <= cx + reach; px++) {
      if (px < 0 || py < 0 || px >= pw || py >= raster.height || !inside[py * pw + px]) continue;
      const dx = px + 0.5 - cx;
      const dy = py + 0.5 - cy;
      const dist = Math.hypot(dx, dy);
      if (dist < r - 5 || dist > r - 3) continue;
      const angle = ((Math.atan2(dy, dx) * 180) / Math.PI + 360) % 360;
      if (arcs.some(([a, b]) => angle >= a && angle <= b)) raster.put(px, py, colour);
    }
  }
}

/** Pictures by size, tail and side; emptied when it grows past 60. */
export class BubbleCache<T> {
  private readonly kept = new Map<string, T>();

  constructor(private readonly make: (raster: Raster) => T) {}

  get(w: number, h: number, tailX: number, below: boolean): T {
    const key = `${w}x${h}:${tailX}:${below ? "b" : "a"}`;
    let hit = this.kept.get(key);
    if (hit === undefined) {
      if (this.kept.size >= CACHE_MAX) this.kept.clear();
      hit = this.make(bubblePicture(w, h, tailX, below));
      this.kept.set(key, hit);
    }
    return hit;
  }

  get size(): number {
    return this.kept.size;
  }
}
