// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type RoomRoles, type Scenes, type Solo} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {PageState, STATE_LOOP_MS} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {characterLabel, entryLabel, hostActions, maySend, placePopup, soloActions, soloView, type SoloView} from "../../src/audio-ui/solo";
import {drawTurnLabel, SpotlightCache} from "../../src/audio-ui/solo_draw";
import {PLAYER_VIEW, type ViewContext} from "../../src/room/view_types";
import {createFakeHost} from "../fake-host/fake_host";
import {EngineRefusal} from "../fake-host/engine_words";
import {relayStep, setQueue, type SoloQueue} from "../fake-host/solo_commands";
import {FakeClock, settle} from "../support/fake_clock";

// The solo queue: the view read from a state, the member's and the host's
// turns, the labels over the characters, the entry and pop-up in the strip
// over the fake host (which answers as a relay would), and the pop-up's place.

const ME = 2;
const NAMES: Record<number, string> = {1: "鼓手", 2: "阿明", 3: "<b>貝斯</b>", 4: "鍵盤"};

function stateOf(solo: Record<string, unknown> | null): Record<string, unknown> {
  const room: Record<string, unknown> = {you: ME, host: 1, members: Object.entries(NAMES).map(([id, name]) => ({id: Number(id), name}))};
  if (solo !== null) room.solo = solo;
  return {in_room: true, room_state: room};
}

const viewOf = (solo: Record<string, unknown> | null, seat: {manage?: boolean; manageLocked?: boolean; mySeat?: "player" | "audience"} = {}): SoloView =>
  soloView(stateOf(solo) as never, true, {mySeat: seat.mySeat ?? "player", manage: seat.manage ?? false, manageLocked: seat.manageLocked ?? false})!;

describe("the solo view", () => {
  // queue, current, host, locked, supported → my actions, host actions, entry label (closed), labels of members 1-4
  it.each([
    ["empty queue", [], null, false, false, true, ["join:我要排隊*"], [], "Solo 棒次 ▴", [null, null, null, null]],
    ["me first, nobody soloing", [2], null, false, false, true, ["start:開始我的 Solo*", "cancel:取消排隊"], [], "Solo 棒次｜下一位：你 ▴", [null, "下一位", null, null]],
    ["me second while someone solos", [3, 2], 1, false, false, true, ["cancel:取消排隊"], [], "Solo 棒次 ▴", ["solo中", "後面第 2 位", "下一位", null]],
    ["me first while someone solos", [2, 3], 1, false, false, true, ["cancel:取消排隊"], [], "Solo 棒次｜下一位：你 ▴", ["solo中", "下一位", "後面第 2 位", null]],
    ["me soloing with an empty queue", [], 2, false, false, true, ["pass:結束這輪*"], [], "Solo 棒次 ▴", [null, "solo中", null, null]],
    ["me soloing with someone waiting", [3], 2, false, false, true, ["pass:結束並交棒*"], [], "Solo 棒次 ▴", [null, "solo中", "下一位", null]],
    ["host, another soloing", [3], 4, true, false, true, ["join:我要排隊*"], ["host_pass:4:交給下一位"], "Solo 棒次 ▴", [null, null, "下一位", "solo中"]],
    ["host, nobody soloing, another first", [3, 4], null, true, false, true, ["join:我要排隊*"], ["host_skip:3:跳過 <b>貝斯</b>"], "Solo 棒次 ▴", [null, null, "下一位", "後面第 2 位"]],
    ["host first in the queue: no skip", [2, 3], null, true, false, true, ["start:開始我的 Solo*", "cancel:取消排隊"], [], "Solo 棒次｜下一位：你 ▴", [null, "下一位", "後面第 2 位", null]],
    ["host soloing: no pass of itself", [3], 2, true, false, true, ["pass:結束並交棒*"], [], "Solo 棒次 ▴", [null, "solo中", "下一位", null]],
    ["hidden GM: host buttons locked", [3], 1, false, true, true, ["join:我要排隊*"], ["host_pass:1:交給下一位!先現身才能替人交棒"], "Solo 棒次 ▴", ["solo中", null, "下一位", null]],
    ["unsupported: no labels", [], null, false, false, false, ["join:我要排隊*"], [], "Solo 棒次 ▴", [null, null, null, null]],
  ])("%s", (_name, queue, current, manage, locked, supported, mine, host, entry, labels) => {
    const solo = supported ? {v: 3, ...(current === null ? {} : {current}), ...(queue.length ? {queue} : {})} : null;
    const v = viewOf(solo, {manage, manageLocked: locked});
    expect(v.supported).toBe(supported);
    const show = (b: {action: string; of?: number; text: string; primary: boolean; locked?: string}) =>
      `${b.action}:${b.of === undefined ? "" : `${b.of}:`}${b.text}${b.primary ? "*" : ""}${b.locked ? `!${b.locked}` : ""}`;
    expect(soloActions(v).map(show)).toEqual(mine);
    expect(hostActions(v).map(show)).toEqual(host);
    expect(entryLabel(v, false)).toBe(entry);
    expect([1, 2, 3, 4].map((id) => characterLabel(v, id)?.text ?? null)).toEqual(labels);
  });

  it("is none outside a live engine or a room, and names members by the state, me as 你, the unknown by id", () => {
    expect(soloView(stateOf({v: 1}) as never, false, PLAYER_VIEW)).toBeNull();
    expect(soloView({in_room: false, room_state: {you: 2}} as never, true, PLAYER_VIEW)).toBeNull();
    const v = viewOf({v: 1, current: 9, queue: [2, 9, "x", 3, 3]});
    expect([v.name(2), v.name(3), v.name(9)]).toEqual(["你", "<b>貝斯</b>", "編號 9"]);
    // The soloist is not also waiting; junk and repeats in the queue are dropped.
    expect(v.queue).toEqual([2, 3]);
    expect(entryLabel(v, true)).toBe("Solo 棒次｜下一位：你 ▾");
  });

  it("gives the host's right only to one seated as a player, and sends host turns only with the unlocked right", () => {
    expect(viewOf({v: 1}, {manage: true, mySeat: "audience"}).host).toBe(false);
    expect(maySend(viewOf({v: 1}, {manage: true}), "host_skip")).toBe(true);
    expect(maySend(viewOf({v: 1}, {manageLocked: true}), "host_skip")).toBe(false);
    expect(maySend(viewOf({v: 1}, {manageLocked: true}), "join")).toBe(true);
    expect(maySend(viewOf(null), "join")).toBe(false);
  });
});

describe("the fake relay's queue", () => {
  const q = (current: number | null, queue: number[]): SoloQueue => ({v: 5, current, queue});
  it.each([
    ["join at the end", q(1, [3]), 2, "join", undefined, q(1, [3, 2])],
    ["join twice", q(1, [2]), 2, "join", undefined, null],
    ["cancel", q(null, [3, 2]), 2, "cancel", undefined, q(null, [3])],
    ["start when first and nobody solos", q(null, [2, 3]), 2, "start", undefined, q(2, [3])],
    ["start while someone solos", q(1, [2]), 2, "start", undefined, null],
    ["pass to the next", q(2, [3, 4]), 2, "pass", undefined, q(3, [4])],
    ["pass with nobody waiting", q(2, []), 2, "pass", undefined, q(null, [])],
    ["host pass of the soloist", q(4, [3]), 1, "host_pass", 4, q(3, [])],
    ["host skip of the first", q(null, [3, 4]), 1, "host_skip", 3, q(null, [4])],
    ["host skip of another than the first", q(null, [3, 4]), 1, "host_skip", 4, null],
  ] as const)("%s", (_name, from, member, action, of, to) => {
    expect(relayStep(from, member, action, of)).toEqual(to === null ? null : {...to, v: 6});
  });
});

describe("the fake engine's room.solo", () => {
  it("refuses as the engine does: bad arguments, an action it lacks, outside a room, a relay without the feature", async () => {
    const clock = new FakeClock();
    const fake = createFakeHost({timers: clock});
    fake.preset.signedIn();
    const bridge = createBridge({host: fake.host, clock});
    if (!bridge.native) throw new Error("the fake host is a shell");
    const ask = async (args: unknown): Promise<string> => {
      const reply = bridge.command("room.solo", args).then(
        () => "ok",
        (e: {code?: string; message: string}) => `${e.code}: ${e.message}`,
      );
      await settle();
      return reply;
    };
    const outside = [await ask({}), await ask({action: "dance"}), await ask({action: "join", of: 70000}), await ask({action: "join"})];
    expect(outside).toEqual([
      "bad_command: 參數不對:missing field `action`",
      "bad_command: 參數不對:沒有這個 Solo 棒次操作",
      "bad_command: 參數不對:invalid value: integer `70000`, expected u16",
      "failed: 要在練團室裡才能排 Solo 棒次",
    ]);
    fake.preset.inRoom(3, "guest");
    expect(await ask({action: "join"})).toBe("unsupported: 這間練團室的轉發伺服器還不支援 Solo 棒次");
    setQueue(fake, {v: 1, current: null, queue: []});
    expect(await ask({action: "join", of: null})).toBe("ok");
    expect((fake.snapshot.room_state as {solo: unknown}).solo).toEqual({v: 2, queue: [2]});
  });
});

describe("the pop-up's place", () => {
  it.each([
    // window, natural width, entry's right, strip top → width, right, bottom, max height
    ["1100 × 820", [1100, 820], 330, 900, 560, null, 200, 260, 552],
    ["entry near the right edge", [1100, 820], 330, 1096, 560, null, 8, 260, 552],
    ["entry near the left edge", [1100, 820], 330, 100, 560, null, 762, 260, 552],
    ["a narrow, low window", [300, 200], 330, 250, 90, 284, 8, 110, 120],
  ] as const)("%s", (_n, [w, hgt], natural, right, top, width, r, bottom, max) => {
    expect(placePopup({width: w, height: hgt}, natural, right, top)).toEqual({width, right: r, bottom, maxHeight: max});
  });
});

describe("the turn labels", () => {
  it("puts the soloist's text on a plate 12 dots above the point, the queue's in white with no plate", () => {
    const fills: Array<[string, number, number, number, number]> = [];
    const ctx = {fillStyle: "", fillRect: (x: number, y: number, w: number, hgt: number) => void fills.push([String(ctx.fillStyle), x, y, w, hgt])} as unknown as CanvasRenderingContext2D;
    const texts: string[] = [];
    const draw = (_c: unknown, text: string, x: number, y: number, colour: string) => void texts.push(`${text}@${x},${y}:${colour}`);
    drawTurnLabel(ctx, "solo", "solo中", 100, 50, 40, draw);
    drawTurnLabel(ctx, "next", "下一位", 100, 50, 36, draw);
    expect(fills).toEqual([["#2b2418", 76, 38, 48, 15]]);
    expect(texts).toEqual(["solo中@100,50:#f3dc9a", "下一位@100,50:#fff"]);
  });
});

describe("the soloist's light", () => {
  /** A context that takes every call; the world's records its copies and their smoothing. */
  const anyContext = (draws?: Array<[number, number, number, number, boolean]>) => {
    const target: Record<string, unknown> = {imageSmoothingEnabled: false};
    target.drawImage = (_i: unknown, x: number, y: number, w: number, hgt: number) => void draws?.push([x, y, w, hgt, target.imageSmoothingEnabled as boolean]);
    return new Proxy(target, {
      get: (t, key) => (key in t ? t[key as string] : key.toString().startsWith("create") ? () => ({addColorStop() {}}) : () => undefined),
      set: (t, key, value) => ((t[key as string] = value), true),
    }) as unknown as CanvasRenderingContext2D;
  };

  it("paints the pool and the beams once and copies them, the beams stretched to a walking soloist's feet", () => {
    const painted: Array<[number, number]> = [];
    const cache = new SpotlightCache((w, hgt) => {
      painted.push([w, hgt]);
      return {width: w, height: hgt, getContext: () => anyContext()} as unknown as HTMLCanvasElement;
    });
    const draws: Array<[number, number, number, number, boolean]> = [];
    const world = anyContext(draws);
    for (const feet of [300, 310, 320]) {
      cache.drawPool(world, {x: 200, feet}, 48, 2);
      cache.drawBeam(world, {x: 200, feet}, 48, 2);
    }
    expect(painted.length).toBe(2);
    const beams = draws.filter((_, i) => i % 2 === 1);
    // From the canvas's top to just above the feet, as wide as the widest beam's foot, smoothed, the world's smoothing kept.
    expect(beams.map(([x, y, w, hgt, smooth]) => [Math.round(x), y, Math.round(w), Math.round(hgt), smooth])).toEqual([
      [158, 0, 84, 296, true],
      [158, 0, 84, 306, true],
      [158, 0, 84, 316, true],
    ]);
    expect(world.imageSmoothingEnabled).toBe(false);
    // The pool: 1.9 tiles wide, centred on the feet's middle just above them.
    const [x, y, w, hgt] = draws[0]!;
    expect([x + w / 2, Math.round(y + hgt / 2)]).toEqual([200, 296]);
    expect(w).toBeCloseTo(1.9 * 48);
    cache.drawPool(world, {x: 200, feet: 300}, 48, 1);
    expect(painted.length).toBe(3);
    // Feet above the canvas's top: no beam.
    cache.drawBeam(world, {x: 200, feet: 2}, 48, 1);
    expect(draws.length).toBe(7);
  });
});

// ---- in the strip, over the fake host -------------------------------------------

beforeEach(() => {
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  document.body.innerHTML = "";
});
afterEach(() => {
  document.body.innerHTML = "";
});

const WORLD = {mode: "room", player: {x: 4, y: 6, px: 4, py: 6}, others: [{id: 1, x: 9, y: 8, px: 9, py: 8}, {id: 3, x: 2, y: 3, px: 2, py: 3}]};

async function strip(options: {view?: Partial<ViewContext>; solo?: SoloQueue | null; size?: [number, number]} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(4, "guest");
  if (options.solo !== null) setQueue(fake, options.solo ?? {v: 1, current: null, queue: []});
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const notices: string[] = [];
  let view: ViewContext = {...PLAYER_VIEW, ...options.view};
  const [w, hgt] = options.size ?? [1100, 820];
  Object.defineProperty(window, "innerWidth", {value: w, configurable: true});
  Object.defineProperty(window, "innerHeight", {value: hgt, configurable: true});
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: WORLD, displayScale: () => 1}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
    roomRoles: (deps) => ({...(AREAS.roomRoles(deps) as RoomRoles), view: () => view}),
  };
  const deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo: {} as never, version: {} as never}, factories);
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  // The strip's head control, as the modes' head builds it.
  const root = document.createElement("section");
  root.className = "mixer-strip";
  const entry = document.createElement("button");
  entry.className = "mix-strip-solo";
  root.append(entry);
  document.body.append(root);
  root.getBoundingClientRect = () => ({top: hgt - 260, left: 0, right: w, bottom: hgt, width: w, height: 260}) as DOMRect;
  entry.getBoundingClientRect = () => ({top: hgt - 250, left: w - 300, right: w - 200, bottom: hgt - 230, width: 100, height: 20}) as DOMRect;
  const solo = deps.area("solo") as Solo;
  const draw = (): void => solo.renderSolo(root, false, view.preview ? "切回自己才能用" : null);
  draw();
  // The next frame, once the engine's latest state reached the store.
  const redraw = async (): Promise<void> => {
    clock.advance(STATE_LOOP_MS);
    await settle();
    draw();
  };
  const pop = (): HTMLElement => root.querySelector(".solo-pop")!;
  const buttons = (): string[] => Array.from(pop().querySelectorAll("button")).map((b) => b.textContent ?? "");
  return {fake, solo, root, entry, pop, buttons, notices, redraw, deps, setView: (v: Partial<ViewContext>) => (view = {...view, ...v})};
}

describe("the solo entry and pop-up in the strip", () => {
  it("opens over the entry, lists the order with names as text, sends a turn and follows the relay's answer", async () => {
    const s = await strip({solo: {v: 1, current: 3, queue: [4]}});
    setQueue(s.fake, {v: 2, current: 3, queue: [4]});
    s.fake.setState({room_state: {...(s.fake.snapshot.room_state as object), members: [{id: 1, name: "m1"}, {id: 2, name: "阿明"}, {id: 3, name: "<img src=x>"}, {id: 4, name: "鍵盤"}]}});
    await s.redraw();
    expect([s.entry.textContent, s.entry.disabled, s.entry.getAttribute("aria-expanded")]).toEqual(["Solo 棒次 ▴", false, "false"]);
    s.solo.openSoloPopup(s.entry);
    expect(s.deps.area("mixer").mixerPopupOpen()).toBe("solo");
    expect(s.pop().hidden).toBe(false);
    expect(s.entry.textContent).toBe("Solo 棒次 ▾");
    expect(Array.from(s.pop().querySelectorAll("li")).map((li) => li.textContent)).toEqual(["solo中<img src=x>", "下一位鍵盤"]);
    expect(s.pop().querySelector("img")).toBeNull();
    expect(s.buttons()).toEqual(["×", "我要排隊"]);
    expect(document.activeElement?.textContent).toBe("我要排隊");
    // Placed on the strip's top, its right edge under the entry's.
    expect([s.pop().style.right, s.pop().style.bottom, s.pop().style.maxHeight]).toEqual(["200px", "260px", "552px"]);
    (s.pop().querySelector("[data-solo=join]") as HTMLButtonElement).click();
    await settle();
    expect(s.fake.solo.asked).toEqual([{action: "join"}]);
    await s.redraw();
    expect(Array.from(s.pop().querySelectorAll("li.me")).map((li) => li.textContent)).toEqual(["之後你"]);
    expect(s.buttons()).toEqual(["×", "取消排隊"]);
    (s.pop().querySelector(".solo-close") as HTMLButtonElement).click();
    expect([s.pop().hidden, document.activeElement, s.deps.area("mixer").mixerPopupOpen()]).toEqual([true, s.entry, ""]);
  });

  it("keeps the focus on the same action across a rebuild, and moves it to the first action when that one went", async () => {
    const s = await strip({solo: {v: 1, current: 1, queue: [2, 3]}});
    s.solo.openSoloPopup(s.entry);
    const cancel = s.pop().querySelector("[data-solo=cancel]") as HTMLButtonElement;
    cancel.focus();
    setQueue(s.fake, {v: 2, current: 1, queue: [2, 3, 4]});
    await s.redraw();
    expect(cancel.isConnected).toBe(false);
    expect(document.activeElement?.getAttribute("data-solo")).toBe("cancel");
    // Nobody solos now: "start" comes first, the focus stays on cancel.
    setQueue(s.fake, {v: 3, current: null, queue: [2, 3, 4]});
    await s.redraw();
    expect(s.buttons()).toEqual(["×", "開始我的 Solo", "取消排隊"]);
    expect(document.activeElement?.getAttribute("data-solo")).toBe("cancel");
    // I started: cancel is gone, the pass takes the focus.
    setQueue(s.fake, {v: 4, current: 2, queue: [3, 4]});
    await s.redraw();
    expect(document.activeElement?.textContent).toBe("結束並交棒");
    // The same signature builds nothing again.
    const list = s.pop().querySelector("ol");
    await s.redraw();
    expect(s.pop().querySelector("ol")).toBe(list);
  });

  it("shows a refusal as the notice and keeps the view as the state has it", async () => {
    const s = await strip({solo: {v: 1, current: 3, queue: []}, view: {manage: true}});
    s.solo.openSoloPopup(s.entry);
    const before = s.pop().innerHTML;
    s.fake.engine.on("room.solo", () => {
      throw new EngineRefusal("unsupported", "這間練團室的轉發伺服器還不支援 Solo 棒次");
    });
    (s.pop().querySelector("[data-solo=host_pass]") as HTMLButtonElement).click();
    await s.redraw();
    expect(s.notices).toEqual(["這間練團室的轉發伺服器還不支援 Solo 棒次"]);
    expect(s.pop().innerHTML).toBe(before);
    expect(s.pop().hidden).toBe(false);
  });

  it("leaves a room without the feature's entry disabled with its reason, and never opens it there or in a preview", async () => {
    const s = await strip({solo: null});
    expect([s.entry.disabled, s.entry.title, s.entry.hidden]).toEqual([true, "這間房的轉發伺服器還不支援 Solo 棒次", false]);
    s.solo.openSoloPopup(s.entry);
    expect(s.solo.soloPopupOpen()).toBe(false);
    await s.solo.sendSolo("join");
    expect(s.fake.solo.asked).toEqual([]);

    const p = await strip({view: {preview: true, viewAs: "audience"}});
    expect([p.entry.disabled, p.entry.title]).toEqual([true, "切回自己才能用"]);
    p.solo.openSoloPopup(p.entry);
    expect(p.solo.soloPopupOpen()).toBe(false);
  });

  it("closes when the relay loses the feature or the strip hides, and hides the entry with the strip", async () => {
    const s = await strip();
    s.solo.openSoloPopup(s.entry);
    expect(s.solo.soloPopupOpen()).toBe(true);
    setQueue(s.fake, null);
    await s.redraw();
    expect([s.solo.soloPopupOpen(), s.pop().hidden]).toEqual([false, true]);
    setQueue(s.fake, {v: 9, current: null, queue: []});
    await s.redraw();
    s.solo.openSoloPopup(s.entry);
    s.solo.renderSolo(s.root, true, null);
    expect([s.solo.soloPopupOpen(), s.entry.hidden]).toEqual([false, true]);
  });

  it("disables a hidden game master's host turns with the reason, and sends none of them", async () => {
    const s = await strip({solo: {v: 1, current: 3, queue: []}, view: {manageLocked: true}});
    s.solo.openSoloPopup(s.entry);
    const pass = s.pop().querySelector("[data-solo=host_pass]") as HTMLButtonElement;
    expect([pass.disabled, pass.title, s.pop().querySelector(".solo-host")?.getAttribute("aria-label")]).toEqual([true, "先現身才能替人交棒", "先現身才能替人交棒"]);
    await s.solo.sendSolo("host_pass", 3);
    expect(s.fake.solo.asked).toEqual([]);
  });

  it("lights the soloist's row: another member's figure, the own one when soloing, none for a member not on the map or no queue", async () => {
    const s = await strip({solo: {v: 1, current: 1, queue: [2]}});
    const rows: Array<number | null> = [s.solo.soloBeamRow()];
    for (const q of [{v: 2, current: 2, queue: []}, {v: 3, current: 7, queue: []}, {v: 4, current: null, queue: [1]}, null]) {
      setQueue(s.fake, q);
      await s.redraw();
      rows.push(s.solo.soloBeamRow());
    }
    expect(rows).toEqual([8, 6, null, null, null]);
  });

  it("places the pop-up inside a small window with its least height", async () => {
    const s = await strip({size: [300, 200]});
    s.pop().getBoundingClientRect = () => ({width: 330}) as DOMRect;
    s.solo.openSoloPopup(s.entry);
    expect([s.pop().style.width, s.pop().style.right, s.pop().style.bottom, s.pop().style.maxHeight]).toEqual(["284px", "8px", "260px", "120px"]);
  });
});
