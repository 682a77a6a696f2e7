// One RGBA dot raster for the page, its build tools and its tests: the object
// pictures are painted here, so the same dots reach a canvas, a PNG and a test
// without a DOM. Colours are straight (not premultiplied) alpha, as ImageData
// and PNG keep them; every write composites source-over.

export type Rgba = readonly [number, number, number, number];

const colours = new Map<string, Rgba>();

function hex(s: string, from: number, len: number): number {
  const v = parseInt(s.slice(from, from + len), 16);
  return len === 1 ? v * 17 : v;
}

/** "#rgb", "#rrggbb", "#rrggbbaa" or "rgb(r,g,b)" (the themes' shade form). */
export function parseColour(colour: string): Rgba {
  const known = colours.get(colour);
  if (known) return known;
  let rgba: Rgba | null = null;
  if (/^#[0-9a-f]{3}$/i.test(colour)) rgba = [hex(colour, 1, 1), hex(colour, 2, 1), hex(colour, 3, 1), 255];
  else if (/^#[0-9a-f]{6}$/i.test(colour)) rgba = [hex(colour, 1, 2), hex(colour, 3, 2), hex(colour, 5, 2), 255];
  else if (/^#[0-9a-f]{8}$/i.test(colour)) rgba = [hex(colour, 1, 2), hex(colour, 3, 2), hex(colour, 5, 2), hex(colour, 7, 2)];
  else {
    const m = /^rgb\((\d{1,3}),(\d{1,3}),(\d{1,3})\)$/.exec(colour);
    if (m && [m[1], m[2], m[3]].every((v) => Number(v) <= 255)) rgba = [Number(m[1]), Number(m[2]), Number(m[3]), 255];
  }
  if (!rgba) throw new Error(`not a colour the raster takes: "${colour}"`);
  colours.set(colour, rgba);
  return rgba;
}

export class Raster {
  readonly data: Uint8ClampedArray;

  constructor(
    readonly width: number,
    readonly height: number,
    data?: Uint8ClampedArray,
  ) {
    if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0) {
      throw new Error(`a raster is whole dots, not ${width} × ${height}`);
    }
    if (data && data.length !== width * height * 4) throw new Error(`${data.length} bytes are not a ${width} × ${height} raster`);
    this.data = data ?? new Uint8ClampedArray(width * height * 4);
  }

  /** [r, g, b, a] of a dot; outside the raster is transparent. */
  at(x: number, y: number): Rgba {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return [0, 0, 0, 0];
    const i = (y * this.width + x) * 4;
    const d = this.data;
    return [d[i]!, d[i + 1]!, d[i + 2]!, d[i + 3]!];
  }

  /** The dot as "#rrggbb", or "" where it is transparent: for tests and tools. */
  hexAt(x: number, y: number): string {
    const [r, g, b, a] = this.at(x, y);
    if (a === 0) return "";
    const h = (r << 16) | (g << 8) | b;
    return `#${h.toString(16).padStart(6, "0")}${a === 255 ? "" : a.toString(16).padStart(2, "0")}`;
  }

  /** Composites one colour onto a dot, source-over; outside the raster nothing happens. */
  blend(x: number, y: number, rgba: Rgba): void {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return;
    const sa = rgba[3];
    if (sa === 0) return;
    const d = this.data;
    const i = (y * this.width + x) * 4;
    if (sa === 255) {
      d[i] = rgba[0];
      d[i + 1] = rgba[1];
      d[i + 2] = rgba[2];
      d[i + 3] = 255;
      return;
    }
    const s = sa / 255;
    const da = d[i + 3]! / 255;
    const oa = s + da * (1 - s);
    for (let c = 0; c < 3; c++) d[i + c] = Math.round((rgba[c]! * s + d[i + c]! * da * (1 - s)) / oa);
    d[i + 3] = Math.round(oa * 255);
  }

  /** Overwrites a dot, alpha included (no compositing): for the tools' masks. */
  put(x: number, y: number, rgba: Rgba): void {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height) return;
    const i = (y * this.width + x) * 4;
    const a = rgba[3];
    this.data[i] = a === 0 ? 0 : rgba[0];
    this.data[i + 1] = a === 0 ? 0 : rgba[1];
    this.data[i + 2] = a === 0 ? 0 : rgba[2];
    this.data[i + 3] = a;
  }

  dot(x: number, y: number, colour: string): this {
    this.blend(Math.floor(x), Math.floor(y), parseColour(colour));
    return this;
  }

  rect(x: number, y: number, w: number, h: number, colour: string): this {
    const rgba = parseColour(colour);
    const x0 = Math.max(0, Math.floor(x));
    const y0 = Math.max(0, Math.floor(y));
    const x1 = Math.min(this.width, Math.floor(x + w));
    const y1 = Math.min(this.height, Math.floor(y + h));
    for (let yy = y0; yy < y1; yy++) for (let xx = x0; xx < x1; xx++) this.blend(xx, yy, rgba);
    return this;
  }

  /**
   * An integer (Bresenham) line from end to end, a square brush of `width`
   * dots stamped at every step, each stamp composited in turn (so a
   * translucent line darkens where stamps overlap, as on a canvas stroked dot
   * by dot).
   */
  line(x0: number, y0: number, x1: number, y1: number, colour: string, width = 1): this {
    const rgba = parseColour(colour);
    let x = Math.round(x0);
    let y = Math.round(y0);
    const xe = Math.round(x1);
    const ye = Math.round(y1);
    const dx = Math.abs(xe - x);
    const dy = -Math.abs(ye - y);
    const stepX = x < xe ? 1 : -1;
    const stepY = y < ye ? 1 : -1;
    const half = Math.floor(width / 2);
    let err = dx + dy;
    for (;;) {
      for (let by = 0; by < width; by++) for (let bx = 0; bx < width; bx++) this.blend(x - half + bx, y - half + by, rgba);
      if (x === xe && y === ye) break;
      const e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x += stepX;
      }
      if (e2 <= dx) {
        err += dx;
        y += stepY;
      }
    }
    return this;
  }

  /**
   * Copies a rectangle of this raster onto `target` at (dx, dy), `scale` dots
   * for each (nearest neighbour), mirrored left to right when asked,
   * composited source-over and clipped to the target.
   */
  copyTo(
    target: Raster,
    dx: number,
    dy: number,
    options: {sx?: number; sy?: number; sw?: number; sh?: number; scale?: number; mirror?: boolean} = {},
  ): void {
    const sx = options.sx ?? 0;
    const sy = options.sy ?? 0;
    const sw = options.sw ?? this.width - sx;
    const sh = options.sh ?? this.height - sy;
    const scale = options.scale ?? 1;
    if (!Number.isInteger(scale) || scale < 1) throw new Error(`a raster copies at whole scales, not ${scale}`);
    const d = this.data;
    for (let y = 0; y < sh * scale; y++) {
      const ty = dy + y;
      if (ty < 0 || ty >= target.height) continue;
      const srcY = sy + Math.floor(y / scale);
      if (srcY < 0 || srcY >= this.height) continue;
      for (let x = 0; x < sw * scale; x++) {
        const tx = dx + x;
        if (tx < 0 || tx >= target.width) continue;
        const col = Math.floor(x / scale);
        const srcX = sx + (options.mirror ? sw - 1 - col : col);
        if (srcX < 0 || srcX >= this.width) continue;
        const i = (srcY * this.width + srcX) * 4;
        target.blend(tx, ty, [d[i]!, d[i + 1]!, d[i + 2]!, d[i + 3]!]);
      }
    }
  }

  /** A copy of a rectangle (or of all) of this raster. */
  crop(sx = 0, sy = 0, sw = this.width - sx, sh = this.height - sy): Raster {
    const out = new Raster(sw, sh);
    this.copyTo(out, 0, 0, {sx, sy, sw, sh});
    return out;
  }
}
