// Shapes for the character sheets: filled ellipses, thick strokes and
// polygons in flat colours on one cell's raster, then one outline around the
// whole silhouette, thick enough to survive the room's scaling down.
import {parseColour, Raster} from "../../src/gfx/raster";

export class Cell {
  readonly raster: Raster;
  constructor(
    readonly width: number,
    readonly height: number,
  ) {
    this.raster = new Raster(width, height);
  }

  private fill(x0: number, y0: number, x1: number, y1: number, colour: string, inside: (x: number, y: number) => boolean): void {
    const rgba = parseColour(colour);
    const left = Math.max(0, Math.floor(x0));
    const right = Math.min(this.width - 1, Math.ceil(x1));
    const top = Math.max(0, Math.floor(y0));
    const bottom = Math.min(this.height - 1, Math.ceil(y1));
    for (let y = top; y <= bottom; y++) for (let x = left; x <= right; x++) if (inside(x + 0.5, y + 0.5)) this.raster.put(x, y, rgba);
  }

  ellipse(cx: number, cy: number, rx: number, ry: number, colour: string): this {
    this.fill(cx - rx, cy - ry, cx + rx, cy + ry, colour, (x, y) => ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1);
    return this;
  }

  /** A stroke with round ends, r dots either side of the line. */
  stroke(x0: number, y0: number, x1: number, y1: number, r: number, colour: string): this {
    const dx = x1 - x0;
    const dy = y1 - y0;
    const len2 = dx * dx + dy * dy || 1;
    this.fill(Math.min(x0, x1) - r, Math.min(y0, y1) - r, Math.max(x0, x1) + r, Math.max(y0, y1) + r, colour, (x, y) => {
      const t = Math.max(0, Math.min(1, ((x - x0) * dx + (y - y0) * dy) / len2));
      return (x - x0 - t * dx) ** 2 + (y - y0 - t * dy) ** 2 <= r * r;
    });
    return this;
  }

  polygon(points: ReadonlyArray<readonly [number, number]>, colour: string): this {
    const xs = points.map((p) => p[0]);
    const ys = points.map((p) => p[1]);
    this.fill(Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys), colour, (x, y) => {
      let inside = false;
      for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
        const [xi, yi] = points[i]!;
        const [xj, yj] = points[j]!;
        if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
      }
      return inside;
    });
    return this;
  }

  rect(x: number, y: number, w: number, h: number, colour: string): this {
    this.fill(x, y, x + w - 0.01, y + h - 0.01, colour, () => true);
    return this;
  }

  /** Rings the silhouette with `width` dots of the outline colour (square reach, so corners stay solid). */
  outline(width: number, colour: string): this {
    const {width: w, height: h} = this;
    const data = this.raster.data;
    const solid = new Uint8Array(w * h);
    for (let i = 0; i < w * h; i++) solid[i] = data[i * 4 + 3]! > 0 ? 1 : 0;
    const across = new Uint8Array(w * h);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        let hit = 0;
        for (let d = -width; d <= width && !hit; d++) {
          const xx = x + d;
          if (xx >= 0 && xx < w && solid[y * w + xx]) hit = 1;
        }
        across[y * w + x] = hit;
      }
    }
    const rgba = parseColour(colour);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        if (solid[y * w + x]) continue;
        for (let d = -width; d <= width; d++) {
          const yy = y + d;
          if (yy >= 0 && yy < h && across[yy * w + x]) {
            this.raster.put(x, y, rgba);
            break;
          }
        }
      }
    }
    return this;
  }
}
