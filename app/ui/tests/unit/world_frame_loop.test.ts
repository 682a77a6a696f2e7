import {describe, expect, it, vi} from "vitest";
import type {CatalogueItem} from "../../src/gfx/catalogue";
import {setSprite} from "../../src/gfx/sprites";
import type {Character} from "../../src/world/character";
import {fitFor} from "../../src/world/fit";
import {FADE_STEP, NO_PLAYER_FILL, SCALE, WorldFrame, type Box, type Ctx, type EmoteScene, type FrameHooks, type SwitchHooks} from "../../src/world/frame";
import type {FootprintOf} from "../../src/world/layout_scene";
import {buildSceneTable} from "../../src/world/scenes";
import {createWorld} from "../../src/world/world";
import {FakeClock} from "../support/fake_clock";

// A context that records what the frame asks of it, in order.
function recorder() {
  const calls: string[] = [];
  const ctx = new Proxy({} as Record<string, unknown>, {
    get(target, key: string) {
      if (key in target) return target[key];
      return (...args: unknown[]) => calls.push(`${key}(${args.filter((a) => typeof a !== "object").join(",")})`);
    },
    set(target, key: string, value) {
      target[key] = value;
      if (key === "fillStyle") calls.push(`fill ${value}`);
      return true;
    },
  });
  return {ctx: ctx as unknown as Ctx, calls};
}

const FOOTPRINT: FootprintOf = (r, x, y) => {
  const rect = {x, y, w: Math.ceil(r.sw / 16), h: r.layer === "floor" ? r.d : Math.ceil(r.sh / 16)};
  return {rect, area: {...rect}, draw: {x, y: y + rect.h - r.sh / 16}};
};

function setup(opts: {live?: boolean; start?: readonly [number, number, "up" | "down" | "left" | "right"]} = {}) {
  const sofa: CatalogueItem = {id: "sofa", name: "沙發", cat: "x", img: "furniture-sofa", sx: 0, sy: 0, sw: 48, sh: 32, layer: "floor", d: 1};
  const table = buildSceneTable({catalogue: new Map([["sofa", sofa]]), files: [], roomDefaults: () => [{id: "sofa", x: 2, y: 6}], spaceDefaults: () => []});
  const world = createWorld();
  const clock = new FakeClock();
  const order: string[] = [];
  const log = (name: string) => () => {
    order.push(name);
  };
  const switching: SwitchHooks = {
    leavingRoom: vi.fn(log("leavingRoom")),
    enterHall: vi.fn(log("enterHall")),
    leaveHall: vi.fn(log("leaveHall")),
    closeDecorMenu: vi.fn(log("closeDecorMenu")),
    setPersonalSpace: vi.fn((on: boolean) => order.push(`space ${on}`)),
    refreshSidebar: vi.fn(log("refreshSidebar")),
    sendPresence: vi.fn(log("sendPresence")),
    ownStart: vi.fn((spawn) => (opts.start ?? spawn)),
  };
  const drawn: string[] = [];
  const emoteSteps: Array<{boxes: Box[]; scene: EmoteScene}> = [];
  const hooks: FrameHooks = {
    ground: () => null,
    drawObject: (_c, o) => drawn.push(`object ${o.id}`),
    drawPackActor: () => null,
    drawDoll: (_c, _look, actor: Character) => {
      drawn.push(`actor ${actor.name}`);
      return 30;
    },
    drawRoleIcon: () => undefined,
    drawEffect: () => drawn.push("effect"),
    drawSoloPool: () => drawn.push("pool"),
    soloBeamRow: () => null,
    drawSoloBeam: () => drawn.push("beam"),
    drawSoloTag: () => undefined,
    levelBarLift: () => 0,
    drawLevelBar: () => undefined,
    drawBubbles: () => drawn.push("bubbles"),
    drawEmotes: (_c, boxes, scene) => {
      drawn.push("emotes");
      emoteSteps.push({boxes: [...boxes], scene});
    },
    drawDecorOverlay: () => drawn.push("overlay"),
    hallPanel: () => false,
    drawPanel: () => drawn.push("panel"),
    drawNotice: (_c, text) => drawn.push(`notice ${text}`),
  };
  const frame = new WorldFrame({
    world,
    table,
    clock,
    state: {live: () => opts.live ?? false, ownName: () => "我", ownLook: () => "", metronome: () => null, levels: () => null, wallLit: () => true, panelOpen: () => false, cardOpen: () => false},
    text: {draw: (_c, _b, text) => drawn.push(`text ${text}`), width: (t) => t.length * 12},
    frame: hooks,
    switching,
    update: {syncRoster: () => undefined, sendMove: () => undefined, stepOther: () => undefined},
    layout: {footprint: FOOTPRINT, queries: {spaceLayout: () => [], roomLayout: () => [{id: "sofa", x: 2, y: 6}], validLayout: (l: unknown): l is unknown[] => Array.isArray(l)}, store: {getItem: () => null}, decor: {showDecorButton: () => undefined, leaveDecorMode: () => undefined}},
    fit: () => fitFor({scene: "room", sidebarShown: true, winW: 1100, winH: 820, devicePixelRatio: 1, headerH: 0}),
    drawable: () => ({}) as never,
    rasterOf: () => null,
  });
  return {frame, world, clock, order, drawn, switching, emoteSteps};
}

describe("switching scenes", () => {
  it.each<[string, {live?: boolean}, string, string[], string[]]>([
    ["the room in prototype mode", {}, "room", ["leaveHall", "closeDecorMenu", "space false", "refreshSidebar", "sendPresence"], ["我", "阿明", "小美"]],
    ["the room while live", {live: true}, "room", ["leaveHall", "closeDecorMenu", "space false", "refreshSidebar", "sendPresence"], ["我"]],
    ["the space", {}, "space", ["closeDecorMenu", "space true", "refreshSidebar", "sendPresence"], ["我"]],
    ["the lobby", {}, "lobby", ["closeDecorMenu", "space false", "refreshSidebar", "sendPresence"], []],
  ])("into %s", (_name, opts, key, steps, people) => {
    const {frame, world, order} = setup(opts);
    frame.switchScene(key as "room");
    expect(order).toEqual(steps);
    expect(world.everyone().map((c) => c.name)).toEqual(people);
    expect(frame.fade).toBe(key === "lobby" ? 0 : 1);
    if (key !== "lobby") expect([world.player!.x, world.player!.y, world.player!.dir]).toEqual([8, 8, "down"]);
  });

  it.each<[string, {live?: boolean}, "room" | "space", readonly [number, number]]>([
    ["the live room", {live: true}, "room", [7, 8]],
    ["the room in prototype mode", {}, "room", [8, 8]],
    ["the space", {live: true}, "space", [8, 8]],
  ])("the own figure in %s starts where the room entry says only there", (_name, opts, key, cell) => {
    const {frame, world, switching} = setup({...opts, start: [7, 8, "down"]});
    frame.switchScene(key);
    expect([world.player!.x, world.player!.y]).toEqual(cell);
    expect(vi.mocked(switching.ownStart).mock.calls).toEqual(cell[0] === 7 ? [[[8, 8, "down"]]] : []);
  });

  it("leaving the room closes what belongs to it; the hall only enters the hall", () => {
    const {frame, order} = setup();
    frame.switchScene("room");
    order.length = 0;
    frame.switchScene("hall");
    expect(order).toEqual(["leavingRoom", "enterHall"]);
    expect(frame.key).toBe("room");
    order.length = 0;
    frame.switchScene("space");
    expect(order[0]).toBe("leavingRoom");
  });
});

describe("a frame", () => {
  it("fades out of black 0.06 a frame and stops at none", () => {
    const {frame, clock} = setup();
    frame.switchScene("room");
    const {ctx} = recorder();
    const fades: number[] = [];
    for (let i = 0; i < 18; i++) {
      clock.advance(16);
      frame.frameLoop(ctx, clock.now());
      fades.push(frame.fade);
    }
    expect(fades[0]).toBeCloseTo(1 - FADE_STEP, 9);
    expect(fades.findIndex((f) => f === 0)).toBe(16);
  });

  it("draws the room in its order: flat things, the pool, standing things by depth, the effect, tags, labels, overlays, the notice, the fade", () => {
    const {frame, world, drawn} = setup();
    frame.switchScene("room");
    // The sofa's foot is row 6: 我 and 小美 on row 5 are behind it, 阿明 on row 6 in front.
    setSprite("furniture-sofa", {} as never);
    Object.assign(world.player!, {x: 3, y: 5, px: 3, py: 5});
    world.showNotice("先看這個");
    const {ctx, calls} = recorder();
    frame.renderWorld(ctx, 0);
    expect(drawn.filter((d) => !d.startsWith("text"))).toEqual([
      "pool",
      "actor 我",
      "actor 小美",
      "object sofa",
      "actor 阿明",
      "effect",
      "bubbles",
      "emotes",
      "overlay",
      "notice 先看這個",
    ]);
    expect(drawn.filter((d) => d.startsWith("text"))).toEqual(["text 我", "text 阿明", "text 小美"]);
    expect(calls.at(-2)).toBe("fill rgba(0,0,0,1)");
  });

  it.each<[string, "room" | "space", string | undefined, string[]]>([
    ["the instrument under the name in the room", "room", undefined, ["text 我", "text 貝斯"]],
    ["a hint under the name says more than the instrument", "room", "請彈幾下,讓 App 找到你的樂器", ["text 我", "text 請彈幾下,讓 App 找到你的樂器"]],
    ["no instrument outside the room", "space", undefined, ["text 我", "text 我的空間"]],
  ])("%s", (_name, key, sub, texts) => {
    const {frame, world, drawn} = setup();
    frame.switchScene(key);
    world.setPlayerInstrument("b", null);
    world.setPlayerSub(sub, sub === undefined ? undefined : "#ffb454");
    world.keepOthers(() => false);
    const {ctx} = recorder();
    frame.renderWorld(ctx, 0);
    expect(drawn.filter((d) => d.startsWith("text"))).toEqual(texts);
  });

  it("hands the emote step each figure with its name's top and its feet, beside the names' and bodies' boxes", () => {
    const {frame, world, emoteSteps} = setup();
    frame.switchScene("room");
    const {ctx} = recorder();
    frame.renderWorld(ctx, 500);
    expect(emoteSteps).toHaveLength(1);
    const {boxes, scene} = emoteSteps[0]!;
    expect([scene.now, scene.scale, scene.width, scene.height]).toEqual([500, SCALE, frame.fit.w, frame.fit.h]);
    expect(scene.figures.map((f) => f.actor)).toEqual(world.everyone());
    // Two boxes an actor, in the same order: the name, then the body down to the feet.
    scene.figures.forEach((f, i) => {
      const [name, body] = [boxes[2 * i]!, boxes[2 * i + 1]!];
      expect(f.above).toBe(name.y);
      expect(f.footY).toBe(body.y + body.h);
      expect(f.x).toBe(body.x + body.w / 2);
    });
  });

  it("fills the lobby behind the hall and draws nothing else", () => {
    const {frame, drawn} = setup();
    frame.switchScene("lobby");
    const {ctx, calls} = recorder();
    frame.renderWorld(ctx, 0);
    expect(calls).toEqual([`fill ${NO_PLAYER_FILL}`, "fillRect(0,0,768,480)"]);
    expect(drawn).toEqual([]);
  });
});
