// The room's emote sheet, 216 × 72: frames of 27 × 18 dots. Rows 0–2 hold
// the glow stick's, the clap's and the whistle's poses in a full speech
// bubble (eight columns each, the later ones repeating the swing so every
// frame is painted); row 3 holds the bubble's small and middle opening stages
// (columns 0 and 1, drawn at the frame's bottom, as the page cuts them from
// there) and the tails (column 2 for a bubble over the head, column 3 for one
// under the feet; 7 × 4 each, stacked straight, leaning right, leaning left).
// Drawn with whole dots on the page's raster, so the same bytes come out on
// every run.
import {Raster} from "../../src/gfx/raster";
import {pngDataUri} from "../png";

export const SHEET_W = 216;
export const SHEET_H = 72;
export const FRAME_W = 27;
export const FRAME_H = 18;
export const TAIL_W = 7;
export const TAIL_H = 4;

const INK = "#14151a";
const PAPER = "#fffdf5";
const SHADE = "#e6dfcc";
const SKIN = "#f2c29b";
const SKIN_DARK = "#c98f63";

// Tails over the head point down; row 0 lies on the bubble's bottom edge and
// opens it. The tip of the straight one is at column 2 (the head's column);
// the leaning ones reach 4 further right or (drawn 2 further left) 2 left.
// prettier-ignore
const TAIL_DOWN: readonly (readonly string[])[] = [
  ["kwwwk..", ".kwk...", ".kwk...", "..k...."],
  ["kwwwk..", ".kkwwk.", "...kwwk", "......k"],
  ["..kwwwk", ".kwwk..", "kwk....", "k......"],
];

function paintRows(r: Raster, x0: number, y0: number, rows: readonly string[]): void {
  rows.forEach((row, y) =>
    Array.from(row).forEach((c, x) => {
      if (c === "k") r.put(x0 + x, y0 + y, [0x14, 0x15, 0x1a, 255]);
      else if (c === "w") r.put(x0 + x, y0 + y, [0xff, 0xfd, 0xf5, 255]);
    }),
  );
}

/** A bubble of w × h dots with its corners cut, its left top at (x, y). */
function bubble(r: Raster, x: number, y: number, w: number, h: number): void {
  r.rect(x + 1, y + 1, w - 2, h - 2, PAPER);
  r.rect(x + 1, y + h - 3, w - 2, 2, SHADE);
  r.rect(x + 2, y, w - 4, 1, INK);
  r.rect(x + 2, y + h - 1, w - 4, 1, INK);
  r.rect(x, y + 2, 1, h - 4, INK);
  r.rect(x + w - 1, y + 2, 1, h - 4, INK);
  r.dot(x + 1, y + 1, INK).dot(x + w - 2, y + 1, INK).dot(x + 1, y + h - 2, INK).dot(x + w - 2, y + h - 2, INK);
}

// The glow stick swings out and back: one angle per column (degrees from
// upright), so the loop of the pose sequence never jumps.
const STICK_ANGLES = [-40, -20, 0, 20, 40, 20, 0, -20];

function glowStick(r: Raster, x0: number, y0: number, column: number): void {
  const angle = (STICK_ANGLES[column]! * Math.PI) / 180;
  const px = x0 + 13;
  const py = y0 + 13;
  const dx = Math.sin(angle);
  const dy = -Math.cos(angle);
  const tipX = Math.round(px + dx * 9);
  const tipY = Math.round(py + dy * 9);
  // The glow first, the stick over it.
  r.line(px + Math.round(dx * 3), py + Math.round(dy * 3), tipX, tipY, "#ffc6ef", 4);
  r.line(px, py, tipX, tipY, "#ff4fc0", 2);
  r.line(px + Math.round(dx * 5), py + Math.round(dy * 5), tipX, tipY, "#ffe8f8", 1);
  r.rect(px - 2, py, 4, 3, SKIN);
  r.rect(px - 2, py + 2, 4, 1, SKIN_DARK);
  // A spark off the tip on every other frame.
  if (column % 2 === 1) r.dot(tipX + (dx > 0 ? 2 : -2), tipY - 1, "#ffd84a");
}

function hand(r: Raster, x: number, y: number, facing: 1 | -1): void {
  r.rect(x, y, 4, 6, SKIN);
  r.rect(facing === 1 ? x + 3 : x, y, 1, 6, SKIN_DARK);
  r.rect(x + (facing === 1 ? -1 : 4), y + 3, 1, 2, SKIN);
}

// Clapping: hands apart, nearer, together with a burst; the rest repeat.
const CLAP_GAPS = [8, 4, 0, 4, 8, 4, 0, 4];

function clap(r: Raster, x0: number, y0: number, column: number): void {
  const gap = CLAP_GAPS[column]!;
  const cx = x0 + 13;
  const y = y0 + 6;
  hand(r, cx - 4 - Math.floor(gap / 2), y, 1);
  hand(r, cx + 1 + Math.ceil(gap / 2), y, -1);
  if (gap === 0) {
    const spark = "#ffb020";
    r.line(cx - 7, y - 3, cx - 5, y - 1, spark).line(cx + 7, y - 3, cx + 5, y - 1, spark);
    r.line(cx, y - 4, cx, y - 2, spark).line(cx - 8, y + 3, cx - 6, y + 3, spark).line(cx + 6, y + 3, cx + 8, y + 3, spark);
  }
}

// Whistling: a whistle at the lips and a note rising from it, higher each frame.
const NOTE_RISE = [0, 2, 3, 4, 0, 2, 3, 4];

function whistle(r: Raster, x0: number, y0: number, column: number): void {
  // Lips and the whistle.
  r.rect(x0 + 4, y0 + 9, 4, 4, SKIN);
  r.rect(x0 + 7, y0 + 10, 2, 2, "#d6453d");
  r.rect(x0 + 9, y0 + 10, 6, 2, "#b8bec9");
  r.rect(x0 + 12, y0 + 9, 3, 1, "#b8bec9");
  r.dot(x0 + 14, y0 + 12, "#48483e");
  // The note: a head and a stem with its flag.
  const nx = x0 + 17 + (column % 4);
  const ny = y0 + 12 - NOTE_RISE[column]!;
  r.rect(nx, ny, 3, 2, "#3f6fd8");
  r.rect(nx + 2, ny - 5, 1, 5, "#3f6fd8");
  r.rect(nx + 3, ny - 5, 2, 1, "#3f6fd8");
  if (column % 4 >= 2) {
    r.rect(nx - 4, ny + 2, 2, 2, "#7d9be8");
    r.rect(nx - 3, ny - 1, 1, 3, "#7d9be8");
  }
}

const POSES = [glowStick, clap, whistle];

/** The whole sheet on a raster. */
export function paintEmoteSheet(): Raster {
  const r = new Raster(SHEET_W, SHEET_H);
  POSES.forEach((paint, row) => {
    for (let column = 0; column < SHEET_W / FRAME_W; column++) {
      const x = column * FRAME_W;
      const y = row * FRAME_H;
      bubble(r, x, y, FRAME_W, FRAME_H);
      paint(r, x, y, column);
    }
  });
  const stages = 3 * FRAME_H;
  // Small (11 × 7) and middle (21 × 13) bubbles at the bottom of their frames, with a dot or three inside.
  bubble(r, 8, stages + FRAME_H - 7, 11, 7);
  r.dot(13, stages + FRAME_H - 4, INK);
  bubble(r, FRAME_W + 3, stages + FRAME_H - 13, 21, 13);
  for (const dx of [9, 13, 17]) r.rect(FRAME_W + dx, stages + FRAME_H - 7, 2, 2, INK);
  TAIL_DOWN.forEach((rows, i) => {
    paintRows(r, 2 * FRAME_W, stages + i * TAIL_H, rows);
    paintRows(r, 3 * FRAME_W, stages + i * TAIL_H, [...rows].reverse());
  });
  return r;
}

export function generateEmoteSheet(): string {
  return pngDataUri(paintEmoteSheet());
}

/** The page's module of the sheet: small and fixed, kept in the tree beside the code that draws it. */
export function emoteSheetModule(uri: string): string {
  return [
    "// Drawn by app/ui/tools/gen-emote-sheet.ts from tools/emotes/art.ts; run it again after changing the art.",
    `export const EMOTE_SHEET = ${JSON.stringify(uri)};`,
    "",
  ].join("\n");
}
