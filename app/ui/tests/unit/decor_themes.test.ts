import {describe, expect, it} from "vitest";
import type {Raster} from "../../src/gfx/raster";
import {FLOW_COLUMNS, FLOW_FRAMES} from "../../src/gfx/textures";
import {generateEffects, giftSheet} from "../../tools/gen-effects";
import {generateThemes, themeRasters} from "../../tools/gen-themes";
import {decodeDataUri} from "../../tools/png";

// The generators run here in-process, as the build runs them.
const themes = generateThemes();
const effects = generateEffects();
const IDS = ["amber-studio", "first-snow-studio"] as const;

const opaque = (r: Raster): boolean => r.data.every((v, i) => i % 4 !== 3 || v === 255);
const same = (a: Raster, b: Raster): boolean => Buffer.from(a.data).equals(Buffer.from(b.data));

describe("image themes", () => {
  it.each(IDS)("%s: pictures of their sizes, every wall and floor opaque", (id) => {
    const t = themes[id]!;
    const sizes = [t.wall, t.wallOff, t.floor, t.flow].map((uri) => decodeDataUri(uri)).map((r) => [r.width, r.height]);
    expect(sizes).toEqual([[256, 64], [256, 64], [256, 96], [2048, 640]]);
    expect([t.wall, t.wallOff, t.floor, t.flow].every((uri) => opaque(decodeDataUri(uri)))).toBe(true);
    expect(same(decodeDataUri(t.wall), decodeDataUri(t.wallOff))).toBe(false);
  });

  it.each(IDS)("%s: the flow moves every frame, and its sheet holds the frames in rows of 8", (id) => {
    const {frames} = themeRasters(id);
    expect(frames).toHaveLength(FLOW_FRAMES);
    const still = frames.map((f, i) => (same(f, frames[(i + 1) % FLOW_FRAMES]!) ? i : -1)).filter((i) => i >= 0);
    expect(still).toEqual([]);
    const flow = decodeDataUri(themes[id]!.flow);
    const f = 43;
    expect(same(flow.crop((f % FLOW_COLUMNS) * 256, Math.floor(f / FLOW_COLUMNS) * 64, 256, 64), frames[f]!)).toBe(true);
  });

  it("draws the same bytes on every run", () => {
    expect(generateThemes()).toEqual(themes);
    expect(generateEffects()).toEqual(effects);
  });
});

describe("gift sheet", () => {
  it("is 3 × 3 inked cells of 13 × 13: three presents, each swaying left, upright and right", () => {
    const sheet = decodeDataUri(effects["gift-fall"]!);
    expect([sheet.width, sheet.height]).toEqual([39, 39]);
    const cells = [0, 1, 2].flatMap((row) => [0, 1, 2].map((col) => sheet.crop(col * 13, row * 13, 13, 13)));
    const ink = (r: Raster): number => r.data.filter((v, i) => i % 4 === 3 && v > 0).length;
    expect(cells.every((c) => ink(c) > 40)).toBe(true);
    for (let row = 0; row < 3; row++) {
      const [left, upright, right] = cells.slice(row * 3, row * 3 + 3) as [Raster, Raster, Raster];
      expect(same(left, upright) || same(right, upright) || same(left, right)).toBe(false);
    }
    expect(same(cells[1]!, cells[4]!)).toBe(false);
    expect(same(giftSheet(), sheet)).toBe(true);
  });
});
