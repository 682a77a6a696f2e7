// The figure as dots: one dot per cell without hair art; with it, each cell a
// 2 × 2 block on a 72 × 76 canvas with the face and the hair drawn over at
// double resolution.
import type {Look} from "../look/look";
import {Raster, parseColour} from "../gfx/raster";
import type {HairArt} from "./art_types";
import {mixColour} from "./colour";
import {lookColours, recolourHairArt, symbolIndex, undercoatColour, viewOf, type DollModel} from "./compose";
import {EYE_SHAPE_ART, FIGURE_H, FIGURE_W, type Direction, type Pose, type View} from "./templates";

export const ART_SCALE = 2;
export const ART_MARGIN = 8;
export const ART_W = FIGURE_W * ART_SCALE + 2 * ART_MARGIN;
export const ART_H = FIGURE_H * ART_SCALE;
export const FACE_W = 56;
export const FACE_H = 52;

const EYE_LETTERS = /^[EIiWwJ]$/;
const BOX_TOP = 31;
const BOX_ROWS = 8;
const BOXES: Readonly<Record<"front" | "side", ReadonlyArray<{x: number; w: number; shift: number; light: number; lightW: number}>>> = {
  front: [
    {x: 15, w: 7, shift: 1, light: 2, lightW: 2},
    {x: 34, w: 7, shift: -1, light: 3, lightW: 2},
  ],
  side: [{x: 17, w: 5, shift: 1, light: 1, lightW: 1}],
};

type Cells = string[][];

/** The view's face template with the look's eyes placed in it (the back view has none). */
export function placeEyes(face: readonly string[], view: View, eyeShape: string | undefined): Cells {
  const cells = face.map((r) => Array.from(r));
  if (view === "back") return cells;
  const filled = (x: number, y: number): boolean => (cells[y]?.[x] ?? ".") !== ".";
  const shape = eyeShape !== undefined && eyeShape !== "round" ? EYE_SHAPE_ART[eyeShape] : undefined;
  if (shape) {
    for (const row of cells) for (let x = 0; x < row.length; x++) if (/^[EIW]$/.test(row[x]!)) row[x] = "S";
    shape[view].forEach((line, y) => {
      Array.from(line).forEach((ch, x) => {
        if (ch === ".") return;
        const cx = view === "front" ? 9 + 2 * x + (x >= 9 ? 1 : 0) : 11 + 2 * x;
        const cy = 29 + 2 * y;
        for (let dy = 0; dy < 2; dy++) for (let dx = 0; dx < 2; dx++) if (filled(cx + dx, cy + dy)) cells[cy + dy]![cx + dx] = ch;
      });
    });
  }
  const copy = cells.map((row) => row.map((ch) => (EYE_LETTERS.test(ch) ? "S" : ch)));
  const put = (x: number, y: number, ch: string): void => {
    if ((copy[y]?.[x] ?? ".") !== ".") copy[y]![x] = ch;
  };
  const boxes = BOXES[view];
  if (shape) {
    cells.forEach((row, y) =>
      row.forEach((ch, x) => {
        if (!EYE_LETTERS.test(ch)) return;
        const dx = view === "front" && x >= 28 ? -1 : 1;
        put(x + dx, 32 + Math.floor(((y - BOX_TOP) * 7) / 8), ch);
      }),
    );
  } else {
    for (const box of boxes) {
      for (let r = 0; r < 7; r++) {
        const source = BOX_TOP + Math.floor(((r + 0.5) * BOX_ROWS) / 7);
        for (let c = 0; c < box.w; c++) {
          const ch = cells[source]?.[box.x + c] ?? ".";
          if (ch !== ".") put(box.x + c + box.shift, BOX_TOP + 1 + r, ch);
        }
      }
      for (const y of [34, 35]) for (let c = 0; c < box.lightW; c++) put(box.x + box.shift + box.light + c, y, "W");
    }
  }
  for (const box of boxes) {
    for (let y = 39; y <= 41; y++) for (let x = box.x - 1; x <= box.x + box.w; x++) if (copy[y]?.[x] === "B") copy[y]![x] = "S";
    for (const y of [39, 40]) for (let c = 0; c < box.w; c++) put(box.x + box.shift + c, y, "B");
  }
  return copy;
}

/** Draws the face template (eyes placed) at double resolution. */
export function drawArtFace(target: Raster, face: Cells, look: Look, mirror: boolean, bob: number): void {
  const c = lookColours(look);
  const [skin, shade, blush] = c.skin;
  const [iris, dark] = c.eyes;
  const colours: Record<string, string> = {
    S: skin,
    s: shade,
    l: mixColour(skin, "#fff3d6", 0.3),
    B: blush,
    M: "#ad3153",
    E: dark,
    I: iris,
    i: dark,
    W: "#ffffff",
    w: "#f4f0f2",
    J: mixColour(iris, "#fff3d6", 0.25),
  };
  // Mouth interior joined to the lips is the mouth; any other is shadow.
  const inside = new Set<string>();
  const stack: Array<[number, number]> = [];
  face.forEach((row, y) => row.forEach((ch, x) => ch === "M" && stack.push([x, y])));
  while (stack.length > 0) {
    const [x, y] = stack.pop()!;
    for (const [nx, ny] of [[x + 1, y], [x - 1, y], [x, y + 1], [x, y - 1]] as const) {
      const key = `${nx},${ny}`;
      if (face[ny]?.[nx] === "m" && !inside.has(key)) {
        inside.add(key);
        stack.push([nx, ny]);
      }
    }
  }
  face.forEach((row, y) =>
    row.forEach((ch, x) => {
      if (ch === ".") return;
      const colour = ch === "m" ? (inside.has(`${x},${y}`) ? "#fa6e87" : shade) : (colours[ch] ?? "#ff00ff");
      target.blend(mirror ? ART_MARGIN + FACE_W - 1 - x : ART_MARGIN + x, y + 2 * bob, parseColour(colour));
    }),
  );
}

function inHeadTop(view: View, x: number, y: number): boolean {
  if (view === "front") return y <= 18;
  if (view === "side") return y <= 20 || (x >= 32 && y < 39) || (x >= 36 && y < 44);
  return y < 38 || (x >= 14 && x <= 41 && y < 48);
}

/** The hair art: undercoat, shadows over skin, then the picture, recoloured for the look. */
export function drawHairArt(target: Raster, art: HairArt, face: Cells, look: Look, view: View, mirror: boolean, bob: number, style: string): void {
  const palette = recolourHairArt(art, look.hairColor).map(parseColour);
  const [skin, shade] = lookColours(look).skin;
  const at = (x: number): number => (mirror ? ART_W - 1 - x : x);
  if (style !== "frontspike" && art.undercoat !== false) {
    const under = parseColour(undercoatColour(recolourHairArt(art, look.hairColor)));
    face.forEach((row, y) =>
      row.forEach((ch, x) => {
        if (ch !== "." && inHeadTop(view, x, y)) target.blend(at(ART_MARGIN + x), y + 2 * bob, under);
      }),
    );
  }
  const deep = parseColour(mixColour(skin, shade, 0.85));
  const light = parseColour(mixColour(skin, shade, 0.5));
  art.shadows[view].forEach((row, y) =>
    Array.from(row).forEach((mark, x) => {
      if (mark === ".") return;
      const under = face[y]?.[x - ART_MARGIN];
      if (under === "S" || under === "s" || under === "l") target.blend(at(x), y + 2 * bob, mark === "2" ? deep : light);
    }),
  );
  art.rows[view].forEach((row, y) =>
    Array.from(row).forEach((symbol, x) => {
      if (symbol === ".") return;
      const colour = palette[symbolIndex(symbol, art.symbols)];
      target.blend(at(x), y + 2 * bob, colour ?? parseColour("#ff00ff"));
    }),
  );
}

/** The figure's dots: 28 × 38 plain, 72 × 76 with hair art; "right" mirrored. */
export function rasteriseFigure(model: DollModel, look: Look, direction: Direction, pose: Pose, bob: number): Raster {
  const art = model.artFor(look);
  const colours = model.composeFigure(look, direction, pose, bob, art !== null);
  if (art === null) {
    const out = new Raster(FIGURE_W, FIGURE_H);
    colours.forEach((row, y) => row.forEach((c, x) => c !== null && out.blend(x, y, parseColour(c))));
    return out;
  }
  const out = new Raster(ART_W, ART_H);
  colours.forEach((row, y) =>
    row.forEach((c, x) => {
      if (c === null) return;
      const rgba = parseColour(c);
      for (let dy = 0; dy < ART_SCALE; dy++) for (let dx = 0; dx < ART_SCALE; dx++) out.blend(ART_MARGIN + x * ART_SCALE + dx, y * ART_SCALE + dy, rgba);
    }),
  );
  const view = viewOf(direction);
  const mirror = direction === "right";
  const face = placeEyes(model.art.faces[view], view, look.eyeShape);
  drawArtFace(out, face, look, mirror, bob);
  drawHairArt(out, art, face, look, view, mirror, bob, look.hair ?? "");
  return out;
}
