// The role icons (what a member plays, headphones for none) and the network
// icons (a member's kind of link) as the build drew them: decoded once into
// the sprite registry under "role-<key>" and "net-<kind>", drawn without
// smoothing at whole scales, and copied onto one canvas per key for HTML.
// Nothing is drawn for an icon still decoding. The microphone's rows are
// painted by whoever tints them.
import icons, {mic, network} from "@tovalune/role-icons";
import {makeCanvas} from "./canvas";
import {imagesLoaded, loadImage, sprite} from "./sprites";
import {AUDIENCE} from "../look/look";

export const ROLE_ICON_SIZE = 12;
const PREFIX = "role-";
const NET_PREFIX = "net-";

/** The self-mute microphone, 16 × 12: rows of "." (clear) and one letter (painted in the caller's tint). */
export const MIC_ICON_ROWS: readonly string[] = mic;
export const MIC_ICON_WIDTH = 16;
export const MIC_ICON_HEIGHT = 12;

/** The icon key of an instrument: headphones for none, "unknown" for a code the page lacks. */
export function roleIconKey(instrument: string | null | undefined): string {
  if (instrument === null || instrument === undefined || instrument === "" || instrument === AUDIENCE) return AUDIENCE;
  return Object.prototype.hasOwnProperty.call(icons, instrument) ? instrument : "unknown";
}

/** Starts decoding every role icon (the world's `files`); safe to call again. */
export function loadRoleIcons(): string[] {
  return [
    ...Object.entries(icons).map(([key, data]) => loadImage(PREFIX + key, data)),
    ...Object.entries(network).map(([key, data]) => loadImage(NET_PREFIX + key, data)),
  ];
}

/** The sprite key of a network kind's icon; null for a kind without one. */
export function networkIconKey(kind: unknown): string | null {
  return typeof kind === "string" && Object.prototype.hasOwnProperty.call(network, kind) ? NET_PREFIX + kind : null;
}

const canvases = new Map<string, {canvas: HTMLCanvasElement; filled: boolean}>();

function fill(spriteKey: string, entry: {canvas: HTMLCanvasElement; filled: boolean}): boolean {
  if (entry.filled) return true;
  const image = sprite(spriteKey);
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
  return iconCanvas(PREFIX + roleIconKey(instrument));
}

/** The network kind's 12 × 12 canvas, the same one every time; null for a kind without an icon. */
export function networkIcon(kind: unknown): HTMLCanvasElement | null {
  const key = networkIconKey(kind);
  return key === null ? null : iconCanvas(key);
}

function iconCanvas(spriteKey: string): HTMLCanvasElement {
  let entry = canvases.get(spriteKey);
  if (entry === undefined) {
    loadRoleIcons();
    entry = {canvas: makeCanvas(ROLE_ICON_SIZE, ROLE_ICON_SIZE), filled: false};
    canvases.set(spriteKey, entry);
    const made = entry;
    if (!fill(spriteKey, made)) void imagesLoaded().then(() => fill(spriteKey, made));
  }
  return entry.canvas;
}

type IconCtx = Pick<CanvasRenderingContext2D, "drawImage" | "imageSmoothingEnabled">;

/** Draws the icon with its top left at (x, y), scale canvas dots per icon dot, unsmoothed. */
export function drawRoleIcon(ctx: IconCtx, instrument: string | null | undefined, x: number, y: number, scale = 1): void {
  drawIcon(ctx, PREFIX + roleIconKey(instrument), x, y, scale);
}

/** The network kind's icon as drawRoleIcon draws; nothing for a kind without one. */
export function drawNetworkIcon(ctx: IconCtx, kind: unknown, x: number, y: number, scale = 1): void {
  const key = networkIconKey(kind);
  if (key !== null) drawIcon(ctx, key, x, y, scale);
}

function drawIcon(ctx: IconCtx, spriteKey: string, x: number, y: number, scale: number): void {
  const image = sprite(spriteKey);
  if (image === undefined) return;
  const smoothing = ctx.imageSmoothingEnabled;
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(image, Math.round(x), Math.round(y), Math.round(ROLE_ICON_SIZE * scale), Math.round(ROLE_ICON_SIZE * scale));
  ctx.imageSmoothingEnabled = smoothing;
}
