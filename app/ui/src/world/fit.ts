import {computeLayout, snapZoom, type Layout} from "../core/layout";

// How big the world canvas is in a window: the room sits beside its sidebar
// at the layout's zoom, the personal space keeps at least 200 rows of map
// under the header, and the hall's lobby grows its logical area to fill the
// window so nothing shows around it. Pure: the window's numbers come in.

export const VIEW_W = 768;
export const VIEW_H = 480;
/** The hall keeps eleven rows in view. */
export const HALL_H = 528;
export const ROOM_STRIP = 260;
export const SPACE_MIN_H = 200;
export const GAME_W_MIN = 320;

export type FitMode = "room" | "space" | "hall";

export interface FitInput {
  /** "room", "lobby" or "space". */
  scene: string;
  sidebarShown: boolean;
  winW: number;
  winH: number;
  devicePixelRatio: number;
  /** Header, decor tip and decor panel heights as shown now (0 when hidden). */
  headerH: number;
  decorTipH?: number;
  decorPanelH?: number;
}

export interface Fit {
  mode: FitMode;
  ratio: number;
  zoom: number;
  /** Logical size in canvas units. */
  w: number;
  h: number;
  /** CSS size and margins. */
  cssW: number;
  cssH: number;
  left: number;
  top: number;
  /** Backing store in device dots. */
  backW: number;
  backH: number;
  /** CSS variables to set on the document. */
  vars: Record<string, string>;
  layout: Layout | null;
}

export function deviceRatio(scale: number): number {
  return Math.max(1, Math.round(scale || 1));
}

export function fitFor(input: FitInput): Fit {
  const ratio = deviceRatio(input.devicePixelRatio);
  const above = input.headerH + (input.decorTipH ?? 0) + (input.decorPanelH ?? 0);
  let mode: FitMode;
  let zoom: number;
  let w = VIEW_W;
  let h = VIEW_H;
  let cssW: number;
  let cssH: number;
  let left = 0;
  let top = 0;
  let layout: Layout | null = null;
  const vars: Record<string, string> = {};
  if (input.sidebarShown) {
    mode = "room";
    layout = computeLayout(input.winW, input.winH, ratio, input.scene === "room" ? ROOM_STRIP : 0);
    zoom = layout.zoom;
    cssW = layout.mapW;
    cssH = layout.mapH;
    left = layout.left;
    top = layout.top;
    vars["--sb-w"] = `${layout.sidebar}px`;
    vars["--map-cx"] = `${layout.left + layout.mapW / 2}px`;
    vars["--map-cy"] = `${layout.top + layout.mapH / 2}px`;
    vars["--map-w"] = `${layout.mapW}px`;
    vars["--map-h"] = `${layout.mapH}px`;
  } else if (input.scene === "space") {
    mode = "space";
    const steps = 3 * ratio;
    const r = Math.min(input.winW / VIEW_W, Math.max(SPACE_MIN_H, input.winH - above) / VIEW_H);
    zoom = Math.max(1 / steps, Math.floor(r * steps + 1e-9) / steps);
    cssW = VIEW_W * zoom;
    cssH = VIEW_H * zoom;
    left = Math.max(0, Math.floor((input.winW - cssW) / 2));
  } else {
    mode = "hall";
    const fw = Math.floor(input.winW);
    const fh = Math.floor(input.winH - above);
    zoom = snapZoom(Math.min(fw / VIEW_W, fh / HALL_H), ratio);
    cssW = Math.max(fw, Math.ceil(VIEW_W * zoom));
    cssH = Math.max(fh, Math.ceil(HALL_H * zoom));
    w = cssW / zoom;
    h = cssH / zoom;
  }
  vars["--game-w"] = `${Math.max(VIEW_W * zoom, GAME_W_MIN)}px`;
  return {mode, ratio, zoom, w, h, cssW, cssH, left, top, backW: Math.round(cssW * ratio), backH: Math.round(cssH * ratio), vars, layout};
}

export interface FitTarget {
  canvas: {width: number; height: number; style: {width: string; height: string; marginLeft: string; marginTop: string}};
  root: {style: {setProperty(name: string, value: string): void}};
  /** Image smoothing is reset when the backing store changes size. */
  context: {imageSmoothingEnabled: boolean} | null;
}

/** Puts a fit on the canvas and the document; returns whether the backing store changed. */
export function applyFit(fit: Fit, target: FitTarget): boolean {
  const {canvas} = target;
  canvas.style.width = `${fit.cssW}px`;
  canvas.style.height = `${fit.cssH}px`;
  canvas.style.marginLeft = `${fit.left}px`;
  canvas.style.marginTop = `${fit.top}px`;
  for (const [name, value] of Object.entries(fit.vars)) target.root.style.setProperty(name, value);
  const changed = canvas.width !== fit.backW || canvas.height !== fit.backH;
  if (changed) {
    canvas.width = fit.backW;
    canvas.height = fit.backH;
  }
  if (target.context) target.context.imageSmoothingEnabled = false;
  return changed;
}

/**
 * Coalesces refits: the sidebar, the decor panel and the header each ask,
 * and one fit runs before the next frame whatever the number of asks.
 */
export class FitRequests {
  private pending = false;
  constructor(
    private readonly fit: () => void,
    private readonly schedule: (run: () => void) => void,
  ) {}
  requestFit(): void {
    if (this.pending) return;
    this.pending = true;
    this.schedule(() => {
      this.pending = false;
      this.fit();
    });
  }
}
