// The gallery's dolls section: every hair style in every hair colour, each
// style facing four ways in three poses, every style at 1×, every eye shape
// and every clothing style, drawn through the page's own drawable; and what
// the browser tests read back.
import {pageDolls} from "../../../src/doll/page_dolls";
import type {Direction, Pose} from "../../../src/doll/templates";
import {drawText, pageText} from "../../../src/gfx/text";
import {BOTTOM_STYLES, EYE_SHAPES, HAIR_COLOURS, HAIR_STYLES, SHOE_STYLES, TOP_STYLES, colourName, type Look} from "../../../src/look/look";

const FLOOR = "#e9e3d4";
const DIRECTIONS: Direction[] = ["down", "left", "up", "right"];
const POSES: Array<[Pose, number, boolean]> = [
  ["stand", 0, false],
  ["walkA", 0, true],
  ["walkB", 2, true],
];
const STYLES: Array<[string | undefined, string]> = [[undefined, "沒有髮型"], ...HAIR_STYLES.map(([v, n]): [string, string] => [v, n])];
const COLOURS: Array<string | undefined> = [undefined, ...Object.keys(HAIR_COLOURS)];

interface Figure {
  look: Look;
  direction?: Direction;
  frame?: number;
  moving?: boolean;
}

/** One grid of figures: rows with a label, columns with a heading. */
function grid(doc: Document, title: string, heads: string[], rows: Array<{label: string; figures: Figure[]}>, scale: number): HTMLElement {
  const box = doc.createElement("div");
  box.className = "objects-group";
  const cellW = 36 * scale + 6;
  const cellH = 40 * scale + 4;
  const labelW = Math.max(...rows.map((r) => pageText().textWidth(r.label, 1))) + 8;
  const canvas = doc.createElement("canvas");
  canvas.width = labelW + cellW * Math.max(...rows.map((r) => r.figures.length));
  const top = heads.length > 0 ? 30 : 16;
  canvas.height = top + cellH * rows.length;
  const ctx = canvas.getContext("2d")!;
  ctx.imageSmoothingEnabled = false;
  drawText(ctx, 1, title, 0, 11, {color: "#8a8a99"});
  heads.forEach((h, i) => drawText(ctx, 1, h, labelW + i * cellW + 2, 11 + 14, {color: "#ddd"}));
  const dolls = pageDolls(doc);
  rows.forEach((row, r) => {
    const y = top + r * cellH;
    drawText(ctx, 1, row.label, 0, y + cellH / 2, {color: "#ffe066"});
    row.figures.forEach((f, c) => {
      const x = labelW + c * cellW;
      ctx.fillStyle = FLOOR;
      ctx.fillRect(x, y, cellW - 4, cellH - 2);
      // The footprint starts 10 dots in, so that wide art has room on both sides.
      dolls.figureDrawable(f.look).draw(f.direction ?? "down", f.frame ?? 0, f.moving ?? false, x + 10 * scale, y + 2 * scale + dolls.figureTopRow(f.look) * scale, ctx, scale);
    });
  });
  box.append(canvas);
  return box;
}

export function dollsSection(doc: Document): HTMLElement {
  const out = doc.createElement("div");
  out.append(
    grid(
      doc,
      "髮型 × 髮色 hair styles × colours (×2; first column: no colour)",
      COLOURS.map((c) => (c === undefined ? "—" : colourName(c))),
      STYLES.map(([hair, name]) => ({label: name, figures: COLOURS.map((hairColor) => ({look: {hair, hairColor}}))})),
      2,
    ),
    grid(
      doc,
      "方向 × 動作 directions × poses (stand, walkA, walkB) ×2",
      DIRECTIONS.flatMap((d) => POSES.map(([p]) => `${d} ${p}`)),
      STYLES.map(([hair, name]) => ({
        label: name,
        figures: DIRECTIONS.flatMap((direction) => POSES.map(([, frame, moving]) => ({look: {hair, skin: "warm", topStyle: "hoodie", top: "green"}, direction, frame, moving}))),
      })),
      2,
    ),
    grid(doc, "1× every style", [], [{label: "1×", figures: STYLES.map(([hair]) => ({look: {hair}}))}], 1),
    grid(doc, "眼睛 eye shapes ×3", EYE_SHAPES.map(([, n]) => n), [
      {label: "紙娃娃", figures: EYE_SHAPES.map(([eyeShape]) => ({look: {eyeShape, eyes: "blue"}}))},
      {label: "鮑伯頭", figures: EYE_SHAPES.map(([eyeShape]) => ({look: {eyeShape, eyes: "green", hair: "bob"}}))},
      {label: "側面", figures: EYE_SHAPES.map(([eyeShape]) => ({look: {eyeShape, eyes: "purple", hair: "pixie"}, direction: "left" as Direction}))},
    ], 3),
    grid(doc, "衣服 clothing styles ×3", [], [
      {label: "上衣", figures: TOP_STYLES.map(([topStyle]) => ({look: {topStyle, top: "red", hair: "softcrop"}}))},
      {label: "褲子", figures: BOTTOM_STYLES.map(([bottomStyle]) => ({look: {bottomStyle, bottom: "khaki", hair: "hime"}}))},
      {label: "鞋子", figures: SHOE_STYLES.map(([shoeStyle]) => ({look: {shoeStyle, shoes: "brown", bottomStyle: "shorts", hair: "comma"}}))},
      {label: "背面", figures: TOP_STYLES.map(([topStyle], i) => ({look: {topStyle, bottomStyle: BOTTOM_STYLES[i % 5]![0], hair: "pixie"}, direction: "up" as Direction}))},
    ], 3),
  );
  return out;
}

/** The alpha values of a figure drawn at ×5 (the dots stay whole: only clear or opaque). */
export function alphasAtScale5(look: Look, direction: Direction): number[] {
  const canvas = document.createElement("canvas");
  canvas.width = 40 * 5;
  canvas.height = 40 * 5;
  const ctx = canvas.getContext("2d", {willReadFrequently: true})!;
  const dolls = pageDolls(document);
  dolls.figureDrawable(look).draw(direction, 0, false, 10 * 5, dolls.figureTopRow(look) * 5, ctx, 5);
  const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  const seen = new Set<number>();
  for (let i = 3; i < data.length; i += 4) seen.add(data[i]!);
  return [...seen].sort((a, b) => a - b);
}

/** Milliseconds of one art-mode cache miss, and of ten cached figures drawn, per run. */
export function benchDolls(runs: number): {miss: number[]; cached: number[]} {
  const canvas = document.createElement("canvas");
  canvas.width = 800;
  canvas.height = 300;
  const ctx = canvas.getContext("2d")!;
  const dolls = pageDolls(document);
  const miss: number[] = [];
  const cached: number[] = [];
  for (let i = 0; i < runs; i++) {
    const look: Look = {hair: HAIR_STYLES[i % HAIR_STYLES.length]![0], skin: "tan", eyes: "blue", top: `${["red", "blue", "green"][i % 3]}`, bottom: "khaki", shoes: "brown", eyeShape: EYE_SHAPES[(i * 7) % 10]![0], topStyle: "band", bottomStyle: "wide", shoeStyle: "boots", hairColor: Object.keys(HAIR_COLOURS)[(i * 5) % 13]};
    // A look never seen before: the first draw composes it.
    const unique = {...look, instrument: `x${i}`} as Look;
    let t = performance.now();
    dolls.figureDrawable(unique).draw("left", i, true, 100, 100, ctx, 2);
    miss.push(performance.now() - t);
    const drawables = Array.from({length: 10}, (_, k) => dolls.figureDrawable({hair: HAIR_STYLES[k]![0]}));
    for (const d of drawables) d.draw("down", 0, false, 0, 0, ctx, 2);
    t = performance.now();
    drawables.forEach((d, k) => d.draw("down", 0, false, 40 * k, 60, ctx, 2));
    cached.push(performance.now() - t);
  }
  return {miss, cached};
}
