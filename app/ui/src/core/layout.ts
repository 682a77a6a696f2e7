// Where the room map, the sidebar and the strip under the map go in a window
// of any size. The map is 16 × 10 tiles of 48 layout dots (768 × 480 at zoom
// 1); the sidebar takes 300 to 480; zooms are whole thirds of a device dot so
// the sprites scale crisply, never below one device dot per layout dot unless
// the window is too narrow for even that.

export const MAP_W = 768;
export const MAP_H = 480;
export const MAP_TILES_X = 16;
export const SIDEBAR_MIN = 300;
export const SIDEBAR_MAX = 480;
/** Canvas text is the 12-px bitmap font. */
export const FONT_PX = 12;

export interface Layout {
  zoom: number;
  tile: number;
  mapW: number;
  mapH: number;
  sidebar: number;
  left: number;
  right: number;
  top: number;
  stripTop: number;
  stripW: number;
  stripH: number;
  bottom: number;
}

// Halves round up. The products here are in binary fractions (768 × 500/768
// is 499.99…), so a hair of slack keeps a half a half.
function roundHalfUp(x: number): number {
  return Math.floor(x + 0.5 + 1e-9);
}

/** The zoom snapped down to a whole third of a device dot, at least one device dot. */
export function snapZoom(zoom: number, ratio: number): number {
  const steps = 3 * ratio;
  return Math.max(1 / ratio, Math.floor(zoom * steps + 1e-9) / steps);
}

/**
 * `width`, `height`: the window's inner size in CSS px; `ratio`: device dots
 * per CSS px as a whole number of at least 1; `stripHeight`: the strip under
 * the map (0 for none).
 */
export function computeLayout(width: number, height: number, ratio: number, stripHeight = 0): Layout {
  const floor = 1 / (3 * ratio);
  const s = (width - SIDEBAR_MIN) / MAP_W;
  const free = height - stripHeight;
  let zoom = snapZoom(Math.min(s, Math.max(0, free) / MAP_H), ratio);
  // The width wins, even below the snap floor.
  if (zoom * MAP_W > width - SIDEBAR_MIN) zoom = Math.max(floor, s);
  if (zoom * MAP_H > free) zoom = Math.min(zoom, Math.max(floor, free / MAP_H));
  const mapW = roundHalfUp(MAP_W * zoom);
  const mapH = roundHalfUp(MAP_H * zoom);
  const tile = mapW / MAP_TILES_X;
  const sidebar = Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, width - mapW));
  const spareX = Math.max(0, width - mapW - sidebar);
  const spareY = Math.max(0, height - mapH - stripHeight);
  // The strip takes up to half its own height again from the spare rows.
  const extra = stripHeight > 0 ? Math.min(spareY, roundHalfUp(stripHeight / 2)) : 0;
  const top = Math.floor((spareY - extra) / 2);
  const stripH = stripHeight + extra;
  const left = Math.floor(spareX / 2);
  return {
    zoom,
    tile,
    mapW,
    mapH,
    sidebar,
    left,
    right: spareX - left,
    top,
    stripTop: top + mapH,
    stripW: Math.max(0, Math.min(mapW, width - sidebar - left)),
    stripH,
    bottom: Math.max(0, height - top - mapH - stripH),
  };
}

/** A length in layout dots as whole device dots, at least one. */
export function deviceDots(length: number, ratio: number): number {
  return Math.max(1, Math.round(length * ratio));
}

/** The CSS size that draws the 12-px font at `scale` device dots per font dot. */
export function smallFontSize(scale: number, ratio: number): number {
  return (FONT_PX * scale) / ratio;
}
