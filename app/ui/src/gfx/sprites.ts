// The page's one sprite registry: every picture the world, the decor editor
// and the theme previews draw is found here by its key. Entries come at
// start-up and lazily later and are never removed; a key that is missing (not
// painted yet, or a picture still decoding) draws nothing.
import {makeCanvas} from "./canvas";

/** One world tile's side in sprite dots. */
export const TILE = 16;

export type Drawable = CanvasImageSource;

const registry = new Map<string, Drawable>();

export function setSprite(key: string, image: Drawable): void {
  registry.set(key, image);
}

export function sprite(key: string): Drawable | undefined {
  return registry.get(key);
}

export function hasSprite(key: string): boolean {
  return registry.has(key);
}

/** Draws the sprite with drawImage's arguments after the image; a missing key draws nothing. */
export function drawSprite(ctx: CanvasRenderingContext2D, key: string, ...args: [number, number] | [number, number, number, number] | [number, number, number, number, number, number, number, number]): boolean {
  const image = registry.get(key);
  if (!image) return false;
  (ctx.drawImage as (image: CanvasImageSource, ...rest: number[]) => void)(image, ...args);
  return true;
}

const pending = new Map<string, Promise<string | null>>();

/**
 * Registers a picture given as a data URI under `key` once it has decoded
 * (until then the key draws nothing); a key asked for again is not decoded
 * again. Returns the key: the catalogue's register function.
 */
export function loadImage(key: string, data: string): string {
  if (registry.has(key) || pending.has(key)) return key;
  const image = new Image();
  image.src = data;
  pending.set(
    key,
    // A picture that does not decode stays missing: it draws nothing, and imagesLoaded() names it.
    image.decode().then(
      () => {
        registry.set(key, image);
        return null;
      },
      () => key,
    ),
  );
  return key;
}

/** Settles once every picture asked for so far has decoded or failed; returns the keys that failed. */
export async function imagesLoaded(): Promise<string[]> {
  const failed = await Promise.all(pending.values());
  return failed.filter((k): k is string => k !== null);
}

const tiles = new WeakMap<object, Map<string, HTMLCanvasElement>>();

/** The 16 × 16 tile (tx, ty) of an image, cut once per image and kept while the image lives. */
export function tileOf(image: Drawable, tx: number, ty: number): HTMLCanvasElement {
  let cut = tiles.get(image);
  if (!cut) tiles.set(image, (cut = new Map()));
  const key = `${tx},${ty}`;
  let tile = cut.get(key);
  if (!tile) {
    tile = makeCanvas(TILE, TILE);
    const ctx = tile.getContext("2d");
    ctx?.drawImage(image, tx * TILE, ty * TILE, TILE, TILE, 0, 0, TILE, TILE);
    cut.set(key, tile);
  }
  return tile;
}
