// Drawing placed objects: lit or unlit, animated, with their glow; the small
// scene preview the theme pickers and room cards show; the room effects over
// a room; the effects' icons.
import {makeCanvas} from "./canvas";
import {catalogue, type Catalogue, type CatalogueItem, type Placed} from "./catalogue";
import type {Glow} from "./decor_types";
import {effectTime, GIFT_CELL, presents, ROOM_H, ROOM_W, snowDots, FLAKE} from "./effects";
import {reducedMotion} from "./motion";
import {effectById, footprint} from "./placement";
import {hasSprite, sprite, TILE, tileOf, type Drawable} from "./sprites";
import {tileFor} from "./textures";

type Ctx = CanvasRenderingContext2D;
type Canvas = HTMLCanvasElement;

let newCanvas: (w: number, h: number) => Canvas = (w, h) => makeCanvas(w, h);

/** Where glow canvases come from: a document's canvases unless a test hands its own. */
export function useCanvasFactory(make: (w: number, h: number) => Canvas): void {
  newCanvas = make;
  glows.clear();
}

/** The frame of a row's animation at `now`, or null for its still picture. */
export function animationFrame(row: Pick<CatalogueItem, "frames">, now: number | undefined): number | null {
  const frames = row.frames;
  if (!frames || now === undefined || !hasSprite(frames.img) || reducedMotion()) return null;
  const f = Math.floor(now / frames.ms) % frames.count;
  return f < 0 ? f + frames.count : f;
}

/** The alpha of lit objects' glow: breathing between 0.7 and 1 every 3.2 s, steady under reduced motion. */
export function glowPulse(now: number): number {
  return reducedMotion() ? 1 : 0.85 - 0.15 * Math.cos((2 * Math.PI * now) / 3200);
}

interface GlowCanvas {
  canvas: Canvas | null;
  /** Top-left of the canvas in picture dots, from the picture's top-left. */
  left: number;
  top: number;
}

const glows = new Map<string, GlowCanvas>();

/** A row's back or front glow rendered at c = s · k device dots per picture dot, once per (id, side, s, k). */
function glowCanvas(row: CatalogueItem & {glow: Glow}, side: "back" | "front", s: number, k: number): GlowCanvas {
  const key = `${row.id}|${side}|${s}|${k}`;
  const known = glows.get(key);
  if (known) return known;
  const c = s * k;
  const back = side === "back" ? row.glow.back : null;
  const blurs = side === "front" ? row.glow.blurs : [];
  const shapes = back ? [{...back, m: 1 / c}] : blurs.map((b) => ({...b, m: 3 * b.sigma}));
  let made: GlowCanvas = {canvas: null, left: 0, top: 0};
  if (shapes.length > 0) {
    const left = Math.floor(Math.min(...shapes.map((b) => b.x - b.m)) * c);
    const top = Math.floor(Math.min(...shapes.map((b) => b.y - b.m)) * c);
    const right = Math.ceil(Math.max(...shapes.map((b) => b.x + b.w + b.m)) * c);
    const bottom = Math.ceil(Math.max(...shapes.map((b) => b.y + b.h + b.m)) * c);
    const canvas = newCanvas(right - left, bottom - top);
    const g = canvas.getContext("2d");
    if (g && back) {
      const cx = (back.x + back.w / 2) * c - left;
      const cy = (back.y + back.h / 2) * c - top;
      back.rings.forEach(([factor, colour], i) => {
        g.beginPath();
        g.ellipse(cx, cy, (back.w / 2) * factor * c, (back.h / 2) * factor * c, 0, 0, 2 * Math.PI);
        const inner = back.rings[i + 1];
        if (inner) {
          g.moveTo(cx + (back.w / 2) * inner[0] * c, cy);
          g.ellipse(cx, cy, (back.w / 2) * inner[0] * c, (back.h / 2) * inner[0] * c, 0, 0, 2 * Math.PI);
        }
        g.fillStyle = colour;
        g.fill("evenodd");
      });
    } else if (g) {
      // The blur comes from the shadows of shapes drawn out of sight to the left.
      const away = canvas.width + 1000;
      g.fillStyle = "#000";
      g.shadowOffsetX = away;
      g.shadowOffsetY = 0;
      for (const b of blurs) {
        g.shadowColor = b.color;
        g.shadowBlur = 2 * b.sigma * c;
        for (let i = 0; i < b.times; i++) g.fillRect(b.x * c - left - away, b.y * c - top, b.w * c, b.h * c);
      }
    }
    made = {canvas, left: left / c, top: top / c};
  }
  glows.set(key, made);
  return made;
}

function drawGlow(ctx: Ctx, row: CatalogueItem, side: "back" | "front", x: number, y: number, scale: number, alpha: number): void {
  if (!row.glow) return;
  const k = ctx.getTransform().a || 1;
  const glow = glowCanvas(row as CatalogueItem & {glow: Glow}, side, scale, k);
  if (!glow.canvas) return;
  const before = ctx.globalAlpha;
  ctx.globalAlpha = before * alpha;
  ctx.drawImage(glow.canvas, x + glow.left * scale, y + glow.top * scale, glow.canvas.width / k, glow.canvas.height / k);
  ctx.globalAlpha = before;
}

/**
 * Draws a placed object with its picture's top-left at canvas (x, y), `scale`
 * canvas units per dot. A row with an unlit picture is lit or not; lit, it
 * glows behind and in front and animates; unlit it shows its unlit picture.
 */
export function drawObject(
  ctx: Ctx,
  row: CatalogueItem,
  x: number,
  y: number,
  scale: number,
  isLit: (id: string) => boolean,
  alpha = 1,
  picture: string = row.img,
  now?: number,
): void {
  const lit = row.imgOff ? isLit(row.id) : null;
  if (lit === true) drawGlow(ctx, row, "back", x, y, scale, alpha);
  const frame = lit === false ? null : animationFrame(row, now);
  const w = row.sw * scale;
  const h = row.sh * scale;
  if (frame !== null && row.frames) {
    const f = row.frames;
    ctx.drawImage(sprite(f.img)!, (frame % f.columns) * f.w, Math.floor(frame / f.columns) * f.h, f.w, f.h, x, y, w, h);
  } else {
    const image = sprite(lit === false ? row.imgOff! : picture);
    if (image) ctx.drawImage(image, row.sx, row.sy, row.sw, row.sh, x, y, w, h);
  }
  if (lit === true) {
    drawGlow(ctx, row, "front", x, y, scale, alpha);
    for (const core of row.glow?.cores ?? []) {
      ctx.fillStyle = core.color;
      ctx.fillRect(x + core.x * scale, y + core.y * scale, core.w * scale, core.h * scale);
    }
  }
}

export interface PreviewScene {
  now?: number;
  theme: string;
  layout: readonly Placed[];
  lit: readonly string[];
  wallLit: boolean;
}

const LAYER_ORDER = {rug: 0, wall: 1, floor: 2} as const;

/** Objects of a layout in drawing order: rugs, wall items, floor objects, each by its rect's bottom. */
export function drawingOrder(layout: readonly Placed[], rows: Catalogue = catalogue()): {row: CatalogueItem; x: number; y: number}[] {
  return layout
    .flatMap((p) => {
      const row = rows.get(p.id);
      if (!row) return [];
      const fp = footprint(row, p.x, p.y);
      return [{row, x: fp.draw.x, y: fp.draw.y, bottom: fp.rect.y + fp.rect.h}];
    })
    .sort((a, b) => LAYER_ORDER[a.row.layer] - LAYER_ORDER[b.row.layer] || a.bottom - b.bottom)
    .map(({row, x, y}) => ({row, x, y}));
}

/** Draws a theme's room with a layout at one dot per dot, 256 × 160. */
export function scenePreview(canvas: Canvas, scene: PreviewScene, rows: Catalogue = catalogue()): void {
  canvas.width = ROOM_W;
  canvas.height = ROOM_H;
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.imageSmoothingEnabled = false;
  for (let y = 0; y < ROOM_H / TILE; y++) {
    for (let x = 0; x < ROOM_W / TILE; x++) {
      const tile = tileFor(x, y, scene.theme, scene.now, scene.wallLit);
      const image = sprite(tile.key);
      if (!image) continue;
      if (tile.flow) ctx.drawImage(image, tile.x * TILE, tile.y * TILE, TILE, TILE, x * TILE, y * TILE, TILE, TILE);
      else ctx.drawImage(tileOf(image, tile.x, tile.y), x * TILE, y * TILE);
    }
  }
  const lit = new Set(scene.lit);
  for (const o of drawingOrder(scene.layout, rows)) drawObject(ctx, o.row, o.x * TILE, o.y * TILE, 1, (id) => lit.has(id), 1, o.row.img, scene.now);
}

/**
 * Draws a room effect over the room whose top-left is at canvas (x, y),
 * `scale` canvas units per room dot. False when the effect is unknown or its
 * picture is missing.
 */
export function drawEffect(ctx: Ctx, id: string, now: number, at: {x: number; y: number; scale: number; reducedMotion?: boolean}): boolean {
  if (!effectById(id)) return false;
  const t = effectTime(now, at.reducedMotion ?? reducedMotion());
  const s = at.scale;
  if (id === "snow-fall") {
    for (const d of snowDots(t)) {
      ctx.fillStyle = d.colour;
      ctx.fillRect(at.x + d.x * s, at.y + d.y * s, s, s);
    }
    return true;
  }
  const sheet = sprite("effect-gift-fall");
  if (!sheet) return false;
  for (const p of presents(t)) {
    // The cell cut to the room, so nothing falls outside it.
    const x0 = Math.max(0, p.x);
    const y0 = Math.max(0, p.y);
    const x1 = Math.min(ROOM_W, p.x + GIFT_CELL);
    const y1 = Math.min(ROOM_H, p.y + GIFT_CELL);
    if (x1 <= x0 || y1 <= y0) continue;
    ctx.drawImage(sheet, p.frame * GIFT_CELL + x0 - p.x, p.kind * GIFT_CELL + y0 - p.y, x1 - x0, y1 - y0, at.x + x0 * s, at.y + y0 * s, (x1 - x0) * s, (y1 - y0) * s);
  }
  return true;
}

/** A 13 × 13 SVG of dots as a data URL, sharp-edged. */
export function dotsSvg(dots: readonly {x: number; y: number; colour: string}[], background?: string): string {
  const ground = background ? `<rect width="13" height="13" fill="${background}"/>` : "";
  const rects = ground + dots.map((d) => `<rect x="${d.x}" y="${d.y}" width="1" height="1" fill="${d.colour}"/>`).join("");
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="13" height="13" viewBox="0 0 13 13" shape-rendering="crispEdges">${rects}</svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

const icons = new Map<string, string>();
const SNOW_ICON_DOTS: readonly (readonly [number, number])[] = [[2, 2], [10, 3], [3, 10], [11, 11], [1, 7]];

function giftIcon(sheet: Drawable): string {
  const cell = newCanvas(GIFT_CELL, GIFT_CELL);
  const g = cell.getContext("2d");
  if (!g) return "";
  g.imageSmoothingEnabled = false;
  g.drawImage(sheet, GIFT_CELL, 2 * GIFT_CELL, GIFT_CELL, GIFT_CELL, 0, 0, GIFT_CELL, GIFT_CELL);
  const data = g.getImageData(0, 0, GIFT_CELL, GIFT_CELL).data;
  const dots: {x: number; y: number; colour: string}[] = [];
  for (let i = 0; i < GIFT_CELL * GIFT_CELL; i++) {
    const a = data[i * 4 + 3]!;
    if (a === 0) continue;
    const hex = [data[i * 4]!, data[i * 4 + 1]!, data[i * 4 + 2]!, a].map((v) => v.toString(16).padStart(2, "0")).join("");
    dots.push({x: i % GIFT_CELL, y: Math.floor(i / GIFT_CELL), colour: `#${a === 255 ? hex.slice(0, 6) : hex}`});
  }
  return dotsSvg(dots);
}

/** An effect's 13 × 13 icon as an SVG data URL; "" for an unknown effect or a missing present sheet. */
export function effectIcon(id: string): string {
  const known = icons.get(id);
  if (known !== undefined) return known;
  let icon = "";
  if (id === "snow-fall") {
    icon = dotsSvg(
      [
        ...FLAKE.map(([x, y]) => ({x: 6 + x, y: 6 + y, colour: "#f8f7e9"})),
        ...SNOW_ICON_DOTS.map(([x, y]) => ({x, y, colour: "#c7dfea"})),
      ],
      "#2b3a55",
    );
  } else if (id === "gift-fall") {
    const sheet = sprite("effect-gift-fall");
    if (!sheet) return "";
    icon = giftIcon(sheet);
  }
  if (icon) icons.set(id, icon);
  return icon;
}
