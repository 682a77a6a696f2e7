// The role icons (what a member plays, headphones for none) as the build drew
// them: decoded once into the sprite registry under "role-<key>", drawn
// without smoothing at whole scales, and copied onto one canvas per key for
// HTML. Nothing is drawn for an icon still decoding.
import icons from "@tovalune/role-icons";
import {makeCanvas} from "./canvas";
import {imagesLoaded, loadImage, sprite} from "./sprites";
import {AUDIENCE} from "../look/look";

export const ROLE_ICON_SIZE = 12;
const PREFIX = "role-";

/** The icon key of an instrument: headphones for none, "unknown" for a code the page lacks. */
export function roleIconKey(instrument: string | null | undefined): string {
  if (instrument === null || instrument === undefined || instrument === "" || instrument === AUDIENCE) return AUDIENCE;
  return Object.prototype.hasOwnProperty.call(icons, instrument) ? instrument : "unknown";
}

/** Starts decoding every role icon (the world's `files`); safe to call again. */
export function loadRoleIcons(): string[] {
  return Object.entries(icons).map(([key, data]) => loadImage(PREFIX + key, data));
}

const canvases = new Map<string, {canvas: HTMLCanvasElement; filled: boolean}>();

function fill(key: string, entry: {canvas: HTMLCanvasElement; filled: boolean}): boolean {
  if (entry.filled) return true;
  const image = sprite(PREFIX + key);
  const ctx = entry.canvas.getContext("2d");
  if (image === undefined || ctx === null) return false;
  ctx.drawImage(image, 0, 0);
  entry.filled = true;
  return true;
}

/**
 * One 12 × 12 canvas per key, the same one every time (a screen showing it
 * twice draws copies of it); one asked for while its picture decodes is
 * filled once it has.
 */
export function roleIcon(instrument: string | null | undefined): HTMLCanvasElement {
  const key = roleIconKey(instrument);
  let entry = canvases.get(key);
  if (entry === undefined) {
    loadRoleIcons();
    entry = {canvas: makeCanvas(ROLE_ICON_SIZE, ROLE_ICON_SIZE), filled: false};
    canvases.set(key, entry);
    const made = entry;
    if (!fill(key, made)) void imagesLoaded().then(() => fill(key, made));
  }
  return entry.canvas;
}

/** Draws the icon with its top left at (x, y), scale canvas dots per icon dot, unsmoothed. */
export function drawRoleIcon(
  ctx: Pick<CanvasRenderingContext2D, "drawImage" | "imageSmoothingEnabled">,
  instrument: string | null | undefined,
  x: number,
  y: number,
  scale = 1,
): void {
  const image = sprite(PREFIX + roleIconKey(instrument));
  if (image === undefined) return;
  const smoothing = ctx.imageSmoothingEnabled;
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(image, Math.round(x), Math.round(y), Math.round(ROLE_ICON_SIZE * scale), Math.round(ROLE_ICON_SIZE * scale));
  ctx.imageSmoothingEnabled = smoothing;
}
