// The soloist's light and the turn labels, drawn into the world frame in its
// map units (T to a tile): a warm pool on the floor under the figures, three
// nested beams from the top of the canvas drawn in the figures' depth order,
// and the labels under the names.

import type {LabelKind} from "./solo";

type Ctx = CanvasRenderingContext2D;

/** Warm white, the colour of both the pool and the beams. */
const LIGHT = "255, 246, 220";
export const PLATE_FILL = "#2b2418";
export const PLATE_TEXT = "#f3dc9a";
export const QUEUE_TEXT = "#fff";

/** The pool: a circle this many tiles wide, squeezed to this height, centred this far above the feet (before the squeeze). */
const POOL_RADIUS = 0.95;
const POOL_SQUEEZE = 0.26;
const POOL_LIFT = 0.35;
/** The beams' sizes, and their half-widths in tiles at the top and (times 0.92, the floor's foreshortening) at the feet. */
const BEAM_SIZES = [1, 0.78, 0.56] as const;
const BEAM_TOP = 0.34;
const BEAM_FOOT = 0.95 * 0.92;
const BEAM_ALPHA_TOP = 0.014;
const BEAM_ALPHA_FOOT = 0.168;
/** The beams' picture's height in tiles, stretched to the feet when drawn. */
const BEAM_PAINT_TILES = 6;

/** Where a figure stands, in map units: the middle of its cell, at its feet. */
export interface Spot {
  x: number;
  feet: number;
}

export function drawSoloPool(ctx: Ctx, spot: Spot, tile: number): void {
  const cy = -POOL_LIFT * tile;
  const r = POOL_RADIUS * tile;
  ctx.save();
  ctx.translate(spot.x, spot.feet);
  ctx.scale(1, POOL_SQUEEZE);
  const g = ctx.createRadialGradient(0, cy, 0, 0, cy, r);
  g.addColorStop(0, `rgba(${LIGHT}, 0.42)`);
  g.addColorStop(0.6, `rgba(${LIGHT}, 0.2)`);
  g.addColorStop(1, `rgba(${LIGHT}, 0)`);
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(0, cy, r, 0, Math.PI * 2);
  ctx.fill();
  ctx.restore();
}

export function drawSoloBeam(ctx: Ctx, spot: Spot, tile: number): void {
  // Just above the feet: where the pool's middle lies once squeezed.
  const bottom = spot.feet - POOL_LIFT * POOL_SQUEEZE * tile;
  if (bottom <= 0) return;
  const g = ctx.createLinearGradient(0, 0, 0, bottom);
  g.addColorStop(0, `rgba(${LIGHT}, ${BEAM_ALPHA_TOP})`);
  g.addColorStop(1, `rgba(${LIGHT}, ${BEAM_ALPHA_FOOT})`);
  ctx.save();
  ctx.fillStyle = g;
  for (const size of BEAM_SIZES) {
    const top = BEAM_TOP * tile * size;
    const foot = BEAM_FOOT * tile * size;
    ctx.beginPath();
    ctx.moveTo(spot.x - top, 0);
    ctx.lineTo(spot.x + top, 0);
    ctx.lineTo(spot.x + foot, bottom);
    ctx.lineTo(spot.x - foot, bottom);
    ctx.closePath();
    ctx.fill();
  }
  ctx.restore();
}

export type TextDrawer = (ctx: Ctx, text: string, x: number, y: number, colour: string, outline: string | null) => void;

/**
 * A turn label at (x, y), the text's baseline point: the queue's in white,
 * the soloist's on a dark plate 12 dots above the point, (text + 8) × 15 dots.
 */
export function drawTurnLabel(ctx: Ctx, kind: LabelKind, text: string, x: number, y: number, width: number, draw: TextDrawer): void {
  if (kind !== "solo") {
    draw(ctx, text, x, y, QUEUE_TEXT, "#000");
    return;
  }
  const w = width + 8;
  ctx.fillStyle = PLATE_FILL;
  ctx.fillRect(Math.round(x - w / 2), y - 12, Math.round(w), 15);
  draw(ctx, text, x, y, PLATE_TEXT, null);
}

/** Makes a blank canvas of whole device pixels. */
export type CanvasMaker = (width: number, height: number) => HTMLCanvasElement;

/**
 * The pool and the beams painted once at the canvas's device scale and then
 * copied each frame: a gradient fill over the beam's whole height costs far
 * more than a copy of the same pixels. A copy is made again only when the
 * tile, the scale or (for the beam) the feet's height on screen changed.
 */
export class SpotlightCache {
  private poolKey = "";
  private poolPic: HTMLCanvasElement | null = null;
  private beamKey = "";
  private beamPic: HTMLCanvasElement | null = null;

  constructor(private readonly make: CanvasMaker) {}

  drawPool(ctx: Ctx, spot: Spot, tile: number, scale: number): void {
    const r = POOL_RADIUS * tile;
    const h = 2 * r * POOL_SQUEEZE;
    const key = `${tile}|${scale}`;
    if (key !== this.poolKey || this.poolPic === null) {
      this.poolPic = this.paint(2 * r, h, scale, (c) => drawSoloPool(c, {x: r, feet: h / 2 + POOL_LIFT * POOL_SQUEEZE * tile}, tile));
      this.poolKey = key;
    }
    if (this.poolPic) ctx.drawImage(this.poolPic, spot.x - r, spot.feet - POOL_LIFT * POOL_SQUEEZE * tile - h / 2, 2 * r, h);
  }

  drawBeam(ctx: Ctx, spot: Spot, tile: number, scale: number): void {
    const bottom = spot.feet - POOL_LIFT * POOL_SQUEEZE * tile;
    if (bottom <= 0) return;
    const half = BEAM_FOOT * tile;
    // Painted once at a fixed height and stretched to the feet: a vertical
    // stretch keeps the trapezoids' ends and the gradient's ends where they
    // were, so a walking soloist costs no new painting.
    const high = BEAM_PAINT_TILES * tile;
    const key = `${tile}|${scale}`;
    if (key !== this.beamKey || this.beamPic === null) {
      this.beamPic = this.paint(2 * half, high, scale, (c) => drawSoloBeam(c, {x: half, feet: high + POOL_LIFT * POOL_SQUEEZE * tile}, tile));
      this.beamKey = key;
    }
    if (this.beamPic === null) return;
    const smooth = ctx.imageSmoothingEnabled;
    // The beam's soft edges, not the pixel art's: smoothed as it stretches.
    ctx.imageSmoothingEnabled = true;
    ctx.drawImage(this.beamPic, spot.x - half, 0, 2 * half, bottom);
    ctx.imageSmoothingEnabled = smooth;
  }

  private paint(w: number, h: number, scale: number, draw: (c: Ctx) => void): HTMLCanvasElement | null {
    const pic = this.make(Math.max(1, Math.ceil(w * scale)), Math.max(1, Math.ceil(h * scale)));
    const c = pic.getContext("2d");
    if (c === null) return null;
    c.scale(pic.width / w, pic.height / h);
    draw(c);
    return pic;
  }
}
