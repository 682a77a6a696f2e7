import {readFileSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Raster} from "../../src/gfx/raster";
import type {CharacterManifest} from "../../src/packs/manifest";
import {builtInPacks} from "../../src/packs/packs";
import {drawSheet} from "../../tools/characters/figures";
import {encodePng} from "../../tools/png";

const manifest = (id: string): CharacterManifest =>
  JSON.parse(readFileSync(join(__dirname, "../../assets/characters", id, "manifest.json"), "utf8")) as CharacterManifest;

/** The opaque rows of a rectangle of the sheet: first and last, or null when empty. */
function opaqueRows(sheet: Raster, x0: number, y0: number, w: number, h: number): [number, number] | null {
  let first = -1;
  let last = -1;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (sheet.data[((y0 + y) * sheet.width + x0 + x) * 4 + 3]! > 0) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  return first < 0 ? null : [first, last];
}

const SIZES: Record<string, [number, number]> = {
  shadow: [1536, 1024],
  "tophat-guitarist": [1056, 384],
  "blues-guitarist": [1824, 384],
  "beanie-bassist": [1056, 384],
};

describe.each(builtInPacks)("the generated sheet of %s", (id) => {
  const m = manifest(id);
  const sheet = drawSheet(m);
  const [w, h] = m.cell;

  it("has the manifest's size", () => {
    expect([sheet.width, sheet.height]).toEqual([w * m.columns, h * m.directions.length]);
    expect([sheet.width, sheet.height]).toEqual(SIZES[id]);
  });

  it("stands every cell on its anchor row, with the idle body as tall as the manifest says", () => {
    const idle = m.actions[m.roles.idle]!.frames[0]!;
    m.directions.forEach((_direction, row) => {
      for (let column = 0; column < m.columns; column++) {
        const rows = opaqueRows(sheet, column * w, row * h, w, h);
        expect(rows, `row ${row} column ${column}`).not.toBeNull();
        expect(Math.abs(rows![1] - m.anchors[row]![1]), `row ${row} column ${column}`).toBeLessThanOrEqual(1);
        if (column === idle) {
          const height = rows![1] - rows![0] + 1;
          expect(Math.abs(height - m.bodyHeights[row]!) / m.bodyHeights[row]!, `row ${row}`).toBeLessThanOrEqual(0.03);
        }
      }
    });
  });

  it("has dots in the avatar crop", () => {
    const row = m.directions.indexOf(m.avatar.direction);
    const [x, y, cw, ch] = m.avatar.crop;
    expect(opaqueRows(sheet, m.avatar.frame * w + x, row * h + y, cw, ch)).not.toBeNull();
  });

  it("comes out byte for byte the same on every run", () => {
    expect(encodePng(drawSheet(m)).equals(encodePng(sheet))).toBe(true);
  });
});
