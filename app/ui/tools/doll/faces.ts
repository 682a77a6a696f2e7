// The face templates at double resolution: each head template doubled with
// its corners rounded (EPX), our eyes drawn into the boxes that the eye
// placement reads, a mouth, a lit cheek and a shaded jaw.
import {HEADS, HEAD_AT, type View} from "../../src/doll/templates";
import {FACE_H, FACE_W} from "../../src/doll/rasterise";

type Cells = string[][];

/** Doubles a letter grid, rounding corners where two neighbours agree (EPX). */
export function epx(rows: readonly string[]): Cells {
  const h = rows.length;
  const w = rows[0]!.length;
  const at = (x: number, y: number): string => rows[y]?.[x] ?? ".";
  const out: Cells = Array.from({length: h * 2}, () => new Array<string>(w * 2).fill("."));
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const p = at(x, y);
      const a = at(x, y - 1);
      const b = at(x + 1, y);
      const c = at(x - 1, y);
      const d = at(x, y + 1);
      // Only the silhouette is rounded: letters inside keep their blocks.
      const round = (n1: string, n2: string, o1: string, o2: string): string => (n1 === n2 && n1 !== o1 && n1 !== o2 && (n1 === "." || p === ".") ? n1 : p);
      out[2 * y]![2 * x] = round(c, a, d, b);
      out[2 * y]![2 * x + 1] = round(a, b, c, d);
      out[2 * y + 1]![2 * x] = round(d, c, b, a);
      out[2 * y + 1]![2 * x + 1] = round(b, d, a, c);
    }
  }
  return out;
}

const FRONT_EYE = [".EEEEE.", "EiiiiiE", "EiIIIiE", "EIIIIIE", "EIIJIIE", ".IIJII.", "..III..", "......."];
const SIDE_EYE = [".EEE.", "EiiiE", "EiIIE", "EIIIE", "EIJIE", ".IJI.", "..I..", "....."];

function paint(cells: Cells, rows: readonly string[], x0: number, y0: number): void {
  rows.forEach((row, dy) =>
    Array.from(row).forEach((ch, dx) => {
      const line = cells[y0 + dy];
      if (line && line[x0 + dx] !== undefined && line[x0 + dx] !== ".") line[x0 + dx] = ch === "." ? "S" : ch;
    }),
  );
}

export function faceTemplate(view: View): string[] {
  const cells: Cells = Array.from({length: FACE_H}, () => new Array<string>(FACE_W).fill("."));
  const head = HEADS[view].map((r) => r.replace(/[EIWM]/g, "S").replace(/B/g, "S"));
  epx(head).forEach((row, y) =>
    row.forEach((ch, x) => {
      const fy = 2 * HEAD_AT.y + y;
      const fx = 2 * HEAD_AT.x + x;
      if (fy < FACE_H && fx < FACE_W && ch !== ".") cells[fy]![fx] = ch;
    }),
  );
  const filled = (x: number, y: number): boolean => (cells[y]?.[x] ?? ".") !== ".";
  // Light on the left cheek and brow, shade down the right edge and under the jaw.
  for (let y = 0; y < FACE_H; y++) {
    for (let x = 0; x < FACE_W; x++) {
      if (cells[y]![x] !== "S") continue;
      if (view === "back") {
        if (!filled(x + 2, y) || !filled(x, y + 2)) cells[y]![x] = "s";
        continue;
      }
      if (!filled(x + 2, y) || !filled(x + 1, y + 2)) cells[y]![x] = "s";
      else if (filled(x - 3, y) && !filled(x - 5, y) && y >= 30 && y <= 44) cells[y]![x] = "l";
    }
  }
  if (view === "front") {
    paint(cells, FRONT_EYE, 15, 31);
    paint(cells, FRONT_EYE.map((r) => Array.from(r).reverse().join("")), 34, 31);
    paint(cells, ["BBB", "BBB"], 13, 40);
    paint(cells, ["BBB", "BBB"], 40, 40);
    paint(cells, [".MMMM.", "MmmmmM", ".MMMM."], 25, 44);
  } else if (view === "side") {
    paint(cells, SIDE_EYE, 17, 31);
    paint(cells, ["BBB", "BBB"], 19, 40);
    paint(cells, ["MMM", "mmM", "MM."], 10, 44);
    // The front of the head under the fringe is the hair's to draw.
    for (let y = 22; y <= 36; y++) for (let x = 0; x < 12 + ((y - 22) % 3); x++) cells[y]![x] = ".";
  }
  return cells.map((r) => r.join(""));
}
