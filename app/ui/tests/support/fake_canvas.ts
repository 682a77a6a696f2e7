import type {BitmapCanvas, TextBitmap, TextEnv} from "../../src/gfx/text";

// Canvases for the text code in node: RGBA dots read and written whole, and
// stand-in glyphs with known shapes. A text character is 6 dots wide: a
// faint fringe column (alpha 100, below the threshold) then four solid
// columns over the nine rows above the baseline. An emoji is one solid
// orange block of its width, whatever the fill colour.
export const CHAR_WIDTH = 6;
export const EMOJI_COLOUR: [number, number, number] = [255, 160, 0];

function parseColour(style: unknown): [number, number, number, number] {
  const s = String(style);
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(s);
  if (short) return [parseInt(short[1]! + short[1]!, 16), parseInt(short[2]! + short[2]!, 16), parseInt(short[3]! + short[3]!, 16), 255];
  const long = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(s);
  if (long) return [parseInt(long[1]!, 16), parseInt(long[2]!, 16), parseInt(long[3]!, 16), 255];
  throw new Error(`the fake canvas takes #rgb and #rrggbb colours, not ${s}`);
}

export class FakeCanvas implements BitmapCanvas {
  readonly data: Uint8ClampedArray;
  private readonly ctx: FakeContext;
  constructor(
    public width: number,
    public height: number,
    emojiWidth: number,
  ) {
    this.data = new Uint8ClampedArray(width * height * 4);
    this.ctx = new FakeContext(this, emojiWidth);
  }
  getContext(): FakeContext {
    return this.ctx;
  }
  /** [r, g, b, a] of one dot; outside the canvas is transparent. */
  at(x: number, y: number): [number, number, number, number] {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return [0, 0, 0, 0];
    const i = (y * this.width + x) * 4;
    return [this.data[i]!, this.data[i + 1]!, this.data[i + 2]!, this.data[i + 3]!];
  }
  set(x: number, y: number, rgba: readonly number[]): void {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return;
    this.data.set(rgba, (y * this.width + x) * 4);
  }
}

class FakeContext {
  font = "10px sans-serif";
  textBaseline: CanvasTextBaseline = "alphabetic";
  private style = "#000000";
  constructor(
    private readonly canvas: FakeCanvas,
    private readonly emojiWidth: number,
  ) {}

  /** Read back as a browser does: "#rrggbb", an invalid colour ignored. */
  get fillStyle(): unknown {
    return this.style;
  }
  set fillStyle(value: unknown) {
    const s = String(value);
    const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(s);
    if (short) this.style = `#${short[1]!.repeat(2)}${short[2]!.repeat(2)}${short[3]!.repeat(2)}`.toLowerCase();
    else if (/^#[0-9a-f]{6}$/i.test(s)) this.style = s.toLowerCase();
  }

  fillText(text: string, x: number, y: number): void {
    if (!Number.isInteger(x) || !Number.isInteger(y)) throw new Error(`text placed between dots at ${x}, ${y}`);
    if (this.font.includes("Emoji")) {
      for (let dy = 1; dy <= 10; dy++) for (let dx = 0; dx < this.emojiWidth; dx++) this.canvas.set(x + dx, y - dy, [...EMOJI_COLOUR, 255]);
      return;
    }
    const [r, g, b] = parseColour(this.style);
    Array.from(text).forEach((c, i) => {
      if (c === " ") return;
      const x0 = x + i * CHAR_WIDTH;
      for (let dy = 1; dy <= 9; dy++) {
        this.canvas.set(x0, y - dy, [r, g, b, 100]);
        for (let dx = 1; dx <= 4; dx++) this.canvas.set(x0 + dx, y - dy, [r, g, b, 255]);
      }
    });
  }

  clearRect(x: number, y: number, w: number, h: number): void {
    for (let yy = y; yy < y + h; yy++) for (let xx = x; xx < x + w; xx++) this.canvas.set(xx, yy, [0, 0, 0, 0]);
  }

  createImageData(w: number, h: number): {data: Uint8ClampedArray; width: number; height: number} {
    return {data: new Uint8ClampedArray(w * h * 4), width: w, height: h};
  }

  getImageData(x: number, y: number, w: number, h: number): {data: Uint8ClampedArray; width: number; height: number} {
    const out = this.createImageData(w, h);
    for (let yy = 0; yy < h; yy++) for (let xx = 0; xx < w; xx++) out.data.set(this.canvas.at(x + xx, y + yy), (yy * w + xx) * 4);
    return out;
  }

  putImageData(image: {data: Uint8ClampedArray; width: number; height: number}, x: number, y: number): void {
    for (let yy = 0; yy < image.height; yy++) {
      for (let xx = 0; xx < image.width; xx++) {
        const at = (yy * image.width + xx) * 4;
        this.canvas.set(x + xx, y + yy, Array.from(image.data.subarray(at, at + 4)));
      }
    }
  }
}

/** [r, g, b, a] of dot (x, y) of a bitmap. */
export function bitmapDot(bmp: TextBitmap, x: number, y: number): [number, number, number, number] {
  return (bmp.canvas as FakeCanvas).at(x, y);
}

export interface FakeTextEnv extends TextEnv {
  made: FakeCanvas[];
  measured: number;
  forgotten: number;
}

/** Text 6 dots a character, an emoji emojiWidth (fractional allowed). */
export function fakeTextEnv(emojiWidth = 12): FakeTextEnv {
  const env: FakeTextEnv = {
    made: [],
    measured: 0,
    forgotten: 0,
    forget() {
      env.forgotten++;
    },
    canvas(width, height) {
      const canvas = new FakeCanvas(width, height, Math.ceil(emojiWidth));
      env.made.push(canvas);
      return canvas;
    },
    measure(text, font) {
      env.measured++;
      return font.includes("Emoji") ? emojiWidth : Array.from(text).length * CHAR_WIDTH;
    },
  };
  return env;
}

export interface Recorded {
  calls: string[];
  draws: Array<{image: unknown; x: number; y: number; w: number; h: number; smoothing: boolean; transform: string}>;
}

/** A world context that records what drawText asks of it. */
export function recordingContext(): Recorded & {
  save(): void;
  restore(): void;
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number): void;
  imageSmoothingEnabled: boolean;
  drawImage(image: unknown, x: number, y: number, w: number, h: number): void;
  transform(): string;
} {
  const stack: Array<{smoothing: boolean; transform: string}> = [];
  let transform = "2,0,0,2,7,9";
  const ctx = {
    calls: [] as string[],
    draws: [] as Recorded["draws"],
    imageSmoothingEnabled: true,
    save() {
      ctx.calls.push("save");
      stack.push({smoothing: ctx.imageSmoothingEnabled, transform});
    },
    restore() {
      ctx.calls.push("restore");
      const top = stack.pop();
      if (top === undefined) throw new Error("restore without save");
      ctx.imageSmoothingEnabled = top.smoothing;
      transform = top.transform;
    },
    setTransform(a: number, b: number, c: number, d: number, e: number, f: number) {
      ctx.calls.push("setTransform");
      transform = [a, b, c, d, e, f].join(",");
    },
    drawImage(image: unknown, x: number, y: number, w: number, h: number) {
      ctx.calls.push("drawImage");
      ctx.draws.push({image, x, y, w, h, smoothing: ctx.imageSmoothingEnabled, transform});
    },
    transform: () => transform,
  };
  return ctx;
}
