// What screens draw characters with: the paper doll's canvases, made once per
// look, direction, pose and bob and kept (the least recently used go beyond
// 4,096, so that trying looks at random cannot grow the page without end),
// and the drawable that places a figure on its 16-dot footprint.
import {LOOK_FIELDS, type Look} from "../look/look";
import type {Raster} from "../gfx/raster";
import type {DollModel} from "./compose";
import {rasteriseFigure} from "./rasterise";
import {FIGURE_H, FIGURE_W, type Direction, type Pose} from "./templates";

export const FIGURE_CACHE_LIMIT = 4096;
/** The footprint's width in figure dots. */
export const FOOTPRINT_W = 16;
const FOOT_ROW = 37;

/** A drawn figure: a canvas, or in tests anything with a size. */
export interface FigureImage {
  readonly width: number;
  readonly height: number;
  /** Rows above the paper doll's top that a pack figure adds. */
  readonly extraTop?: number;
}

export interface DrawTarget<I> {
  imageSmoothingEnabled: boolean;
  drawImage(image: I, ...args: number[]): void;
}

/** The character packs as the dolls see them (none is ready in tests without packs). */
export interface PackFigures<I> {
  bodyHeight(id: string): number | null;
  figure(id: string, direction: Direction, pose: Pose, bob: number): I | null;
}

export const NO_PACK_READY: PackFigures<never> = {
  bodyHeight: () => null,
  figure: () => null,
};

export interface Drawable<I> {
  readonly files: readonly string[];
  readonly w: number;
  readonly look: Look;
  /** Read at each use: a pack may become ready meanwhile. */
  readonly h: number;
  draw(direction: Direction, frame: number, moving: boolean, x: number, y: number, context: DrawTarget<I>, scale: number): void;
}

/** The look's fields in one order, without the character: the same look gives the same key. */
export function lookKey(look: Look): string {
  const ordered: Record<string, string> = {};
  for (const {field} of LOOK_FIELDS) if (typeof look[field] === "string") ordered[field] = look[field]!;
  return JSON.stringify(ordered);
}

const WALK: readonly Pose[] = ["walkA", "stand", "walkB", "stand"];

/** The pose and bob of an animation frame: walking cycles four poses, standing breathes. */
export function poseOf(frame: number, moving: boolean): {pose: Pose; bob: number} {
  const f = Math.max(0, Math.floor(frame));
  if (moving) return {pose: WALK[f % 4]!, bob: f % 2 === 0 ? 1 : 0};
  return {pose: "stand", bob: f % 8 >= 6 ? 1 : 0};
}

export class Dolls<I extends FigureImage> {
  private readonly cache = new Map<string, I>();
  private readonly tops = new Map<string, number>();
  /** Figures composed so far (cache misses), for tests and benchmarks. */
  composed = 0;

  constructor(
    readonly model: DollModel,
    private readonly toImage: (raster: Raster) => I,
    private readonly packs: PackFigures<I> = NO_PACK_READY,
    private readonly limit = FIGURE_CACHE_LIMIT,
  ) {}

  /** The paper doll's canvas, composed on first use. */
  paperDoll(look: Look, direction: Direction, pose: Pose, bob: number): I {
    const key = `${lookKey(look)}|${direction}|${pose}|${bob}`;
    const kept = this.cache.get(key);
    if (kept !== undefined) {
      this.cache.delete(key);
      this.cache.set(key, kept);
      return kept;
    }
    this.composed += 1;
    const image = this.toImage(rasteriseFigure(this.model, look, direction, pose, bob));
    this.cache.set(key, image);
    if (this.cache.size > this.limit) this.cache.delete(this.cache.keys().next().value!);
    return image;
  }

  get cached(): number {
    return this.cache.size;
  }

  /** The pack's figure when the look names a ready pack, else the paper doll. */
  figureSprite(look: Look, direction: Direction, pose: Pose, bob: number): I {
    const pack = look.character !== undefined ? this.packs.figure(look.character, direction, pose, bob) : null;
    return pack ?? this.paperDoll(look, direction, pose, bob);
  }

  figureTopRow(look: Look): number {
    const key = lookKey(look);
    let top = this.tops.get(key);
    if (top === undefined) {
      top = this.model.figureTopRow(look);
      if (this.tops.size >= this.limit) this.tops.clear();
      this.tops.set(key, top);
    }
    return top;
  }

  /** The figure's height in dots above its foot line. */
  figureHeight(look: Look): number {
    const pack = look.character !== undefined ? this.packs.bodyHeight(look.character) : null;
    return pack ?? FOOT_ROW - this.figureTopRow(look);
  }

  figureDrawable(look: Look): Drawable<I> {
    const dolls = this;
    return {
      files: [],
      w: FOOTPRINT_W,
      look,
      get h() {
        return dolls.figureHeight(look);
      },
      draw(direction, frame, moving, x, y, context, scale) {
        const {pose, bob} = poseOf(frame, moving);
        const sprite = dolls.figureSprite(look, direction, pose, bob);
        const extra = sprite.extraTop ?? 0;
        const s = (sprite.height - extra) / FIGURE_H;
        const wide = sprite.width / s;
        const top = FOOT_ROW - dolls.figureHeight(look);
        context.imageSmoothingEnabled = false;
        context.drawImage(
          sprite,
          x - 6 * scale - ((wide - FIGURE_W) * scale) / 2,
          y - top * scale - (extra / s) * scale,
          wide * scale,
          (sprite.height / s) * scale,
        );
      },
    };
  }

  /**
   * The paper doll's head in a size × size square: figure columns 2-25 and
   * rows 2-25 of the front standing figure, dots kept sharp.
   */
  drawDollHead(context: DrawTarget<I>, look: Look, x: number, y: number, size: number): void {
    const sprite = this.paperDoll(look, "down", "stand", 0);
    const s = sprite.height / FIGURE_H;
    const margin = (sprite.width - FIGURE_W * s) / 2;
    context.imageSmoothingEnabled = false;
    context.drawImage(sprite, margin + 2 * s, 2 * s, 24 * s, 24 * s, x, y, size, size);
  }
}
