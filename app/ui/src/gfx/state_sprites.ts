// Sprites whose look follows the room: the metronome's pendulum, the desk's
// input lamp, the monitor mixer's strips and the backing-track machine's
// waveform. Each is painted on a raster (what the tests read) and registered
// as a canvas; the mixer and the machine are repainted by their owners only
// when their state changes.
import {rasterCanvas} from "./canvas";
import {box, INK, LINE, Mask, oval, paintMask, type Material} from "./dots";
import {Raster} from "./raster";
import {setSprite, type Drawable} from "./sprites";

export type ToDrawable = (raster: Raster) => Drawable;

const WOOD: Material = ["#c89460", "#ac7949", "#7e6151"];
const DARK_WOOD: Material = ["#9a7a62", "#7e6151", "#5e4638"];
const METAL: Material = ["#6c7280", "#4a4f5c", "#33363f"];
const PANEL: Material = ["#8b8bab", "#6c6e85", "#565972"];

// Metronome: a wooden pyramid with the pendulum's pivot low on its face.
export const METRONOME_PIVOT = {x: 8, y: 25} as const;
export const METRONOME_ROD = "#e0e4ea";
export const METRONOME_WEIGHT = "#e8b23a";

/** Frame n (0–4): the pendulum leaning by n − 2, dot k of its 11 shifted by round(offset · k / 4). */
export function metronomeRaster(n: number): Raster {
  const r = new Raster(16, 32);
  paintMask(r, new Mask(16, 32).poly([[5, 3], [11, 3], [15, 32], [1, 32]]), WOOD);
  box(r, 4, 26, 8, 4, DARK_WOOD);
  r.rect(6, 6, 4, 1, "#2a2533");
  // The scale behind the rod.
  for (let k = 0; k <= 10; k += 2) r.dot(METRONOME_PIVOT.x - 2, METRONOME_PIVOT.y - k, "#f3d77a");
  const offset = n - 2;
  for (let k = 0; k <= 10; k++) r.dot(METRONOME_PIVOT.x + Math.round((offset * k) / 4), METRONOME_PIVOT.y - k, METRONOME_ROD);
  const wx = METRONOME_PIVOT.x + Math.round((offset * 6) / 4);
  r.rect(wx - 1, METRONOME_PIVOT.y - 7, 3, 2, METRONOME_WEIGHT);
  r.dot(METRONOME_PIVOT.x, METRONOME_PIVOT.y + 1, INK);
  return r;
}

// Desk: a monitor and an audio interface on a wooden desk; the interface's lamp shows the input.
export const DESK_LAMPS = ["#15161b", "#4ade80", "#facc15", "#e0483e"] as const;
export const DESK_LAMP = {x: 25, y: 16} as const;

export function deskRaster(n: number): Raster {
  const r = new Raster(32, 32);
  // Legs and top.
  box(r, 2, 20, 3, 12, DARK_WOOD);
  box(r, 27, 20, 3, 12, DARK_WOOD);
  box(r, 0, 18, 32, 4, WOOD);
  // Monitor on a foot.
  box(r, 2, 3, 18, 13, METAL);
  r.rect(4, 5, 14, 9, "#4e6e61");
  r.rect(5, 7, 7, 1, "#b8d040").rect(5, 9, 10, 1, "#b8d040").rect(5, 11, 5, 1, "#b8d040");
  r.rect(9, 16, 4, 2, LINE);
  // Interface: a small box with two knobs and the lamp.
  box(r, 21, 13, 10, 5, PANEL);
  r.dot(23, 15, "#f8f8f8").dot(28, 15, "#f8f8f8");
  r.rect(DESK_LAMP.x, DESK_LAMP.y - 1, 2, 2, DESK_LAMPS[n] ?? DESK_LAMPS[0]);
  return r;
}

/** The desk frame for the loudest selected input level: none or below −50 dB dark, then green, yellow, red. */
export function deskFrame(db: number | null | undefined): 0 | 1 | 2 | 3 {
  if (db === null || db === undefined || Number.isNaN(db) || db < -50) return 0;
  if (db < -12) return 1;
  if (db < -3) return 2;
  return 3;
}

export function wardrobeRaster(): Raster {
  const r = new Raster(48, 48);
  box(r, 2, 0, 44, 4, DARK_WOOD);
  box(r, 3, 3, 42, 42, WOOD);
  // Two doors, a mirror on the left one, handles in the middle.
  box(r, 5, 6, 19, 37, WOOD);
  box(r, 24, 6, 19, 37, WOOD);
  paintMask(r, new Mask(48, 48).rect(8, 9, 13, 24), ["#e8f4ff", "#b8d4e8", "#88a8c0"]);
  r.line(10, 12, 14, 16, "#f8f8f8").line(11, 20, 17, 26, "#e8f4ff");
  r.rect(21, 22, 2, 4, "#e8b23a").rect(26, 22, 2, 4, "#e8b23a");
  // A scarf caught in the right door, and the feet.
  r.rect(31, 30, 3, 10, "#e0483e").rect(31, 39, 3, 1, "#a8323a");
  box(r, 4, 44, 5, 4, DARK_WOOD);
  box(r, 39, 44, 5, 4, DARK_WOOD);
  return r;
}

/** One channel of the monitor mix as the mixer sprite shows it. */
export interface MixerRow {
  key: string;
  db: number;
  mute: boolean;
  solo: boolean;
}

export const MIXER_LAMPS = {solo: "#f2b22b", mute: "#e0483e", on: "#b8d040"} as const;
export const MIXER_CAP = "#f2f2ee";
export const MIXER_SLOT = "#15161b";
export const MIXER_MIN_DB = -30;
export const MIXER_MAX_DB = 24;

function mixerBody(r: Raster): void {
  box(r, 4, 22, 3, 10, METAL);
  box(r, 25, 22, 3, 10, METAL);
  box(r, 1, 4, 30, 20, ["#565972", "#3a3a50", "#2a2a3a"]);
  r.rect(2, 5, 28, 1, "#6c6e85");
  r.rect(2, 19, 28, 3, "#46465e");
  r.rect(4, 20, 3, 1, "#b8d040").rect(8, 20, 2, 1, "#838897");
}

/** The mixer: one strip a channel (lamp, fader slot and cap), or a dark bar with no channels. */
export function mixerRaster(rows: readonly MixerRow[]): Raster {
  const r = new Raster(32, 32);
  mixerBody(r);
  const n = rows.length;
  if (n === 0) {
    r.rect(6, 11, 20, 3, MIXER_SLOT);
    return r;
  }
  const strip = Math.min(6, Math.floor(24 / n));
  const lamp = Math.max(1, Math.min(3, strip - 1));
  const first = 16 - Math.floor((strip * n) / 2) + Math.floor(strip / 2);
  rows.forEach((row, c) => {
    const x = first + c * strip;
    const lx = x - Math.floor(lamp / 2);
    r.rect(lx, 8, lamp, 1, row.solo ? MIXER_LAMPS.solo : row.mute ? MIXER_LAMPS.mute : MIXER_LAMPS.on);
    r.rect(x, 10, 1, 6, MIXER_SLOT);
    const level = row.mute ? MIXER_MIN_DB : Math.max(MIXER_MIN_DB, Number.isFinite(row.db) ? row.db : MIXER_MIN_DB);
    const cap = 14 - Math.round(((level - MIXER_MIN_DB) / (MIXER_MAX_DB - MIXER_MIN_DB)) * 4);
    r.rect(lx, cap, lamp, 1, MIXER_CAP);
  });
  return r;
}

/** The backing-track machine's state: a file loaded, playing, and the play head's waveform column (0–16) if shown. */
export interface BackingState {
  file: boolean;
  playing: boolean;
  head: number | null;
}

export const WAVE_HEIGHTS = [3, 5, 4, 6, 7, 5, 3, 4, 6, 8, 7, 5, 4, 6, 5, 3, 4] as const;
export const WAVE_X = 7;
export const WAVE_ROW = 10;
export const BACKING_COLOURS = {
  empty: "#33405c",
  wave: "#7fb2e8",
  played: "#4ade80",
  head: "#f2f2ee",
  playing: "#4ade80",
  loaded: "#facc15",
  idle: "#3a3f4b",
} as const;
export const BACKING_LAMP = {x: 26, y: 20} as const;

export function backingKey(state: BackingState): string {
  return `pgm-${state.file ? 1 : 0}-${state.playing ? 1 : 0}-${state.head ?? "x"}`;
}

export function backingRaster(state: BackingState): Raster {
  const r = new Raster(32, 32);
  box(r, 6, 25, 3, 7, METAL);
  box(r, 23, 25, 3, 7, METAL);
  box(r, 2, 2, 28, 25, ["#565972", "#3a3a50", "#2a2a3a"]);
  r.rect(4, 4, 24, 13, "#10131c");
  const head = state.head === null ? null : Math.max(0, Math.min(WAVE_HEIGHTS.length - 1, Math.round(state.head)));
  WAVE_HEIGHTS.forEach((h, i) => {
    const colour = !state.file ? BACKING_COLOURS.empty : head !== null && i <= head ? BACKING_COLOURS.played : BACKING_COLOURS.wave;
    r.rect(WAVE_X + i, WAVE_ROW - Math.floor(h / 2), 1, h, colour);
  });
  if (head !== null) r.rect(WAVE_X + head, WAVE_ROW - 4, 1, 9, BACKING_COLOURS.head);
  // Transport buttons and the status lamp.
  r.rect(5, 20, 3, 3, "#838897").rect(10, 20, 3, 3, "#838897");
  r.dot(6, 21, "#2a2533").dot(11, 21, "#2a2533");
  const lamp = state.playing ? BACKING_COLOURS.playing : state.file ? BACKING_COLOURS.loaded : BACKING_COLOURS.idle;
  r.rect(BACKING_LAMP.x, BACKING_LAMP.y, 2, 2, lamp);
  oval(r, 19, 21, 2, 2, METAL);
  return r;
}

/** Repaints "mixer" from the channel rows; returns its key. */
export function paintMixer(rows: readonly MixerRow[], drawable: ToDrawable = rasterCanvas): string {
  setSprite("mixer", drawable(mixerRaster(rows)));
  return "mixer";
}

/** Paints the backing-track machine in the given state under key; returns the key. */
export function paintBacking(key: string, state: BackingState, drawable: ToDrawable = rasterCanvas): string {
  setSprite(key, drawable(backingRaster(state)));
  return key;
}

/** The start-up sprites: metronome frames, desk frames, the wardrobe, an empty mixer and the idle machine. */
export function buildBaseSprites(drawable: ToDrawable = rasterCanvas): void {
  for (let n = 0; n <= 4; n++) setSprite(`metronome-${n}`, drawable(metronomeRaster(n)));
  for (let n = 0; n <= 3; n++) setSprite(`desk-${n}`, drawable(deskRaster(n)));
  setSprite("wardrobe-big", drawable(wardrobeRaster()));
  paintMixer([], drawable);
  paintBacking("pgm-idle", {file: false, playing: false, head: null}, drawable);
}
