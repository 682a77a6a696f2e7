import {afterEach, describe, expect, it} from "vitest";
import type {Raster} from "../../src/gfx/raster";
import {hasSprite, setSprite, type Drawable} from "../../src/gfx/sprites";
import {DAY_SKY, floorTexture, NIGHT_SKY, noise, paintTextures, shade, SKY_INSET, SKY_TOP, tileFor, wallTexture} from "../../src/gfx/textures";
import {defaultLayout, drumKit, THEMES, themeById} from "../../src/gfx/themes";
import {reducedMotion} from "../../src/gfx/motion";

const g = globalThis as {matchMedia?: unknown};
afterEach(() => {
  delete g.matchMedia;
});

const painted = THEMES.filter((t) => t.palette);
const hexOf = (c: string): string => {
  const m = /^rgb\((\d+),(\d+),(\d+)\)$/.exec(c);
  return m ? `#${[m[1], m[2], m[3]].map((v) => Number(v).toString(16).padStart(2, "0")).join("")}` : c;
};

describe("themes", () => {
  it("lists the ten in display order, with kits and who may choose them", () => {
    expect(THEMES.map((t) => [t.id, t.name, t.drums, t.builtin])).toEqual([
      ["oat-sage", "燕麥錄音室", "drums", true],
      ["retro-wood", "復古木作", "drums", true],
      ["industrial-brick", "工業灰磚", "drums-blue", true],
      ["dark-rock", "暗黑搖滾", "drums", true],
      ["sunlit-wood", "日光木質", "drums", true],
      ["fresh-white-brick", "清爽白磚", "drums-blue", true],
      ["warm-study", "暖光書房", "drums", true],
      ["neon-night", "霓虹夜色", "drums", true],
      ["amber-studio", "琥珀錄音室", "drums", false],
      ["first-snow-studio", "初雪排練室", "drums", false],
    ]);
    expect(themeById("amber-studio").description).toBe("酒紅吸音牆・琥珀窗框與青藍流光・煙燻橡木地板");
    expect(painted).toHaveLength(8);
  });

  it.each([[undefined], [null], [""], ["no-such-theme"], ["theme.retro-wood"]])("takes %s for oat-sage", (id) => {
    expect(themeById(id).id).toBe("oat-sage");
    expect(drumKit(id)).toBe("drums");
  });

  it("puts the theme's kit in the default layout", () => {
    expect(defaultLayout("industrial-brick")[0]).toEqual({id: "drums-blue", x: 7, y: 5});
    expect(defaultLayout("oat-sage")[0]).toEqual({id: "drums", x: 7, y: 5});
  });

  it("asks the platform for reduced motion, making the query again only when matchMedia changes", () => {
    expect(reducedMotion()).toBe(false);
    const asked: string[] = [];
    let matches = true;
    g.matchMedia = (q: string) => {
      asked.push(q);
      return {get matches() { return matches; }};
    };
    expect(reducedMotion()).toBe(true);
    matches = false;
    expect(reducedMotion()).toBe(false);
    expect(asked).toEqual(["(prefers-reduced-motion: reduce)"]);
    g.matchMedia = () => ({matches: true});
    expect(reducedMotion()).toBe(true);
  });
});

describe("noise and shade", () => {
  it.each([
    [0, 0, 0, 0],
    [1, 0, 0, 0.5081244610501743],
    [0, 1, 0, 0.7682745544631674],
    [3, 7, 5, 0.1399597765738051],
    [-12, 3, 5, 0.1021942985482035],
    [255, 63, 7, 0.22342624893026106],
  ])("noise(%i, %i, %i) is %f", (x, y, seed, value) => {
    expect(noise(x, y, seed)).toBe(value);
  });

  it("shades and clamps at 0 and 255", () => {
    expect(shade("#102030", 5.4)).toBe("rgb(21,37,53)");
    expect(shade("#f0f0f0", 40)).toBe("rgb(255,255,255)");
    expect(shade("#101010", -40)).toBe("rgb(0,0,0)");
  });
});

describe("textures", () => {
  const walls = painted.map((t) => [t.id, wallTexture(t)] as const);
  const floors = painted.map((t) => [t.id, floorTexture(t)] as const);

  it.each(walls)("%s: joint on top, a lit row under it, the skirting at the foot", (id, r) => {
    const pal = themeById(id).palette!;
    for (let x = 0; x < 256; x += 17) {
      expect([r.hexAt(x, 0), r.hexAt(x, 1)]).toEqual([pal.joint, pal.joint]);
      expect(r.hexAt(x, 2)).toBe(hexOf(shade(pal.wall, 14)));
      expect([61, 62, 63].map((y) => r.hexAt(x, y))).toEqual([pal.trim, pal.trim, pal.trim]);
    }
    expect([r.width, r.height]).toEqual([256, 64]);
  });

  it.each([
    ["sunlit-wood", 52, DAY_SKY],
    ["fresh-white-brick", 47, DAY_SKY],
    ["neon-night", 170, NIGHT_SKY],
  ] as const)("%s has a sky in its window at %i, darkest row on top", (id, x, base) => {
    const r = wallTexture(themeById(id));
    const col = x + 31 - SKY_INSET - 2;
    const rgb = (y: number): number[] => r.at(col, y).slice(0, 3);
    expect(rgb(SKY_TOP)).toEqual([...base]);
    expect(rgb(SKY_TOP + 31)).toEqual([base[0] + 45, base[1] + 35, base[2] + 35]);
  });

  it("paints the same bytes every time and eight different looks", () => {
    const again = (r: Raster, s: Raster): boolean => Buffer.from(r.data).equals(Buffer.from(s.data));
    for (const t of painted) {
      expect(again(wallTexture(t), walls.find(([id]) => id === t.id)![1])).toBe(true);
      expect(again(floorTexture(t), floors.find(([id]) => id === t.id)![1])).toBe(true);
    }
    for (const set of [walls, floors]) {
      const distinct = new Set(set.map(([, r]) => Buffer.from(r.data).toString("base64")));
      expect(distinct.size).toBe(8);
    }
    expect(floors.every(([, r]) => r.width === 256 && r.height === 96)).toBe(true);
    // Every dot of a wall and a floor is opaque: tiles never show what lies under them.
    const seeThrough = [...walls, ...floors].filter(([, r]) => r.data.some((v, i) => i % 4 === 3 && v !== 255)).map(([id]) => id);
    expect(seeThrough).toEqual([]);
  });
});

describe("tileFor", () => {
  const fake = (r: Raster): Drawable => r as unknown as Drawable;
  const pictures = (id: string, which: string[]): void => {
    for (const w of which) setSprite(`space-${w}-${id}`, {} as Drawable);
  };
  for (const t of painted) paintTextures(t.id, fake);
  pictures("amber-studio", ["wall", "wall-off", "floor", "wall-flow"]);
  pictures("first-snow-studio", ["wall-off", "floor", "wall-flow"]); // its lit wall never came

  const still = (key: string, x: number, y: number) => ({key, x, y, flow: false});
  it.each([
    ["painted wall", 3, 2, "retro-wood", 5, true, still("space-wall-retro-wood", 3, 2)],
    ["painted floor", 3, 7, "dark-rock", undefined, false, still("space-floor-dark-rock", 3, 3)],
    ["unknown theme", 0, 0, "no-such", undefined, true, still("space-wall-oat-sage", 0, 0)],
    ["lit wall flowing", 2, 1, "amber-studio", 12345, true, {key: "space-wall-flow-amber-studio", x: 50, y: 21, flow: true}],
    ["lit wall without a time", 2, 1, "amber-studio", undefined, true, still("space-wall-amber-studio", 2, 1)],
    ["unlit wall", 2, 1, "amber-studio", 12345, false, still("space-wall-off-amber-studio", 2, 1)],
    ["image floor", 2, 9, "amber-studio", 12345, true, still("space-floor-amber-studio", 2, 5)],
    ["pictures missing", 2, 9, "first-snow-studio", 12345, true, still("space-floor-oat-sage", 2, 5)],
  ] as const)("%s", (_, x, y, theme, now, lit, tile) => {
    expect(tileFor(x, y, theme, now, lit)).toEqual(tile);
  });

  it("shows the still lit wall under reduced motion", () => {
    g.matchMedia = () => ({matches: true});
    expect(tileFor(2, 1, "amber-studio", 12345, true)).toEqual(still("space-wall-amber-studio", 2, 1));
    expect(tileFor(2, 1, "amber-studio", 12345, false)).toEqual(still("space-wall-off-amber-studio", 2, 1));
  });

  it("walks the flow sheet's 80 frames, 8 to a row, and starts again", () => {
    expect(tileFor(0, 0, "amber-studio", 0, true)).toMatchObject({x: 0, y: 0});
    expect(tileFor(15, 3, "amber-studio", 7999, true)).toMatchObject({x: 7 * 16 + 15, y: 9 * 4 + 3});
    expect(tileFor(0, 0, "amber-studio", 8000, true)).toMatchObject({x: 0, y: 0});
    expect(hasSprite("space-wall-no-such")).toBe(false);
  });
});
