import {describe, expect, it} from "vitest";
import type {FurnitureRecord} from "../../src/gfx/decor_types";
import type {Raster} from "../../src/gfx/raster";
import {decorModule, generateDecor} from "../../tools/furniture/records";
import {decodeDataUri} from "../../tools/png";

// The generator runs here in-process, as the build runs it.
const decor = generateDecor();
const byId = new Map(decor.furniture.map((f) => [f.id, f]));
const record = (id: string): FurnitureRecord => byId.get(id)!;

/** Every dot's [x, y, r, g, b, a]. */
function* dots(r: Raster): Generator<[number, number, number, number, number, number]> {
  for (let y = 0; y < r.height; y++) for (let x = 0; x < r.width; x++) yield [x, y, ...r.at(x, y)];
}

/** Dots the world's twinkle dims. */
const twinkles = (red: number, green: number, blue: number): boolean => red > 165 && green > 110 && red > 1.2 * blue;

const pictures = decor.furniture.flatMap((f) => [
  [f.id, f.data] as const,
  ...(f.dataOff ? [[`${f.id} unlit`, f.dataOff] as const] : []),
  ...(f.frames ? [[`${f.id} frames`, f.frames.data] as const] : []),
  ...(f.rock ? [[`${f.id} rock`, f.rock.data] as const] : []),
]);

describe("furniture generator", () => {
  it("makes the 25 records with their names, categories, layers and depths", () => {
    expect(decor.furniture).toHaveLength(25);
    expect(new Set(decor.furniture.map((f) => f.id)).size).toBe(25);
    expect(decor.furniture.every((f) => f.name.length > 0 && f.d === (f.layer === "floor" ? 1 : 0))).toBe(true);
    expect(["tube-fireplace", "amber-turntable", "spectrum-floor-lamp", "campfire-small", "campfire-large"].map((id) => record(id).name)).toEqual([
      "真空管壁爐",
      "琥珀黑膠唱盤",
      "光譜落地燈",
      "小營火",
      "大營火",
    ]);
    expect(decor.furniture.filter((f) => f.builtin).map((f) => f.id)).toEqual([
      "sofa-slate", "sofa-warmgray", "armchair-slate", "rug-round-green", "rug-purple", "keys-triple", "synth-bass", "orange-tabby-amp", "studio-mic-up",
    ]);
    expect([Object.keys(decor.themes), Object.keys(decor.effects)]).toEqual([["amber-studio", "first-snow-studio"], ["gift-fall"]]);
  });

  it.each([
    ["sofa-slate", 48, 28],
    ["armchair-slate", 24, 32],
    ["rug-round-green", 64, 40],
    ["keys-triple", 40, 40],
    ["orange-tabby-amp", 32, 56],
    ["warm-gold-string-lights", 80, 16],
    ["reindeer-rocker", 46, 43],
    ["warm-igloo", 52, 37],
    ["muscle-santa-statue", 36, 49],
    ["snowflake-stocking", 20, 26],
    ["tube-fireplace", 48, 43],
    ["spectrum-floor-lamp", 16, 43],
    ["campfire-small", 33, 27],
    ["campfire-large", 45, 32],
  ])("%s is %i × %i", (id, w, h) => {
    expect([record(id).w, record(id).h]).toEqual([w, h]);
  });

  it("draws every picture at its record's size, the unlit one alike, the sheets columns × rows of frames", () => {
    for (const f of decor.furniture) {
      const still = decodeDataUri(f.data);
      expect([f.id, still.width, still.height]).toEqual([f.id, f.w, f.h]);
      if (f.dataOff) expect([decodeDataUri(f.dataOff).width, decodeDataUri(f.dataOff).height]).toEqual([f.w, f.h]);
      if (f.frames) {
        const s = decodeDataUri(f.frames.data);
        expect([s.width, s.height]).toEqual([f.frames.columns * f.frames.w, Math.ceil(f.frames.count / f.frames.columns) * f.frames.h]);
        expect([f.frames.w, f.frames.h]).toEqual([f.w, f.h]);
      }
    }
    expect(["campfire-small", "campfire-large"].map((id) => decodeDataUri(record(id).frames!.data)).map((s) => [s.width, s.height])).toEqual([
      [264, 54],
      [360, 64],
    ]);
    expect(["tube-fireplace", "amber-turntable", "spectrum-floor-lamp", "campfire-small", "campfire-large"].every((id) => record(id).dataOff && record(id).glow)).toBe(true);
  });

  it.each(pictures)("%s: opaque or clear dots only, and inked", (_, uri) => {
    const r = decodeDataUri(uri);
    const alphas = new Set<number>();
    for (const d of dots(r)) alphas.add(d[5]);
    expect([...alphas].filter((a) => a !== 0 && a !== 255)).toEqual([]);
    expect(alphas.has(255)).toBe(true);
  });

  it("rocks the rocker within its visible columns, every frame different", () => {
    const rock = record("reindeer-rocker").rock!;
    expect(rock).toMatchObject({w: 58, h: 48, frames: 24, ms: 100, vis: [5, 57]});
    const strip = decodeDataUri(rock.data);
    expect([strip.width, strip.height]).toEqual([1392, 48]);
    const columns = new Set<number>();
    const frames = new Set<string>();
    for (let f = 0; f < rock.frames; f++) {
      const frame = strip.crop(f * rock.w, 0, rock.w, rock.h);
      for (const [x, , , , , a] of dots(frame)) if (a) columns.add(x);
      frames.add(Buffer.from(frame.data).toString("base64"));
    }
    expect(Math.min(...columns)).toBeGreaterThanOrEqual(5);
    expect(Math.max(...columns)).toBeLessThanOrEqual(57);
    expect(frames.size).toBeGreaterThan(12);
  });

  it("gives the twinkling pictures dots the twinkle dims, the tree's above its still rows", () => {
    const count = (id: string, below: number) => {
      let n = 0;
      for (const [, y, red, green, blue, a] of dots(decodeDataUri(record(id).data))) if (a && y < below && twinkles(red, green, blue)) n++;
      return n;
    };
    expect(record("christmas-tree-set").twinkle).toEqual({staticFromRow: 36});
    expect(count("christmas-tree-set", 36)).toBeGreaterThanOrEqual(10);
    expect(record("warm-gold-string-lights").twinkle).toEqual({});
    expect(count("warm-gold-string-lights", 16)).toBeGreaterThanOrEqual(10);
    expect(decor.furniture.filter((f) => f.twinkle).map((f) => f.id)).toEqual(["christmas-tree-set", "warm-gold-string-lights"]);
  });

  it("keeps each glow within its picture and a margin, its rings from the outside in", () => {
    const margin = 12;
    for (const f of decor.furniture.filter((r) => r.glow)) {
      const {back, blurs, cores} = f.glow!;
      const boxes = [...(back ? [{...back, pad: 0}] : []), ...blurs.map((b) => ({...b, pad: 3 * b.sigma})), ...cores.map((c) => ({...c, pad: 0}))];
      for (const b of boxes) {
        expect([f.id, b.x - b.pad >= -margin, b.y - b.pad >= -margin, b.x + b.w + b.pad <= f.w + margin, b.y + b.h + b.pad <= f.h + margin]).toEqual([f.id, true, true, true, true]);
      }
      if (back) {
        const factors = back.rings.map(([s]) => s);
        expect(factors[0]).toBe(1);
        expect(factors.every((s, i) => s > 0 && s <= 1 && (i === 0 || s < factors[i - 1]!))).toBe(true);
      }
    }
  });

  it("writes the same module byte for byte on every run", () => {
    const module = decorModule(decor);
    expect(decorModule(generateDecor())).toBe(module);
    expect(module).toMatch(/^\/\/ .*\nexport default \{"furniture":\[/);
  });
});
