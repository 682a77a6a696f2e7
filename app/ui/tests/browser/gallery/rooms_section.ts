// The gallery's rooms section: every theme's wall and floor and its room with
// the default layout lit, the neon face and the light string at ×4, the glow
// items unlit and lit at two pulse phases, flow frames, both effects over a
// room at four moments and their icons at 78 × 78. Also what the browser
// tests and the benchmark read back.
import {rasterCanvas} from "../../../src/gfx/canvas";
import {type Catalogue, type Placed} from "../../../src/gfx/catalogue";
import {drawEffect, drawObject, effectIcon, glowPulse, scenePreview} from "../../../src/gfx/objects";
import {cutsOff, EFFECTS} from "../../../src/gfx/placement";
import {sprite, tileOf, TILE} from "../../../src/gfx/sprites";
import {floorTexture, FLOW_COLUMNS, paintTextures, tileFor, wallTexture} from "../../../src/gfx/textures";
import {defaultLayout, THEMES, themeById} from "../../../src/gfx/themes";
import {drawText, pageText} from "../../../src/gfx/text";

const BACKDROP = "#2a2530";

/** The default layout with the lit furniture added where it walls nobody in. */
export function litLayout(theme: string, catalogue: Catalogue): Placed[] {
  const layout = defaultLayout(theme);
  for (const extra of [
    {id: "tube-fireplace", x: 1, y: 9},
    {id: "spectrum-floor-lamp", x: 0, y: 6},
    {id: "amber-turntable", x: 5, y: 9},
    {id: "campfire-small", x: 10, y: 9},
    {id: "campfire-large", x: 12, y: 9},
  ]) {
    if (catalogue.has(extra.id) && !cutsOff(layout, extra, catalogue)) layout.push(extra);
  }
  return layout;
}

const glowing = (catalogue: Catalogue) => [...catalogue.values()].filter((r) => r.glow && r.imgOff);

function figure(doc: Document, picture: CanvasImageSource & {width: number; height: number}, scale: number, lines: string[], crop?: [number, number, number, number]): HTMLCanvasElement {
  const [sx, sy, sw, sh] = crop ?? [0, 0, picture.width, picture.height];
  const textW = Math.max(...lines.map((l) => pageText().textWidth(l, 1)));
  const canvas = doc.createElement("canvas");
  canvas.width = Math.max(sw * scale, textW) + 8;
  canvas.height = sh * scale + 8 + lines.length * 14;
  const ctx = canvas.getContext("2d")!;
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(picture, sx, sy, sw, sh, 4, 4, sw * scale, sh * scale);
  lines.forEach((line, i) => drawText(ctx, 1, line, 4, sh * scale + 8 + 11 + i * 14, {color: i === 0 ? "#ffe066" : "#ddd"}));
  return canvas;
}

function group(doc: Document, title: string, items: HTMLElement[]): HTMLElement {
  const box = doc.createElement("div");
  box.className = "objects-group";
  const label = doc.createElement("canvas");
  label.width = pageText().textWidth(title, 1) + 4;
  label.height = 16;
  drawText(label.getContext("2d")!, 1, title, 0, 11, {color: "#8a8a99"});
  const row = doc.createElement("div");
  row.className = "objects-row";
  row.append(...items);
  box.append(label, row);
  return box;
}

function roomCanvas(doc: Document, theme: string, layout: Placed[], lit: string[], now: number | undefined, catalogue: Catalogue): HTMLCanvasElement {
  const canvas = doc.createElement("canvas");
  scenePreview(canvas, {now, theme, layout, lit, wallLit: true}, catalogue);
  return canvas;
}

/** Draws a glow item at ×s on a backdrop, lit or not, at a moment. */
function glowCanvas(doc: Document, id: string, lit: boolean, now: number, catalogue: Catalogue, backdrop: string | null = BACKDROP, s = 3): HTMLCanvasElement {
  const row = catalogue.get(id)!;
  const pad = 24;
  const canvas = doc.createElement("canvas");
  canvas.width = row.sw * s + 2 * pad * s;
  canvas.height = row.sh * s + 2 * pad * s;
  const ctx = canvas.getContext("2d", {willReadFrequently: true})!;
  ctx.imageSmoothingEnabled = false;
  if (backdrop) {
    ctx.fillStyle = backdrop;
    ctx.fillRect(0, 0, canvas.width, canvas.height);
  }
  drawObject(ctx, row, pad * s, pad * s, s, () => lit, glowPulse(now), row.img, now);
  return canvas;
}

/** The glow items unlit and lit at two pulse phases, at ×s. */
export function glowGroup(doc: Document, catalogue: Catalogue, s: number): HTMLElement {
  return group(
    doc,
    `發光 glow items ×${s}: unlit; lit at pulse 0 ms (0.7); lit at 1600 ms (1)`,
    glowing(catalogue).flatMap((r) => [
      figure(doc, glowCanvas(doc, r.id, false, 0, catalogue, BACKDROP, s), 1, [r.id, "unlit"]),
      figure(doc, glowCanvas(doc, r.id, true, 0, catalogue, BACKDROP, s), 1, ["lit 0 ms"]),
      figure(doc, glowCanvas(doc, r.id, true, 1600, catalogue, BACKDROP, s), 1, ["lit 1600 ms"]),
    ]),
  );
}

export function roomsSection(doc: Document, catalogue: Catalogue): HTMLElement {
  const out = doc.createElement("div");
  const lit = glowing(catalogue).map((r) => r.id);
  out.append(
    group(
      doc,
      "佈景 themes: wall and floor ×1, the room lit with its default layout and the lit furniture ×2",
      THEMES.map((t) => {
        const box = doc.createElement("div");
        box.className = "objects-row";
        const image = !t.palette;
        const wall = image ? (sprite(`space-wall-${t.id}`) as HTMLImageElement) : rasterCanvas(wallTexture(t));
        const floor = image ? (sprite(`space-floor-${t.id}`) as HTMLImageElement) : rasterCanvas(floorTexture(t));
        const textures = doc.createElement("div");
        textures.style.display = "flex";
        textures.style.flexDirection = "column";
        textures.append(figure(doc, wall, 1, [t.id, t.name]), figure(doc, floor, 1, [t.description]));
        if (image) textures.append(figure(doc, sprite(`space-wall-off-${t.id}`) as HTMLImageElement, 1, ["unlit wall"]));
        box.append(textures, figure(doc, roomCanvas(doc, t.id, litLayout(t.id, catalogue), lit, 0, catalogue), 2, [`${t.id} lit, drums ${t.drums}`]));
        return box;
      }),
    ),
  );
  const neon = rasterCanvas(wallTexture(themeById("neon-night")));
  const study = rasterCanvas(wallTexture(themeById("warm-study")));
  out.append(
    group(doc, "霓虹 neon face and 燈串 light string ×4", [
      figure(doc, neon, 4, ["neon-night"], [108, 6, 40, 40]),
      figure(doc, study, 4, ["warm-study"], [0, 0, 128, 32]),
      figure(doc, study, 4, [""], [128, 0, 128, 32]),
    ]),
  );
  out.append(glowGroup(doc, catalogue, 3));
  for (const id of ["amber-studio", "first-snow-studio"]) {
    const flow = sprite(`space-wall-flow-${id}`) as HTMLImageElement | undefined;
    if (!flow) continue;
    out.append(
      group(
        doc,
        `${id} flow frames 0, 20, 40, 60`,
        [0, 20, 40, 60].map((f) => figure(doc, flow, 1, [`${f}`], [(f % FLOW_COLUMNS) * 256, Math.floor(f / FLOW_COLUMNS) * 64, 256, 64])),
      ),
    );
  }
  for (const e of EFFECTS) {
    out.append(
      group(
        doc,
        `${e.id} ${e.name} at 0, 2, 4, 6 s over dark-rock`,
        [0, 2, 4, 6].map((t) => {
          const room = roomCanvas(doc, "dark-rock", defaultLayout("dark-rock"), [], undefined, catalogue);
          drawEffect(room.getContext("2d")!, e.id, t * 1000, {x: 0, y: 0, scale: 1, reducedMotion: false});
          return figure(doc, room, 1, [`${t} s`]);
        }),
      ),
    );
  }
  out.append(
    group(
      doc,
      "特效圖示 effect icons at 78 × 78",
      EFFECTS.map((e) => {
        const img = doc.createElement("img");
        img.src = effectIcon(e.id);
        img.width = 78;
        img.height = 78;
        img.alt = e.name;
        img.style.imageRendering = "pixelated";
        return img;
      }),
    ),
  );
  return out;
}

/** Themes whose generated wall or floor, put on a canvas, differs from its raster. */
export function texturesMatchRasters(): string[] {
  const faults: string[] = [];
  for (const t of THEMES.filter((th) => th.palette)) {
    for (const [name, raster] of [["wall", wallTexture(t)], ["floor", floorTexture(t)]] as const) {
      const canvas = rasterCanvas(raster);
      const data = canvas.getContext("2d")!.getImageData(0, 0, raster.width, raster.height).data;
      if (!data.every((v, i) => v === raster.data[i])) faults.push(`${t.id} ${name}`);
    }
  }
  return faults;
}

/** Dots with any ink outside the fireplace's own picture, drawn lit or unlit on a clear canvas. */
export function glowBeyondPicture(lit: boolean, catalogue: Catalogue): number {
  const canvas = glowCanvas(document, "tube-fireplace", lit, 1600, catalogue, null);
  const row = catalogue.get("tube-fireplace")!;
  const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
  const [x0, y0, x1, y1] = [72, 72, 72 + row.sw * 3, 72 + row.sh * 3];
  let outside = 0;
  for (let y = 0; y < canvas.height; y++) {
    for (let x = 0; x < canvas.width; x++) {
      if (x >= x0 && x < x1 && y >= y0 && y < y1) continue;
      if (data[(y * canvas.width + x) * 4 + 3]! > 0) outside++;
    }
  }
  return outside;
}

/** One room with everything that moves, at a moment, as bytes: the flowing wall, the lit furniture, snow. */
export function roomAt(now: number, catalogue: Catalogue): number[] {
  const room = roomCanvas(document, "amber-studio", litLayout("amber-studio", catalogue), glowing(catalogue).map((r) => r.id), now, catalogue);
  drawEffect(room.getContext("2d")!, "snow-fall", now, {x: 0, y: 0, scale: 1});
  return Array.from(room.getContext("2d")!.getImageData(0, 0, room.width, room.height).data);
}

/**
 * For the benchmark: ms per world frame of one room at scale 3 (768 × 480):
 * its 160 ground tiles, every glow item lit and pulsing, the snow; then ms
 * to paint each generated theme's textures on first use.
 */
export function benchRoom(frames: number, theme: string, catalogue: Catalogue): {frame: number[]; textures: number[]} {
  const s = 3;
  const canvas = document.createElement("canvas");
  canvas.width = 256 * s;
  canvas.height = 160 * s;
  document.body.append(canvas);
  const ctx = canvas.getContext("2d")!;
  ctx.imageSmoothingEnabled = false;
  const items = glowing(catalogue).map((r, i) => ({row: r, x: (1 + i * 3) * TILE * s, y: 7 * TILE * s}));
  const frame: number[] = [];
  for (let i = 0; i < frames; i++) {
    const now = 1000 + i * 16.7;
    const t0 = performance.now();
    for (let y = 0; y < 10; y++) {
      for (let x = 0; x < 16; x++) {
        const tile = tileFor(x, y, theme, now, true);
        const image = sprite(tile.key);
        if (!image) continue;
        if (tile.flow) ctx.drawImage(image, tile.x * TILE, tile.y * TILE, TILE, TILE, x * TILE * s, y * TILE * s, TILE * s, TILE * s);
        else ctx.drawImage(tileOf(image, tile.x, tile.y), x * TILE * s, y * TILE * s, TILE * s, TILE * s);
      }
    }
    const alpha = glowPulse(now);
    for (const it of items) drawObject(ctx, it.row, it.x, it.y, s, () => true, alpha, it.row.img, now);
    drawEffect(ctx, "snow-fall", now, {x: 0, y: 0, scale: s});
    // Reading a dot back waits for the drawing to be done, not only asked for.
    ctx.getImageData(0, 0, 1, 1);
    frame.push(performance.now() - t0);
  }
  canvas.remove();
  const textures = THEMES.filter((t) => t.palette).map((t) => {
    const t0 = performance.now();
    rasterCanvas(wallTexture(t));
    rasterCanvas(floorTexture(t));
    return performance.now() - t0;
  });
  // The registry's own first use, for the room drawn next.
  paintTextures("oat-sage");
  return {frame: frame.sort((a, b) => a - b), textures};
}
