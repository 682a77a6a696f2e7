// @vitest-environment jsdom
import {beforeEach, describe, expect, it} from "vitest";
import {AREAS, type Deps, type HallDialogs, type Scenes} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import {newHallDialogState, newHallForm} from "../../src/hall/hall_state";
import {HALL_ICON_NAMES, HALL_ICON_PATHS} from "../../src/hall/icons";
import {meterCells, updateMeter} from "../../src/hall/meter_view";
import {pickerKey, placePicker, PICKER_ITEMS} from "../../src/hall/picker";
import {createHallPresence, type DecorEditor} from "../../src/hall/presence";
import {deviceLine, inputLevel, latencyText, litCells} from "../../src/hall/readout";
import {decideFirstVisit, placeTip, tipsShown, type FlagStore, type HallTip} from "../../src/hall/tips";
import {assemblePage} from "../../src/page";
import type {BootArea} from "../../src/screens/boot_area";
import {EngineRefusal} from "../fake-host/engine_words";
import {createFakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

function flags(entries: Record<string, string> = {}): FlagStore & {all: Map<string, string>} {
  const all = new Map(Object.entries(entries));
  return {all, get: (key) => all.get(key) ?? null, set: (key, value) => void all.set(key, value)};
}

// jsdom decodes no pictures: the role icons stay undrawn here (the browser suite draws them).
HTMLImageElement.prototype.decode ??= () => new Promise<void>(() => {});

beforeEach(() => {
  document.body = document.createElement("body");
});

describe("first visit", () => {
  // session: tv-first-lobby; visited: tv-lobby-visited; help: tv-help-tip-seen.
  it.each([
    ["a new member", {}, {}, true],
    ["a reload in the session of a first visit", {"tv-first-lobby": "1"}, {"tv-lobby-visited": "1"}, true],
    ["a reload after closing the help tip in that session", {"tv-first-lobby": "1"}, {"tv-lobby-visited": "1", "tv-help-tip-seen": "1"}, true],
    ["a new session after a first visit", {}, {"tv-lobby-visited": "1"}, false],
    ["a member who closed the help tip before the visit flag existed", {}, {"tv-help-tip-seen": "1"}, false],
    ["a session flag that is not \"1\"", {"tv-first-lobby": "true"}, {"tv-lobby-visited": "1"}, false],
  ])("%s", (_name, sessionEntries: Record<string, string>, localEntries: Record<string, string>, first) => {
    const session = flags(sessionEntries);
    const local = flags(localEntries);
    expect(decideFirstVisit(session, local)).toBe(first);
    expect(local.all.get("tv-lobby-visited")).toBe("1");
    expect(session.all.get("tv-first-lobby") === "1").toBe(first);
  });

  it("a store that refuses reads as nothing kept and never throws", () => {
    const broken: FlagStore = {get: () => null, set: () => undefined};
    expect(decideFirstVisit(broken, broken)).toBe(true);
  });
});

describe("which tips show", () => {
  const seenOf = (...ids: string[]) => (tip: HallTip) => ids.includes(tip.id);
  it.each([
    ["first visit: the help tip, the wardrobe waits", true, [], true, false, ["help-tip", "wardrobe-tip"], [true, false]],
    ["first visit, help closed: the wardrobe tip", true, ["help-tip"], true, false, ["help-tip", "wardrobe-tip"], [false, true]],
    ["a later visit: no help tip, the wardrobe tip at once", false, [], true, false, ["help-tip", "wardrobe-tip"], [false, true]],
    ["both closed", true, ["help-tip", "wardrobe-tip"], true, false, ["help-tip", "wardrobe-tip"], [false, false]],
    ["not entered (signed out, or the hall hidden)", true, [], false, false, ["help-tip", "wardrobe-tip"], [false, false]],
    ["a device panel open", false, [], true, true, ["help-tip", "wardrobe-tip"], [false, false]],
    ["no help button: the wardrobe still waits for the help tip", true, [], true, false, ["wardrobe-tip"], [false, false]],
    ["no wardrobe tab", false, [], true, false, ["help-tip"], [false, false]],
  ])("%s", (_name, firstVisit, seen: string[], entered, panelOpen, anchors: string[], shown) => {
    expect(tipsShown({seen: seenOf(...seen), firstVisit, entered, panelOpen, anchorExists: (tip) => anchors.includes(tip.id)})).toEqual(shown);
  });

  it.each([
    // anchor left, width, bottom; tip width; window width → left, top, arrow
    ["under the anchor, 32 px before its centre", [400, 60, 50], 300, 1280, {left: 398, top: 62, arrow: 24}],
    ["kept 8 px from the left edge, the arrow still on the centre", [4, 40, 50], 300, 1280, {left: 8, top: 62, arrow: 8}],
    ["kept 8 px from the right edge", [1230, 40, 50], 300, 1280, {left: 972, top: 62, arrow: 270}],
    ["a window narrower than the tip: the left margin wins", [100, 40, 50], 300, 280, {left: 8, top: 62, arrow: 104}],
  ])("placement: %s", (_name, [left, width, bottom], tipWidth, windowWidth, place) => {
    expect(placeTip({left: left!, width: width!, bottom: bottom!}, tipWidth, windowWidth)).toEqual(place);
  });
});

describe("the audio readout", () => {
  it.each([
    ["no engine", null, "沒有連到引擎"],
    ["an engine without a device yet", {device: ""}, "沒有連到引擎"],
    ["the backend before the device", {device: "Scarlett 2i2", audio: {backend: "JACK"}, input: 1}, "JACK · Scarlett 2i2 · 第 1 軌"],
    ["no input device", {device: "HDA Intel PCH", audio: {backend: "ALSA"}, no_input: true, input: null}, "ALSA · HDA Intel PCH · 沒有輸入裝置"],
    ["the microphone not allowed yet", {device: "USB Audio", mic_pending: true}, "USB Audio · 還沒開麥克風權限"],
    ["an input chosen", {device: "USB Audio", audio: {backend: ""}, input: 3}, "USB Audio · 第 3 軌"],
    ["detecting", {device: "USB Audio", audio: null, input: null}, "USB Audio · 偵測樂器中(彈一下)"],
  ])("device line: %s", (_name, state, line) => {
    expect(deviceLine(state)).toBe(line);
  });

  it.each([
    [[3.2, null], "3.2 ms"],
    [[2.5, 4.25], "6.8 ms"],
    [[null, null], ""],
    [undefined, ""],
  ])("latency of %j is %j", (entries, text) => {
    expect(latencyText({device_latency_ms: entries})).toBe(text);
  });

  it.each([
    [[1, 3], -40],
    [[2, 4], -3],
    [[3], null],
    [[5, 0, 1.5], null],
    [[], null],
  ])("the loudest input of %j is %j", (inputs, level) => {
    expect(inputLevel({input_levels: [-40, -12, null, -3, "loud"], inputs})).toBe(level);
  });

  it.each([
    [-60, 0],
    [-75, 0],
    [-30, 12],
    [-29.9, 13],
    [0, 24],
    [3, 24],
    [null, 0],
    [Number.NaN, 0],
  ])("%s dB lights %i cells", (dB, lit) => {
    expect(litCells(dB)).toBe(lit);
  });

  it("the meter: 24 cells, warm from the 19th, lit from the left, its value named", () => {
    const meter = meterCells(document);
    const cells = [...meter.children];
    expect(cells.length).toBe(24);
    expect(cells.map((c) => c.classList.contains("warm")).indexOf(true)).toBe(18);
    updateMeter(meter, -30);
    expect(cells.map((c) => c.classList.contains("lit"))).toEqual([...Array(12).fill(true), ...Array(12).fill(false)]);
    expect([meter.dataset.lit, meter.getAttribute("aria-valuenow"), meter.getAttribute("aria-valuetext")]).toEqual(["12", "12", "12 / 24 格"]);
    updateMeter(meter, 6);
    expect(cells.filter((c) => c.classList.contains("lit")).length).toBe(24);
    updateMeter(meter, null);
    expect([cells.some((c) => c.classList.contains("lit")), meter.getAttribute("aria-valuetext")]).toEqual([false, "0 / 24 格"]);
  });
});

describe("the hall's icons", () => {
  it("are the ten names, each one path on the 24 × 24 grid in the text's colour", () => {
    expect(HALL_ICON_NAMES.sort()).toEqual(["clock", "enter-room", "guitar", "invite-code", "lock", "pin", "plus", "shirt", "sofa", "users"]);
    for (const name of HALL_ICON_NAMES) expect(HALL_ICON_PATHS[name]).toMatch(/^M[-\d.\sMmLlHhVvCcSsAaZz,]+$/);
  });
});

describe("the picker's keys and place", () => {
  it.each([
    ["Down from the 3rd focuses the 8th", "ArrowDown", 2, {kind: "focus", index: 7}],
    ["Down from the 9th does nothing", "ArrowDown", 8, {kind: "stay"}],
    ["Up from the 3rd does nothing", "ArrowUp", 2, {kind: "stay"}],
    ["Up from the 10th focuses the 5th", "ArrowUp", 9, {kind: "focus", index: 4}],
    ["Right from the last does nothing", "ArrowRight", 9, {kind: "stay"}],
    ["Left from the 6th focuses the 5th", "ArrowLeft", 5, {kind: "focus", index: 4}],
    ["Escape closes and focuses the button", "Escape", 4, {kind: "close", focusButton: true, used: true}],
    ["an arrow with the focus outside closes, the key unused", "ArrowDown", null, {kind: "close", focusButton: false, used: false}],
    ["another key is not the picker's", "a", 3, {kind: "ignore"}],
  ])("%s", (_name, key, focused, result) => {
    expect(pickerKey(key, focused, PICKER_ITEMS.length)).toEqual(result);
  });

  it.each([
    ["fits: at the anchor", 100, 400, 1280, 100],
    ["passes the right edge: moved left by the excess", 1000, 400, 1280, 872],
    ["moved no further than 8 px from the left edge", 200, 1100, 1000, 8],
  ])("%s", (_name, anchorLeft, width, windowWidth, left) => {
    expect(placePicker(anchorLeft, width, windowWidth)).toBe(left);
  });
});

interface Setup {
  signedIn?: boolean;
  checked?: boolean;
  local?: Record<string, string>;
  session?: Record<string, string>;
  look?: string;
  /** The page's own start-up screens and login poll instead of a stand-in poll. */
  realBoot?: boolean;
}

// The presence area on a page over the fake host, the other hall areas as
// small doubles that record what they are asked.
async function presence(options: Setup = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.signedIn("ann");
  if (options.look !== undefined) fake.snapshot.look = options.look;
  const calls: string[] = [];
  const state = newHallDialogState();
  const root = document.body.appendChild(document.createElement("div"));
  root.id = "hall";
  root.innerHTML = `
    <nav class="hall-tabs"><button data-hall="wardrobe">衣櫃</button><button data-hall="help">說明</button></nav>
    <div class="hall-toolbar"><button data-hall="wardrobe">衣櫃</button><span class="hall-tool"><button data-hall="instrument">換樂器</button></span></div>`;
  state.el = root;
  const poll = {checked: options.checked ?? true, state: {mode: "production", signed_in: options.signedIn ?? true}};
  const local = flags(options.local);
  const session = flags(options.session);
  const decor: DecorEditor & {on: boolean} = {on: false, editing: () => decor.on, startEditing: () => void (decor.on = true, calls.push("decor on"))};
  const panel = {kind: null as string | null, external: false};
  let deps: Deps | null = null;
  const bridge = createBridge({host: fake.host, clock, motion: () => deps!.area("motion")});
  deps = assemblePage({bridge, clock, storage: createStorage(() => window.localStorage), win: window}, {
    ...AREAS,
    ...(options.realBoot ? {} : {boot: () => ({poll}) as unknown as BootArea}),
    scenes: () => ({switchScene: (name: string) => void calls.push(`scene ${name}`)}) as unknown as Scenes,
    hallDialogs: () =>
      ({
        state,
        form: newHallForm(),
        closeHallDialog: (byUser: boolean) => {
          calls.push(`close dialog ${byUser}`);
          state.dialog = null;
        },
      }) as unknown as HallDialogs,
    hallNotice: () => ({show: (text: string) => void calls.push(`notice ${text}`), current: () => null, closeDialogs: () => undefined}),
    hallPresence: (d) =>
      createHallPresence(d, {local, session, decor, panel: {open: () => panel.kind !== null, external: () => panel.external}}),
  });
  await deps.store.connectEngine();
  const area = deps.area("hallPresence");
  const events = async (): Promise<string[]> => {
    await settle();
    return fake.analytics.map((e) => e.name);
  };
  return {fake, deps, area, calls, state, root, poll, local, session, decor, panel, events};
}

describe("hall presence", () => {
  it("entering and leaving report lobby_enter and lobby_leave alternately, never twice in a row", async () => {
    const {area, calls, events} = await presence();
    area.enterHall();
    area.enterHall();
    area.updateHallPresence();
    area.leaveHall();
    area.leaveHall();
    area.enterHall();
    expect(await events()).toEqual(["lobby_enter", "lobby_leave", "lobby_enter"]);
    expect(calls).toEqual(["scene lobby", "scene lobby", "scene lobby"]);
  });

  it("the hall counts as entered only once the sign-in poll read a status that needs no sign-in", async () => {
    const {area, poll, events} = await presence({checked: false, signedIn: false});
    area.enterHall();
    expect([area.hallShows(), await events()]).toEqual([true, []]);
    poll.checked = true;
    area.updateHallPresence();
    expect(await events()).toEqual([]);
    poll.state.signed_in = true;
    area.updateHallPresence();
    poll.state.signed_in = false;
    area.updateHallPresence();
    expect(await events()).toEqual(["lobby_enter", "lobby_leave"]);
  });

  it("the page's login poll tells the presence after each answer", async () => {
    const {area, deps, fake, events} = await presence({realBoot: true});
    const boot = deps.area("boot");
    area.enterHall();
    expect([boot.poll.checked, fake.analytics.length]).toEqual([false, 0]);
    expect(await events()).toEqual(["lobby_enter"]);
    expect(boot.poll.checked).toBe(true);
  });

  it("leaving closes the open hall dialog; decorating leaves, goes to the space and turns the editor on", async () => {
    const {area, calls, state, events} = await presence();
    area.enterHall();
    state.dialog = "open";
    area.leaveHall();
    expect([state.on, calls.slice(1)]).toEqual([false, ["close dialog false"]]);
    area.enterHall();
    area.startDecorating();
    expect(calls.slice(2)).toEqual(["scene lobby", "scene space", "decor on"]);
    expect([area.hallShows(), await events()]).toEqual([false, ["lobby_enter", "lobby_leave", "lobby_enter", "lobby_leave"]]);
  });

  it("marks the page hall-device only for a canvas panel while the hall shows", async () => {
    const {area, panel, decor} = await presence();
    const rows: boolean[] = [];
    panel.kind = "setup";
    rows.push(area.hallShowsDeviceClass());
    area.enterHall();
    rows.push(area.hallShowsDeviceClass());
    panel.external = true;
    rows.push(area.hallShowsDeviceClass());
    panel.external = false;
    decor.on = true;
    rows.push(area.hallShowsDeviceClass());
    expect(rows).toEqual([false, true, false, false]);
  });
});

describe("the tips in the hall", () => {
  const shownTips = () => [...document.querySelectorAll(".hall-tip")].map((t) => t.id);
  const tabs = (root: HTMLElement) => [...root.querySelectorAll(".hall-tabs button")] as HTMLElement[];

  it("a first visit shows the help tip, then the wardrobe tip once it is closed, each under its anchor", async () => {
    const {area, root, local, session} = await presence();
    area.renderHallTips();
    expect(shownTips()).toEqual([]);
    area.enterHall();
    area.renderHallTips();
    expect(shownTips()).toEqual(["help-tip"]);
    const tip = document.getElementById("help-tip")!;
    expect([tip.getAttribute("role"), tip.querySelector(".hall-tip-head")!.textContent, tip.querySelector(".hall-tip-body")!.textContent]).toEqual([
      "status",
      "第一次來嗎？",
      "聽不到自己、怎麼放伴奏、DAW 怎麼接，按這裡都查得到。",
    ]);
    expect(tip.style.fontSize).toBe("18px");
    expect(tip.style.getPropertyValue("--ht-arrow")).not.toBe("");
    const [wardrobeTab, helpTab] = tabs(root);
    expect(helpTab!.classList.contains("hall-tip-on")).toBe(true);
    const close = tip.querySelector<HTMLButtonElement>(".hall-tip-close")!;
    expect([close.textContent, close.getAttribute("aria-label")]).toEqual(["×", "關閉提示"]);
    close.click();
    expect(shownTips()).toEqual(["wardrobe-tip"]);
    expect([helpTab!.classList.contains("hall-tip-on"), wardrobeTab!.classList.contains("hall-tip-on")]).toEqual([false, true]);
    expect([local.all.get("tv-help-tip-seen"), local.all.get("tv-lobby-visited"), session.all.get("tv-first-lobby")]).toEqual(["1", "1", "1"]);
  });

  it("a help tip seen on an earlier day: not a first visit, the wardrobe tip at once", async () => {
    const {area} = await presence({local: {"tv-help-tip-seen": "1", "tv-lobby-visited": "1"}});
    area.enterHall();
    area.renderHallTips();
    expect([area.firstVisit(), shownTips()]).toEqual([false, ["wardrobe-tip"]]);
  });

  it("the first visit is decided once per page, when the hall is first entered", async () => {
    const {area, local, poll} = await presence({checked: false});
    expect(area.firstVisit()).toBe(false);
    expect(local.all.has("tv-lobby-visited")).toBe(false);
    area.enterHall();
    poll.checked = true;
    area.updateHallPresence();
    expect(area.firstVisit()).toBe(true);
    area.leaveHall();
    area.enterHall();
    expect(area.firstVisit()).toBe(true);
  });

  it("pressing help while its tip shows, or opening the wardrobe, counts as closing the tip", async () => {
    const {area, root, local} = await presence();
    area.enterHall();
    area.renderHallTips();
    const [wardrobeTab, helpTab] = tabs(root);
    // The hall's own handler, added first, still sees the tip showing.
    const seenByHall: boolean[] = [];
    root.addEventListener("click", () => void seenByHall.push(area.tipShowing("help-tip")), {capture: true});
    helpTab!.click();
    expect([seenByHall, local.all.get("tv-help-tip-seen"), shownTips()]).toEqual([[true], "1", ["wardrobe-tip"]]);
    wardrobeTab!.click();
    expect([local.all.get("tv-wardrobe-tip-seen"), shownTips()]).toEqual(["1", []]);
    expect(helpTab!.classList.contains("hall-tip-on") || wardrobeTab!.classList.contains("hall-tip-on")).toBe(false);
  });

  it("a device panel or leaving the hall hides the tip and frees its anchor", async () => {
    const {area, root, panel} = await presence();
    area.enterHall();
    area.renderHallTips();
    panel.kind = "wardrobe";
    area.renderHallTips();
    expect(shownTips()).toEqual([]);
    panel.kind = null;
    area.renderHallTips();
    area.leaveHall();
    area.renderHallTips();
    expect([shownTips(), root.querySelector(".hall-tip-on")]).toEqual([[], null]);
  });
});

describe("the instrument picker", () => {
  const key = (area: ReturnType<typeof createHallPresence>, k: string) => area.instrumentPickerKey(new KeyboardEvent("keydown", {key: k, cancelable: true}));
  const focusedIndex = () => [...document.querySelectorAll(".hall-picker-item")].indexOf(document.activeElement!);

  it("opens under the button with every instrument and none, the current one checked and focused; keys move in rows of five", async () => {
    const {area, root} = await presence({look: "i=eg"});
    area.enterHall();
    area.toggleInstrumentPicker();
    const menu = root.querySelector<HTMLElement>('[role="menu"]')!;
    expect([menu.hidden, menu.getAttribute("aria-label")]).toEqual([false, "換樂器"]);
    const items = [...menu.querySelectorAll<HTMLElement>('[role="menuitemradio"]')];
    expect(items.map((i) => i.textContent)).toEqual(["鼓", "貝斯", "電吉他", "木吉他", "鍵盤", "主唱", "管樂", "弦樂", "其他", "沒帶樂器"]);
    expect(items.map((i) => i.getAttribute("aria-checked")).indexOf("true")).toBe(2);
    expect(focusedIndex()).toBe(2);
    expect(key(area, "ArrowDown")).toBe(true);
    expect(focusedIndex()).toBe(7);
    expect(key(area, "ArrowRight")).toBe(true);
    expect(key(area, "ArrowDown")).toBe(true);
    expect(focusedIndex()).toBe(8);
    expect(key(area, "Escape")).toBe(true);
    expect([menu.hidden, document.activeElement]).toEqual([true, root.querySelector('[data-hall="instrument"]')]);
    expect(key(area, "Escape")).toBe(false);
  });

  it("a press or a focus outside closes it; a press on the button does not", async () => {
    const {area, root} = await presence();
    area.toggleInstrumentPicker();
    const menu = root.querySelector<HTMLElement>('[role="menu"]')!;
    const button = root.querySelector<HTMLElement>('[data-hall="instrument"]')!;
    button.dispatchEvent(new Event("pointerdown", {bubbles: true}));
    expect(menu.hidden).toBe(false);
    document.body.dispatchEvent(new Event("pointerdown", {bubbles: true}));
    expect(menu.hidden).toBe(true);
    area.toggleInstrumentPicker();
    const other = root.querySelector<HTMLElement>('.hall-tabs [data-hall="help"]')!;
    other.focus();
    expect(menu.hidden).toBe(true);
    area.toggleInstrumentPicker();
    area.toggleInstrumentPicker();
    expect(menu.hidden).toBe(true);
  });

  it("a choice sends look.instrument, closes and gives the button the focus; the current one sends nothing", async () => {
    const {area, fake, root, calls} = await presence();
    const hallClicks: string[] = [];
    root.addEventListener("click", (e) => void hallClicks.push((e.target as HTMLElement).textContent ?? ""));
    area.toggleInstrumentPicker();
    root.querySelectorAll<HTMLElement>(".hall-picker-item")[4]!.click();
    await settle();
    expect(fake.sent.filter((s) => s.cmd === "look.instrument").map((s) => s.args)).toEqual([{instrument: "k"}]);
    expect([root.querySelector<HTMLElement>('[role="menu"]')!.hidden, document.activeElement?.getAttribute("data-hall")]).toEqual([true, "instrument"]);
    area.toggleInstrumentPicker();
    root.querySelectorAll<HTMLElement>(".hall-picker-item")[4]!.click();
    await settle();
    expect(fake.sent.filter((s) => s.cmd === "look.instrument").length).toBe(1);
    expect([hallClicks, calls]).toEqual([[], []]);
  });

  it("a refused choice becomes the hall notice", async () => {
    const {area, fake, root, calls} = await presence();
    fake.engine.on("look.instrument", () => {
      throw new EngineRefusal("failed", "樂器代碼不對");
    });
    area.toggleInstrumentPicker();
    root.querySelectorAll<HTMLElement>(".hall-picker-item")[0]!.click();
    await settle();
    expect(calls).toEqual(["notice 樂器代碼不對"]);
  });

  it("shows the instrument's name and keeps one icon per button", async () => {
    const {area} = await presence();
    const inst = document.body.appendChild(document.createElement("span"));
    area.showHallInstrument(inst, "v");
    area.showHallInstrument(inst, "");
    expect([inst.querySelectorAll("canvas").length, inst.querySelector(".hall-instrument-name")!.textContent]).toEqual([1, "沒帶樂器"]);
    const button = document.body.appendChild(document.createElement("button"));
    area.setHallAction(button, "plus", "開房");
    const first = button.querySelector(".hall-icon");
    area.setHallAction(button, "plus", "開房");
    expect(button.querySelector(".hall-icon")).toBe(first);
    area.setHallAction(button, "enter-room", "回到我的房間");
    expect([button.querySelectorAll(".hall-icon").length, button.querySelector(".hall-icon")!.getAttribute("data-icon"), button.textContent]).toEqual([
      1,
      "enter-room",
      "回到我的房間",
    ]);
  });
});
