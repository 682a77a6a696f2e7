// The five instrument pictures the page ships: two guitar amp stacks, a bass
// rig, a double keyboard, a keyboard seen from the side and a synthesizer on
// a wooden stand, drawn dot by dot in one shared palette.
import {Raster} from "../../src/gfx/raster";

export const PALETTE = {
  line: "#3a3a50",
  light: "#838897",
  floor: "#a79796",
  white: "#f8f8f8",
  whiteShade: "#d8d0e0",
  keyGap: "#565972",
  keyShade: "#8b8bab",
  screen: "#4e6e61",
  litScreen: "#b8d040",
  wood: "#ac7949",
  darkWood: "#7e6151",
  red: ["#e8695d", "#d6453d", "#a8323a"],
  grey: ["#6c6e85", "#565972", "#46465e"],
  grilleA: "#3a3a50",
  grilleB: "#4f506b",
  grilleFrame: "#46465e",
  ampPanel: "#e8b23a",
  cabinetTrim: "#e8d9b0",
  bassPanel: "#b8bec9",
  bassPanelLight: "#e0e4ea",
} as const;

export const INSTRUMENT_SIZES: Readonly<Record<string, readonly [number, number]>> = {
  "amp-wall": [48, 48],
  "bass-stack": [32, 48],
  "keys-double": [32, 32],
  "keys-side": [16, 32],
  "synth-bass": [32, 32],
};

const P = PALETTE;

/** A filled box with a one-dot outline. */
function box(r: Raster, x: number, y: number, w: number, h: number, fill: string, outline: string = P.line): void {
  r.rect(x, y, w, h, outline).rect(x + 1, y + 1, w - 2, h - 2, fill);
}

/** A speaker grille: a checker in its frame, a screw in each corner. */
function grille(r: Raster, x: number, y: number, w: number, h: number): void {
  r.rect(x, y, w, h, P.grilleFrame);
  for (let gy = y + 1; gy < y + h - 1; gy++) {
    for (let gx = x + 1; gx < x + w - 1; gx++) r.dot(gx, gy, (gx + gy) % 2 === 0 ? P.grilleA : P.grilleB);
  }
  r.dot(x, y, P.light).dot(x + w - 1, y, P.light).dot(x, y + h - 1, P.light).dot(x + w - 1, y + h - 1, P.light);
}

function shadow(r: Raster, x: number, y: number, w: number): void {
  r.rect(x, y, w, 2, P.floor);
}

function ampHead(r: Raster, x: number, y: number, w: number): void {
  box(r, x, y, w, 10, P.grey[2]);
  r.rect(x + 1, y + 1, w - 2, 1, P.grey[1]);
  r.rect(x + 2, y + 3, w - 4, 4, P.ampPanel);
  for (let k = x + 4; k < x + w - 3; k += 3) r.dot(k, y + 4, P.line).dot(k, y + 5, P.line);
  r.dot(x + w - 4, y + 8, P.litScreen);
}

function cabinet(r: Raster, x: number, y: number, w: number, h: number): void {
  box(r, x, y, w, h, P.cabinetTrim);
  grille(r, x + 2, y + 2, w - 4, h - 4);
}

export function ampWall(): Raster {
  const r = new Raster(48, 48);
  shadow(r, 1, 46, 46);
  for (const x of [0, 24]) {
    ampHead(r, x + 1, 2, 22);
    cabinet(r, x + 1, 12, 22, 34);
  }
  return r;
}

export function bassStack(): Raster {
  const r = new Raster(32, 48);
  shadow(r, 2, 46, 28);
  box(r, 3, 2, 26, 11, P.grey[2]);
  r.rect(5, 4, 22, 6, P.bassPanel);
  r.rect(5, 4, 22, 1, P.bassPanelLight);
  for (let k = 7; k < 26; k += 3) r.dot(k, 6, P.line).dot(k, 7, P.line);
  r.dot(25, 11, P.litScreen);
  box(r, 2, 13, 28, 33, P.grey[1]);
  grille(r, 4, 15, 24, 29);
  r.line(4, 29, 27, 29, P.grilleFrame);
  return r;
}

/** Keys seen from above: white keys with gaps every other dot, black keys on every run of the octave. */
function keys(r: Raster, x: number, y: number, w: number, h: number): void {
  r.rect(x, y, w, h, P.white);
  r.rect(x, y + h - 1, w, 1, P.whiteShade);
  for (let k = x + 1; k < x + w; k += 2) r.rect(k, y, 1, h, P.keyGap);
  const black = [1, 3, 7, 9, 11];
  for (let k = 0; k < w; k += 2) if (black.includes(k % 14)) r.rect(x + k, y, 1, h - 2, P.line);
  r.rect(x, y, w, 1, P.keyShade);
}

function keyboard(r: Raster, x: number, y: number, w: number, body: readonly [string, string, string]): void {
  box(r, x, y, w, 7, body[1]);
  r.rect(x + 1, y + 1, w - 2, 1, body[0]);
  keys(r, x + 2, y + 3, w - 4, 3);
  r.rect(x + 1, y + 6, w - 2, 1, body[2]);
  r.rect(x, y + 7, w, 1, P.line);
}

export function keysDouble(): Raster {
  const r = new Raster(32, 32);
  shadow(r, 3, 30, 26);
  // The X stand.
  r.line(6, 14, 25, 29, P.light).line(25, 14, 6, 29, P.light);
  r.line(6, 15, 24, 29, P.line).line(25, 15, 7, 29, P.line);
  // The upper tier's arms.
  r.rect(4, 4, 1, 11, P.light).rect(27, 4, 1, 11, P.light);
  keyboard(r, 2, 5, 28, P.red);
  keyboard(r, 1, 14, 30, P.grey);
  return r;
}

export function keysSide(): Raster {
  const r = new Raster(16, 32);
  shadow(r, 2, 30, 12);
  // The keyboard runs away from the viewer: its keys lie across the picture.
  box(r, 4, 3, 8, 20, P.grey[1]);
  r.rect(5, 4, 1, 18, P.grey[0]);
  for (let y = 5; y < 21; y++) r.rect(7, y, 4, 1, y % 2 === 0 ? P.keyGap : P.white);
  for (const y of [6, 10, 12, 16, 18]) r.rect(7, y, 2, 1, P.line);
  r.rect(4, 22, 8, 1, P.grey[2]);
  r.rect(5, 23, 1, 7, P.line).rect(10, 23, 1, 7, P.line);
  r.dot(6, 23, P.light).dot(11, 23, P.light);
  return r;
}

export function synthBass(): Raster {
  const r = new Raster(32, 32);
  shadow(r, 3, 30, 26);
  // The wooden stand: two A-legs and a shelf.
  r.rect(5, 17, 22, 3, P.wood).rect(5, 19, 22, 1, P.darkWood);
  for (const x of [7, 23]) {
    r.line(x, 20, x - 2, 29, P.darkWood).line(x + 1, 20, x + 3, 29, P.darkWood);
    r.line(x, 20, x - 2, 29, P.wood);
  }
  box(r, 2, 8, 28, 9, P.grey[2]);
  r.rect(3, 9, 26, 1, P.grey[0]);
  r.rect(4, 10, 8, 3, P.screen);
  r.rect(5, 11, 4, 1, P.litScreen);
  for (let k = 14; k < 28; k += 3) r.dot(k, 11, P.light);
  keys(r, 4, 13, 24, 3);
  return r;
}

export const PAINTERS: Readonly<Record<string, () => Raster>> = {
  "amp-wall": ampWall,
  "bass-stack": bassStack,
  "keys-double": keysDouble,
  "keys-side": keysSide,
  "synth-bass": synthBass,
};
