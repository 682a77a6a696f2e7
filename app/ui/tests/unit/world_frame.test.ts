import {describe, expect, it, vi} from "vitest";
import type {CatalogueItem} from "../../src/gfx/catalogue";
import {Raster} from "../../src/gfx/raster";
import {dimmedRaster, deskPicture, pendulumPicture, rockFrame, twinkleDimmed} from "../../src/world/animations";
import {cameraFor, depthOrder, screenX} from "../../src/world/camera";
import {newCharacter} from "../../src/world/character";
import {applyFit, FitRequests, fitFor, type FitInput} from "../../src/world/fit";
import {interact, type InteractHooks} from "../../src/world/interact";
import {layoutKey, layoutObjects, layoutScene, type FootprintOf, type LayoutDeps} from "../../src/world/layout_scene";
import {buildSceneTable, type RoomRow, type SceneKey} from "../../src/world/scenes";
import {createWorld} from "../../src/world/world";
import {defaultLook, encodeLook} from "../../src/look/look";

function row(id: string, layer: CatalogueItem["layer"], sw = 16, sh = 16, d = 1): CatalogueItem {
  return {id, name: id, cat: "x", img: `furniture-${id}`, sx: 0, sy: 0, sw, sh, layer, d};
}

const CATALOGUE = new Map<string, CatalogueItem>(
  [row("metronome", "floor", 16, 32), row("sofa", "floor", 48, 32), row("rug", "rug", 48, 32), row("poster", "wall", 16, 16), row("wardrobe", "floor", 48, 48, 2)].map((r) => [r.id, r]),
);

// Anchor tile to geometry as the placement does for whole-tile pictures.
const FOOTPRINT: FootprintOf = (r, x, y) => {
  const w = Math.ceil(r.sw / 16);
  const h = r.layer === "floor" ? r.d : Math.ceil(r.sh / 16);
  const rect = {x, y, w, h};
  return {rect, area: {...rect}, draw: {x, y: y + h - r.sh / 16}};
};

function table() {
  return buildSceneTable({
    catalogue: CATALOGUE,
    files: [],
    roomDefaults: () => [{id: "sofa", x: 2, y: 5}],
    spaceDefaults: () => [{id: "rug", x: 1, y: 6}],
  });
}

describe("canvas fitting", () => {
  const base: FitInput = {scene: "lobby", sidebarShown: false, winW: 1000, winH: 700, devicePixelRatio: 1, headerH: 40};
  it.each<[string, Partial<FitInput>, Record<string, number | string>]>([
    // The hall fills the window: 660 rows under the header at whole thirds of a device dot.
    ["hall at R 1", {}, {mode: "hall", zoom: 1, w: 1000, h: 660, cssW: 1000, cssH: 660, backW: 1000, backH: 660, left: 0}],
    ["hall at R 2", {devicePixelRatio: 2}, {mode: "hall", zoom: 7 / 6, w: 6000 / 7, h: 3960 / 7, backW: 2000, backH: 1320}],
    ["hall at dpr 1.4 rounds to R 1", {devicePixelRatio: 1.4}, {ratio: 1, zoom: 1}],
    // The space keeps 200 rows of map however short the window.
    ["space in a short window", {scene: "space", winH: 150}, {mode: "space", zoom: 1 / 3, w: 768, h: 480, cssW: 256, cssH: 160, left: 372, "--game-w": "320px"}],
    ["space at R 2", {scene: "space", devicePixelRatio: 2}, {mode: "space", zoom: 7 / 6, cssW: 896, cssH: 560, backW: 1792, backH: 1120, left: 52, "--game-w": "896px"}],
    // The strip of 260 takes all 80 spare rows, so the map sits at the top.
    ["the room takes a strip under the map", {scene: "room", sidebarShown: true, winW: 1100, winH: 820}, {mode: "room", zoom: 1, cssW: 768, cssH: 480, top: 0, "--sb-w": "332px", "--map-cx": "384px", "--map-cy": "240px"}],
    ["a sidebar outside the room has no strip", {scene: "lobby", sidebarShown: true, winW: 1100, winH: 820}, {mode: "room", top: 170, "--map-h": "480px", "--map-w": "768px"}],
  ])("%s", (_name, change, expected) => {
    const fit = fitFor({...base, ...change});
    for (const [key, value] of Object.entries(expected)) {
      const got = key.startsWith("--") ? fit.vars[key] : fit[key as keyof typeof fit];
      if (typeof value === "number") expect(got, key).toBeCloseTo(value, 9);
      else expect(got, key).toBe(value);
    }
    expect(fit.cssW * 1).toBeGreaterThanOrEqual(Math.min(fit.w * fit.zoom, 768 * fit.zoom) - 1e-9);
  });

  it("sizes the backing store in device dots, sets the variables and runs one fit per burst of requests", () => {
    const canvas = {width: 300, height: 150, style: {width: "", height: "", marginLeft: "", marginTop: ""}};
    const vars = new Map<string, string>();
    const context = {imageSmoothingEnabled: true};
    const fit = fitFor({...base, devicePixelRatio: 2});
    expect(applyFit(fit, {canvas, root: {style: {setProperty: (k, v) => vars.set(k, v)}}, context})).toBe(true);
    expect([canvas.width, canvas.height, canvas.style.width, context.imageSmoothingEnabled]).toEqual([2000, 1320, "1000px", false]);
    expect(vars.get("--game-w")).toBe(`${768 * (7 / 6)}px`);
    expect(applyFit(fit, {canvas, root: {style: {setProperty: () => undefined}}, context})).toBe(false);
    const queued: Array<() => void> = [];
    const run = vi.fn();
    const requests = new FitRequests(run, (f) => queued.push(f));
    requests.requestFit();
    requests.requestFit();
    requests.requestFit();
    expect(queued).toHaveLength(1);
    queued.shift()!();
    requests.requestFit();
    expect([run.mock.calls.length, queued.length]).toEqual([1, 1]);
  });
});

describe("camera and depth", () => {
  it("centres a scene narrower than the view and keeps offsets on sixteenths of a tile", () => {
    // 20.8 tiles across a 16-wide scene: 2.4 tiles each side, rounded to 2.375.
    expect(cameraFor(3, 3, 20.8, 13.75, 16, 10)).toEqual({offX: 2.375, offY: 0});
    // A view narrower than the scene follows the player, clamped at the edges.
    expect(cameraFor(12, 8, 10.3, 6.2, 16, 10)).toEqual({offX: -5.6875, offY: -3.8125});
    expect(cameraFor(0, 0, 10, 6, 16, 10)).toEqual({offX: 0, offY: 0});
    expect(cameraFor(15, 9, 10, 6, 16, 10)).toEqual({offX: -6, offY: -4});
    expect(screenX({offX: 2.375, offY: 0}, 1)).toBe(162);
  });

  it("draws an actor standing in front of a sofa after it, one behind it before", () => {
    const sofa = {x: 2, y: 4, sw: 48, sh: 32, foot: {fx: 2, fy: 5, fw: 3, fh: 1}};
    const lamp = {x: 8, y: 3, sw: 16, sh: 48};
    const front = newCharacter("", "front", 3, 6);
    const behind = newCharacter("", "behind", 3, 4);
    const order = depthOrder([sofa, lamp], [front, behind], 5);
    expect(order.map((i) => (i.kind === "actor" ? i.actor.name : i.kind === "beam" ? "beam" : i.object === sofa ? "sofa" : "lamp"))).toEqual(["behind", "beam", "sofa", "lamp", "front"]);
    // Equal depths keep the object first, so an actor level with the foot stands in front.
    const level = newCharacter("", "level", 3, 5);
    expect(depthOrder([sofa], [level], null).map((i) => i.kind)).toEqual(["object", "actor"]);
  });
});

describe("the scene table and layouts", () => {
  it("has the three scenes, npc looks from their names and the room behaviour on catalogue rows", () => {
    const t = table();
    expect(Object.values(t.scenes).map((s) => [s.key, s.name, s.spawn.join(), s.decor?.editable ?? null])).toEqual([
      ["room", "練團室", "8,8,down", false],
      ["lobby", "大廳", "0,0,down", null],
      ["space", "我的空間", "8,8,down", true],
    ]);
    expect(t.scenes.room.npcs).toEqual([
      {name: "阿明", at: [4, 6], look: encodeLook(defaultLook("阿明"))},
      {name: "小美", at: [12, 5], look: encodeLook(defaultLook("小美"))},
    ]);
    expect([t.catalog.get("metronome")!.label, t.catalog.get("wardrobe")!.label, t.catalog.get("sofa")!.label]).toEqual(["節拍器", "衣櫃", undefined]);
    expect([t.scenes.room.solidGround!(0, 3, t.scenes.room), t.scenes.room.solidGround!(0, 4, t.scenes.room), t.scenes.lobby.solidGround]).toEqual([true, false, undefined]);
    expect(t.start).toBe("hall");
  });

  it("lays entries into standing and flat objects, indices kept, one labelled metronome, wall items last", () => {
    const t = table();
    const out = layoutObjects(
      [
        {id: "poster", x: 3, y: 1},
        {id: "metronome", x: 1, y: 5},
        {id: "gone", x: 2, y: 2},
        {id: "rug", x: 4, y: 6},
        {id: "metronome", x: 6, y: 5},
        {id: "sofa", x: 8, y: 6},
        "not an entry",
      ],
      t.catalog,
      FOOTPRINT,
    );
    expect(out.objects.map((o) => [o.id, o.index, o.label ?? null, typeof o.use, o.foot])).toEqual([
      ["metronome", 1, "節拍器", "function", {fx: 1, fy: 5, fw: 1, fh: 1}],
      ["metronome", 4, null, "undefined", {fx: 6, fy: 5, fw: 1, fh: 1}],
      ["sofa", 5, null, "undefined", {fx: 8, fy: 6, fw: 3, fh: 1}],
    ]);
    expect(out.objects[0]!.drawY).toBe(4);
    expect(out.floorObjects.map((o) => [o.id, o.index, o.foot])).toEqual([
      ["rug", 3, undefined],
      ["poster", 0, undefined],
    ]);
  });

  it.each<[SceneKey, string | null, string]>([
    ["space", null, "space-theme"],
    ["room", null, "room-look"],
    // Were the space not asked of its theme, the stored key would be read.
    ["lobby", null, "none"],
  ])("the %s scene's stored layout", (key, stored, expected) => {
    const t = table();
    const queries = {
      spaceLayout: () => [{id: "sofa", x: 5, y: 6, from: "space-theme"}],
      roomLayout: () => [{id: "sofa", x: 9, y: 6, from: "room-look"}],
      validLayout: (l: unknown): l is unknown[] => Array.isArray(l),
    };
    const decor = {showDecorButton: vi.fn(), leaveDecorMode: vi.fn()};
    const deps: LayoutDeps = {catalog: t.catalog, footprint: FOOTPRINT, queries, store: {getItem: () => stored}, decor};
    const scene = t.scenes[key];
    layoutScene(scene, deps);
    const from = (scene.layout[0] as {from?: string} | undefined)?.from ?? "none";
    expect(from).toBe(expected);
    expect(decor.showDecorButton).toHaveBeenCalledWith(key === "space");
    expect(decor.leaveDecorMode).toHaveBeenCalledTimes(key === "space" ? 0 : 1);
  });

  it("an editable scene of the page reads its stored layout and falls back to a copy of its defaults", () => {
    const t = table();
    const scene = {...t.scenes.space, key: "lobby" as SceneKey};
    const layouts = new Map<string, string>([[layoutKey("lobby"), JSON.stringify([{id: "sofa", x: 4, y: 7}])]]);
    const deps: LayoutDeps = {
      catalog: t.catalog,
      footprint: FOOTPRINT,
      queries: {spaceLayout: () => [], roomLayout: () => [], validLayout: (l: unknown): l is unknown[] => Array.isArray(l) && l.length > 0},
      store: {getItem: (k) => layouts.get(k) ?? null},
      decor: {showDecorButton: () => undefined, leaveDecorMode: () => undefined},
    };
    layoutScene(scene, deps);
    expect(scene.objects.map((o) => [o.x, o.y])).toEqual([[4, 7]]);
    for (const bad of ["[]", "{not json", "null"]) {
      layouts.set(layoutKey("lobby"), bad);
      layoutScene(scene, deps);
      expect(scene.floorObjects.map((o) => [o.x, o.y]), bad).toEqual([[1, 6]]);
    }
    (scene.layout[0] as {x: number}).x = 99;
    expect(t.scenes.space.decor!.defaults()[0]!.x).toBe(1);
  });
});

describe("frame pickers", () => {
  const levels = [-40, -2, -20];
  it.each<[string, string, string]>([
    ["metronome off", pendulumPicture(null, 5000), "metronome-2"],
    ["metronome stopped", pendulumPicture({on: false, bpm: 120, start: 0}, 5000), "metronome-2"],
    ["pendulum at b 0", pendulumPicture({on: true, bpm: 60, start: 1000}, 1000), "metronome-2"],
    ["pendulum at b 0.5", pendulumPicture({on: true, bpm: 60, start: 1000}, 1500), "metronome-4"],
    ["pendulum at b 1.5", pendulumPicture({on: true, bpm: 120, start: 0}, 750), "metronome-0"],
    ["desk not live", deskPicture(false, {input_levels: levels}), "desk-0"],
    ["desk without levels", deskPicture(true, {input_levels: []}), "desk-0"],
    ["desk with inputs 1 and 3", deskPicture(true, {input_levels: levels, inputs: [1, 3], input: 2}), "desk-1"],
    ["desk with input 2", deskPicture(true, {input_levels: levels, input: 2}), "desk-3"],
    ["desk with every level", deskPicture(true, {input_levels: levels}), "desk-3"],
    ["desk with a channel past the list", deskPicture(true, {input_levels: levels, inputs: [4]}), "desk-0"],
    ["desk with a silent channel", deskPicture(true, {input_levels: [null, -2], input: 1}), "desk-0"],
    ["rock frame", String(rockFrame({frames: 4, ms: 150, w: 24}, 1000).sx), "48"],
  ])("%s", (_name, got, expected) => expect(got).toBe(expected));

  it("dims only warm, visible dots above the static rows, once per picture", () => {
    const r = new Raster(4, 4);
    r.dot(0, 0, "#ff8040"); // warm: dimmed
    r.dot(1, 0, "#a08040"); // red 160: kept
    r.dot(2, 0, "#ff6040"); // green 96: kept
    r.dot(3, 0, "#ff80e0"); // red not 1.2 × blue: kept
    r.dot(0, 3, "#ff8040"); // below the static row: kept
    const dim = dimmedRaster(r, 2);
    expect([dim.hexAt(0, 0), dim.hexAt(1, 0), dim.hexAt(2, 0), dim.hexAt(3, 0), dim.hexAt(0, 3), dim.hexAt(1, 1)]).toEqual([
      "#94431f",
      "#a08040",
      "#ff6040",
      "#ff80e0",
      "#ff8040",
      r.hexAt(1, 1),
    ]);
    expect(dimmedRaster(r).hexAt(0, 3)).toBe("#94431f");
    expect(r.hexAt(0, 0)).toBe("#ff8040");
    expect([twinkleDimmed(1500), twinkleDimmed(2500)]).toEqual([false, true]);
  });
});

describe("interact", () => {
  function setup(opts: {notice?: string; live?: boolean; panel?: boolean; card?: boolean; faces?: "npc" | "member" | "metronome" | "note" | "empty"; foh?: boolean} = {}) {
    const world = createWorld();
    const t = table();
    world.enterScene("room", t.scenes.room);
    const deps: LayoutDeps = {
      catalog: t.catalog,
      footprint: FOOTPRINT,
      queries: {spaceLayout: () => [], roomLayout: () => [], validLayout: (l: unknown): l is unknown[] => Array.isArray(l)},
      store: {getItem: () => null},
      decor: {showDecorButton: () => undefined, leaveDecorMode: () => undefined},
    };
    t.catalog.set("note", {...(t.catalog.get("sofa") as RoomRow), id: "note", use: () => "小紙條"});
    t.catalog.set("empty", {...(t.catalog.get("sofa") as RoomRow), id: "empty", use: () => ""});
    const faced = opts.faces ?? "npc";
    const objectId = faced === "metronome" || faced === "note" || faced === "empty" ? faced : null;
    layoutScene(t.scenes.room, deps, objectId ? [{id: objectId, x: 8, y: 7}] : []);
    const player = newCharacter("", "me", 8, 8, "up");
    const other = newCharacter(encodeLook(defaultLook("阿明")), "阿明", 8, 7);
    if (faced === "member") other.id = 7;
    world.setCharacters(player, objectId ? [] : [other]);
    if (opts.notice) world.showNotice(opts.notice);
    const hooks: InteractHooks = {
      live: () => opts.live ?? true,
      panelOpen: () => opts.panel ?? false,
      cardOpen: () => opts.card ?? false,
      openUserCard: vi.fn(),
      openPanel: vi.fn(),
      openBackingTab: vi.fn(),
      frontOfHouse: () => opts.foh ?? false,
    };
    interact(world, hooks);
    return {notice: world.notice, card: (hooks.openUserCard as ReturnType<typeof vi.fn>).mock.calls.length, panels: (hooks.openPanel as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0])};
  }
  it.each<[string, Parameters<typeof setup>[0], {notice: string | null; card: number; panels: string[]}]>([
    ["a notice is only dismissed", {notice: "先看這個"}, {notice: null, card: 0, panels: []}],
    ["an open panel keeps Space", {panel: true}, {notice: null, card: 0, panels: []}],
    ["an open card keeps Space", {card: true}, {notice: null, card: 0, panels: []}],
    ["an npc greets while live", {}, {notice: "阿明:嗨!要一起練團嗎?", card: 0, panels: []}],
    ["an npc in prototype mode opens its card", {live: false}, {notice: null, card: 1, panels: []}],
    ["a member opens its card", {faces: "member"}, {notice: null, card: 1, panels: []}],
    ["the metronome opens its panel", {faces: "metronome"}, {notice: null, card: 0, panels: ["metronome"]}],
    ["the metronome as front of house does nothing", {faces: "metronome", foh: true}, {notice: null, card: 0, panels: []}],
    ["a use's result becomes the notice", {faces: "note"}, {notice: "小紙條", card: 0, panels: []}],
    ["an empty result shows no notice", {faces: "empty"}, {notice: null, card: 0, panels: []}],
  ])("%s", (_name, opts, expected) => expect(setup(opts)).toEqual(expected));
});
