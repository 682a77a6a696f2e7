import {describe, expect, it} from "vitest";
import {HAIR_RAMPS, MAGENTA, DollModel, bodyTemplate, recolourHairArt, resolveBody, shadeFigure, symbolIndex, type Letters} from "../../src/doll/compose";
import type {HairArt} from "../../src/doll/art_types";
import {toneRamp} from "../../src/doll/colour";
import {Dolls, lookKey, poseOf, type DrawTarget, type FigureImage} from "../../src/doll/figure";
import {rasteriseFigure} from "../../src/doll/rasterise";
import {BOTTOMS, TOPS, type Direction, type Pose} from "../../src/doll/templates";
import {Raster} from "../../src/gfx/raster";
import {CLOTH_COLOURS, EYE_SHAPES, HAIR_COLOURS, HAIR_STYLES, SKIN_TONES, type Look} from "../../src/look/look";
import {dollArtModule, generateDollArt} from "../../tools/doll/art";

const art = generateDollArt();
const model = new DollModel(art);
const STYLES = HAIR_STYLES.map(([v]) => v);
const DIRECTIONS: Direction[] = ["down", "left", "up", "right"];
const POSES: Pose[] = ["stand", "walkA", "walkB"];

// Each dot as one number (RGBA), a row as their list: quick to compare.
const rowsOf = (r: Raster): string[] => {
  const dots = new Uint32Array(r.data.buffer, r.data.byteOffset, r.width * r.height);
  return Array.from({length: r.height}, (_, y) => dots.subarray(y * r.width, (y + 1) * r.width).join(" "));
};
const MAGENTA_DOT = new Uint32Array(new Uint8ClampedArray([255, 0, 255, 255]).buffer)[0]!;
const mirrored = (r: Raster): string[] => rowsOf(r).map((row) => row.split(" ").reverse().join(" "));

describe("the paper doll's figure", () => {
  it("draws an empty look fair-skinned in a white tee, denim pants and black sneakers, round eyes, the bob template", () => {
    const letters = model.composeLetters({}, "down", "stand", 0, false);
    const colours = model.composeFigure({}, "down", "stand", 0, false);
    // Torso, thigh, ankle and foot of the standing front body at (3, 26).
    expect([letters[28]![12], letters[32]![11], letters[34]![11], letters[35]![11]]).toEqual(["T", "P", "F", "w"]);
    expect(colours[28]![12]).toBe(CLOTH_COLOURS.white![0]);
    expect(colours[32]![11]).toBe(CLOTH_COLOURS.denim![0]);
    // The ankle's top edge catches the light.
    expect(colours[34]![11]).toBe(toneRamp(...CLOTH_COLOURS.black!).lt);
    expect(colours[21]![14]).toBe(SKIN_TONES.fair!.colours[0]);
    // The round eyes' lids and irises at (5, 16).
    expect(letters[17]!.slice(8, 11)).toEqual(["E", "E", "E"]);
    expect(letters[18]!.slice(8, 11)).toEqual(["i", "W", "i"]);
    // The hair is the bob's low-resolution template, stamped at (0, 1).
    model.styles.bob!.lowRes.front.forEach((row, y) =>
      Array.from(row).forEach((ch, x) => {
        if (ch !== ".") expect(letters[1 + y]![x], `${x},${1 + y}`).toBe(ch);
      }),
    );
    expect(rasteriseFigure(model, {}, "down", "stand", 0).width).toBe(28);
  });

  it('faces "right" as "left" mirrored, grid and art', () => {
    for (const look of [{}, {hair: "hime", eyeShape: "star"}, {hair: "tealspike", hairColor: "pink", topStyle: "suit"}] as Look[]) {
      for (const pose of POSES) {
        const left = model.composeFigure(look, "left", pose, 1, look.hair !== undefined);
        const right = model.composeFigure(look, "right", pose, 1, look.hair !== undefined);
        expect(right).toEqual(left.map((row) => row.slice().reverse()));
        expect(rowsOf(rasteriseFigure(model, look, "right", pose, 1))).toEqual(mirrored(rasteriseFigure(model, look, "left", pose, 1)));
      }
    }
  });

  it.each<[string, Look, Pose, number, number, string]>([
    ["boots over shorts are boots to the knee", {bottomStyle: "shorts", shoeStyle: "boots"}, "stand", 8, 7, "F"],
    ["boots under pants keep the trouser legs", {bottomStyle: "pants", shoeStyle: "boots"}, "stand", 8, 7, "P"],
    ["a skirt fills the gap between the legs", {bottomStyle: "skirt"}, "stand", 10, 6, "P"],
    ["shorts leave it empty", {bottomStyle: "shorts"}, "stand", 10, 6, "."],
    ["a wide hem standing", {bottomStyle: "wide"}, "stand", 7, 8, "P"],
    ["no wide hem walking", {bottomStyle: "wide"}, "walkA", 7, 8, "."],
    ["the suit's tie", {topStyle: "suit"}, "stand", 10, 0, "R"],
    ["sandals bare the ankle", {shoeStyle: "sandal"}, "stand", 8, 8, "S"],
  ])("%s", (_why, look, pose, x, y, letter) => {
    expect(resolveBody(bodyTemplate("front", pose), "front", look, pose)[y]![x]).toBe(letter);
  });

  it("draws a letter outside the table magenta, yet no shipped figure has one", () => {
    const letters: Letters = [[null, null, null], [null, "Z", null], [null, null, null]];
    expect(shadeFigure(letters, {})[1]![1]).toBe(MAGENTA);
    const magenta = (look: Look, raster = true, directions = DIRECTIONS, poses = POSES): string[] => {
      const found: string[] = [];
      for (const direction of directions) {
        for (const pose of poses) {
          const where = `${JSON.stringify(look)} ${direction} ${pose}`;
          if (!raster) {
            if (model.composeFigure(look, direction, pose, 1, false).some((row) => row.includes(MAGENTA))) found.push(where);
            continue;
          }
          const r = rasteriseFigure(model, look, direction, pose, 1);
          if (new Uint32Array(r.data.buffer, r.data.byteOffset, r.width * r.height).includes(MAGENTA_DOT)) found.push(where);
        }
      }
      return found;
    };
    const faults: string[] = [];
    // A hair colour changes only the palette the art is drawn in: every style is
    // drawn whole, in turn in every colour; every colour's palette is checked.
    const colours = [undefined, ...Object.keys(HAIR_COLOURS)];
    [undefined, ...STYLES].forEach((hair, i) => faults.push(...magenta({hair, hairColor: colours[i % colours.length]})));
    for (const hair of STYLES) {
      for (const hairColor of colours) {
        const palette = recolourHairArt(art.hair[hair]!, hairColor);
        if (palette.length !== art.hair[hair]!.palette.length || palette.some((c) => !/^#[0-9a-f]{6}$/.test(c) || c === MAGENTA)) faults.push(`${hair} in ${hairColor}`);
      }
    }
    for (const [eyeShape] of EYE_SHAPES) faults.push(...magenta({eyeShape}, false), ...magenta({eyeShape, hair: "bob"}, true, ["down", "left"], ["stand"]));
    for (const topStyle of Object.keys(TOPS)) for (const bottomStyle of Object.keys(BOTTOMS)) faults.push(...magenta({topStyle, bottomStyle, shoeStyle: "boots"}, false));
    expect([...new Set(faults)]).toEqual([]);
  });

  it("measures the figure's top row, or takes the art's", () => {
    expect(model.figureTopRow({hair: "tealspike"})).toBe(0);
    expect(model.figureTopRow({hair: "frontspike"})).toBe(1);
    const plain = model.composeLetters({}, "down", "stand", 0, false);
    expect(model.figureTopRow({})).toBe(plain.findIndex((row) => row.some((c) => c !== null)));
  });
});

describe("hair art colours", () => {
  const bob = art.hair.bob!;
  it("keeps the art's own palette for its own colour, and lays others on the colour's ramp", () => {
    expect(recolourHairArt(bob, "gold")).toEqual(bob.palette);
    const lum = (c: string): number => {
      const v = parseInt(c.slice(1), 16);
      return 0.2126 * (v >> 16) + 0.7152 * ((v >> 8) & 255) + 0.0722 * (v & 255);
    };
    const lightest = bob.palette.reduce((a, b) => (lum(b) > lum(a) ? b : a));
    const darkest = bob.palette.reduce((a, b) => (lum(b) < lum(a) ? b : a));
    const blue = recolourHairArt(bob, "blue");
    expect(blue[bob.palette.indexOf(lightest)]).toBe(HAIR_RAMPS.blue![0]);
    expect(blue[bob.palette.indexOf(darkest)]).toBe(HAIR_RAMPS.blue![4]);
    // A look without a colour is brown on an art drawn in gold; the colourless art stays as drawn.
    expect(recolourHairArt(bob, undefined)[bob.palette.indexOf(darkest)]).toBe(HAIR_RAMPS.brown![4]);
    expect(recolourHairArt(art.hair.tealspike!, undefined)).toEqual(art.hair.tealspike!.palette);
  });

  it("gives a one-luminance palette the ramp's middle rather than NaN", () => {
    const flat: HairArt = {...bob, palette: ["#808080", "#808080"]};
    expect(recolourHairArt(flat, "red")).toEqual([HAIR_RAMPS.red![2], HAIR_RAMPS.red![2]]);
  });

  it("shows the base colour for a look without art, the recoloured art's middle colour with it", () => {
    expect(model.hairSwatch({}, "green")).toBe(HAIR_COLOURS.green![0]);
    const swatch = model.hairSwatch({hair: "bob"}, "green");
    expect(recolourHairArt(bob, "green")).toContain(swatch);
  });
});

describe("the generated art", () => {
  it("has the formats' sizes, symbols within the palettes and each style's colour", () => {
    for (const view of ["front", "side", "back"] as const) {
      expect(art.faces[view]).toHaveLength(52);
      expect(art.faces[view].every((r) => r.length === 56)).toBe(true);
      expect(art.faces[view].join("")).toMatch(view === "back" ? /^[.Ss]+$/ : /^[.SslBMmEIiJWw]+$/);
    }
    expect(Object.keys(art.hair).sort()).toEqual([...STYLES].sort());
    const colours: Record<string, string | undefined> = {
      bob: "gold", sidepart: "gold", frontspike: "black", longwave: "grey", softcrop: "brown", hime: "black",
      comma: "brown", hush: "grey", jellyfish: "black", pixie: "brown", tealspike: undefined,
    };
    for (const [name, hair] of Object.entries(art.hair)) {
      expect(hair.color, name).toBe(colours[name]);
      expect(hair.palette.length, name).toBeLessThanOrEqual(32);
      for (const view of ["front", "side", "back"] as const) {
        const rows = hair.rows[view];
        expect(rows.length, name).toBeGreaterThanOrEqual(64);
        expect(rows.length, name).toBeLessThanOrEqual(76);
        expect(hair.shadows[view]).toHaveLength(rows.length);
        for (const row of [...rows, ...hair.shadows[view]]) expect(Array.from(row)).toHaveLength(72);
        for (const symbol of new Set(rows.join("").replace(/\./g, ""))) {
          const at = symbolIndex(symbol, hair.symbols);
          expect(at >= 0 && at < hair.palette.length, `${name} ${view} ${symbol}`).toBe(true);
        }
        expect(art.tones[name]![view]).toHaveLength(48);
        expect(art.tones[name]![view].join("")).toMatch(/^[.1-5O]+$/);
      }
    }
    expect(art.hair.tealspike).toMatchObject({undercoat: false, topRow: 0});
    // The long alphabet: private-use characters after the 32.
    expect(symbolIndex("V")).toBe(31);
    expect(symbolIndex("\u{e000}")).toBe(32);
    expect(symbolIndex("\u{e67a}")).toBe(32 + 0x67a);
  });

  it("is the same bytes on every run", () => {
    expect(dollArtModule(generateDollArt())).toBe(dollArtModule(art));
  });

  it("gives every style a figure of its own at 1× and 2×", () => {
    const small = STYLES.map((hair) => model.composeLetters({hair}, "down", "stand", 0, false).map((r) => r.join(",")).join("|"));
    expect(new Set(small).size).toBe(STYLES.length);
    // Drawn at 1× an art canvas shows every other dot.
    const halved = (r: Raster): string => {
      const rows = rowsOf(r).map((row) => row.split(" "));
      return rows.filter((_, y) => y % 2 === 0).map((row) => row.filter((_, x) => x % 2 === 0).join(" ")).join("|");
    };
    for (const direction of DIRECTIONS) {
      const figures = STYLES.map((hair) => rasteriseFigure(model, {hair, hairColor: "brown"}, direction, "stand", 0));
      expect(new Set(figures.map((r) => rowsOf(r).join("|"))).size, direction).toBe(STYLES.length);
      expect(new Set(figures.map(halved)).size, direction).toBe(STYLES.length);
    }
  });
});

describe("the figure cache and drawable", () => {
  const image = (r: Raster): FigureImage => ({width: r.width, height: r.height});
  const target = () => {
    const calls: number[][] = [];
    const context: DrawTarget<FigureImage> = {imageSmoothingEnabled: true, drawImage: (_i, ...args) => void calls.push(args)};
    return {calls, context};
  };

  it.each<[string, Look, FigureImage | null, number[]]>([
    // x = 100, y = 50, scale 3: the 28-wide figure centred on the 16-wide footprint, its top row at y.
    ["plain", {}, null, [100 - 18, 50 - model.figureTopRow({}) * 3, 84, 114]],
    ["art", {hair: "hime"}, null, [100 - 18 - 12, 50 - model.figureTopRow({hair: "hime"}) * 3, 108, 114]],
    ["a wide pack figure with rows on top", {character: "tall"}, {width: 96, height: 96, extraTop: 20}, [100 - 18 - 30, 50 - 25 * 3 - 30, 144, 144]],
  ])("places a %s sprite", (_kind, look, pack, expected) => {
    const packs = {bodyHeight: (id: string) => (pack && id === "tall" ? 12 : null), figure: (id: string) => (pack && id === "tall" ? pack : null)};
    const dolls = new Dolls(model, image, packs);
    const {calls, context} = target();
    const drawable = dolls.figureDrawable(look);
    expect(drawable.w).toBe(16);
    drawable.draw("down", 0, false, 100, 50, context, 3);
    expect(calls).toEqual([expected]);
    expect(context.imageSmoothingEnabled).toBe(false);
    const made = dolls.composed;
    drawable.draw("down", 0, false, 100, 50, context, 3);
    expect(dolls.composed).toBe(made);
  });

  it("reads the pack's height at each use", () => {
    let ready = false;
    const dolls = new Dolls(model, image, {bodyHeight: () => (ready ? 30 : null), figure: () => null});
    const drawable = dolls.figureDrawable({character: "later"});
    expect(drawable.h).toBe(37 - model.figureTopRow({}));
    ready = true;
    expect(drawable.h).toBe(30);
  });

  it.each<[number, boolean, Pose, number]>([
    [0, true, "walkA", 1],
    [1, true, "stand", 0],
    [2, true, "walkB", 1],
    [3, true, "stand", 0],
    [5, false, "stand", 0],
    [6, false, "stand", 1],
    [15, false, "stand", 1],
    [16, false, "stand", 0],
  ])("frame %i moving %s is %s with bob %i", (frame, moving, pose, bob) => {
    expect(poseOf(frame, moving)).toEqual({pose, bob});
  });

  it("keys a look by its fields whatever their order, without the character", () => {
    expect(lookKey({skin: "tan", hair: "bob", character: "x"})).toBe(lookKey({hair: "bob", skin: "tan"}));
  });

  it("lets the least recently used figures go beyond its limit", () => {
    const dolls = new Dolls(model, image, undefined, 3);
    const a = dolls.paperDoll({}, "down", "stand", 0);
    dolls.paperDoll({}, "up", "stand", 0);
    dolls.paperDoll({}, "left", "stand", 0);
    expect(dolls.paperDoll({}, "down", "stand", 0)).toBe(a);
    dolls.paperDoll({}, "right", "stand", 0);
    expect(dolls.cached).toBe(3);
    expect(dolls.paperDoll({}, "down", "stand", 0)).toBe(a);
    const made = dolls.composed;
    dolls.paperDoll({}, "up", "stand", 0);
    expect(dolls.composed).toBe(made + 1);
  });

  it("draws the doll's head from columns and rows 2-25 of the front standing figure", () => {
    const dolls = new Dolls(model, image);
    const {calls, context} = target();
    dolls.drawDollHead(context, {}, 4, 6, 48);
    dolls.drawDollHead(context, {hair: "bob"}, 4, 6, 48);
    expect(calls).toEqual([
      [2, 2, 24, 24, 4, 6, 48, 48],
      [12, 4, 48, 48, 4, 6, 48, 48],
    ]);
  });
});
