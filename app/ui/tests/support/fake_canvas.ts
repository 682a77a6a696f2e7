import type {BitmapCanvas, TextEnv} from "../../src/gfx/text";

// Canvases for the text code in node: RGBA dots, source-over and source-in,
// and stand-in glyphs with known shapes. A text character is 6 dots wide: a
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
  fillStyle: unknown = "#000";
  textBaseline: CanvasTextBaseline = "alphabetic";
  globalCompositeOperation: GlobalCompositeOperation = "source-over";
  constructor(
    private readonly canvas: FakeCanvas,
    private readonly emojiWidth: number,
  ) {}

  fillText(text: string, x: number, y: number): void {
    if (!Number.isInteger(x) || !Number.isInteger(y)) throw new Error(`text placed between dots at ${x}, ${y}`);
    if (this.font.includes("Emoji")) {
      for (let dy = 1; dy <= 10; dy++) for (let dx = 0; dx < this.emojiWidth; dx++) this.canvas.set(x + dx, y - dy, [...EMOJI_COLOUR, 255]);
      return;
    }
    const [r, g, b] = parseColour(this.fillStyle);
    Array.from(text).forEach((c, i) => {
      if (c === " ") return;
      const x0 = x + i * CHAR_WIDTH;
      for (let dy = 1; dy <= 9; dy++) {
        this.canvas.set(x0, y - dy, [r, g, b, 100]);
        for (let dx = 1; dx <= 4; dx++) this.canvas.set(x0 + dx, y - dy, [r, g, b, 255]);
      }
    });
  }

  fillRect(x: number, y: number, w: number, h: number): void {
    const colour = parseColour(this.fillStyle);
    for (let yy = y; yy < y + h; yy++) {
      for (let xx = x; xx < x + w; xx++) {
        if (this.globalCompositeOperation === "source-in") {
          const alpha = this.canvas.at(xx, yy)[3];
          this.canvas.set(xx, yy, alpha === 0 ? [0, 0, 0, 0] : [colour[0], colour[1], colour[2], alpha]);
        } else {
          this.canvas.set(xx, yy, colour);
        }
      }
    }
  }

  drawImage(image: FakeCanvas, dx: number, dy: number): void {
    if (this.globalCompositeOperation !== "source-over") throw new Error("the fake draws images source-over only");
    for (let y = 0; y < image.height; y++) {
      for (let x = 0; x < image.width; x++) {
        const dot = image.at(x, y);
        if (dot[3] === 255) this.canvas.set(x + dx, y + dy, dot);
        else if (dot[3] !== 0) throw new Error("the fake draws one-bit images only");
      }
    }
  }

  getImageData(x: number, y: number, w: number, h: number): {data: Uint8ClampedArray; width: number; height: number} {
    if (x !== 0 || y !== 0 || w !== this.canvas.width || h !== this.canvas.height) throw new Error("the fake reads whole canvases");
    return {data: new Uint8ClampedArray(this.canvas.data), width: w, height: h};
  }

  putImageData(image: {data: Uint8ClampedArray}, x: number, y: number): void {
    if (x !== 0 || y !== 0) throw new Error("the fake writes whole canvases");
    this.canvas.data.set(image.data);
  }
}

export interface FakeTextEnv extends TextEnv {
  made: FakeCanvas[];
  measured: number;
}

/** Text 6 dots a character, an emoji emojiWidth (fractional allowed). */
export function fakeTextEnv(emojiWidth = 12): FakeTextEnv {
  const env: FakeTextEnv = {
    made: [],
    measured: 0,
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
