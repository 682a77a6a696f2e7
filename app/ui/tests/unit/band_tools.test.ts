// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Deps, type HallNotice, type RoomSidebar, type Scenes} from "../../src/areas";
import {accentGeometry, engineSettings, keeperOf, Metronome, Tapper, type MetronomeChange} from "../../src/band/metronome";
import {accentLamp, metronomePanel, panelSubtitle, type MetronomePanelModel} from "../../src/band/metronome_panel";
import type {RecordingInfo} from "../../src/band/record_model";
import type {BandToolsArea} from "../../src/band/tools_area";
import {recordStatus, tabKeyTarget, typedTempo, visibleToolsOf} from "../../src/band/tools";
import {createBridge, createPrototypeBridge, type Bridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {closePanel, installDevice, openPanelKind, type PanelApi, type PressControl, type ValueControl} from "../../src/panels/panels";
import {PLAYER_VIEW} from "../../src/room/view_types";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import type {Json} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";
import {inertDeviceDeps} from "../support/inert_device";

// ---- the metronome's model -------------------------------------------------

function metronomeModel(options: {engine?: boolean; hiddenGm?: boolean; fail?: string} = {}) {
  const clock = new FakeClock();
  const sent: MetronomeChange[] = [];
  const notices: string[] = [];
  const reports: Array<[string, Record<string, unknown>]> = [];
  const m = new Metronome({
    clock,
    engine: () => options.engine ?? false,
    send: (changes) => {
      sent.push(changes);
      return options.fail ? Promise.reject(new Error(options.fail)) : Promise.resolve({});
    },
    notice: (text) => void notices.push(text),
    report: (name, params) => void reports.push([name, params]),
    hiddenGm: () => options.hiddenGm ?? false,
  });
  return {clock, m, sent, notices, reports};
}

function tapperModel(engine = false) {
  const clock = new FakeClock();
  const tempos: number[] = [];
  const reports: string[] = [];
  const taps: string[] = [];
  const tapper = new Tapper("metronome", {
    clock,
    engine: () => engine,
    tap: (track) => {
      taps.push(track);
      return Promise.reject(new Error("沒有回應"));
    },
    report: (name, params) => void reports.push(`${name} ${String(params.track)}`),
    tempo: (bpm) => void tempos.push(bpm),
  });
  const tapAt = (...gaps: number[]): void => {
    for (const gap of gaps) {
      clock.advance(gap);
      tapper.tap(clock.now());
    }
  };
  return {clock, tapper, tempos, reports, taps, tapAt};
}

describe("tap tempo", () => {
  it("taps 500 ms apart give 120 from the second tap; the series reports once, 2000 ms after the last tap", () => {
    const {clock, tempos, reports, tapAt, tapper} = tapperModel();
    tapAt(0, 500, 500, 500);
    expect(tempos).toEqual([120, 120, 120]);
    expect(tapper.tapping(clock.now())).toBe(true);
    clock.advance(1999);
    expect(reports).toEqual([]);
    clock.advance(1);
    expect(reports).toEqual(["tap_tempo metronome"]);
    expect(tapper.tapping(clock.now())).toBe(true);
    clock.advance(1);
    expect(tapper.tapping(clock.now())).toBe(false);
    // A tap after that starts a new series: one tap estimates nothing.
    tapAt(100);
    expect(tempos).toHaveLength(3);
    expect(reports).toEqual(["tap_tempo metronome"]);
  });

  it.each<[string, number[], number[], string[]]>([
    ["100 ms apart: 600 clamped to 300", [0, 100, 100, 100], [300, 300, 300], []],
    ["2.5 s apart: each tap a new series, never an estimate", [0, 2500, 2500, 2500], [], []],
    ["1999 ms apart: 30, the slowest a series can give", [0, 1999, 1999], [30, 30], []],
    ["a new series ends the running one and reports it", [0, 500, 2100, 400], [120, 150], ["tap_tempo metronome"]],
  ])("%s", (_name, gaps, tempos, reports) => {
    const t = tapperModel();
    t.tapAt(...gaps);
    expect(t.tempos).toEqual(tempos);
    expect(t.reports).toEqual(reports);
  });

  it("keeps the last 8 taps: a slower start no longer counts", () => {
    const t = tapperModel();
    t.tapAt(0, 1000, 1000, 400, 400, 400, 400, 400, 400, 400, 400);
    expect(t.tapper.taps).toHaveLength(8);
    expect(t.tempos.at(-1)).toBe(150);
  });

  it("sends a tap with the engine on every tap and ignores its failure; none without the engine", async () => {
    const live = tapperModel(true);
    live.tapAt(0, 500);
    await settle();
    expect(live.taps).toEqual(["metronome", "metronome"]);
    const alone = tapperModel(false);
    alone.tapAt(0, 500);
    expect(alone.taps).toEqual([]);
  });
});

describe("the metronome's state", () => {
  it("masks the accents to the beats: 3 beats keep 0b001 of 0b1001", () => {
    const {m} = metronomeModel();
    m.applyLocal({beats: 3, accents: 0b1001}, 0);
    expect([m.beats, m.accents]).toEqual([3, 0b001]);
  });

  it("at 120 BPM in eighths, 750 ms after beat one is the second beat's off-beat; off, no position", () => {
    const {m, clock} = metronomeModel();
    expect(m.beatPosition(clock.now())).toBeNull();
    m.applyLocal({on: true, bpm: 120, subdivision: 2}, 750);
    expect(m.beatPosition(clock.now())).toEqual({beat: 1, offBeat: true});
    clock.advance(250);
    expect(m.beatPosition(clock.now())).toEqual({beat: 2, offBeat: false});
  });

  // The room's values are clamped as the engine's click clamps them.
  it.each<[string, Record<string, Json>, Partial<ReturnType<Metronome["settings"]>>]>([
    ["beats 0 reads as 1", {on: true, beats: 0, accents: 5}, {beats: 1, accents: 1}],
    ["beats 40 reads as 12", {on: true, beats: 40}, {beats: 12}],
    ["a tempo of 600 reads as 300, 5 as 30", {on: true, bpm: 600}, {bpm: 300}],
    ["a tempo not a number leaves the tempo", {on: true, bpm: "fast"}, {bpm: 120}],
    ["subdivision 3 reads as 2, 0 as 1", {on: true, subdivision: 3}, {subdivision: 2}],
  ])("%s", (_name, room, expected) => {
    const {m} = metronomeModel({engine: true});
    m.applyEngine(room, null);
    expect(m.settings()).toMatchObject(expected);
  });

  it("never gives NaN for a bar of 0 beats from the room", () => {
    const {m, clock} = metronomeModel({engine: true});
    m.applyEngine({on: true, bpm: 120, beats: 0}, 1250);
    const at = m.beatPosition(clock.now());
    expect(at).toEqual({beat: 0, offBeat: false});
    expect(engineSettings({beats: 0, bpm: 5}, m.settings())).toMatchObject({beats: 1, bpm: 30});
  });

  it("takes the engine's beat age while on, and restarts the clock only when something changed", () => {
    const {m, clock} = metronomeModel({engine: true});
    m.applyEngine({on: true, bpm: 100}, 300);
    expect(clock.now() - m.startedAt).toBe(300);
    clock.advance(1000);
    m.applyEngine({on: true, bpm: 100}, null);
    expect(clock.now() - m.startedAt).toBe(1300);
    m.applyEngine({on: true, bpm: 90}, null);
    expect(clock.now() - m.startedAt).toBe(0);
    m.applyEngine(null, 50);
    expect(m.bpm).toBe(90);
  });

  it("starts with own and stops plainly, reporting each; a hidden game master may stop but not start", async () => {
    const gm = metronomeModel({engine: true, hiddenGm: true});
    gm.m.toggle("panel");
    expect(gm.sent).toEqual([]);
    gm.m.applyEngine({on: true}, null);
    gm.m.toggle("sidebar");
    expect(gm.sent).toEqual([{on: false}]);
    expect(gm.reports).toEqual([["metronome_toggle", {on: false, from: "sidebar"}]]);
    const player = metronomeModel({engine: true, fail: "沒連上"});
    player.m.toggle("panel");
    await settle();
    expect(player.sent).toEqual([{on: true, own: true}]);
    expect(player.notices).toEqual(["沒連上"]);
  });

  it("runs alone without the engine: a change applies at once from its beat age", () => {
    const {m, sent, clock} = metronomeModel();
    m.send({on: true, own: true, bpm: 90, beat_one_ago_ms: 200});
    expect(sent).toEqual([]);
    expect([m.on, m.bpm, clock.now() - m.startedAt]).toEqual([true, 90, 200]);
  });

  it("names who keeps the beat", () => {
    const names = (id: number): string | null => (id === 3 ? "小明" : null);
    expect(keeperOf({on: true, of: 1}, 1, names)).toEqual({you: true, name: "你"});
    expect(keeperOf({on: true, of: 3}, 1, names)).toEqual({you: false, name: "小明"});
    expect(keeperOf({on: true, of: 9}, 1, names)).toEqual({you: false, name: "團員"});
    expect(keeperOf({on: true}, 1, names)).toBeNull();
    expect(keeperOf({on: false, of: 1}, 1, names)).toBeNull();
  });
});

// ---- the panel -----------------------------------------------------------

interface Drawn {
  presses: PressControl[];
  values: ValueControl[];
  fills: Array<{x: number; y: number; w: number; h: number; colour: string}>;
  texts: Array<{text: string; x: number; y: number; color?: string}>;
}

function drawPanel(model: MetronomePanelModel): Drawn {
  const out: Drawn = {presses: [], values: [], fills: [], texts: []};
  const api: PanelApi = {
    value: (c) => {
      out.values.push(c);
      return c.get();
    },
    press: (c) => void out.presses.push(c),
    text: (text, x, y, o) => void out.texts.push({text, x, y, color: o?.color}),
    icon: () => undefined,
    cover: () => undefined,
    button: (x, y, w, h, on, onColour, offColour) => void out.fills.push({x, y, w, h, colour: on ? onColour : offColour}),
    lcd: (x, y, w, h, colour = "#9fc29a") => void out.fills.push({x, y, w, h, colour}),
    fill: (x, y, w, h, colour) => void out.fills.push({x, y, w, h, colour}),
  };
  metronomePanel(model).draw!(api);
  return out;
}

function panelModel(options: {hiddenGm?: boolean} = {}) {
  const base = metronomeModel(options);
  const tapper = new Tapper("metronome", {clock: base.clock, engine: () => false, tap: () => Promise.resolve({}), report: () => undefined, tempo: () => undefined});
  const model: MetronomePanelModel = {
    metronome: base.m,
    tapper,
    clock: base.clock,
    prototype: () => true,
    keeper: () => null,
    tapped: () => (tapper.tapping(base.clock.now()) ? tapper.tempoOf() : null),
    tapping: () => tapper.tapping(base.clock.now()),
  };
  return {...base, tapper, model};
}

describe("the metronome panel", () => {
  it.each<[number, number, number]>([
    [7, 17, 63],
    [12, 17, 15],
    [4, 17, 91],
    [1, 17, 120],
  ])("%i beats: accent buttons %i wide from x %i", (beats, width, first) => {
    expect(accentGeometry(beats)).toMatchObject({width, first});
    const {m, model} = panelModel();
    m.applyLocal({beats}, 0);
    const accents = drawPanel(model).presses.filter((p) => p.id.startsWith("accent"));
    expect(accents.map((p) => [p.x, p.w])).toEqual(Array.from({length: beats}, (_, i) => [first + i * (width + 2), width]));
  });

  it("toggles an accent, steps the shown tempo and keeps the beats within 1–12", () => {
    const {m, model} = panelModel();
    m.applyLocal({beats: 12, accents: 1}, 0);
    const press = (id: string): void => drawPanel(model).presses.find((p) => p.id === id)!.onPress();
    press("accent2");
    expect(m.accents).toBe(0b101);
    press("beats+");
    expect(m.beats).toBe(12);
    press("step5");
    press("step-1");
    expect(m.bpm).toBe(124);
    press("sub2");
    expect(m.subdivision).toBe(2);
  });

  it("lights the beat's lamp by its accent, dims it on the off-beat, and greys power without control", () => {
    expect([accentLamp(0, 1, {beat: 0, offBeat: false}), accentLamp(1, 1, {beat: 1, offBeat: false}), accentLamp(1, 1, {beat: 1, offBeat: true}), accentLamp(2, 1, {beat: 1, offBeat: false})]).toEqual([
      "#ffcc33",
      "#f0f0f0",
      "#8a7a3a",
      "#15161b",
    ]);
    const {model} = panelModel({hiddenGm: true});
    const drawn = drawPanel(model);
    expect(drawn.fills.find((f) => f.x === 14 && f.y === 30)?.colour).toBe("#2f3138");
    expect(drawn.texts.find((t) => t.text === "開始")?.color).toBe("#6b7080");
  });

  it("shows taps on the LCD while tapping", () => {
    const {model, tapper, clock} = panelModel();
    tapper.tap(clock.now());
    let texts = drawPanel(model).texts.map((t) => t.text);
    expect(texts).toContain("…");
    expect(texts).toContain("點了 1 下");
    clock.advance(400);
    tapper.tap(clock.now());
    texts = drawPanel(model).texts.map((t) => t.text);
    expect(texts).toContain("150");
  });

  it.each<[boolean, boolean, {you: boolean; name: string} | null, string]>([
    [true, true, {you: true, name: "你"}, "全團共用,誰都可以調(原型模式:沒有聲音)"],
    [false, false, null, "全團共用,誰都可以調"],
    [false, true, {you: true, name: "你"}, "你掌拍 · 全團共用,誰都可以調"],
    [false, true, {you: false, name: "阿傑"}, "阿傑掌拍 · 全團共用,誰都可以調"],
    [false, true, null, "伺服器 · 全團共用,誰都可以調"],
  ])("subtitle: prototype %s, running %s", (prototype, running, keeper, text) => {
    expect(panelSubtitle(prototype, running, keeper)).toBe(text);
  });
});

// ---- the tools panel and the bar on the page -------------------------------

describe("the tab helpers", () => {
  it("moves with the arrows (wrapping), Home and End among the visible tabs", () => {
    const all = ["backing", "metro", "record"] as const;
    expect(tabKeyTarget("ArrowRight", "record", all)).toBe("backing");
    expect(tabKeyTarget("ArrowLeft", "backing", all)).toBe("record");
    expect(tabKeyTarget("End", "backing", all)).toBe("record");
    expect(tabKeyTarget("Home", "record", ["metro", "record"])).toBe("metro");
    expect(tabKeyTarget("ArrowRight", "metro", ["backing", "record"])).toBe("record");
    expect(tabKeyTarget("Enter", "metro", all)).toBeNull();
    expect(visibleToolsOf(true, ["record", "backing"])).toEqual(["backing", "record"]);
    expect(visibleToolsOf(false, [])).toEqual([...all]);
  });

  it.each<[string, number | null]>([
    ["999", 300],
    ["abc", null],
    [" 95.6 ", 96],
    ["", null],
    ["10", 30],
  ])("typed %j gives %s", (typed, bpm) => {
    expect(typedTempo(typed)).toBe(bpm);
  });

  it.each<[string, RecordingInfo | null, string, string]>([
    ["none", null, "未開始", "idle"],
    ["recording 75 s", {phase: "recording", seconds: 75} as RecordingInfo, "● 01:15", "rec"],
    ["an hour in, stopping", {phase: "stopping", seconds: 3725} as RecordingInfo, "● 1:02:05", "rec"],
    ["saved", {phase: "saved", seconds: 3} as RecordingInfo, "已儲存", "ok"],
    ["error", {phase: "error", seconds: 3} as RecordingInfo, "錄音中止", "rec"],
  ])("the record tab's status: %s", (_name, info, text, tone) => {
    expect(recordStatus(info)).toEqual({text, tone});
  });
});

let mode = "room";

beforeEach(() => {
  mode = "room";
  document.body.innerHTML = `<aside id="sidebar"><section id="sb-title"></section><section id="sb-chat"></section></aside><canvas id="game"></canvas>`;
});
afterEach(() => {
  closePanel();
  document.body.innerHTML = "";
});

async function page(options: {prototype?: boolean; tools?: string[]; hidden?: boolean; recording?: RecordingInfo | null} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(3, "host");
  if (options.hidden) fake.preset.gm({hidden: true});
  const bridge: Bridge = options.prototype ? createPrototypeBridge() : createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const notices: string[] = [];
  let resized = 0;
  const tools = options.tools ?? ["backing", "metro", "record"];
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {get mode() {return mode;}}, fitCanvas: () => undefined, roomLayout: () => null}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}) as HallNotice,
    roomSidebar: () => ({sizeSidebarText: () => void (resized += 1)}) as unknown as RoomSidebar,
    roomRoles: (d) => ({
      ...AREAS.roomRoles(d),
      view: () => PLAYER_VIEW,
      panels: () => ({mixerHead: {show: [], off: []}, mixerLeft: {}, mixerMasters: [], sidebar: {show: [], off: []}, tools: {show: tools, off: []}}),
    }),
    recording: (d) => ({...AREAS.recording(d), recordingInfo: () => options.recording ?? null}),
  };
  const deps: Deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo: {} as never, version: {fill() {}} as never}, factories);
  installDevice(inertDeviceDeps(clock));
  if (!options.prototype) {
    const connecting = store.connectEngine();
    await settle();
    await connecting;
  }
  const area = deps.area("bandTools") as BandToolsArea;
  const frame = async (ms = 16): Promise<void> => {
    clock.advance(ms);
    area.refreshTools();
    area.refreshMetroBar();
    await settle();
  };
  const poll = async (): Promise<void> => {
    await store.pollState();
    await settle();
  };
  const el = () => area.elements();
  const metroButton = (action: string) => el().bar!.root.querySelector(`[data-metro="${action}"]`) as HTMLButtonElement;
  return {clock, fake, store, deps, area, frame, poll, el, notices, metroButton, resized: () => resized};
}

const setMetronome = (fake: FakeHost, patch: Record<string, Json>): void => {
  const room = fake.snapshot.room_state as Record<string, Json>;
  fake.setState({room_state: {...room, metronome: {...(room.metronome as Record<string, Json>), ...patch}}});
};

describe("the band tools panel", () => {
  it("stands before the chat; its tabs select by click and keys, each pane labelled by its tab", async () => {
    const {area, frame, el, resized} = await page();
    const pane = area.toolPane("record");
    await frame();
    const tools = el().tools!;
    expect(tools.root.nextElementSibling?.id).toBe("sb-chat");
    expect(pane?.id).toBe("sb-tool-record");
    expect(pane?.getAttribute("aria-labelledby")).toBe("sb-tab-record");
    expect(area.toolPane("chat")).toBeNull();
    tools.tabs.metro.click();
    expect([tools.panes.metro.hidden, tools.panes.backing.hidden, tools.tabs.metro.tabIndex]).toEqual([false, true, 0]);
    expect(resized()).toBe(1);
    tools.list.dispatchEvent(new KeyboardEvent("keydown", {key: "End", bubbles: true}));
    expect(document.activeElement).toBe(tools.tabs.record);
    tools.list.dispatchEvent(new KeyboardEvent("keydown", {key: "ArrowRight", bubbles: true}));
    expect(tools.tabs.backing.getAttribute("aria-selected")).toBe("true");
    area.selectTool("record");
    area.resetTools();
    expect(tools.panes.backing.hidden).toBe(false);
  });

  it("a view with only the recording hides the tab list and shows the recording pane", async () => {
    const {frame, el} = await page({tools: ["record"]});
    await frame();
    const tools = el().tools!;
    expect(tools.list.classList.contains("sb-off")).toBe(true);
    expect(tools.panes.record.hidden).toBe(false);
    expect(tools.tabs.backing.classList.contains("sb-off")).toBe(true);
    expect(tools.root.classList.contains("sb-off")).toBe(false);
  });

  it("a view without tools hides the panel; outside the room all three show", async () => {
    const {frame, el, area} = await page({tools: []});
    await frame();
    expect(el().tools!.root.classList.contains("sb-off")).toBe(true);
    mode = "lobby";
    expect(area.visibleTools()).toEqual(["backing", "metro", "record"]);
  });

  it("the tabs' statuses follow the metronome and the recording", async () => {
    const {frame, el, fake, poll} = await page({recording: {phase: "recording", seconds: 62} as RecordingInfo});
    await frame();
    const states = el().tools!.states;
    expect([states.backing.textContent, states.metro.textContent, states.record.textContent]).toEqual(["未選歌", "關 · 120 BPM", "● 01:02"]);
    setMetronome(fake, {on: true, bpm: 96, of: 2});
    await poll();
    await frame();
    expect([states.metro.textContent, states.metro.getAttribute("data-tone")]).toEqual(["● 96 BPM", "on"]);
    expect(states.record.getAttribute("data-tone")).toBe("rec");
  });
});

describe("the metronome bar", () => {
  it("starts through the engine, which echoes the owner; stops; steps the tempo", async () => {
    const {frame, fake, poll, metroButton, el} = await page();
    await frame();
    const press = async (action: string): Promise<void> => {
      metroButton(action).click();
      await settle();
      await poll();
      await frame();
    };
    await press("start");
    expect(fake.metronome.sent[0]).toEqual({own: true, on: true});
    expect((fake.snapshot.room_state as Record<string, Json>).metronome).toMatchObject({on: true, of: 1});
    expect(el().bar!.status.textContent).toBe("你 · 播放中");
    expect(fake.analytics).toContainEqual({name: "metronome_toggle", params: {on: true, from: "sidebar"}});
    await press("plus");
    expect(el().bar!.tempo.textContent).toBe("121 BPM");
    await press("stop");
    expect(el().bar!.status.textContent).toBe("未開始");
    expect(el().bar!.main.textContent).toBe("● 開始");
  });

  it("names another keeper as text, markup and all", async () => {
    const {frame, fake, poll, el} = await page();
    const room = fake.snapshot.room_state as Record<string, Json>;
    const members = (room.members as Array<Record<string, Json>>).map((m) => (m.id === 3 ? {...m, name: "<img src=x onerror=alert(1)>"} : m));
    fake.setState({room_state: {...room, members, metronome: {...(room.metronome as Record<string, Json>), on: true, of: 3}}});
    await poll();
    await frame();
    expect(el().bar!.status.textContent).toBe("<img src=x onerror=alert(1)> · 播放中");
    expect(el().bar!.root.querySelector("img")).toBeNull();
  });

  it("lights the current beat by its accent", async () => {
    const {frame, fake, poll, el} = await page();
    setMetronome(fake, {on: true, bpm: 120, beats: 3, accents: 0b10});
    fake.meters({metronome_beat_one_ago_ms: 600});
    await poll();
    await frame(0);
    const lights = Array.from(el().bar!.lights.children).map((l) => l.className);
    expect(lights).toEqual(["mb-light", "mb-light accent", "mb-light"]);
  });

  it("without control start is disabled and tap too, but a running metronome can be stopped", async () => {
    const {frame, fake, poll, el, metroButton, area} = await page({hidden: true});
    await frame();
    expect([el().bar!.main.disabled, el().bar!.tap.disabled]).toEqual([true, true]);
    area.metroAction("start");
    area.metroAction("tap");
    expect(fake.metronome.sent).toEqual([]);
    expect(fake.metronome.taps).toEqual([]);
    setMetronome(fake, {on: true, of: 2});
    await poll();
    await frame();
    expect(el().bar!.main.disabled).toBe(false);
    metroButton("stop").click();
    await settle();
    expect(fake.metronome.sent).toEqual([{own: false, on: false}]);
  });

  it.each<[string, string, string, number | null]>([
    ["999 and Enter sets 300", "999", "Enter", 300],
    ["abc and Enter changes nothing", "abc", "Enter", null],
    ["Escape cancels and restores the tempo text", "80", "Escape", null],
    ["the same tempo sends nothing", "120", "Enter", null],
  ])("tempo edit: %s", async (_name, typed, key, bpm) => {
    const {frame, fake, el, area} = await page();
    await frame();
    const bar = el().bar!;
    const outside: string[] = [];
    document.addEventListener("keydown", (e) => void outside.push(e.key));
    area.metroAction("tempo");
    expect([bar.input.hidden, bar.tempo.hidden, bar.input.value, document.activeElement]).toEqual([false, true, "120", bar.input]);
    bar.input.value = typed;
    bar.input.dispatchEvent(new KeyboardEvent("keydown", {key, bubbles: true, cancelable: true}));
    await settle();
    expect([bar.input.hidden, bar.tempo.hidden, bar.tempo.textContent]).toEqual([true, false, "120 BPM"]);
    expect(fake.metronome.sent).toEqual(bpm === null ? [] : [{own: false, bpm}]);
    expect(outside.includes("Escape")).toBe(false);
  });

  it("leaving the input or the tab commits the typed tempo", async () => {
    const {frame, fake, el, area} = await page();
    await frame();
    area.selectTool("metro");
    area.metroAction("tempo");
    el().bar!.input.value = "140";
    area.selectTool("record");
    await settle();
    expect(fake.metronome.sent).toEqual([{own: false, bpm: 140}]);
    area.selectTool("metro");
    area.metroAction("tempo");
    el().bar!.input.value = "150";
    el().bar!.input.blur();
    await settle();
    expect(fake.metronome.sent.at(-1)).toEqual({own: false, bpm: 150});
    // The sidebar hiding cancels an edit: nothing sent, back on the backing tab.
    area.selectTool("metro");
    area.metroAction("tempo");
    el().bar!.input.value = "77";
    area.resetTools();
    await settle();
    expect(fake.metronome.sent).toHaveLength(2);
    expect([el().bar!.input.hidden, el().tools!.panes.backing.hidden]).toEqual([true, false]);
  });

  it("taps the tempo: the engine hears each tap and the second starts the click at half the round trip", async () => {
    const {frame, fake, area, clock, el, poll} = await page();
    fake.meters({report: {rtt_ms: 45}});
    await poll();
    await frame();
    area.metroAction("tap");
    clock.advance(500);
    area.metroAction("tap");
    await settle();
    await frame(0);
    expect(fake.metronome.taps).toEqual(["metronome", "metronome"]);
    expect(fake.metronome.sent).toEqual([{own: true, on: true, bpm: 120, beat_one_ago_ms: 23}]);
    expect(el().bar!.tap.getAttribute("aria-pressed")).toBe("true");
    // No editing while tapping.
    area.metroAction("tempo");
    expect(el().bar!.input.hidden).toBe(true);
    clock.advance(2000);
    await settle();
    expect(fake.analytics).toContainEqual({name: "tap_tempo", params: {track: "metronome"}});
  });

  it("runs alone in the prototype and opens its panel from the settings button", async () => {
    const {frame, el, area, metroButton} = await page({prototype: true});
    await frame();
    metroButton("start").click();
    await frame();
    expect(el().bar!.status.textContent).toBe("播放中");
    expect(area.metronomeState()).toMatchObject({on: true, bpm: 120});
    metroButton("settings").click();
    expect(openPanelKind()).toBe("metronome");
    expect(area.metronomePanelOpen()).toBe(true);
    area.closeMetronomePanel();
    expect(openPanelKind()).toBeNull();
  });
});

describe("the fake engine's metronome", () => {
  it("drops own for a listening seat, counts a start at a beat age in restart and keeps values as sent", async () => {
    const {fake, store} = await page();
    const room = fake.snapshot.room_state as Record<string, Json>;
    const members = (room.members as Array<Record<string, Json>>).map((m) => (m.id === 1 ? {...m, seat: "audience"} : m));
    fake.setState({room_state: {...room, members}});
    await store.pageRequest("/api/metronome", {on: true, own: true, bpm: 600, beat_one_ago_ms: 20});
    expect((fake.snapshot.room_state as Record<string, Json>).metronome).toMatchObject({on: true, bpm: 600, restart: 1});
    expect((fake.snapshot.room_state as Record<string, Json>).metronome).not.toHaveProperty("of");
    expect(fake.snapshot.metronome_beat_one_ago_ms).toBe(20);
    await expect(store.pageRequest("/api/metronome", {beats: 256})).rejects.toThrow("參數不對:invalid value: integer `256`, expected u8");
  });
});
