// The furniture pictures, drawn dot by dot at build time: a one-dot dark
// outline, light from the top left, three shades a material, the world's
// shared palette where it fits, and only opaque or clear dots.
import {box, INK, LINE, Mask, oval, outlineSilhouette, paintMask, shade, type Material} from "../../src/gfx/dots";
import {drums, sofa, strung} from "../../src/gfx/painter";
import {parseColour, Raster} from "../../src/gfx/raster";

export const WOOD: Material = ["#c89460", "#ac7949", "#7e6151"];
export const DARK_WOOD: Material = ["#9a7a62", "#7e6151", "#5e4638"];
const METAL: Material = ["#838897", "#6c6e85", "#46465e"];
const CHROME: Material = ["#e0e4ea", "#b8bec9", "#838897"];
const BLACK: Material = ["#565972", "#3a3a50", "#2a2a3a"];
const RED: Material = ["#e8695d", "#d6453d", "#a8323a"];
const GOLD: Material = ["#f3d77a", "#d9b54a", "#a8842c"];
const SNOW: Material = ["#f8f8f8", "#e4ecf4", "#b8c8d8"];
const GREEN: Material = ["#6fae5a", "#4a8a44", "#2f6236"];
const FIR: Material = ["#4f9a5a", "#357a46", "#225a36"];
const STONE: Material = ["#d8d4cc", "#b8b2a6", "#8e887c"];
/** Bulb colours that the world's twinkle dims (red > 165, green > 110, red > 1.2 × blue). */
export const BULBS = ["#ffd35a", "#ffb347", "#ffe9a0"] as const;

function mask(r: Raster): Mask {
  return new Mask(r.width, r.height);
}

/** Recolours the dots of one colour set by a rule: stripes, snow caps and the like. */
function recolour(r: Raster, from: readonly string[], to: (x: number, y: number, i: number) => string | null): void {
  const keys = from.map((c) => parseColour(c).join(","));
  for (let y = 0; y < r.height; y++) {
    for (let x = 0; x < r.width; x++) {
      const i = keys.indexOf(r.at(x, y).join(","));
      if (i < 0) continue;
      const c = to(x, y, i);
      if (c) r.put(x, y, parseColour(c));
    }
  }
}

/** A keyboard: a body with white keys and the black keys' pattern. */
function keyboard(r: Raster, x: number, y: number, w: number, body: Material): void {
  box(r, x, y, w, 6, body);
  r.rect(x + 1, y + 3, w - 2, 2, "#f8f8f8");
  for (let k = x + 1; k < x + w - 1; k++) {
    const n = (k - x - 1) % 7;
    if (n === 1 || n === 2 || n === 4 || n === 5 || n === 6) r.dot(k, y + 3, "#3a3a50");
    if ((k - x - 1) % 2 === 1) r.dot(k, y + 4, "#d8d0e0");
  }
  r.rect(x + 2, y + 1, 3, 1, "#b8d040");
}

function speakerGrille(r: Raster, x: number, y: number, w: number, h: number): void {
  r.rect(x, y, w, h, "#46465e");
  for (let yy = y + 1; yy < y + h - 1; yy++) for (let xx = x + 1; xx < x + w - 1; xx++) r.dot(xx, yy, (xx + yy) % 2 ? "#3a3a50" : "#4f506b");
  for (const [cx, cy] of [[x, y], [x + w - 1, y], [x, y + h - 1], [x + w - 1, y + h - 1]] as const) r.dot(cx, cy, "#838897");
}

export function sofaSlate(): Raster {
  const r = new Raster(48, 28);
  sofa(r, 2, ["#8a97a8", "#6b7788", "#4f5968"]);
  return r;
}

export function sofaWarmgray(): Raster {
  const r = new Raster(48, 28);
  sofa(r, 2, ["#d8cbb8", "#bcae98", "#968872"]);
  return r;
}

export function armchairSlate(): Raster {
  const r = new Raster(24, 32);
  sofa(r, 1, ["#8a97a8", "#6b7788", "#4f5968"]);
  return r;
}

export function rugRoundGreen(): Raster {
  const r = new Raster(64, 40);
  oval(r, 31.5, 19.5, 31, 19, ["#a8ae6a", "#8a9050", "#6c723c"]);
  paintMask(r, mask(r).ellipse(31.5, 19.5, 26, 15).minus(mask(r).ellipse(31.5, 19.5, 24, 13)), ["#d8d0a0", "#c4bc88", "#a8a070"], null);
  paintMask(r, mask(r).ellipse(31.5, 19.5, 14, 8), ["#b4ba78", "#9aa05c", "#7e8446"], null);
  for (let a = 0; a < 12; a++) {
    const x = 31.5 + Math.cos((a * Math.PI) / 6) * 20;
    const y = 19.5 + Math.sin((a * Math.PI) / 6) * 11;
    r.dot(Math.round(x), Math.round(y), "#e8e0b0");
  }
  return r;
}

export function rugPurple(): Raster {
  const r = new Raster(64, 40);
  box(r, 3, 0, 58, 40, ["#8e6cc0", "#6d4ea0", "#54397e"]);
  r.rect(6, 3, 52, 34, "#54397e").rect(7, 4, 50, 32, "#7c5cb0");
  for (let y = 8; y <= 32; y += 8) {
    for (let x = 13 + ((y / 8) % 2) * 6; x < 52; x += 12) {
      r.dot(x, y - 2, "#c9a6f0").dot(x - 2, y, "#c9a6f0").dot(x + 2, y, "#c9a6f0").dot(x, y + 2, "#c9a6f0").dot(x, y, "#e6c45c");
      r.dot(x - 1, y - 1, "#a07ad8").dot(x + 1, y - 1, "#a07ad8").dot(x - 1, y + 1, "#a07ad8").dot(x + 1, y + 1, "#a07ad8");
    }
  }
  for (let y = 2; y < 39; y += 4) r.rect(0, y, 3, 1, "#e8dcc8").rect(61, y, 3, 1, "#e8dcc8");
  return r;
}

export function keysTriple(): Raster {
  const r = new Raster(40, 40);
  // An A-frame stand with wooden end cheeks holding three tiers.
  r.line(6, 39, 14, 12, LINE, 2).line(33, 39, 25, 12, LINE, 2);
  r.line(9, 30, 30, 30, LINE);
  for (const [y, body] of [[4, BLACK], [13, RED], [22, WOOD]] as const) {
    box(r, 2, y, 36, 7, WOOD);
    keyboard(r, 4, y, 32, body);
  }
  return r;
}

export function synthBass(): Raster {
  const r = new Raster(32, 32);
  // A wooden X stand, the synth slanted on it.
  r.line(6, 31, 24, 17, WOOD[2], 2).line(25, 31, 7, 17, WOOD[2], 2);
  paintMask(r, mask(r).poly([[2, 12], [29, 6], [31, 13], [3, 19]]), BLACK);
  r.line(5, 15, 28, 10, "#f8f8f8").line(5, 16, 28, 11, "#d8d0e0");
  for (let x = 7; x < 28; x += 3) r.dot(x, Math.round(15 - ((x - 5) * 5) / 23), "#3a3a50");
  r.rect(6, 10, 5, 2, "#4e6e61").rect(7, 10, 3, 1, "#b8d040");
  r.dot(14, 9, "#e8b23a").dot(18, 8, "#e8b23a").dot(22, 7, "#e8b23a");
  return r;
}

export function orangeTabbyAmp(): Raster {
  const r = new Raster(32, 56);
  const tolex: Material = ["#f2a85a", "#e0822e", "#b05e1c"];
  // Head with cat ears, then two cabinets.
  paintMask(r, mask(r).poly([[3, 1], [8, 6], [3, 6]]).poly([[28, 1], [28, 6], [23, 6]]), tolex);
  box(r, 2, 5, 28, 11, tolex);
  r.rect(4, 8, 24, 5, "#e8b23a");
  for (let x = 6; x < 27; x += 4) r.rect(x, 9, 2, 3, "#2a2533");
  r.dot(5, 10, "#4ade80");
  for (const y of [17, 36]) {
    box(r, 1, y, 30, 19, tolex);
    speakerGrille(r, 4, y + 3, 24, 13);
    r.rect(3, y + 1, 26, 1, "#e8d9b0");
  }
  // Tabby stripes on the tolex.
  recolour(r, [tolex[1]], (x, y) => ((x + Math.floor(y / 3)) % 7 === 0 ? tolex[2] : null));
  return r;
}

export function studioMicUp(): Raster {
  const r = new Raster(32, 40);
  // Tripod, pole, a boom to the capsule, the capsule in a shock mount.
  r.line(15, 32, 9, 39, LINE).line(15, 32, 21, 39, LINE).line(15, 32, 15, 39, LINE);
  r.line(15, 12, 15, 32, "#838897", 2);
  r.line(5, 14, 27, 9, "#838897", 2);
  oval(r, 26, 10, 2, 2, METAL);
  paintMask(r, mask(r).rect(20, 2, 8, 3).rect(19, 5, 10, 1), CHROME, INK);
  box(r, 20, 3, 8, 14, CHROME);
  for (let y = 5; y < 12; y += 2) r.rect(21, y, 6, 1, "#838897");
  r.rect(21, 13, 6, 1, "#e8b23a");
  box(r, 3, 13, 4, 4, BLACK);
  return r;
}

export function catChristmasPoster(): Raster {
  const r = new Raster(32, 48);
  r.rect(0, 0, 32, 48, "#7e2a2a").rect(1, 1, 30, 46, "#1f4a3a");
  for (let i = 0; i < 24; i++) r.dot(2 + ((i * 13) % 28), 2 + ((i * 29) % 30), "#f8f8f8");
  // An orange cat in a red hat.
  const fur: Material = ["#f5b070", "#e08a3a", "#b0642a"];
  oval(r, 15.5, 30, 9, 8, fur);
  oval(r, 15.5, 20, 7, 6, fur);
  paintMask(r, mask(r).poly([[9, 17], [10, 11], [14, 15]]).poly([[22, 17], [21, 11], [17, 15]]), fur);
  paintMask(r, mask(r).poly([[9, 15], [22, 15], [19, 6], [13, 9]]), RED);
  r.rect(8, 14, 16, 2, "#f8f8f8");
  oval(r, 13, 6, 1.5, 1.5, SNOW, null);
  r.dot(13, 20, "#2a2533").dot(18, 20, "#2a2533").dot(15, 22, "#e8695d").dot(16, 22, "#e8695d");
  for (const x of [10, 13, 18, 21]) r.dot(x, 33, fur[2]);
  r.rect(3, 41, 26, 4, "#f8f8f8");
  r.rect(5, 42, 6, 2, "#d6453d").rect(13, 42, 6, 2, "#4a8a44").rect(21, 42, 6, 2, "#d6453d");
  return r;
}

/** The twinkling bulbs of the tree, all above row 36 (the gifts below stay still). */
export function christmasTreeSet(): Raster {
  const r = new Raster(32, 48);
  // Wreath on the wall behind, the tree, its pot and the gifts.
  paintMask(r, mask(r).ellipse(25, 6, 5, 5).minus(mask(r).ellipse(25, 6, 2, 2)), GREEN);
  r.dot(25, 1, "#d6453d").dot(21, 7, "#d6453d").dot(28, 9, "#d6453d");
  const tiers: [number, number, number][] = [
    [2, 13, 6],
    [8, 22, 9],
    [15, 32, 12],
  ];
  const m = mask(r);
  for (const [top, bottom, half] of tiers) m.poly([[15.5, top], [15.5 + half + 0.5, bottom], [15.5 - half - 0.5, bottom]]);
  paintMask(r, m, FIR);
  box(r, 13, 32, 6, 5, WOOD);
  paintMask(r, mask(r).poly([[15.5, -0.5], [17, 2.5], [14, 2.5]]), GOLD, null);
  const bulbs: [number, number][] = [
    [15, 6], [13, 10], [18, 11], [11, 16], [16, 15], [20, 18], [9, 21], [14, 20], [18, 23], [22, 26], [7, 28], [12, 27], [17, 29], [24, 30], [10, 31], [20, 31],
  ];
  bulbs.forEach(([x, y], i) => r.dot(x, y, BULBS[i % BULBS.length]!));
  for (let y = 12; y < 31; y += 6) r.line(9 + (y % 4), y, 22 - (y % 3), y + 2, "#d6453d");
  bulbs.forEach(([x, y], i) => r.dot(x, y, BULBS[i % BULBS.length]!));
  // Gifts.
  box(r, 2, 38, 10, 10, RED);
  r.rect(6, 39, 2, 8, "#f3d77a").rect(3, 42, 8, 2, "#f3d77a");
  box(r, 20, 40, 11, 8, ["#7fb2e8", "#4e88c8", "#33609a"]);
  r.rect(25, 41, 2, 6, "#f8f8f8").rect(21, 43, 9, 1, "#f8f8f8");
  box(r, 12, 42, 8, 6, GREEN);
  r.rect(15, 43, 2, 4, "#d6453d");
  return r;
}

export function warmGoldStringLights(): Raster {
  const r = new Raster(80, 16);
  let prev: [number, number] | null = null;
  for (let x = 0; x < 80; x++) {
    const y = 3 + Math.round(Math.abs(Math.sin((x * Math.PI) / 26)) * 6);
    if (prev) r.line(prev[0], prev[1], x, y, "#64503b");
    prev = [x, y];
    if (x % 8 === 4) {
      r.rect(x - 1, y + 1, 3, 1, "#473b30");
      const bulb = BULBS[(x >> 3) % BULBS.length]!;
      paintMask(r, mask(r).rect(x - 1, y + 2, 3, 4).set(x, y + 6), [shade(bulb, 20), bulb, shade(bulb, -40)], "#8a5a22");
      r.dot(x, y + 3, "#fff0b8");
    }
  }
  return r;
}

export function redScarfSnowman(): Raster {
  const r = new Raster(32, 43);
  oval(r, 15.5, 33, 12, 9, SNOW);
  oval(r, 15.5, 17, 8, 7, SNOW);
  // Scarf with a hanging end, hat, face and buttons.
  paintMask(r, mask(r).rect(8, 22, 16, 3).rect(19, 24, 4, 9), RED);
  for (const y of [27, 30]) r.rect(20, y, 2, 1, "#f8f8f8");
  box(r, 10, 2, 12, 8, BLACK);
  box(r, 7, 9, 18, 3, BLACK);
  r.rect(11, 7, 10, 1, "#d6453d");
  r.dot(12, 15, "#2a2533").dot(18, 15, "#2a2533");
  r.rect(15, 17, 4, 1, "#f08a3a").dot(16, 18, "#f08a3a");
  for (const y of [29, 33, 37]) r.dot(15, y, "#3a3a50");
  r.line(6, 28, 1, 22, "#7e6151").line(25, 28, 30, 22, "#7e6151");
  return r;
}

export function reindeerRocker(): Raster {
  const r = new Raster(46, 43);
  const fur: Material = ["#c8946a", "#a8744a", "#7e5434"];
  // The rocker's curved runner, the body on legs, the head with antlers and a Santa hat.
  paintMask(r, mask(r).poly([[1, 35], [9, 40], [37, 40], [45, 35], [45, 38], [37, 43], [9, 43], [1, 38]]), DARK_WOOD);
  for (const x of [12, 31]) box(r, x, 28, 4, 10, fur);
  box(r, 8, 18, 28, 12, fur);
  paintMask(r, mask(r).rect(16, 16, 10, 4), RED);
  box(r, 14, 15, 14, 3, WOOD);
  box(r, 33, 10, 6, 12, fur);
  oval(r, 38, 10, 6, 5, fur);
  r.dot(44, 11, "#d6453d").dot(43, 11, "#d6453d");
  r.dot(38, 8, "#2a2533");
  r.line(34, 5, 31, 0, DARK_WOOD[2]).line(32, 2, 29, 2, DARK_WOOD[2]).line(40, 5, 42, 0, DARK_WOOD[2]);
  paintMask(r, mask(r).poly([[33, 6], [42, 6], [36, 0]]), RED);
  r.rect(33, 6, 10, 1, "#f8f8f8").dot(36, 0, "#f8f8f8");
  r.line(8, 20, 4, 26, fur[2], 2);
  return r;
}

/** The rocker rocking: frame f turned by a small angle about its runner's middle, in a 58 × 48 frame. */
export function rockerFrames(still: Raster, frames: number, fw: number, fh: number, vis: [number, number]): Raster {
  const out = new Raster(fw * frames, fh);
  const ox = Math.round((fw - still.width) / 2) + 1;
  const oy = fh - still.height;
  const px = ox + still.width / 2;
  const py = fh;
  for (let f = 0; f < frames; f++) {
    const a = 0.09 * Math.sin((2 * Math.PI * f) / frames);
    const cos = Math.cos(a);
    const sin = Math.sin(a);
    for (let y = 0; y < fh; y++) {
      for (let x = vis[0]; x <= vis[1] && x < fw; x++) {
        const dx = x + 0.5 - px;
        const dy = y + 0.5 - py;
        const sx = Math.floor(px + dx * cos + dy * sin - ox);
        const sy = Math.floor(py - dx * sin + dy * cos - oy);
        const c = still.at(sx, sy);
        if (c[3]) out.put(f * fw + x, y, c);
      }
    }
  }
  return out;
}

export function warmIgloo(lit: boolean): Raster {
  const r = new Raster(52, 37);
  paintMask(r, mask(r).ellipse(25.5, 36, 25, 33).rect(0, 36, 52, 1), ["#f8fbff", "#dceaf5", "#a8c0d8"]);
  // Brick joints, then the doorway and a window.
  for (let row = 0; row < 6; row++) {
    const y = 34 - row * 6;
    for (let x = 0; x < 52; x++) if (r.at(x, y)[3] && r.at(x, y - 1)[3]) r.dot(x, y, "#b8d0e4");
    for (let x = (row % 2) * 5 + 2; x < 52; x += 10) for (let k = 1; k < 6; k++) if (r.at(x, y - k)[3] && r.at(x, y - k - 1)[3]) r.dot(x, y - k, "#b8d0e4");
  }
  const glow: Material = lit ? ["#ffe9a0", "#ffc060", "#e0902a"] : ["#4a5470", "#343c54", "#242a3c"];
  paintMask(r, mask(r).ellipse(25.5, 36, 8, 11), ["#a8c0d8", "#8aa4be", "#6c86a0"], INK);
  r.rect(20, 28, 12, 9, glow[1]).rect(21, 27, 10, 1, glow[1]).rect(23, 30, 6, 7, glow[0]);
  paintMask(r, mask(r).rect(38, 18, 6, 5), glow, INK);
  r.rect(40, 19, 1, 3, INK);
  outlineSilhouette(r);
  return r;
}

export function muscleSantaStatue(): Raster {
  const r = new Raster(36, 49);
  box(r, 4, 40, 28, 9, STONE);
  box(r, 6, 38, 24, 3, STONE);
  // A strongman Santa in bronze: flexed arms up, a belt, a beard and the hat.
  const bronze: Material = ["#e0b070", "#c08a48", "#8a5e2c"];
  paintMask(r, mask(r).poly([[11, 16], [25, 16], [23, 30], [13, 30]]), bronze);
  paintMask(r, mask(r).rect(13, 30, 4, 8).rect(19, 30, 4, 8), bronze);
  for (const s of [-1, 1]) {
    const sx = s < 0 ? 11 : 25;
    paintMask(r, mask(r).line(sx, 17, sx + s * 7, 17, 4).line(sx + s * 7, 17, sx + s * 7, 9, 4), bronze);
    oval(r, sx + s * 6, 15, 2, 2, bronze);
  }
  r.rect(12, 26, 12, 2, "#3a3a50").rect(17, 26, 2, 2, "#f3d77a");
  oval(r, 18, 11, 5, 5, ["#f8f8f8", "#e4ded0", "#c4bba8"]);
  oval(r, 18, 9, 3.5, 3, bronze);
  paintMask(r, mask(r).poly([[13, 6], [23, 6], [19, 0]]), RED);
  r.rect(13, 6, 10, 1, "#f8f8f8");
  r.dot(17, 9, "#2a2533").dot(19, 9, "#2a2533");
  r.rect(10, 43, 16, 2, "#8e887c");
  return r;
}

export function snowflakeStocking(): Raster {
  const r = new Raster(20, 26);
  paintMask(r, mask(r).rect(4, 4, 9, 14).ellipse(10, 19, 8, 5).rect(4, 16, 6, 4), RED);
  box(r, 3, 0, 11, 5, SNOW);
  const cx = 8;
  const cy = 11;
  for (let e = -3; e <= 3; e++) r.dot(cx + e, cy, "#f8f8f8").dot(cx, cy + e, "#f8f8f8");
  for (let e = -2; e <= 2; e++) if (e !== 0) r.dot(cx + e, cy + e, "#f8f8f8").dot(cx + e, cy - e, "#f8f8f8");
  r.rect(13, 19, 4, 4, "#f8f8f8");
  return r;
}

export function candyCaneGuitar(): Raster {
  const r = new Raster(16, 32);
  strung(r, ["#f8f8f8", "#e4ded0", "#c4bba8"], 13, 13);
  recolour(r, ["#f8f8f8", "#e4ded0", "#c4bba8"], (x, y, i) => ((x + y) % 4 < 2 ? RED[i]! : null));
  return r;
}

export function hollyDrums(): Raster {
  const r = new Raster(32, 32);
  drums(r, GREEN);
  for (const [x, y] of [[11, 23], [20, 24], [15, 27]] as const) {
    r.dot(x - 1, y, "#2f6236").dot(x + 1, y, "#2f6236").dot(x, y - 1, "#4a8a44").dot(x, y, "#d6453d");
  }
  return r;
}

export function redGoldKeys(): Raster {
  const r = new Raster(32, 32);
  r.line(5, 31, 12, 14, LINE, 2).line(26, 31, 19, 14, LINE, 2);
  keyboard(r, 2, 6, 28, RED);
  keyboard(r, 1, 15, 30, GOLD);
  r.rect(4, 7, 24, 1, "#f3d77a");
  return r;
}

export function tubeFireplace(lit: boolean): Raster {
  const r = new Raster(48, 43);
  box(r, 0, 0, 48, 5, DARK_WOOD);
  box(r, 2, 4, 44, 39, ["#8e887c", "#6e685e", "#4e4a42"]);
  for (let y = 8; y < 42; y += 5) for (let x = 4 + ((y / 5) % 2) * 4; x < 44; x += 8) r.rect(x, y, 1, 4, "#5a554c");
  // The firebox, and in it a row of vacuum tubes in place of logs.
  box(r, 9, 14, 30, 24, BLACK);
  r.rect(10, 15, 28, 22, lit ? "#3a1e14" : "#1b1b22");
  for (let i = 0; i < 5; i++) {
    const x = 12 + i * 5;
    const m = mask(r).rect(x, 22, 4, 10).ellipse(x + 1.5, 21, 1.5, 2);
    paintMask(r, m, lit ? ["#fff0b8", "#ffb347", "#e07a2a"] : ["#8a9aa8", "#5c6a78", "#3e4a56"], INK);
    r.rect(x + 1, lit ? 27 : 28, 2, 2, lit ? "#fff0b8" : "#3e4a56");
    r.rect(x, 32, 4, 2, "#3a3a50");
  }
  r.rect(9, 37, 30, 2, "#3a3a50");
  for (const x of [5, 41]) r.dot(x, 8, lit ? "#4ade80" : "#15161b");
  return r;
}

export function amberTurntable(lit: boolean): Raster {
  const r = new Raster(32, 27);
  box(r, 0, 10, 32, 17, WOOD);
  r.rect(2, 14, 28, 1, WOOD[2]).rect(2, 20, 28, 1, WOOD[2]);
  box(r, 1, 2, 30, 10, BLACK);
  oval(r, 12, 6.5, 9, 3.5, ["#3a3a50", "#1b1b22", "#101014"]);
  oval(r, 12, 6.5, 2.5, 1, lit ? ["#ffe9a0", "#ffb347", "#e0902a"] : ["#8a7050", "#6c5840", "#4e4030"], null);
  r.line(26, 3, 20, 8, "#e0e4ea");
  r.dot(26, 3, "#838897");
  r.rect(24, 9, 4, 1, lit ? "#ffb347" : "#5a4a38");
  r.rect(3, 23, 2, 1, lit ? "#ffd35a" : "#4a4038");
  return r;
}

export function spectrumFloorLamp(lit: boolean): Raster {
  const r = new Raster(16, 43);
  box(r, 3, 39, 10, 4, BLACK);
  r.rect(7, 14, 2, 26, "#838897").rect(7, 14, 1, 26, "#b8bec9");
  // A shade in six bands of the spectrum, lit from the top left.
  const bands = lit ? ["#ff6a6a", "#ffb347", "#ffe066", "#7ee07e", "#6ab8ff", "#b08aff"] : ["#7a5a5a", "#7a6a54", "#7a7456", "#5a7058", "#56667a", "#665a7a"];
  const m = mask(r).poly([[4, 0], [12, 0], [16, 14], [0, 14]]);
  for (let y = 0; y < 14; y++) {
    for (let x = 0; x < 16; x++) {
      if (!m.has(x, y)) continue;
      const edge = !m.has(x - 1, y) || !m.has(x + 1, y) || !m.has(x, y - 1) || !m.has(x, y + 1);
      const band = bands[Math.min(5, Math.floor((x * 6) / 16))]!;
      r.dot(x, y, edge ? INK : y === 1 ? shade(band, 30) : y === 12 ? shade(band, -30) : band);
    }
  }
  if (lit) r.rect(5, 14, 6, 1, "#fff0b8");
  return r;
}

/** Logs and stones of a campfire, and its flames at frame f (none when out). */
export function campfire(w: number, h: number, f: number | null): Raster {
  const r = new Raster(w, h);
  const cx = (w - 1) / 2;
  const base = h - 5;
  // Ring of stones.
  for (let i = 0; i < 7; i++) {
    const x = Math.round(cx + (i - 3) * (w / 7.5));
    oval(r, x, h - 3, 2, 2, STONE);
  }
  // Crossed logs.
  paintMask(r, mask(r).line(cx - w * 0.35, base + 2, cx + w * 0.25, base - 3, 3), WOOD);
  paintMask(r, mask(r).line(cx + w * 0.35, base + 2, cx - w * 0.25, base - 3, 3), DARK_WOOD);
  if (f === null) {
    r.rect(Math.round(cx) - 3, base - 1, 7, 2, "#5a554c").dot(Math.round(cx), base - 2, "#8e887c");
    outlineSilhouette(r);
    return r;
  }
  // Flames: tongues whose heights sway with the frame.
  const tongues = Math.round(w / 7);
  const tall = h - 9;
  const outer = mask(r);
  const inner = mask(r);
  for (let t = 0; t < tongues; t++) {
    const x = cx + (t - (tongues - 1) / 2) * 4;
    const sway = Math.sin((f / 16) * 2 * Math.PI * 2 + t * 1.7);
    const top = Math.round(base - tall * (0.55 + 0.3 * Math.abs(Math.sin((f * 0.9 + t * 2.3) / 2.5))) - (t === Math.floor(tongues / 2) ? 3 : 0));
    outer.poly([[x - 3, base + 1], [x + 3.5, base + 1], [x + 0.5 + sway * 1.5, top]]);
    inner.poly([[x - 1.5, base + 1], [x + 2, base + 1], [x + 0.5 + sway, top + (base - top) * 0.45]]);
  }
  paintMask(r, outer, ["#ffb347", "#f0782a", "#c8501e"], "#a8321e");
  paintMask(r, inner, ["#fff0b8", "#ffe066", "#ffb347"], null);
  // Sparks.
  for (let k = 0; k < 3; k++) {
    const sy = Math.round(base - tall - 1 + ((f * 2 + k * 5) % 6));
    const sx = Math.round(cx + Math.sin(f + k * 2.1) * (w / 5));
    if (sy >= 0) r.dot(sx, sy, "#ffe066");
  }
  return r;
}

/** Frames laid out `columns` a row, left to right, top to bottom. */
export function sheet(frames: readonly Raster[], columns: number): Raster {
  const fw = frames[0]!.width;
  const fh = frames[0]!.height;
  const out = new Raster(fw * columns, fh * Math.ceil(frames.length / columns));
  frames.forEach((fr, i) => fr.copyTo(out, (i % columns) * fw, Math.floor(i / columns) * fh));
  return out;
}

