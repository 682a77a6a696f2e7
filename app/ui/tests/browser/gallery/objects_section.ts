// The gallery's objects section: every catalogue row at ×3 with its id and
// name, unlit beside lit, every flame and rock frame, the state sprites (the
// mixer with 0, 1, 3 and 10 channels, the machine's states), and the painted
// rug and sofas beside the records that replace them. Also what the browser
// tests read back: registry canvases against their rasters, and every decor
// picture as the browser decodes it.
import {buildCatalogue, WALL_PICTURES, type Catalogue} from "../../../src/gfx/catalogue";
import {rasterCanvas} from "../../../src/gfx/canvas";
import {DECOR} from "../../../src/gfx/decor";
import {paintObject} from "../../../src/gfx/painter";
import type {Raster} from "../../../src/gfx/raster";
import {imagesLoaded, loadImage, setSprite, sprite, tileOf, TILE, type Drawable} from "../../../src/gfx/sprites";
import {
  backingKey,
  backingRaster,
  buildBaseSprites,
  deskRaster,
  metronomeRaster,
  mixerRaster,
  paintBacking,
  paintMixer,
  wardrobeRaster,
  type BackingState,
  type MixerRow,
} from "../../../src/gfx/state_sprites";
import {drawText, pageText} from "../../../src/gfx/text";

const SCALE = 3;
const FLOOR = "#e9e3d4";

export function mixerRows(n: number): MixerRow[] {
  const levels: [number, boolean, boolean][] = [
    [-60, false, false],
    [-30, false, false],
    [0, false, true],
    [24, false, false],
    [6, true, false],
  ];
  return Array.from({length: n}, (_, i) => ({key: `m${i}`, db: levels[i % 5]![0], mute: levels[i % 5]![1], solo: levels[i % 5]![2]}));
}

export const BACKING_STATES: BackingState[] = [
  {file: false, playing: false, head: null},
  {file: true, playing: false, head: null},
  {file: true, playing: true, head: 0},
  {file: true, playing: true, head: 12},
];

let built: Catalogue | null = null;

/** The base sprites and the catalogue, with every decor picture decoded. */
export async function prepareObjects(): Promise<{catalogue: Catalogue; failed: string[]}> {
  if (!built) {
    buildBaseSprites();
    built = buildCatalogue(loadImage, {decor: DECOR});
  }
  return {catalogue: built, failed: await imagesLoaded()};
}

interface Cell {
  /** One or more sprites, drawn side by side. */
  images: ({key: string; sx?: number; sy?: number; sw: number; sh: number} | null)[];
  lines: string[];
}

function cellCanvas(doc: Document, cell: Cell, scale: number): HTMLCanvasElement {
  const gap = 4;
  const picW = cell.images.reduce((w, im) => w + (im ? im.sw * scale : 16 * scale) + gap, -gap);
  const picH = Math.max(...cell.images.map((im) => (im ? im.sh * scale : 16 * scale)));
  const textW = Math.max(...cell.lines.map((l) => pageText().textWidth(l, 1)));
  const canvas = doc.createElement("canvas");
  canvas.width = Math.max(picW, textW) + 8;
  canvas.height = picH + 8 + cell.lines.length * 14;
  const ctx = canvas.getContext("2d")!;
  ctx.imageSmoothingEnabled = false;
  ctx.fillStyle = FLOOR;
  ctx.fillRect(0, 0, canvas.width, picH + 8);
  let x = 4;
  for (const im of cell.images) {
    const image = im && sprite(im.key);
    if (im && image) ctx.drawImage(image, im.sx ?? 0, im.sy ?? 0, im.sw, im.sh, x, 4 + picH - im.sh * scale, im.sw * scale, im.sh * scale);
    else {
      // Not painted here: a dashed box where it would be.
      ctx.strokeStyle = "#b0a890";
      ctx.setLineDash([3, 3]);
      ctx.strokeRect(x + 0.5, 4.5, (im?.sw ?? 16) * scale - 1, picH - 1);
    }
    x += (im ? im.sw * scale : 16 * scale) + gap;
  }
  cell.lines.forEach((line, i) => drawText(ctx, 1, line, 4, picH + 8 + 11 + i * 14, {color: i === 0 ? "#ffe066" : "#ddd"}));
  return canvas;
}

function group(doc: Document, title: string, cells: Cell[], scale = SCALE): HTMLElement {
  const box = doc.createElement("div");
  box.className = "objects-group";
  const label = doc.createElement("canvas");
  label.width = pageText().textWidth(title, 1) + 4;
  label.height = 16;
  drawText(label.getContext("2d")!, 1, title, 0, 11, {color: "#8a8a99"});
  const row = doc.createElement("div");
  row.className = "objects-row";
  for (const cell of cells) row.append(cellCanvas(doc, cell, scale));
  box.append(label, row);
  return box;
}

/** The section's content; call after prepareObjects(). */
export function objectsSection(doc: Document, catalogue: Catalogue): HTMLElement {
  const out = doc.createElement("div");
  const rows = [...catalogue.values()];
  out.append(
    group(
      doc,
      `目錄 catalogue: ${rows.length} rows at ×3 (dashed: the world frame paints it)`,
      rows.map((r) => ({
        images: [{key: r.img, sx: r.sx, sy: r.sy, sw: r.sw, sh: r.sh}, ...(r.imgOff ? [{key: r.imgOff, sw: r.sw, sh: r.sh}] : [])],
        lines: [r.id, `${r.name} ${r.sw}×${r.sh} ${r.layer}${r.imgOff ? " 亮/暗" : ""}${r.selectable === false ? " 不可選" : ""}${r.builtin === false ? " 禮物" : ""}`],
      })),
    ),
  );
  for (const r of rows.filter((row) => row.frames)) {
    const f = r.frames!;
    out.append(
      group(
        doc,
        `${r.id}: ${f.count} frames of ${f.w}×${f.h}, ${f.ms} ms`,
        Array.from({length: f.count}, (_, i) => ({
          images: [{key: f.img, sx: (i % f.columns) * f.w, sy: Math.floor(i / f.columns) * f.h, sw: f.w, sh: f.h}],
          lines: [`${i}`],
        })),
        2,
      ),
    );
  }
  for (const r of rows.filter((row) => row.rock)) {
    const k = r.rock!;
    out.append(
      group(
        doc,
        `${r.id}: ${k.frames} rock frames of ${k.w}×${k.h}, ${k.ms} ms, visible ${k.vis[0]}–${k.vis[1]}`,
        Array.from({length: k.frames}, (_, i) => ({images: [{key: k.img, sx: i * k.w, sw: k.w, sh: k.h}], lines: [`${i}`]})),
        2,
      ),
    );
  }
  const mixers = [0, 1, 3, 10].map((n) => {
    paintMixer(mixerRows(n));
    const key = `gallery-mixer-${n}`;
    galleryCopy(doc, "mixer", key);
    return {images: [{key, sw: 32, sh: 32}], lines: [`mixer ${n}`]};
  });
  paintMixer([]);
  const machines = BACKING_STATES.map((s) => {
    const key = backingKey(s);
    paintBacking(key, s);
    return {images: [{key, sw: 32, sh: 32}], lines: [key]};
  });
  out.append(
    group(doc, "狀態 state sprites", [
      ...[0, 1, 2, 3, 4].map((n) => ({images: [{key: `metronome-${n}`, sw: 16, sh: 32}], lines: [`metronome-${n}`]})),
      ...[0, 1, 2, 3].map((n) => ({images: [{key: `desk-${n}`, sw: 32, sh: 32}], lines: [`desk-${n}`]})),
      {images: [{key: "wardrobe-big", sw: 48, sh: 48}], lines: ["wardrobe-big"]},
      ...mixers,
      {images: [{key: "pgm-idle", sw: 32, sh: 32}], lines: ["pgm-idle"]},
      ...machines,
    ]),
  );
  out.append(
    group(
      doc,
      "畫的 painted, beside the record that replaces it",
      (
        [
          ["sofa-slate", 48, 26],
          ["armchair-slate", 16, 18],
          ["rug-purple", 64, 48],
        ] as const
      ).map(([id, w, h]) => {
        const r = catalogue.get(id)!;
        return {images: [{key: `original-${id}`, sw: w, sh: h}, {key: r.img, sw: r.sw, sh: r.sh}], lines: [id, `${w}×${h} → ${r.sw}×${r.sh}`]};
      }),
    ),
  );
  out.append(
    group(
      doc,
      "牆上小畫 wall pictures",
      Object.entries(WALL_PICTURES).map(([name, [w, h]]) => ({images: [{key: `wall-art-${name}`, sw: w, sh: h}], lines: [name]})),
    ),
  );
  return out;
}

/** Keeps a copy of a sprite's current canvas under another key, for the states the gallery shows together. */
function galleryCopy(doc: Document, from: string, to: string): void {
  const image = sprite(from) as HTMLCanvasElement;
  const copy = doc.createElement("canvas");
  copy.width = image.width;
  copy.height = image.height;
  copy.getContext("2d")!.drawImage(image, 0, 0);
  setSprite(to, copy);
}

function readBack(image: Drawable, w: number, h: number, sx = 0, sy = 0): Uint8ClampedArray {
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext("2d", {willReadFrequently: true})!;
  ctx.drawImage(image, sx, sy, w, h, 0, 0, w, h);
  return ctx.getImageData(0, 0, w, h).data;
}

function differs(a: Uint8ClampedArray, b: Raster): number {
  let n = 0;
  for (let i = 0; i < a.length; i += 4) {
    const same = b.data[i + 3] === 0 ? a[i + 3] === 0 : a[i] === b.data[i] && a[i + 1] === b.data[i + 1] && a[i + 2] === b.data[i + 2] && a[i + 3] === b.data[i + 3];
    if (!same) n++;
  }
  return n;
}

/** Each registry canvas against the raster it was made from, and its tiles through the tile cache: the keys whose dots differ. */
export function canvasesMatchRasters(): string[] {
  const expect: [string, Raster][] = [
    ...[0, 1, 2, 3, 4].map((n): [string, Raster] => [`metronome-${n}`, metronomeRaster(n)]),
    ...[0, 1, 2, 3].map((n): [string, Raster] => [`desk-${n}`, deskRaster(n)]),
    ["wardrobe-big", wardrobeRaster()],
    ["pgm-idle", backingRaster({file: false, playing: false, head: null})],
    ["original-drums", paintObject("drums", 32, 32)],
    ["original-rug-purple", paintObject("rug-purple", 64, 48)],
    ["wall-art-notice-board", paintObject("wall-notice-board", 32, 32)],
  ];
  paintMixer(mixerRows(10));
  expect.push(["mixer", mixerRaster(mixerRows(10))]);
  const faults: string[] = [];
  for (const [key, raster] of expect) {
    const image = sprite(key);
    if (!image) {
      faults.push(`${key}: missing`);
      continue;
    }
    const n = differs(readBack(image, raster.width, raster.height), raster);
    if (n) faults.push(`${key}: ${n} dots differ`);
    // Every whole tile, cut by the tile cache, and cut only once.
    for (let ty = 0; ty < Math.floor(raster.height / TILE); ty++) {
      for (let tx = 0; tx < Math.floor(raster.width / TILE); tx++) {
        const tile = tileOf(image, tx, ty);
        if (tileOf(image, tx, ty) !== tile) faults.push(`${key} tile ${tx},${ty}: cut twice`);
        const m = differs(readBack(tile, TILE, TILE), raster.crop(tx * TILE, ty * TILE, TILE, TILE));
        if (m) faults.push(`${key} tile ${tx},${ty}: ${m} dots differ`);
      }
    }
  }
  paintMixer([]);
  return faults;
}

/** Every decor picture as the browser decoded it: its size, the size the record gives it, and its alpha levels. */
export function decodedPictures(catalogue: Catalogue): {key: string; size: [number, number]; want: [number, number]; alphas: number[]}[] {
  const out: {key: string; size: [number, number]; want: [number, number]; alphas: number[]}[] = [];
  for (const r of catalogue.values()) {
    if (!r.img.startsWith("furniture-")) continue;
    const pictures: [string, number, number][] = [[r.img, r.sw, r.sh]];
    if (r.imgOff) pictures.push([r.imgOff, r.sw, r.sh]);
    if (r.frames) pictures.push([r.frames.img, r.frames.columns * r.frames.w, Math.ceil(r.frames.count / r.frames.columns) * r.frames.h]);
    if (r.rock) pictures.push([r.rock.img, r.rock.frames * r.rock.w, r.rock.h]);
    for (const [key, w, h] of pictures) {
      const image = sprite(key) as HTMLImageElement | undefined;
      const size: [number, number] = image ? [image.naturalWidth, image.naturalHeight] : [0, 0];
      const alphas = new Set<number>();
      if (image) {
        const data = readBack(image, size[0], size[1]);
        for (let i = 3; i < data.length; i += 4) alphas.add(data[i]!);
      }
      out.push({key, size, want: [w, h], alphas: [...alphas].sort((a, b) => a - b)});
    }
  }
  return out;
}

/** For the benchmark: ms per call of each state repaint, sorted. */
export function benchRepaints(calls: number): {mixer: number[]; backing: number[]} {
  const rows = [mixerRows(10), mixerRows(10).map((r) => ({...r, db: r.db - 3}))];
  const mixer: number[] = [];
  const backing: number[] = [];
  for (let i = 0; i < calls; i++) {
    let t0 = performance.now();
    paintMixer(rows[i % 2]!);
    mixer.push(performance.now() - t0);
    const state = {file: true, playing: true, head: i % 17};
    t0 = performance.now();
    paintBacking(backingKey(state), state);
    backing.push(performance.now() - t0);
  }
  paintMixer([]);
  return {mixer: mixer.sort((a, b) => a - b), backing: backing.sort((a, b) => a - b)};
}

/** For the benchmark: ms to decode every decor picture afresh, as loadImage does, and to paint the start-up and catalogue sprites. */
export async function benchDecode(): Promise<{decode: number; pictures: number; paint: number}> {
  const uris = DECOR.furniture.flatMap((f) => [f.data, f.dataOff, f.frames?.data, f.rock?.data].filter((u): u is string => !!u));
  let t0 = performance.now();
  await Promise.all(
    uris.map((uri) => {
      const image = new Image();
      image.src = uri;
      return image.decode();
    }),
  );
  const decode = performance.now() - t0;
  t0 = performance.now();
  buildBaseSprites();
  for (const [id, w, h] of [["drums", 32, 32], ["drums-blue", 32, 32], ["cymbal", 16, 32], ["bass", 16, 48], ["guitar-red", 16, 32], ["sofa-slate", 48, 26], ["armchair-slate", 16, 18], ["rug-purple", 64, 48]] as const) {
    setSprite(`bench-${id}`, rasterCanvas(paintObject(id, w, h)));
  }
  for (const [name, [w, h]] of Object.entries(WALL_PICTURES)) setSprite(`bench-wall-${name}`, rasterCanvas(paintObject(`wall-${name}`, w, h)));
  return {decode, pictures: uris.length, paint: performance.now() - t0};
}
