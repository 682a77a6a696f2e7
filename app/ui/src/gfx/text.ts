// Canvas text: one-bit glyphs of the page's 12-px dot font, scaled by whole
// multiples so every dot stays square, with colour emoji in their own colours.
// A text is drawn once into a small bitmap per (text, colour, outline) and
// then only copied; the measuring and the canvases come from an environment
// that tests replace, so everything but the glyphs themselves runs in node.
import type {Clock} from "../core/clock";

/** Quoted: an unquoted family starting with a digit is an invalid font, silently ignored. */
export const TEXT_FONT = '12px "Cubic 11", sans-serif';
export const EMOJI_FONT = '12px "Noto Color Emoji"';
export const FONT_SAMPLE = "練團";
export const FONT_WAIT_MS = 3000;
export const FONT_LOG_TAG = "字型載入";
export const SLOW_FONT_TEXT = `${FONT_WAIT_MS / 1000} 秒都沒載好,改用系統字型`;
export const NO_FONT_TEXT = "Cubic 11 沒有載到,改用系統字型";
export const ELLIPSIS = "…";

/** Dots from the top of the text area to the baseline, and below it. */
export const ASCENT = 10;
export const DESCENT = 4;
/** A text at least this bright is a dot; anything fainter is none. */
const ALPHA_THRESHOLD = 128;
const CACHE_LIMIT = 800;

export interface BitmapContext {
  font: string;
  fillStyle: unknown;
  textBaseline: CanvasTextBaseline;
  globalCompositeOperation: GlobalCompositeOperation;
  fillText(text: string, x: number, y: number): void;
  fillRect(x: number, y: number, w: number, h: number): void;
  drawImage(image: never, dx: number, dy: number): void;
  getImageData(x: number, y: number, w: number, h: number): {data: Uint8ClampedArray};
  putImageData(image: never, dx: number, dy: number): void;
}

export interface BitmapCanvas {
  width: number;
  height: number;
  getContext(kind: "2d", options?: {willReadFrequently?: boolean}): unknown;
}

/** What the text needs from the platform: detached canvases and a measurer. */
export interface TextEnv {
  canvas(width: number, height: number): BitmapCanvas;
  /** The advance of text in font, in CSS pixels. */
  measure(text: string, font: string): number;
}

/** The context drawText draws on (the world canvas's, or a test's recording one). */
export interface DrawTarget {
  save(): void;
  restore(): void;
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number): void;
  imageSmoothingEnabled: boolean;
  drawImage(image: never, dx: number, dy: number, dw: number, dh: number): void;
}

/** The part of the document's FontFaceSet the loader uses. */
export interface FontLoader {
  load(font: string, text?: string): Promise<unknown[]>;
}

export interface FontDeps {
  clock: Clock;
  bridge: {logError(tag: string, error: unknown): void};
  fonts?: FontLoader;
}

export interface InkBox {
  l: number;
  r: number;
  t: number;
  b: number;
}

export interface TextBitmap {
  canvas: BitmapCanvas;
  width: number;
  height: number;
  /** 1 when outlined: the ring takes a dot on each side. */
  pad: number;
  ink: InkBox;
}

export interface Run {
  text: string;
  emoji: boolean;
  x: number;
  width: number;
}

export type Align = "left" | "center" | "right";

export interface DrawOptions {
  color?: string;
  scale?: number;
  align?: Align;
  outline?: string | null;
  round?: boolean;
  /** Places by the glyphs' ink: y is their visual middle, the align is of the ink. */
  ink?: boolean;
}

type SegmenterCtor = new (locale?: string, options?: {granularity: "grapheme"}) => {
  segment(text: string): Iterable<{segment: string}>;
};

const platformSegmenter = (globalThis.Intl as {Segmenter?: SegmenterCtor} | undefined)?.Segmenter;
const segmenter = platformSegmenter ? new platformSegmenter(undefined, {granularity: "grapheme"}) : null;

/** User-perceived characters where the platform can tell them, else code points. */
export function graphemes(text: string): string[] {
  if (segmenter === null) return Array.from(text);
  const out: string[] = [];
  for (const s of segmenter.segment(text)) out.push(s.segment);
  return out;
}

const EMOJI = /\p{Emoji_Presentation}|\u{FE0F}|\p{Regional_Indicator}|\u{20E3}/u;

export function isEmoji(grapheme: string): boolean {
  return EMOJI.test(grapheme);
}

/** Dots per font dot, a whole number of canvas dots per dot at any zoom. */
export function effectiveScale(base: number, scale = 1, round = false): number {
  const dots = round ? Math.round(scale * base) : Math.floor(scale * base + 0.001);
  return Math.max(1, dots) / base;
}

function threshold(data: Uint8ClampedArray): void {
  for (let i = 3; i < data.length; i += 4) data[i] = data[i]! >= ALPHA_THRESHOLD ? 255 : 0;
}

function context(canvas: BitmapCanvas): BitmapContext {
  const ctx = canvas.getContext("2d", {willReadFrequently: true}) as BitmapContext | null;
  if (ctx === null) throw new Error("no 2D context for a text bitmap");
  return ctx;
}

export class BitmapText {
  private readonly cache = new Map<string, TextBitmap>();
  private inkCentre: number | null = null;
  private offsetX = 0;
  private offsetY = 0;
  private noFaceLogged = false;

  constructor(private readonly env: TextEnv) {}

  /**
   * Waits for the dot font, but never longer than 3 s: after that the report
   * is made and the text draws with whatever the platform substitutes. A face
   * arriving later replaces the fallback's bitmaps.
   */
  loadFont(reportSlow: (text: string) => void, deps: FontDeps): Promise<void> {
    const fonts = deps.fonts ?? (globalThis as {document?: {fonts?: FontLoader}}).document?.fonts;
    return new Promise<void>((resolve) => {
      let settled = false;
      const finish = (): void => {
        if (settled) return;
        settled = true;
        deps.clock.clearTimeout(timer);
        resolve();
      };
      const timer = deps.clock.setTimeout(() => {
        if (settled) return;
        reportSlow(SLOW_FONT_TEXT);
        finish();
      }, FONT_WAIT_MS);
      const noFace = (error: unknown): void => {
        if (!this.noFaceLogged) {
          this.noFaceLogged = true;
          deps.bridge.logError(FONT_LOG_TAG, error);
        }
        finish();
      };
      if (fonts === undefined) {
        noFace(new Error(NO_FONT_TEXT));
        return;
      }
      let loading: Promise<unknown[]>;
      try {
        loading = fonts.load(TEXT_FONT, FONT_SAMPLE);
      } catch (error) {
        noFace(error);
        return;
      }
      loading.then(
        (faces) => {
          if (faces.length === 0) {
            noFace(new Error(NO_FONT_TEXT));
            return;
          }
          // Bitmaps made before the face came are the fallback's.
          this.clear();
          finish();
        },
        (error: unknown) => noFace(error),
      );
    });
  }

  /** Forgets every bitmap and the ink centre (a new face, or a test). */
  clear(): void {
    this.cache.clear();
    this.inkCentre = null;
  }

  cached(): number {
    return this.cache.size;
  }

  /**
   * Consecutive text graphemes as one run and each emoji as its own, each at
   * the widths before it. Widths are rounded up to whole dots: an emoji's
   * advance may be fractional, and text at a fractional x would be smoothed
   * and then thresholded into doubled stems.
   */
  runs(text: string): Run[] {
    const runs: Run[] = [];
    let pending = "";
    let x = 0;
    const close = (part: string, emoji: boolean): void => {
      const width = Math.ceil(this.env.measure(part, emoji ? EMOJI_FONT : TEXT_FONT) - 1e-6);
      runs.push({text: part, emoji, x, width: Math.max(0, width)});
      x += Math.max(0, width);
    };
    for (const g of graphemes(text)) {
      if (!isEmoji(g)) {
        pending += g;
        continue;
      }
      if (pending !== "") close(pending, false);
      pending = "";
      close(g, true);
    }
    if (pending !== "") close(pending, false);
    return runs;
  }

  private measuredWidth(text: string): number {
    const runs = this.runs(text);
    const last = runs[runs.length - 1];
    return last === undefined ? 0 : last.x + last.width;
  }

  /** The text's width in font dots times scale. */
  textWidth(text: string, scale = 1): number {
    return Math.ceil(this.measuredWidth(text)) * scale;
  }

  /** The text, or as much of it as fits with "…" (at least one grapheme). */
  shorten(text: string, maxWidth: number, scale = 1): string {
    if (this.textWidth(text, scale) <= maxWidth) return text;
    const parts = graphemes(text);
    for (let n = parts.length - 1; n >= 1; n--) {
      const candidate = parts.slice(0, n).join("") + ELLIPSIS;
      if (this.textWidth(candidate, scale) <= maxWidth) return candidate;
    }
    return (parts[0] ?? "") + ELLIPSIS;
  }

  /** The cached bitmap of text in color, outlined in outline when given. */
  bitmap(text: string, color: string, outline: string | null = null): TextBitmap {
    const key = `${text}\0${color}\0${outline ?? ""}`;
    const hit = this.cache.get(key);
    if (hit !== undefined) return hit;
    const made = this.render(text, color, outline);
    if (this.cache.size > CACHE_LIMIT) this.cache.clear();
    this.cache.set(key, made);
    return made;
  }

  private render(text: string, color: string, outline: string | null): TextBitmap {
    const pad = outline ? 1 : 0;
    const runs = this.runs(text);
    const last = runs[runs.length - 1];
    const width = Math.max(1, Math.ceil(last === undefined ? 0 : last.x + last.width)) + 2 * pad;
    const height = ASCENT + DESCENT + 2 * pad;

    const glyphs = this.env.canvas(width, height);
    const g = context(glyphs);
    g.font = TEXT_FONT;
    g.textBaseline = "alphabetic";
    g.fillStyle = "#fff";
    for (const run of runs) if (!run.emoji) g.fillText(run.text, pad + run.x, pad + ASCENT);
    const image = g.getImageData(0, 0, width, height);
    threshold(image.data);
    g.putImageData(image as never, 0, 0);
    const ink = inkBox(image.data, width, height);

    let emoji: BitmapCanvas | null = null;
    if (runs.some((run) => run.emoji)) {
      emoji = this.env.canvas(width, height);
      const e = context(emoji);
      e.font = EMOJI_FONT;
      e.textBaseline = "alphabetic";
      e.fillStyle = "#fff";
      for (const run of runs) if (run.emoji) e.fillText(run.text, pad + run.x, pad + ASCENT);
      const colours = e.getImageData(0, 0, width, height);
      threshold(colours.data);
      e.putImageData(colours as never, 0, 0);
    }

    // The glyphs take the colour in place: the outline below has already used
    // their shape, and nothing else reads them.
    let result = glyphs;
    let r = g;
    if (outline) {
      result = this.env.canvas(width, height);
      r = context(result);
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          if (dx === 0 && dy === 0) continue;
          r.drawImage(glyphs as never, dx, dy);
          if (emoji !== null) r.drawImage(emoji as never, dx, dy);
        }
      }
      fillShape(r, outline, width, height);
    }
    fillShape(g, color, width, height);
    if (outline) r.drawImage(glyphs as never, 0, 0);
    if (emoji !== null) r.drawImage(emoji as never, 0, 0);
    return {canvas: result, width, height, pad, ink};
  }

  /** Rows t..b of white "國": the middle that ink-placed text centres on. */
  private inkMiddle(): number {
    if (this.inkCentre === null) {
      const {ink} = this.bitmap("國", "#fff");
      this.inkCentre = (ink.t + ink.b + 1) / 2;
    }
    return this.inkCentre;
  }

  /** Added to every later drawText position (dialogs draw in their own coordinates). */
  setTextOffset(x: number, y: number): void {
    this.offsetX = x;
    this.offsetY = y;
  }

  /** Draws text at (x, y) in map units; base is canvas dots per map unit. */
  drawText(ctx: DrawTarget, base: number, text: string, x: number, y: number, options: DrawOptions = {}): void {
    if (text === "") return;
    const align = options.align ?? "left";
    const bmp = this.bitmap(text, options.color ?? "#fff", options.outline ?? null);
    const u = Math.round(effectiveScale(base, options.scale ?? 1, options.round ?? false) * base);
    const m = bmp.width * u;
    const h = (x + this.offsetX) * base;
    const baseline = (y + this.offsetY) * base;
    let left: number;
    let top: number;
    if (options.ink) {
      const inkWidth = (bmp.ink.r - bmp.ink.l + 1) * u;
      left = (align === "center" ? h - inkWidth / 2 : align === "right" ? h - inkWidth : h) - bmp.ink.l * u;
      top = baseline - (this.inkMiddle() + bmp.pad) * u;
    } else {
      left = align === "center" ? h - m / 2 : align === "right" ? h - m : h - bmp.pad * u;
      top = baseline - (ASCENT + bmp.pad) * u;
    }
    ctx.save();
    try {
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.imageSmoothingEnabled = false;
      ctx.drawImage(bmp.canvas as never, Math.round(left), Math.round(top), m, bmp.height * u);
    } finally {
      ctx.restore();
    }
  }
}

function fillShape(ctx: BitmapContext, colour: string, width: number, height: number): void {
  ctx.globalCompositeOperation = "source-in";
  ctx.fillStyle = colour;
  ctx.fillRect(0, 0, width, height);
  ctx.globalCompositeOperation = "source-over";
}

function inkBox(data: Uint8ClampedArray, width: number, height: number): InkBox {
  let l = width;
  let r = -1;
  let t = height;
  let b = -1;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (data[(y * width + x) * 4 + 3] === 0) continue;
      if (x < l) l = x;
      if (x > r) r = x;
      if (y < t) t = y;
      if (y > b) b = y;
    }
  }
  return r < 0 ? {l: 0, r: width - 1, t: 0, b: height - 1} : {l, r, t, b};
}

/** The browser's canvases, and widths from one scratch context never attached to the page. */
export function browserTextEnv(doc: Document = document): TextEnv {
  let scratch: CanvasRenderingContext2D | null = null;
  return {
    canvas(width, height) {
      const canvas = doc.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      return canvas;
    },
    measure(text, font) {
      if (scratch === null) {
        scratch = doc.createElement("canvas").getContext("2d");
        if (scratch === null) throw new Error("no 2D context for measuring text");
      }
      if (scratch.font !== font) scratch.font = font;
      return scratch.measureText(text).width;
    },
  };
}

let shared: BitmapText | null = null;

/** The page's one text renderer (its cache and text offset are page-wide). */
export function pageText(): BitmapText {
  if (shared === null) shared = new BitmapText(browserTextEnv());
  return shared;
}

export function loadFont(reportSlow: (text: string) => void, deps: FontDeps): Promise<void> {
  return pageText().loadFont(reportSlow, deps);
}
export function textWidth(text: string, scale = 1): number {
  return pageText().textWidth(text, scale);
}
export function shorten(text: string, maxWidth: number, scale = 1): string {
  return pageText().shorten(text, maxWidth, scale);
}
export function setTextOffset(x: number, y: number): void {
  pageText().setTextOffset(x, y);
}
export function drawText(ctx: DrawTarget, base: number, text: string, x: number, y: number, options?: DrawOptions): void {
  pageText().drawText(ctx, base, text, x, y, options);
}

/** The world canvas and its context, every world renderer's, looked up once as the script loads. */
export const game: HTMLCanvasElement | null =
  typeof document === "undefined" ? null : (document.getElementById("game") as HTMLCanvasElement | null);
export const gameContext: CanvasRenderingContext2D | null = game?.getContext("2d") ?? null;
