import {describe, expect, it} from "vitest";
import {buildCatalogue, MEMBER_SPOTS, type Placed} from "../../src/gfx/catalogue";
import {cutsOff, decodeScene, EFFECTS, footprint, reachableSpots} from "../../src/gfx/placement";
import type {Drawable} from "../../src/gfx/sprites";
import {defaultLayout, THEMES} from "../../src/gfx/themes";
import {generateDecor} from "../../tools/furniture/records";

const rows = buildCatalogue((key) => key, {decor: generateDecor(), drawable: (r) => r as unknown as Drawable});
const row = (id: string) => rows.get(id)!;
const ALL = [...MEMBER_SPOTS.map(([x, y]) => `${x},${y}`), "8,8"].sort();
const spots = (layout: Placed[]): string[] => [...reachableSpots(layout, rows)].sort();

/** Sofas (3 × 1) round the spot (8,4): left, right and below. */
const WALL_IN: Placed[] = [
  {id: "sofa-slate", x: 5, y: 4},
  {id: "sofa-slate", x: 9, y: 4},
  {id: "sofa-slate", x: 7, y: 5},
];

describe("footprint", () => {
  it("stands a sofa on its foot and centres it", () => {
    expect(footprint(row("sofa-slate"), 3, 6)).toEqual({rect: {x: 3, y: 6, w: 3, h: 1}, area: {x: 3, y: 5, w: 3, h: 2}, draw: {x: 3, y: 5.25}});
  });

  it("widens a rocker's reach to where it sways", () => {
    expect(footprint(row("reindeer-rocker"), 5, 6).reach).toEqual({x: 5, y: 4, w: 3.25, h: 3});
  });

  it("hangs wall items and lays rugs over their whole size", () => {
    const rug = footprint(row("rug-round-green"), 2, 6);
    expect(rug.rect).toEqual({x: 2, y: 6, w: 4, h: 3});
    expect(rug.area).toEqual(rug.rect);
    expect(footprint(row("snowflake-stocking"), 4, 1).draw).toEqual({x: 4 + (2 - 20 / 16) / 2, y: 1 + (2 - 26 / 16) / 2});
  });
});

describe("reachable spots", () => {
  it.each(THEMES.map((t) => [t.id]))("%s: the default layout leaves every spot reachable", (id) => {
    expect(spots(defaultLayout(id))).toEqual(ALL);
  });

  it("loses a spot walled in by floor objects, never by rugs or wall items", () => {
    expect(spots(WALL_IN)).toEqual(ALL.filter((s) => s !== "8,4"));
    expect(cutsOff(WALL_IN.slice(0, 2), WALL_IN[2]!, rows)).toBe(true);
    expect(cutsOff(WALL_IN.slice(0, 2), {id: "rug-purple", x: 7, y: 5}, rows)).toBe(false);
    expect(cutsOff(WALL_IN.slice(0, 2), {id: "cat-christmas-poster", x: 7, y: 5}, rows)).toBe(false);
    expect(cutsOff(WALL_IN.slice(0, 2), {id: "no-such-object", x: 7, y: 5}, rows)).toBe(false);
  });

  it("walks around, not through, another spot", () => {
    // (8,7) is a spot: with (7,7) and (9,7) blocked, it is the only way north, and the search stops on it.
    const layout: Placed[] = [
      {id: "sofa-slate", x: 0, y: 7},
      {id: "sofa-slate", x: 3, y: 7},
      {id: "guitar-red", x: 6, y: 7},
      {id: "guitar-red", x: 7, y: 7},
      {id: "guitar-red", x: 9, y: 7},
      {id: "sofa-slate", x: 10, y: 7},
      {id: "sofa-slate", x: 13, y: 7},
    ];
    expect(spots(layout)).toEqual(["8,7", "8,8"]);
  });

  it("has none when the spawn cell is covered", () => {
    expect(spots([{id: "drums", x: 7, y: 8}])).toEqual([]);
  });
});

describe("decodeScene", () => {
  const oat = {theme: "oat-sage", layout: defaultLayout("oat-sage"), lit: [], wallLit: false, effect: null};
  it.each([
    ["no scene", undefined],
    ["null", null],
    ["a number", 7],
    ["an array", [{theme_id: "theme.dark-rock"}]],
    ["an unknown theme", {theme_id: "theme.no-such", layout: [{item_id: "furniture.drums", x: 1, y: 5}]}],
    ["a theme that is not text", {theme_id: 5}],
  ])("decodes %s as oat-sage's default look", (_, scene) => {
    expect(decodeScene(scene, rows)).toEqual(oat);
  });

  it("takes the theme's default layout when there is no layout", () => {
    expect(decodeScene({theme_id: "theme.industrial-brick"}, rows).layout[0]).toEqual({id: "drums-blue", x: 7, y: 5});
    expect(decodeScene({theme_id: "theme.industrial-brick", layout: "lots"}, rows).layout[0]).toEqual({id: "drums-blue", x: 7, y: 5});
  });

  it("strips the prefixes, keeps ids without one and drops what would wall in a spot", () => {
    const scene = {
      theme_id: "theme.dark-rock",
      layout: [...WALL_IN.map((p) => ({item_id: `furniture.${p.id}`, x: p.x, y: p.y})), {item_id: "drums", x: 1, y: 8}, {item_id: "furniture.tube-fireplace", x: 12, y: 8}],
      lit_items: ["furniture.tube-fireplace", "theme.dark-rock"],
      effect_id: "effect.snow-fall",
    };
    expect(decodeScene(scene, rows)).toEqual({
      theme: "dark-rock",
      layout: [WALL_IN[0], WALL_IN[1], {id: "drums", x: 1, y: 8}, {id: "tube-fireplace", x: 12, y: 8}],
      lit: ["tube-fireplace"],
      wallLit: true,
      effect: "snow-fall",
    });
  });

  it("lights the wall only for a known theme named with its prefix", () => {
    expect(decodeScene({theme_id: "theme.amber-studio", lit_items: ["theme.amber-studio"]}, rows).wallLit).toBe(true);
    expect(decodeScene({theme_id: "theme.amber-studio", lit_items: ["amber-studio", "theme.oat-sage"]}, rows).wallLit).toBe(false);
    expect(decodeScene({theme_id: "theme.no-such", lit_items: ["theme.no-such", "theme.oat-sage"]}, rows).wallLit).toBe(false);
  });

  it("leaves out malformed entries and keeps unknown ids without letting them block", () => {
    const layout = [
      null,
      "furniture.drums",
      {x: 1, y: 5},
      {item_id: 5, x: 1, y: 5},
      {item_id: "furniture.drums", x: 1.5, y: 5},
      {item_id: "furniture.drums", x: 16, y: 5},
      {item_id: "furniture.drums", x: 1, y: -1},
      {item_id: "furniture.drums", x: "1", y: 5},
      {item_id: "furniture.drums", x: 1, y: 10},
      {item_id: "furniture.no-such", x: 8, y: 8},
      {item_id: "furniture.cymbal", x: 15, y: 9},
    ];
    const decoded = decodeScene({theme_id: "theme.oat-sage", layout, lit_items: {a: "furniture.drums"}, effect_id: "effect.fireworks"}, rows);
    expect(decoded.layout).toEqual([{id: "no-such", x: 8, y: 8}, {id: "cymbal", x: 15, y: 9}]);
    expect(decoded.lit).toEqual([]);
    expect(decoded.effect).toBeNull();
    expect(decodeScene({theme_id: "theme.oat-sage", lit_items: [3, null, "furniture.amber-turntable"]}, rows).lit).toEqual(["amber-turntable"]);
  });

  it("knows the two effects", () => {
    expect(EFFECTS).toEqual([
      {id: "snow-fall", name: "米字飄雪", category: "特效"},
      {id: "gift-fall", name: "聖誕禮物飄落", category: "特效"},
    ]);
    expect(decodeScene({effect_id: "effect.gift-fall"}, rows).effect).toBe("gift-fall");
  });
});
