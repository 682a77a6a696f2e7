// Shapes and shading for dot art on a raster, shared by the page's object
// painters and the build's furniture generator so every object is drawn in
// one style: a shape is a mask, painted in a material of three shades (light
// from the top left) inside a one-dot dark outline.
import {parseColour, type Raster} from "./raster";

/** A material: highlight, body and shadow. */
export type Material = readonly [hi: string, base: string, lo: string];

/** The shared palette of the painted objects. */
export const INK = "#2a2533";
export const LINE = "#3a3a50";

export function shade(colour: string, delta: number): string {
  const [r, g, b] = parseColour(colour);
  const c = (v: number): number => Math.max(0, Math.min(255, Math.round(v + delta)));
  return `rgb(${c(r)},${c(g)},${c(b)})`;
}

/** A material from one body colour: lighter above-left, darker below-right. */
export function material(base: string, step = 24): Material {
  return [shade(base, step), base, shade(base, -step)];
}

export class Mask {
  readonly bits: Uint8Array;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.bits = new Uint8Array(width * height);
  }

  has(x: number, y: number): boolean {
    return x >= 0 && y >= 0 && x < this.width && y < this.height && this.bits[y * this.width + x] === 1;
  }

  set(x: number, y: number, on = true): this {
    x = Math.round(x);
    y = Math.round(y);
    if (x >= 0 && y >= 0 && x < this.width && y < this.height) this.bits[y * this.width + x] = on ? 1 : 0;
    return this;
  }

  rect(x: number, y: number, w: number, h: number, on = true): this {
    for (let yy = y; yy < y + h; yy++) for (let xx = x; xx < x + w; xx++) this.set(xx, yy, on);
    return this;
  }

  /** A filled ellipse centred on (cx, cy) (half-dots allowed) with radii rx, ry. */
  ellipse(cx: number, cy: number, rx: number, ry: number, on = true): this {
    for (let y = Math.floor(cy - ry); y <= Math.ceil(cy + ry); y++) {
      for (let x = Math.floor(cx - rx); x <= Math.ceil(cx + rx); x++) {
        const dx = (x + 0.5 - (cx + 0.5)) / (rx + 0.25);
        const dy = (y + 0.5 - (cy + 0.5)) / (ry + 0.25);
        if (dx * dx + dy * dy <= 1) this.set(x, y, on);
      }
    }
    return this;
  }

  /** A filled polygon (even-odd, dot centres inside). */
  poly(points: readonly (readonly [number, number])[], on = true): this {
    for (let y = 0; y < this.height; y++) {
      const cy = y + 0.5;
      const xs: number[] = [];
      for (let i = 0; i < points.length; i++) {
        const [x0, y0] = points[i]!;
        const [x1, y1] = points[(i + 1) % points.length]!;
        if (y0 <= cy !== y1 <= cy) xs.push(x0 + ((cy - y0) * (x1 - x0)) / (y1 - y0));
      }
      xs.sort((a, b) => a - b);
      for (let i = 0; i + 1 < xs.length; i += 2) {
        for (let x = Math.ceil(xs[i]! - 0.5); x + 0.5 <= xs[i + 1]!; x++) this.set(x, y, on);
      }
    }
    return this;
  }

  /** An integer line with a square brush. */
  line(x0: number, y0: number, x1: number, y1: number, width = 1, on = true): this {
    const steps = Math.max(Math.abs(Math.round(x1) - Math.round(x0)), Math.abs(Math.round(y1) - Math.round(y0)), 1);
    const half = Math.floor(width / 2);
    for (let i = 0; i <= steps; i++) {
      const x = Math.round(x0 + ((x1 - x0) * i) / steps);
      const y = Math.round(y0 + ((y1 - y0) * i) / steps);
      this.rect(x - half, y - half, width, width, on);
    }
    return this;
  }

  /** Dots in this mask and not in the other. */
  minus(other: Mask): this {
    for (let i = 0; i < this.bits.length; i++) if (other.bits[i]) this.bits[i] = 0;
    return this;
  }

  count(): number {
    let n = 0;
    for (const b of this.bits) n += b;
    return n;
  }
}

/**
 * Paints a mask in a material: with an outline colour the mask's edge takes
 * it and the dots just inside take the highlight (top, left) or the shadow
 * (bottom, right); without one the edge dots themselves are lit and shaded.
 */
export function paintMask(r: Raster, m: Mask, mat: Material, outline: string | null = INK): void {
  const open = (x: number, y: number): boolean => !m.has(x, y);
  const edge = (x: number, y: number): boolean => m.has(x, y) && (open(x - 1, y) || open(x + 1, y) || open(x, y - 1) || open(x, y + 1));
  for (let y = 0; y < m.height; y++) {
    for (let x = 0; x < m.width; x++) {
      if (!m.has(x, y)) continue;
      let colour: string;
      if (outline !== null) {
        if (edge(x, y)) colour = outline;
        else if (edge(x - 1, y) || edge(x, y - 1)) colour = mat[0];
        else if (edge(x + 1, y) || edge(x, y + 1)) colour = mat[2];
        else colour = mat[1];
      } else if (open(x - 1, y) || open(x, y - 1)) colour = mat[0];
      else if (open(x + 1, y) || open(x, y + 1)) colour = mat[2];
      else colour = mat[1];
      r.dot(x, y, colour);
    }
  }
}

/** A shaded, outlined box: the painters' most common part. */
export function box(r: Raster, x: number, y: number, w: number, h: number, mat: Material, outline: string | null = INK): void {
  paintMask(r, new Mask(r.width, r.height).rect(x, y, w, h), mat, outline);
}

export function oval(r: Raster, cx: number, cy: number, rx: number, ry: number, mat: Material, outline: string | null = INK): void {
  paintMask(r, new Mask(r.width, r.height).ellipse(cx, cy, rx, ry), mat, outline);
}

/** Rings every opaque dot that touches a transparent one (or the edge) in the outline colour. */
export function outlineSilhouette(r: Raster, colour = INK): void {
  const solid = (x: number, y: number): boolean => r.at(x, y)[3] !== 0;
  const edges: [number, number][] = [];
  for (let y = 0; y < r.height; y++) {
    for (let x = 0; x < r.width; x++) {
      if (solid(x, y) && (!solid(x - 1, y) || !solid(x + 1, y) || !solid(x, y - 1) || !solid(x, y + 1))) edges.push([x, y]);
    }
  }
  for (const [x, y] of edges) r.put(x, y, parseColour(colour));
}
