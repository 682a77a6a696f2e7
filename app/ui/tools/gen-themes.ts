// The pictures of the two image studio themes, drawn at build time into the
// decor data (the decor data generator calls this): each a lit wall, an
// unlit wall, a floor and an 8-second loop of 80 wall frames in which light
// flows. Built from the page's own noise, planks and bricks.
import type {ThemePictures} from "../src/gfx/decor_types";
import {Mask} from "../src/gfx/dots";
import {Raster} from "../src/gfx/raster";
import {bricks, FLOOR_H, FLOW_COLUMNS, FLOW_FRAMES, noise, plank, shade, WALL_H, WALL_W} from "../src/gfx/textures";
import {sheet} from "./furniture/art";
import {pngDataUri} from "./png";

export interface ThemeRasters {
  wall: Raster;
  wallOff: Raster;
  floor: Raster;
  /** The 80 flow frames, in order. */
  frames: Raster[];
}

const TAU = 2 * Math.PI;

// ---- amber-studio: wine-red acoustic panels, amber window frames, a cyan strip of flowing light, smoked oak.

const AMBER_WINDOWS = [36, 176];
const WIN_W = 44;
const WIN_TOP = 8;
const WIN_H = 40;
const STRIP_Y = 55;

function amberWall(lit: boolean): Raster {
  const dim = lit ? 0 : -16;
  const r = new Raster(WALL_W, WALL_H).rect(0, 0, WALL_W, WALL_H, shade("#4a1822", dim));
  // Quilted panels, two rows of 30 × 24 with a two-dot gap.
  for (let row = 0; row < 2; row++) {
    for (let col = 0; col < 8; col++) {
      const x = col * 32 + 1;
      const y = 4 + row * 26;
      const face = shade("#742836", dim + Math.round((noise(col, row, 31) - 0.5) * 6));
      r.rect(x, y, 30, 24, face);
      r.rect(x, y, 30, 1, shade(face, 14));
      r.rect(x, y, 1, 24, shade(face, 8));
      r.rect(x, y + 23, 30, 1, shade(face, -18));
      r.rect(x + 29, y, 1, 24, shade(face, -12));
      for (let qy = 4; qy < 22; qy += 6) for (let qx = 3 + ((qy / 6) % 2) * 3; qx < 28; qx += 6) r.dot(x + qx, y + qy, shade(face, -14));
    }
  }
  for (const wx of AMBER_WINDOWS) {
    const frame = lit ? "#d8922e" : "#7a5428";
    if (lit) r.rect(wx - 2, WIN_TOP - 2, WIN_W + 4, WIN_H + 4, "#c0603a");
    r.rect(wx, WIN_TOP, WIN_W, WIN_H, frame);
    r.rect(wx, WIN_TOP, WIN_W, 1, lit ? "#f4c26a" : "#94683a");
    r.rect(wx, WIN_TOP + WIN_H - 1, WIN_W, 1, shade(frame, -30));
    // Night outside: a deep blue sky in four bands over a far skyline with a few lit windows.
    const skies = lit ? ["#141e36", "#1a2742", "#20304e", "#26385a"] : ["#0e1526", "#111a2e", "#142036", "#17253e"];
    for (let y = 0; y < WIN_H - 6; y++) r.rect(wx + 3, WIN_TOP + 3 + y, WIN_W - 6, 1, skies[Math.min(3, Math.floor((y * 4) / (WIN_H - 6)))]!);
    for (let bx = 0; bx < WIN_W - 6; bx += 5) {
      const h = 6 + Math.floor(noise(wx + bx, 1, 41) * 12);
      const top = WIN_TOP + WIN_H - 3 - h;
      r.rect(wx + 3 + bx, top, 4, h, lit ? "#0c1220" : "#080c16");
      for (let k = 0; k < 3; k++) if (noise(wx + bx, k, 43) > 0.55) r.dot(wx + 4 + bx + (k % 2) * 2, top + 2 + k * 3, lit ? "#f0b050" : "#6a5030");
    }
    r.rect(wx + WIN_W / 2 - 1, WIN_TOP + 2, 2, WIN_H - 4, frame);
    r.rect(wx + 2, WIN_TOP + WIN_H / 2 - 1, WIN_W - 4, 2, frame);
  }
  // The cyan light strip along the foot of the panels: steady in the still, dark when off.
  r.rect(0, STRIP_Y, WALL_W, 2, lit ? "#2a8f9e" : "#1c3840");
  r.rect(0, 0, WALL_W, 2, shade("#30101a", dim));
  r.rect(0, 60, WALL_W, 1, "#5a4232");
  r.rect(0, 61, WALL_W, 3, "#3a2a20");
  return r;
}

const CYAN = ["#2a8f9e", "#3fb8c8", "#7ee4f0", "#d8fbff"];

function amberFlow(f: number): Raster {
  const r = amberWall(true);
  // Two pulses run along the strip, 128 dots apart, once round the wall in the loop.
  const head = (f * WALL_W) / FLOW_FRAMES;
  for (let x = 0; x < WALL_W; x++) {
    let level = 0;
    for (const start of [0, WALL_W / 2]) {
      const behind = (((head + start - x) % WALL_W) + WALL_W) % WALL_W;
      if (behind < 3) level = Math.max(level, 3);
      else if (behind < 12) level = Math.max(level, 2);
      else if (behind < 30) level = Math.max(level, 1);
    }
    r.rect(x, STRIP_Y, 1, 2, CYAN[level]!);
    if (level >= 2) r.rect(x, STRIP_Y - 1, 1, 1, level === 3 ? "#5e8a9a" : "#4a5a6a");
  }
  // A cyan sheen crosses the glass on the diagonal, twice in the loop.
  const sweep = Math.floor(((f * 2) % FLOW_FRAMES) * ((WIN_W + WIN_H) / FLOW_FRAMES) * 2) - 20;
  for (const wx of AMBER_WINDOWS) {
    for (let y = 0; y < WIN_H - 6; y++) {
      for (let x = 0; x < WIN_W - 6; x++) {
        const d = x + y - sweep;
        if (d < 0 || d > 3) continue;
        const at: [number, number] = [wx + 3 + x, WIN_TOP + 3 + y];
        if (r.hexAt(...at) === "#d8922e") continue;
        r.dot(at[0], at[1], d === 1 || d === 2 ? "#6fd6e6" : "#3a8ca8");
      }
    }
  }
  return r;
}

function amberFloor(): Raster {
  const r = new Raster(WALL_W, FLOOR_H).rect(0, 0, WALL_W, FLOOR_H, "#4e3a2c");
  for (let row = 0; row * 12 < FLOOR_H; row++) {
    const y = row * 12;
    for (let col = 0, x = -Math.floor(noise(row, 5, 33) * 48); x < WALL_W; col++) {
      const length = 40 + Math.floor(noise(col, row, 35) * 32);
      plank(r, x, y, length, 12, "#5a4434", false, row * 23 + col + 7);
      r.rect(x, y + 1, 1, 10, "#2e2219");
      x += length;
    }
  }
  r.rect(0, 0, WALL_W, 1, "#1a10142b");
  r.rect(0, 1, WALL_W, 1, "#1a101415");
  return r;
}

// ---- first-snow-studio: ice bricks under a vault, arched windows on snow and aurora, packed snow.

const SNOW_WINDOWS = [40, 176];
const ARCH_W = 40;
const ARCH_TOP = 10;
const ARCH_BOTTOM = 50;

function archMask(wx: number, inset: number): Mask {
  const m = new Mask(WALL_W, WALL_H);
  const rx = ARCH_W / 2 - inset;
  const cx = wx + ARCH_W / 2 - 0.5;
  const cy = ARCH_TOP + ARCH_W / 2;
  m.ellipse(cx, cy, rx, rx);
  m.rect(wx + inset, cy, ARCH_W - 2 * inset, ARCH_BOTTOM - cy - inset);
  return m;
}

/** The scene outside an arched window: night sky, aurora (when given a phase), pines, snowy hills, snow. */
function outside(r: Raster, wx: number, lit: boolean, phase: number | null, fall: number): void {
  const glass = archMask(wx, 3);
  const skies = ["#0c1a30", "#10223a", "#142a44", "#18324e"];
  for (let y = 0; y < WALL_H; y++) {
    for (let x = wx; x < wx + ARCH_W; x++) {
      if (!glass.has(x, y)) continue;
      r.dot(x, y, skies[Math.min(3, Math.floor(((y - ARCH_TOP) * 4) / (ARCH_BOTTOM - ARCH_TOP)))]!);
      if (phase !== null) {
        // Two curtains of aurora waving on the loop's phase.
        for (const [base, amp, k, colours] of [[22, 3, 9, ["#2f8f78", "#5ef0a8"]], [27, 2, 6, ["#5a4c9a", "#b08cf0"]]] as const) {
          const centre = base + amp * Math.sin(x / k + phase + wx) + 1.5 * Math.sin(x / 4 - 2 * phase);
          const d = Math.abs(y - centre);
          if (d < 1.2) r.dot(x, y, colours[1]);
          else if (d < 3) r.dot(x, y, colours[0]);
        }
      }
      if (noise(x, y, 51) > 0.985) r.dot(x, y, "#e8f0ff");
    }
  }
  // Hills and pines.
  for (let x = wx; x < wx + ARCH_W; x++) {
    const hill = 41 + Math.round(2 * Math.sin(x / 7 + wx));
    for (let y = hill; y < ARCH_BOTTOM; y++) if (glass.has(x, y)) r.dot(x, y, y === hill ? "#ffffff" : y < hill + 3 ? "#dcecf4" : "#c4dcea");
  }
  for (const px of [wx + 9, wx + 27]) {
    for (let k = 0; k < 7; k++) for (let dx = -Math.floor(k / 2); dx <= Math.floor(k / 2); dx++) if (glass.has(px + dx, 33 + k)) r.dot(px + dx, 33 + k, "#1a3046");
    if (glass.has(px, 40)) r.dot(px, 40, "#2a2020");
  }
  // Snow falling outside, one dot a frame, round the glass's height twice in the loop.
  for (let i = 0; i < 14; i++) {
    const x = wx + 4 + Math.floor(noise(i, wx, 53) * (ARCH_W - 8));
    const y = ARCH_TOP + ((Math.floor(noise(wx, i, 55) * 40) + fall) % 40);
    if (glass.has(x, y)) r.dot(x, y, "#ffffff");
  }
  if (!lit) for (let y = 0; y < WALL_H; y++) for (let x = wx; x < wx + ARCH_W; x++) if (glass.has(x, y)) r.dot(x, y, "#0610206a");
}

function snowWall(lit: boolean, phase: number | null = null, fall = 0): Raster {
  const r = new Raster(WALL_W, WALL_H);
  bricks(r, lit ? "#d2e6f0" : "#a8bccb", lit ? "#9fbfd2" : "#7f98aa", 22, 10, 8);
  // The vault: a ceiling in shadow above ribs springing every 64 dots.
  for (let x = 0; x < WALL_W; x++) {
    const u = ((x % 64) - 31.5) / 32;
    const rib = 2 + Math.round(9 * (1 - u * u));
    r.rect(x, 0, 1, rib, lit ? "#b4d0e0" : "#8aa2b4");
    r.rect(x, rib, 1, 2, lit ? "#e8f6fc" : "#b0c6d4");
    r.rect(x, rib + 2, 1, 1, lit ? "#8fb3c8" : "#6c869a");
  }
  for (const wx of SNOW_WINDOWS) {
    const frame = archMask(wx, 0);
    const inner = archMask(wx, 2);
    for (let y = 0; y < WALL_H; y++) {
      for (let x = wx; x < wx + ARCH_W; x++) {
        if (frame.has(x, y) && !inner.has(x, y)) r.dot(x, y, "#7ea4bc");
        else if (inner.has(x, y)) r.dot(x, y, lit ? "#eef9ff" : "#c2d4e0");
      }
    }
    outside(r, wx, lit, phase, fall);
    r.rect(wx - 2, ARCH_BOTTOM, ARCH_W + 4, 2, lit ? "#f4fbff" : "#c8d8e2");
  }
  // Two warm lanterns between the windows, lit or dark.
  for (const lx of [118, 136]) {
    r.rect(lx, 24, 4, 1, "#5a6a78");
    r.rect(lx - 1, 25, 6, 8, "#5a6a78");
    r.rect(lx, 26, 4, 6, lit ? "#ffd27a" : "#4a5460");
    if (lit) {
      r.rect(lx - 4, 22, 12, 14, "#ffd27a24");
      r.rect(lx + 1, 27, 2, 3, "#fff4d0");
    }
  }
  r.rect(0, 60, WALL_W, 1, lit ? "#f4fbff" : "#c4d4de");
  r.rect(0, 61, WALL_W, 3, lit ? "#b8d0de" : "#8ea6b6");
  return r;
}

function snowFloor(): Raster {
  const r = new Raster(WALL_W, FLOOR_H).rect(0, 0, WALL_W, FLOOR_H, "#e2edf3");
  for (let y = 0; y < FLOOR_H; y++) {
    for (let x = 0; x < WALL_W; x++) {
      const n = noise(x, y, 61);
      if (n > 0.93) r.dot(x, y, "#f6fbfe");
      else if (n < 0.06) r.dot(x, y, "#cfdfe9");
    }
  }
  // Pressed bands where the snow was trodden flat, and a trail of boot prints.
  for (let band = 0; band < 5; band++) {
    const y0 = 10 + band * 18 + Math.floor(noise(band, 2, 63) * 6);
    for (let x = 0; x < WALL_W; x++) {
      const y = y0 + Math.round(2 * Math.sin(x / 23 + band));
      r.dot(x, y, "#c8dae6");
      r.dot(x, y + 1, "#f2f8fb");
    }
  }
  for (let k = 0; k < 12; k++) {
    const x = 14 + k * 20;
    const y = 58 + (k % 2) * 6 + Math.round(4 * Math.sin(k / 2));
    r.rect(x, y, 3, 4, "#bcd0de");
    r.rect(x, y + 4, 3, 1, "#d4e4ee");
  }
  r.rect(0, 0, WALL_W, 1, "#26332e2b");
  r.rect(0, 1, WALL_W, 1, "#26332e15");
  return r;
}

export function themeRasters(id: "amber-studio" | "first-snow-studio"): ThemeRasters {
  const frames = Array.from({length: FLOW_FRAMES}, (_, f) =>
    id === "amber-studio" ? amberFlow(f) : snowWall(true, (TAU * f) / FLOW_FRAMES, f),
  );
  return id === "amber-studio"
    ? {wall: amberWall(true), wallOff: amberWall(false), floor: amberFloor(), frames}
    : {wall: snowWall(true, 0), wallOff: snowWall(false), floor: snowFloor(), frames};
}

/** Both image themes' pictures as the decor data keeps them. */
export function generateThemes(): Record<string, ThemePictures> {
  const out: Record<string, ThemePictures> = {};
  for (const id of ["amber-studio", "first-snow-studio"] as const) {
    const t = themeRasters(id);
    out[id] = {wall: pngDataUri(t.wall), wallOff: pngDataUri(t.wallOff), floor: pngDataUri(t.floor), flow: pngDataUri(sheet(t.frames, FLOW_COLUMNS))};
  }
  return out;
}
