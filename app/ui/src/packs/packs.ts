// The character packs: the registry of the four built-in packs, their loader
// (schema, manifest and sheet, each failure in its own words, nothing retried),
// how a frame is picked and drawn, the pack figure in the paper doll's
// geometry, the avatar and how many figures fit in a width.
import type {Look} from "../look/look";
import {validateCharacterManifest, type CharacterManifest, type PackDirection, type PackRole} from "./manifest";

export const builtInPacks = ["shadow", "tophat-guitarist", "blues-guitarist", "beanie-bassist"] as const;

export const PACK_FOLDER = "assets/characters/";
export const SCHEMA_URL = `${PACK_FOLDER}manifest.schema.json`;

export const PACK_TEXTS = {
  schema: "角色包格式檔載入失敗",
  manifest: "角色描述載入失敗",
  id: "manifest 的 id 跟資料夾不同",
  image: "角色圖片載入失敗",
  size: "角色圖集尺寸不符",
  loading: "載入中…",
} as const;

/** The paper doll's figure canvas at scale 2: its width, height and foot row. */
const DOLL_W = 56;
const DOLL_H = 76;
const DOLL_FOOT = 74;
const DOLL_HALF_W = DOLL_W / 2;
const FIGURE_SCALE = 2;

export interface PackImage {
  readonly width: number;
  readonly height: number;
}

export interface PackContext<I> {
  imageSmoothingEnabled: boolean;
  imageSmoothingQuality?: "low" | "medium" | "high";
  drawImage(image: I, sx: number, sy: number, sw: number, sh: number, dx: number, dy: number, dw: number, dh: number): void;
}

export interface ScratchContext<I> extends PackContext<I> {
  getImageData(x: number, y: number, w: number, h: number): {readonly data: ArrayLike<number>};
}

/** How far the drawn dots reach from the foot anchor, in figure dots at scale 2. */
export interface Extents {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

export interface PackFigure {
  readonly width: number;
  readonly height: number;
  extraTop: number;
  extraSide: number;
  /** What the measurement found; null when the frame had no dots or they could not be read. */
  extents: Extents | null;
}

/** What the registry needs from the page: its fetches and its canvases. */
export interface PackEnv<I extends PackImage, S extends I> {
  fetchJson(url: string): Promise<unknown>;
  loadImage(url: string): Promise<I>;
  surface(width: number, height: number): S;
  context(surface: S): ScratchContext<I> | null;
}

export type PackState = "loading" | "ready" | "missing";

export interface PackEntry<I, S> {
  readonly id: string;
  readonly state: PackState;
  readonly pack: CharacterManifest | null;
  readonly image: I | null;
  readonly figures: Map<string, S & PackFigure>;
  readonly error: string;
}

export interface FrameRect {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
  anchor: readonly [number, number];
  scale: number;
}

function has(object: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key);
}

/** The source rectangle, anchor and scale of the frame an action shows after elapsedMs. */
export function frameRect(pack: CharacterManifest, direction: string, actionName: string, elapsedMs: number): FrameRect {
  let row = pack.directions.indexOf(direction as PackDirection);
  if (row < 0) row = Math.max(0, pack.directions.indexOf("down"));
  const action = has(pack.actions, actionName) ? pack.actions[actionName]! : pack.actions[pack.roles.idle]!;
  const entry = Math.floor(Math.max(0, elapsedMs) / action.frameMs) % action.frames.length;
  const column = action.frames[entry]!;
  const [w, h] = pack.cell;
  return {sx: column * w, sy: row * h, sw: w, sh: h, anchor: pack.anchors[row]!, scale: pack.gameBodyHeight / pack.bodyHeights[row]!};
}

/** Draws the frame with its foot anchor at (x, y). */
export function drawPackFrame<I>(context: PackContext<I>, entry: {image: I | null}, rect: FrameRect, x: number, y: number, scale: number): void {
  if (entry.image === null) return;
  const s = rect.scale * scale;
  context.drawImage(entry.image, rect.sx, rect.sy, rect.sw, rect.sh, Math.round(x - rect.anchor[0] * s), Math.round(y - rect.anchor[1] * s), rect.sw * s, rect.sh * s);
}

/** How many figures of the first action's first frame stand side by side in a width: 1 to most. */
export function figuresThatFit(pack: CharacterManifest, direction: string, width: number, most: number): number {
  const first = Object.keys(pack.actions)[0]!;
  const figureWidth = pack.cell[0] * frameRect(pack, direction, first, 0).scale;
  return Math.min(most, Math.max(1, Math.floor(width / figureWidth)));
}

export function packIdFromDirectoryId(text: unknown): string {
  return typeof text === "string" && text.startsWith("character.") ? text.slice(10) : "";
}

export function directoryIdForPack(id: string | null | undefined): string {
  return id ? `character.${id}` : "";
}

function isBuiltIn(id: string): boolean {
  return (builtInPacks as readonly string[]).includes(id);
}

export class PackRegistry<I extends PackImage, S extends I> {
  private readonly entries = new Map<string, PackEntry<I, S>>();
  private readonly loads = new Map<string, Promise<void>>();
  private schemaLoad: Promise<unknown> | null = null;
  /** Grows by one whenever an entry becomes ready or missing: part of screens' redraw signatures. */
  version = 0;
  /** Figures measured so far (cache misses), for tests and benchmarks. */
  measured = 0;

  constructor(
    private readonly env: PackEnv<I, S>,
    private readonly changed: () => void = () => undefined,
  ) {}

  getPack(id: string): PackEntry<I, S> {
    const kept = this.entries.get(id);
    if (kept !== undefined) return kept;
    if (!isBuiltIn(id)) return {id, state: "missing", pack: null, image: null, figures: new Map(), error: ""};
    const entry: PackEntry<I, S> = {id, state: "loading", pack: null, image: null, figures: new Map(), error: ""};
    this.entries.set(id, entry);
    this.loads.set(id, this.load(id));
    return entry;
  }

  readyPack(id: string | null | undefined): PackEntry<I, S> | null {
    if (!id) return null;
    const entry = this.getPack(id);
    return entry.state === "ready" ? entry : null;
  }

  packSignature(id: string | null | undefined): string {
    return id ? `${id}:${this.getPack(id).state}` : "";
  }

  packName(id: string): string {
    const entry = this.getPack(id);
    if (entry.state === "ready") return entry.pack!.name;
    return entry.state === "loading" ? PACK_TEXTS.loading : id;
  }

  packBodyHeight(id: string | null | undefined): number | null {
    const entry = this.readyPack(id);
    return entry === null ? null : Math.ceil(entry.pack!.gameBodyHeight);
  }

  /** Settles once the pack is ready or missing (tests and the gallery wait on it). */
  async settled(id: string): Promise<PackEntry<I, S>> {
    this.getPack(id);
    await this.loads.get(id);
    return this.getPack(id);
  }

  private schema(): Promise<unknown> {
    this.schemaLoad ??= this.env.fetchJson(SCHEMA_URL);
    return this.schemaLoad;
  }

  private async load(id: string): Promise<void> {
    const folder = `${PACK_FOLDER}${id}/`;
    let failure: string;
    try {
      failure = await this.tryLoad(id, folder);
    } catch {
      failure = PACK_TEXTS.image;
    }
    if (failure !== "") {
      this.entries.set(id, {id, state: "missing", pack: null, image: null, figures: new Map(), error: failure});
    }
    this.version += 1;
    this.changed();
  }

  /** Loads and stores the ready entry; answers "" then, else the failure text. */
  private async tryLoad(id: string, folder: string): Promise<string> {
    const [schema, manifest] = await Promise.allSettled([this.schema(), this.env.fetchJson(`${folder}manifest.json`)]);
    if (schema.status === "rejected") return PACK_TEXTS.schema;
    if (manifest.status === "rejected") return PACK_TEXTS.manifest;
    const problems = validateCharacterManifest(manifest.value, schema.value);
    if (problems.length > 0) return problems[0]!;
    const pack = manifest.value as CharacterManifest;
    if (pack.id !== id) return PACK_TEXTS.id;
    let image: I;
    try {
      image = await this.env.loadImage(`${folder}${pack.image}`);
    } catch {
      return PACK_TEXTS.image;
    }
    if (image.width !== pack.cell[0] * pack.columns || image.height !== pack.cell[1] * pack.directions.length) return PACK_TEXTS.size;
    this.entries.set(id, {id, state: "ready", pack, image, figures: new Map(), error: ""});
    return "";
  }

  /** The pack's figure in paper-doll geometry (feet on the doll's foot line), or null when not ready. */
  packFigure(id: string | null | undefined, direction: string, pose: string): (S & PackFigure) | null {
    const entry = this.readyPack(id);
    if (entry === null) return null;
    const pack = entry.pack!;
    const action = pack.roles[(pose === "stand" ? "idle" : "walk") satisfies PackRole];
    const frameMs = has(pack.actions, action) ? pack.actions[action]!.frameMs : 0;
    const elapsed = pose === "walkB" ? 2 * frameMs : 0;
    const key = `${direction}|${action}|${elapsed}`;
    const kept = entry.figures.get(key);
    if (kept !== undefined) return kept;
    this.measured += 1;
    const rect = frameRect(pack, direction, action, elapsed);
    const extents = this.measure(entry, rect);
    const extraSide = extents === null ? 0 : Math.max(0, Math.max(extents.left, extents.right) - DOLL_HALF_W);
    const extraTop = extents === null ? 0 : Math.max(0, extents.top - DOLL_FOOT);
    const figure = this.env.surface(DOLL_W + 2 * extraSide, DOLL_H + extraTop) as S & PackFigure;
    figure.extraTop = extraTop;
    figure.extraSide = extraSide;
    figure.extents = extents;
    const context = this.env.context(figure);
    if (context !== null) {
      context.imageSmoothingEnabled = false;
      drawPackFrame(context, entry, rect, figure.width / 2, extraTop + DOLL_FOOT, FIGURE_SCALE);
    }
    entry.figures.set(key, figure);
    return figure;
  }

  private measure(entry: PackEntry<I, S>, rect: FrameRect): Extents | null {
    const side = 2 * (Math.ceil(rect.sw * rect.scale * FIGURE_SCALE) + 2);
    const centre = side / 2;
    const scratch = this.env.surface(side, side);
    const context = this.env.context(scratch);
    if (context === null) return null;
    context.imageSmoothingEnabled = false;
    drawPackFrame(context, entry, rect, centre, centre, FIGURE_SCALE);
    let data: ArrayLike<number>;
    try {
      data = context.getImageData(0, 0, side, side).data;
    } catch {
      // A canvas the browser will not read back (a tainted sheet): no extents.
      return null;
    }
    let minX = side;
    let minY = side;
    let maxX = -1;
    let maxY = -1;
    for (let y = 0; y < side; y++) {
      for (let x = 0; x < side; x++) {
        if (data[(y * side + x) * 4 + 3]! === 0) continue;
        if (x < minX) minX = x;
        if (x > maxX) maxX = x;
        if (y < minY) minY = y;
        if (y > maxY) maxY = y;
      }
    }
    if (maxX < 0) return null;
    return {left: centre - minX, right: maxX + 1 - centre, top: centre - minY, bottom: maxY + 1 - centre};
  }

  /** Draws the look's pack avatar into a size × size square and answers true, or answers false. */
  drawPackAvatar(context: PackContext<I>, look: Look, x: number, y: number, size: number): boolean {
    const entry = this.readyPack(look.character);
    if (entry === null) return false;
    const pack = entry.pack!;
    const rect = frameRect(pack, pack.avatar.direction, "", 0);
    const column = pack.avatar.frame;
    const [cx, cy, cw, ch] = pack.avatar.crop;
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = "high";
    context.drawImage(entry.image!, column * pack.cell[0] + cx, rect.sy + cy, cw, ch, x, y, size, size);
    context.imageSmoothingEnabled = false;
    return true;
  }
}
