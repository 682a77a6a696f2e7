// The asset gallery's script: one section per drawn area, each labelled in the
// bitmap font, drawn once the font is in (or reported slow). The tests read
// the drawing back through window.__gallery; the WebKitGTK probe through
// window.__probe (the text section's lines, the packs' states and figures).
import {createBridge} from "../../../src/bridge/bridge";
import {systemClock} from "../../../src/core/clock";
import {drawText, FONT_LOG_TAG, loadFont, pageText, TEXT_FONT} from "../../../src/gfx/text";
import {findHost} from "../../../src/host/contract";
import {paintBacking, paintMixer} from "../../../src/gfx/state_sprites";
import {benchDecode, benchRepaints, canvasesMatchRasters, decodedPictures, mixerRows, objectsSection, prepareObjects} from "./objects_section";
import {alphasAtScale5, benchDolls, dollsSection} from "./dolls_section";
import {builtInPacks} from "../../../src/packs/packs";
import {benchPacks, figureGeometry, footRows, packsSection, readyPacks} from "./packs_section";
import {benchRoom, glowBeyondPicture, glowGroup, roomAt, roomsSection, texturesMatchRasters} from "./rooms_section";
import {htmlText, PROBE_LINES, SCALED_LINES, textSectionCanvas} from "./text_section";

const clock = systemClock(window);
const bridge = createBridge({host: findHost(window), clock});
const root = document.getElementById("gallery")!;

export interface Dots {
  width: number;
  height: number;
  /** One string a row: "#" a dot, "." none, "?" anything between. */
  rows: string[];
  alphas: number[];
}

function readDots(ctx: CanvasRenderingContext2D, width: number, height: number): Dots {
  const data = ctx.getImageData(0, 0, width, height).data;
  const rows: string[] = [];
  const alphas = new Set<number>();
  for (let y = 0; y < height; y++) {
    let row = "";
    for (let x = 0; x < width; x++) {
      const a = data[(y * width + x) * 4 + 3]!;
      alphas.add(a);
      row += a === 255 ? "#" : a === 0 ? "." : "?";
    }
    rows.push(row);
  }
  return {width, height, rows, alphas: [...alphas].sort((a, b) => a - b)};
}

/** text drawn by drawText at scale on a canvas of its own, its baseline 10 font dots down. */
function dots(text: string, scale: number, options: {outline?: string; color?: string} = {}): Dots {
  const bmp = pageText().bitmap(text, options.color ?? "#fff", options.outline ?? null);
  const canvas = document.createElement("canvas");
  canvas.width = bmp.width * scale;
  canvas.height = bmp.height * scale;
  const ctx = canvas.getContext("2d", {willReadFrequently: true})!;
  drawText(ctx, 1, text, bmp.pad * scale, (10 + bmp.pad) * scale, {scale, ...options});
  return readDots(ctx, canvas.width, canvas.height);
}

/** The cached bitmap's own dots, colours included. */
function bitmap(text: string, color: string, outline: string | null) {
  const bmp = pageText().bitmap(text, color, outline);
  const canvas = bmp.canvas as HTMLCanvasElement;
  const rgba = Array.from(canvas.getContext("2d")!.getImageData(0, 0, bmp.width, bmp.height).data);
  return {width: bmp.width, height: bmp.height, pad: bmp.pad, ink: bmp.ink, rgba};
}

function measure(text: string): number {
  const ctx = document.createElement("canvas").getContext("2d")!;
  ctx.font = TEXT_FONT;
  return ctx.measureText(text).width;
}

function section(id: string, title: string): HTMLElement {
  const box = document.createElement("section");
  box.id = id;
  const label = document.createElement("canvas");
  label.className = "label";
  const scale = 2;
  label.width = pageText().textWidth(title, scale) + 4;
  label.height = 14 * scale;
  drawText(label.getContext("2d")!, 1, title, 0, 10 * scale, {scale, color: "#ffe066"});
  box.append(label);
  root.append(box);
  return box;
}

/** The glow page (data-only="glow"): the glow items alone, for WebKitGTK's screenshot. */
async function drawGlow(): Promise<void> {
  root.replaceChildren();
  const glow = section("glow", "發光 Glow");
  const {catalogue, failed} = await prepareObjects();
  state.failed = failed;
  glow.append(glowGroup(document, catalogue, 1));
  const probe = {font: gallery.font(), failed, lit: glowBeyondPicture(true, catalogue), unlit: glowBeyondPicture(false, catalogue)};
  (window as unknown as {__probe: unknown}).__probe = probe;
}

async function draw(): Promise<void> {
  if (root.dataset.only === "glow") return drawGlow();
  root.replaceChildren();
  const text = section("text", "文字 Text");
  text.append(textSectionCanvas(document), htmlText(document));
  // The benchmark decodes the pictures first itself.
  if (location.search === "?bench") return;
  const objects = section("objects", "物件 Objects");
  const {catalogue, failed} = await prepareObjects();
  state.failed = failed;
  objects.append(objectsSection(document, catalogue));
  section("dolls", "紙娃娃 Dolls").append(dollsSection(document));
  section("rooms", "房間 Rooms").append(roomsSection(document, catalogue));
  await readyPacks();
  section("packs", "角色包 Packs").append(packsSection(document));
}

const catalogue = async () => (await prepareObjects()).catalogue;

const state = {drawn: 0, slow: [] as string[], failed: [] as string[]};
const gallery = {
  state,
  dots,
  bitmap,
  measure,
  draw,
  lines: SCALED_LINES,
  font: () => document.fonts.check(TEXT_FONT, "練團"),
  // For the benchmark: the page's own drawing call and its renderer.
  drawText,
  text: pageText(),
  objects: {
    canvasesMatchRasters,
    decoded: async () => decodedPictures((await prepareObjects()).catalogue),
    paintMixer,
    paintBacking,
    mixerRows,
    benchRepaints,
    benchDecode,
  },
  dolls: {alphasAtScale5, benchDolls},
  packs: {readyPacks, footRows, figureGeometry, benchPacks},
  rooms: {
    texturesMatchRasters,
    glowBeyond: async (lit: boolean) => glowBeyondPicture(lit, await catalogue()),
    roomAt: async (now: number) => roomAt(now, await catalogue()),
    bench: async (frames: number, theme: string) => benchRoom(frames, theme, await catalogue()),
  },
};
(window as unknown as {__gallery: typeof gallery}).__gallery = gallery;

// A face that came after the slow report: the sections again, in it.
document.fonts.addEventListener("loadingdone", () => {
  if (state.drawn > 0 && gallery.font()) void draw().then(() => state.drawn++);
});

void loadFont((text) => {
  state.slow.push(text);
  bridge.logError(FONT_LOG_TAG, text);
}, {clock, bridge}).then(async () => {
  await draw();
  state.drawn++;
  if (root.dataset.only === "glow") return;
  // The WebKitGTK probe's results: three sample lines as drawn at ×1–×3.
  const lines = PROBE_LINES.map((line) => ({text: line, scales: [1, 2, 3].map((s) => dots(line, s))}));
  // And the packs as the shell's scheme served them, measured through a canvas.
  const packs = await readyPacks();
  const figures = Object.fromEntries(builtInPacks.map((id) => [id, figureGeometry(id)]));
  (window as unknown as {__probe: unknown}).__probe = {font: gallery.font(), lines, packs, figures};
});
