import {describe, expect, it} from "vitest";
import {buildCatalogue, defaultRoomLayout, MEMBER_SPOTS, SOURCE, WALL_PICTURES, type CatalogueItem} from "../../src/gfx/catalogue";
import type {DecorData, FurnitureRecord} from "../../src/gfx/decor_types";
import {NO_PAINTING, paintObject} from "../../src/gfx/painter";
import type {Raster} from "../../src/gfx/raster";
import {sprite, type Drawable} from "../../src/gfx/sprites";
import {generateDecor} from "../../tools/furniture/records";

const decor = generateDecor();

const BUILT_IN_ORDER = [
  "drums", "metronome", "pgm", "mixer", "drums-blue", "cymbal", "amp-wall", "bass-stack", "bass", "guitar-red",
  "keys-double", "keys-side", "synth-bass", "desk", "wardrobe", "sofa-slate", "armchair-slate", "rug-purple",
];

function build(data: DecorData = decor) {
  const decoded = new Map<string, number>();
  const painted: Raster[] = [];
  const register = (key: string, uri: string): string => {
    expect(uri).toMatch(/^data:image\/png;base64,/);
    decoded.set(key, (decoded.get(key) ?? 0) + 1);
    return key;
  };
  const drawable = (r: Raster): Drawable => {
    painted.push(r);
    return r as unknown as Drawable;
  };
  const first = buildCatalogue(register, {decor: data, drawable});
  const second = buildCatalogue(register, {decor: data, drawable});
  return {first, second, decoded, painted};
}

const {first, second, decoded, painted} = build();
const row = (id: string): CatalogueItem => first.get(id)!;

describe("catalogue", () => {
  it("builds equal rows twice, painting and decoding each picture once", () => {
    expect([...second.entries()]).toEqual([...first.entries()]);
    // 8 painted objects and 6 wall pictures, on the first build only.
    expect(painted).toHaveLength(8 + Object.keys(WALL_PICTURES).length);
    expect([...decoded.values()].every((n) => n === 1)).toBe(true);
    const furniture = decor.furniture;
    const pictures =
      furniture.length + furniture.filter((f) => f.dataOff).length + furniture.filter((f) => f.frames).length + furniture.filter((f) => f.rock).length +
      4 * Object.keys(decor.themes).length + Object.keys(decor.effects).length;
    expect(decoded.size).toBe(pictures);
  });

  it("keeps the built-in rows in order, the furniture-only rows after them in record order", () => {
    const ids = [...first.keys()];
    expect(ids.slice(0, 18)).toEqual(BUILT_IN_ORDER);
    const replacing = new Set(BUILT_IN_ORDER);
    expect(ids.slice(18)).toEqual(decor.furniture.map((f) => f.id).filter((id) => !replacing.has(id)));
    expect(ids).toHaveLength(18 + 25 - 4);
  });

  it("lets a record overwrite its built-in row in place: picture, size, layer and name", () => {
    expect([...first.keys()].indexOf("sofa-slate")).toBe(15);
    expect(row("sofa-slate")).toMatchObject({img: "furniture-sofa-slate", sw: 48, sh: 28, layer: "floor", name: "雙人沙發・深藍灰", source: SOURCE, selectable: true});
    expect(row("armchair-slate")).toMatchObject({img: "furniture-armchair-slate", sw: 24, sh: 32});
    expect(row("rug-purple")).toMatchObject({img: "furniture-rug-purple", sw: 64, sh: 40, layer: "rug", d: 0, cat: "地毯"});
    // What the record does not have stays: the synth keeps its one-tile footprint.
    expect(row("synth-bass")).toMatchObject({img: "furniture-synth-bass", name: "斜面合成器貝斯", cols: 1, sw: 32, sh: 32});
    // The painted pictures stay registered for what still draws them.
    expect((sprite("original-sofa-slate") as unknown as Raster).height).toBe(26);
  });

  it("carries the unlit pictures, sheets, rock strips, twinkle and glow with their keys", () => {
    expect(row("tube-fireplace")).toMatchObject({imgOff: "furniture-tube-fireplace-off", builtin: false});
    expect(row("tube-fireplace").glow?.back?.rings.length).toBeGreaterThan(0);
    expect(row("campfire-small").frames).toEqual({w: 33, h: 27, columns: 8, count: 16, ms: 250, img: "furniture-campfire-small-frames"});
    expect(row("campfire-small").cols).toBe(2);
    expect(row("reindeer-rocker").rock).toEqual({w: 58, h: 48, frames: 24, ms: 100, vis: [5, 57], img: "furniture-reindeer-rocker-rock"});
    expect(row("christmas-tree-set").twinkle).toEqual({staticFromRow: 36});
    expect(row("warm-gold-string-lights").twinkle).toEqual({});
    expect(row("orange-tabby-amp").wallBase).toBe(true);
    expect(row("studio-mic-up").cols).toBe(1);
    expect(row("sofa-warmgray").builtin).toBeUndefined();
  });

  it("marks what the decor editor offers", () => {
    const offered = (id: string) => row(id).selectable !== false;
    expect(["drums", "drums-blue", "cymbal", "bass", "guitar-red", "metronome", "amp-wall", "sofa-slate", "rug-purple"].filter((id) => !offered(id))).toEqual([]);
    expect(["desk", "wardrobe"].filter(offered)).toEqual([]);
    expect(decor.furniture.every((f) => row(f.id).selectable === true && row(f.id).source === SOURCE)).toBe(true);
    expect(row("drums").source).toBe(SOURCE);
    expect(row("amp-wall").source).toBeUndefined();
    expect(row("keys-side").d).toBe(2);
  });

  it("registers the themes' and effects' pictures and every wall picture", () => {
    // Ids the real data lacks: a key registers once in the page's life.
    const data: DecorData = {
      furniture: [] as FurnitureRecord[],
      themes: {"test-studio": {wall: "data:image/png;base64,A", wallOff: "data:image/png;base64,B", floor: "data:image/png;base64,C", flow: "data:image/png;base64,D"}},
      effects: {"test-fall": "data:image/png;base64,E"},
    };
    const {decoded: keys} = build(data);
    expect([...keys.keys()]).toEqual(["space-wall-test-studio", "space-wall-off-test-studio", "space-floor-test-studio", "space-wall-flow-test-studio", "effect-test-fall"]);
    for (const [name, [w, h]] of Object.entries(WALL_PICTURES)) {
      const r = sprite(`wall-art-${name}`) as unknown as Raster;
      expect([r.width, r.height]).toEqual([w, h]);
    }
  });
});

describe("object painter", () => {
  it.each([
    ["drums", 32, 32],
    ["drums-blue", 32, 32],
    ["cymbal", 16, 32],
    ["bass", 16, 48],
    ["guitar-red", 16, 32],
    ["rug-purple", 64, 48],
    ["sofa-slate", 48, 26],
    ["armchair-slate", 16, 18],
    ["wall-notice-board", 32, 32],
    ["wall-painting-sun", 28, 13],
    ["wall-painting-green", 21, 13],
    ["wall-poster-1", 16, 32],
    ["wall-poster-2", 16, 32],
    ["wall-poster-3", 16, 32],
    // The wall textures' sizes.
    ["wall-poster-1", 11, 17],
    ["wall-notice-board", 40, 32],
    ["wall-painting-green", 20, 20],
  ])("paints %s at %i × %i", (id, w, h) => {
    const r = paintObject(id, w, h);
    expect([r.width, r.height]).toEqual([w, h]);
    let inked = 0;
    for (let i = 3; i < r.data.length; i += 4) inked += r.data[i] ? 1 : 0;
    expect(inked).toBeGreaterThan((w * h) / 10);
  });

  it("tells the posters apart and the kits by their shells", () => {
    const centre = (id: string) => paintObject(id, 16, 32).hexAt(2, 2);
    expect(new Set([centre("wall-poster-1"), centre("wall-poster-2"), centre("wall-poster-3")]).size).toBe(3);
    const kit = (id: string) => [...paintObject(id, 32, 32).data].join();
    expect(kit("drums")).not.toBe(kit("drums-blue"));
  });

  it.each(["keys-double", "wall-", "", "Drums"])("throws for %j, naming it", (id) => {
    expect(() => paintObject(id, 16, 16)).toThrow(new Error(NO_PAINTING + id));
    expect(NO_PAINTING).toBe("缺少原創物件繪圖：");
  });
});

describe("the rehearsal room", () => {
  it("lays out the instruments with the theme's drum kit", () => {
    expect(defaultRoomLayout()[0]).toEqual({id: "drums", x: 7, y: 5});
    expect(defaultRoomLayout("drums-blue")[0]).toEqual({id: "drums-blue", x: 7, y: 5});
    expect(defaultRoomLayout().map((p) => p.id).slice(1)).toEqual(["cymbal", "metronome", "bass-stack", "bass", "synth-bass", "amp-wall", "guitar-red", "keys-side", "keys-double"]);
    expect(MEMBER_SPOTS).toHaveLength(8);
  });
});
