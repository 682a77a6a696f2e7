// The gallery's packs section: each built-in pack's every action in every
// direction (each distinct column once, at the figures' scale 2), its avatar
// beside a paper doll's head, and its figure beside a paper doll on one foot
// line; and what the browser tests read back.
import {pageDolls} from "../../../src/doll/page_dolls";
import type {Direction} from "../../../src/doll/templates";
import {drawText} from "../../../src/gfx/text";
import type {Look} from "../../../src/look/look";
import {drawFace} from "../../../src/packs/face";
import {pagePacks} from "../../../src/packs/page_packs";
import {builtInPacks, drawPackFrame, frameRect} from "../../../src/packs/packs";

const FLOOR = "#e9e3d4";
const DIRECTIONS: Direction[] = ["down", "left", "up", "right"];
const SCALE = 2;

export async function readyPacks(): Promise<Record<string, string>> {
  const packs = pagePacks();
  const out: Record<string, string> = {};
  for (const id of builtInPacks) {
    const entry = await packs.settled(id);
    out[id] = entry.state === "ready" ? "ready" : `${entry.state}: ${entry.error}`;
  }
  return out;
}

function packGrid(doc: Document, id: string): HTMLElement {
  const packs = pagePacks(doc);
  const entry = packs.readyPack(id)!;
  const pack = entry.pack!;
  const frames: Array<{action: string; label: string; column: number; elapsed: number}> = [];
  for (const [name, action] of Object.entries(pack.actions)) {
    const seen = new Set<number>();
    action.frames.forEach((column, i) => {
      if (seen.has(column)) return;
      seen.add(column);
      frames.push({action: name, label: seen.size === 1 ? action.label : "", column, elapsed: i * action.frameMs});
    });
  }
  const scale = pack.gameBodyHeight / pack.bodyHeights[0]! * SCALE;
  const cellW = Math.ceil(pack.cell[0] * scale) + 4;
  const cellH = Math.ceil(pack.cell[1] * scale) + 4;
  const labelW = 40;
  const box = doc.createElement("div");
  box.className = "objects-group";
  const canvas = doc.createElement("canvas");
  canvas.width = labelW + cellW * frames.length;
  canvas.height = 30 + cellH * DIRECTIONS.length;
  const ctx = canvas.getContext("2d")!;
  ctx.imageSmoothingEnabled = false;
  drawText(ctx, 1, `${pack.name} ${id}`, 0, 11, {color: "#8a8a99"});
  frames.forEach((f, i) => drawText(ctx, 1, f.label, labelW + i * cellW + 2, 25, {color: "#ddd"}));
  DIRECTIONS.forEach((direction, r) => {
    const y = 30 + r * cellH;
    drawText(ctx, 1, direction, 0, y + cellH / 2, {color: "#ffe066"});
    frames.forEach((f, c) => {
      const x = labelW + c * cellW;
      ctx.fillStyle = FLOOR;
      ctx.fillRect(x, y, cellW - 4, cellH - 4);
      const rect = frameRect(pack, direction, f.action, f.elapsed);
      drawPackFrame(ctx, entry, rect, x + (cellW - 4) / 2, y + rect.anchor[1] * rect.scale * SCALE, SCALE);
    });
  });
  box.append(canvas);
  return box;
}

/** Faces and figures: each pack beside the paper doll, at ×2 on one foot line. */
function besideDolls(doc: Document): HTMLElement {
  const box = doc.createElement("div");
  box.className = "objects-group";
  const canvas = doc.createElement("canvas");
  const looks: Look[] = [{}, ...builtInPacks.map((id) => ({character: id}))];
  const cellW = 90;
  canvas.width = cellW * looks.length;
  canvas.height = 150;
  const ctx = canvas.getContext("2d")!;
  ctx.imageSmoothingEnabled = false;
  const dolls = pageDolls(doc);
  looks.forEach((look, i) => {
    const x = i * cellW;
    ctx.fillStyle = FLOOR;
    ctx.fillRect(x, 0, cellW - 6, 146);
    drawFace(ctx, look, x + 18, 4, 48);
    const drawable = dolls.figureDrawable(look);
    drawable.draw("down", 0, false, x + 26, 140 - drawable.h * SCALE, ctx, SCALE);
    ctx.fillStyle = "#c04040";
    ctx.fillRect(x, 140, cellW - 6, 1);
  });
  box.append(canvas);
  return box;
}

export function packsSection(doc: Document): HTMLElement {
  const out = doc.createElement("div");
  out.append(besideDolls(doc), ...builtInPacks.map((id) => packGrid(doc, id)));
  return out;
}

/** The lowest opaque row of a drawable drawn alone with its top row at y. */
function lowestRow(look: Look, direction: Direction, moving: boolean, frame: number, x: number, y: number, scale: number): number {
  const canvas = document.createElement("canvas");
  canvas.width = 200;
  canvas.height = 200;
  const ctx = canvas.getContext("2d", {willReadFrequently: true})!;
  pageDolls().figureDrawable(look).draw(direction, frame, moving, x, y, ctx, scale);
  const data = ctx.getImageData(0, 0, 200, 200).data;
  for (let row = 199; row >= 0; row--) for (let col = 0; col < 200; col++) if (data[(row * 200 + col) * 4 + 3]! > 0) return row;
  return -1;
}

/** For each pack and the paper doll, drawn by their drawables with their feet at one row: the lowest painted row. */
export function footRows(foot: number, scale: number): Record<string, number[]> {
  const out: Record<string, number[]> = {};
  const dolls = pageDolls();
  for (const id of ["", ...builtInPacks]) {
    const look: Look = id ? {character: id} : {};
    const h = dolls.figureDrawable(look).h;
    out[id || "doll"] = DIRECTIONS.flatMap((d) => [lowestRow(look, d, false, 0, 80, foot - h * scale, scale), lowestRow(look, d, true, 0, 80, foot - h * scale, scale)]);
  }
  return out;
}

/** A pack figure's recorded geometry, for the real shell's check that the sheet reads back. */
export function figureGeometry(id: string): {width: number; height: number; extraTop: number; extraSide: number; extents: unknown} | null {
  const f = pagePacks().packFigure(id, "down", "stand");
  return f === null ? null : {width: f.width, height: f.height, extraTop: f.extraTop, extraSide: f.extraSide, extents: f.extents};
}

/**
 * For the benchmark: ten pack actors drawn per frame (two of each pack and
 * two more shadows) at zoom 2, one packFigure cache miss, and the largest
 * sheet's decoding.
 */
export async function benchPacks(runs: number): Promise<{frame: number[]; miss: number[]; decode: number[]}> {
  await readyPacks();
  const packs = pagePacks();
  const canvas = document.createElement("canvas");
  canvas.width = 1280;
  canvas.height = 800;
  // Read back one dot after each frame, so the timing holds the drawing and not only its queueing.
  const ctx = canvas.getContext("2d", {willReadFrequently: false})!;
  ctx.imageSmoothingEnabled = false;
  const ids = [...builtInPacks, ...builtInPacks, "shadow", "shadow"];
  const frame: number[] = [];
  const miss: number[] = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    ids.forEach((id, k) => {
      const entry = packs.readyPack(id)!;
      const pack = entry.pack!;
      const action = pack.roles[(["idle", "walk", "play"] as const)[k % 3]!];
      drawPackFrame(ctx, entry, frameRect(pack, DIRECTIONS[(i + k) % 4]!, action, i * 16.7), 60 + k * 110, 300, 2);
    });
    ctx.getImageData(0, 0, 1, 1);
    frame.push(performance.now() - t);
    const entry = packs.readyPack(builtInPacks[i % 4])!;
    entry.figures.clear();
    const m = performance.now();
    packs.packFigure(entry.id, DIRECTIONS[i % 4]!, "stand");
    miss.push(performance.now() - m);
  }
  const decode: number[] = [];
  for (let i = 0; i < 5; i++) {
    const image = new Image();
    image.src = `assets/characters/shadow/sprites.png?${i}`;
    const t = performance.now();
    await image.decode();
    decode.push(performance.now() - t);
  }
  return {frame, miss, decode};
}
