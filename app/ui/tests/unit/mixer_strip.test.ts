// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type MixerModel, type MixerStrip, type RoomRoles, type Scenes} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {computeLayout} from "../../src/core/layout";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {faderText, silentRows, snapPan, sourceRows, statusText, stripSizing} from "../../src/audio-ui/mixer_strip_model";
import type {Band, BandRow, ChannelRow, ChannelSettings, RoomSpace} from "../../src/audio-ui/mixer_types";
import {PLAYER_VIEW, type ViewContext} from "../../src/room/view_types";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

// The mixer strip on jsdom over the fake host, fed band rows as the sidebar
// passes them every frame, with a small monitor model in place of the mixer
// model's area that sends what it is told to the fake engine and keeps the
// values locally as the real one does.

const DEFAULT: ChannelSettings = {db: 0, mute: false, solo: false, pan: 0, hicut: 0};

class StandInMix {
  channels = new Map<string, ChannelSettings>();
  master = {db: 0, mute: false};
  room: RoomSpace = {auto_pan: true, reverb: 0};
  levels = new Map<string, number>();
  rows: ChannelRow[] = [];
  constructor(private readonly send: (cmd: string, args: Record<string, unknown>) => void) {}
  area(): MixerModel {
    return {
      ...(AREAS.mixerModel as (d: never) => MixerModel)({bridge: {logError() {}}} as never),
      channelRows: () => this.rows,
      channel: (source) => ({...DEFAULT, ...this.channels.get(source)}),
      setChannel: (source, changes) => {
        this.send("mixer.channel", {source: Number(source), ...changes});
        this.channels.set(source, {...DEFAULT, ...this.channels.get(source), ...changes});
      },
      space: () => this.room,
      setSpace: (changes) => {
        this.send("mixer.space", changes);
        this.room = {...this.room, ...changes};
      },
      masterDb: () => this.master.db,
      masterMute: () => this.master.mute,
      setMaster: (changes) => {
        this.send("mixer.master", changes);
        this.master = {...this.master, ...changes};
      },
      meterLevel: (key) => this.levels.get(key) ?? -60,
      meterClip: () => false,
    };
  }
}

const member = (id: number, extra: Partial<BandRow> = {}): BandRow => ({
  key: String(id),
  name: `member${id}`,
  sound: true,
  link: {ms: 20 + id, latency: "green", up: "green", down: "green", labels: [], lost: false},
  inst: "eg",
  ...extra,
});
const me: BandRow = {key: "me", name: "member2", me: true, sound: true, link: {ms: 12, latency: "green", up: "green", down: "green", labels: [], lost: false}};
const bandOf = (rows: BandRow[]): Band => ({rows, title: `團員 ${rows.length}/8`, room: ""});

let scene = "room";
// jsdom draws nothing and decodes no pictures.
const getContext = HTMLCanvasElement.prototype.getContext;
(HTMLImageElement.prototype as {decode?: () => Promise<void>}).decode ??= () => Promise.reject(new Error("jsdom decodes nothing"));
beforeEach(() => {
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  document.body.innerHTML = `<div id="sb-tip" hidden></div>`;
  scene = "room";
});
afterEach(() => {
  HTMLCanvasElement.prototype.getContext = getContext;
  document.body.innerHTML = "";
});

async function page(options: {view?: Partial<ViewContext>; dpr?: number; size?: [number, number]} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(4, "guest");
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const notices: string[] = [];
  for (const cmd of ["mixer.channel", "mixer.space", "mixer.master", "live.mix"]) fake.engine.on(cmd, () => null);
  const mix = new StandInMix((cmd, args) => void (bridge.native ? bridge.command(cmd, args).catch(() => undefined) : undefined));
  const view: ViewContext = {...PLAYER_VIEW, ...options.view};
  Object.defineProperty(window, "devicePixelRatio", {value: options.dpr ?? 1, configurable: true});
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {get mode() {return scene;}}}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
    mixerModel: () => mix.area(),
    roomRoles: (deps) => ({...(AREAS.roomRoles(deps) as RoomRoles), view: () => view}),
  };
  const deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo: {} as never, version: {} as never}, factories);
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const strip = deps.area("mixer") as MixerStrip;
  const [w, hgt] = options.size ?? [1100, 820];
  strip.setMixerLayout(computeLayout(w, hgt, options.dpr ?? 1, 260));
  const sent = (cmd: string) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
  return {clock, fake, store, strip, mix, notices, sent, view};
}

const root = (): HTMLElement => document.getElementById("mixer-strip")!;
const track = (key: string): HTMLElement => root().querySelector(`article[data-key="${key}"]`)!;
const textOf = (el: Element | null): string => el?.textContent ?? "";

function pointer(type: string, target: Element, id = 1, y = 100): void {
  const event = new MouseEvent(type, {bubbles: true, cancelable: true, clientY: y, button: 0});
  Object.defineProperty(event, "pointerId", {value: id});
  target.dispatchEvent(event);
}

function setRange(input: HTMLInputElement, value: number): void {
  input.value = String(value);
  input.dispatchEvent(new Event("input", {bubbles: true}));
}

/** The element writes `act` causes under the strip. */
function writes(act: () => void): MutationRecord[] {
  const observer = new MutationObserver(() => undefined);
  observer.observe(root(), {subtree: true, childList: true, characterData: true, attributes: true});
  act();
  const records = observer.takeRecords();
  observer.disconnect();
  return records;
}

describe("the strip's pure parts", () => {
  it.each([
    // stripH, dpr, zoom → big, fader height, --mix-s, --mix-tiny, --mix-avatar, --mix-knob, --mix-fader-h
    [260, 1, 1, false, 52, "12px", "12px", "24px", "17px", "52px"],
    [260, 2, 5 / 3, false, 36, "18px", "12px", "36px", "25.5px", "54px"],
    [390, 1, 1, true, 110, "12px", "12px", "48px", "34px", "110px"],
    [390, 2, 2, true, 74, "24px", "24px", "48px", "34px", "111px"],
  ])("sizes a strip %d px high at %d dots per px and zoom %d", (stripH, dpr, zoom, big, faderH, s, tiny, avatar, knob, faderCss) => {
    const sizing = stripSizing(stripH, dpr, zoom);
    expect([sizing.big, sizing.faderH]).toEqual([big, faderH]);
    expect([sizing.vars["--mix-s"], sizing.vars["--mix-tiny"], sizing.vars["--mix-avatar"], sizing.vars["--mix-knob"], sizing.vars["--mix-fader-h"]]).toEqual([s, tiny, avatar, knob, faderCss]);
  });

  it("reads the fader's bottom as silence and snaps pan to its step", () => {
    expect([-60, -30, -29, 0, 6, 24, 99].map(faderText)).toEqual(["-∞", "-∞", "-29 dB", "0 dB", "+6 dB", "+24 dB", "+24 dB"]);
    expect([0.004, -0.25, 0.33, 1.7, Number.NaN].map(snapPan)).toEqual([0, -0.25, 0.35, 1, 0]);
  });

  it.each<[string, Partial<BandRow>, string]>([
    ["lost before all", {lost: true, selfMuted: true}, "斷線"],
    ["own muted", {me: true, selfMuted: true}, "靜音中"],
    ["own echo", {me: true, echoPaused: true}, "麥克風暫停"],
    ["own hidden", {me: true, hidden: true}, "隱身中"],
    ["own silent input is no status", {me: true, sound: false}, ""],
    ["another muted", {selfMuted: true}, "靜音中"],
    ["another's echo", {echoPaused: true}, "回音，暫停中"],
    ["nothing received", {sound: false}, "沒有聲音"],
    ["a source", {device: true, sound: false}, ""],
    ["the master", {master: true, lost: true}, ""],
  ])("status: %s", (_name, extra, status) => {
    expect(statusText({key: "5", name: "x", ...extra})).toBe(status);
  });

  it("silences the others under solo, never the master or the user for it", () => {
    const rows: BandRow[] = [{...me}, member(1), member(3), {key: "9", name: "節拍器", device: true}, {key: "master", name: "總音量", master: true}];
    const settings = new Map<string, Partial<ChannelSettings>>([["3", {solo: true}]]);
    const values = (r: BandRow): ChannelSettings => ({...DEFAULT, ...settings.get(r.key)});
    expect(silentRows(rows, values)).toEqual([false, true, false, true, false]);
    settings.set("1", {mute: true});
    settings.delete("3");
    expect(silentRows(rows, values)).toEqual([false, true, false, false, false]);
    expect(silentRows([{...me, selfMuted: true}], values)).toEqual([true]);
  });

  it("makes the metronome and the backing track tracks with their owners, notes and latency", () => {
    const channels: ChannelRow[] = [
      {key: "3", kind: "member", name: "member3", settings: DEFAULT, pgm: null},
      {key: "7", kind: "backing", name: "member3", settings: DEFAULT, pgm: {of: 3, track: "music"}},
      {key: "8", kind: "backing", name: "member1", settings: DEFAULT, pgm: {of: 1, track: "click"}},
      {key: "9", kind: "metronome", name: "節拍器", settings: DEFAULT, pgm: null},
      {key: "10", kind: "metronome", name: "節拍器", settings: DEFAULT, pgm: null},
    ];
    const members = [
      {id: 2, name: "me", rtt_ms: 20},
      {id: 3, name: "<b>鼓手</b>", rtt_ms: 40, net: "wifi"},
      {id: 9, metronome_of: 2},
      {id: 10},
    ];
    const report = {rtt_ms: 20, streams: [{source: 7, target_ms: 10, codec_ms: 2.5}, {source: 10, target_ms: 8}, {source: 9, target_ms: 8}]};
    const rows = sourceRows({channels, engine: true, you: 2, members, report, rate: (ms) => (ms === null ? null : ms > 25 ? "yellow" : "green")});
    expect(rows.map((r) => [r.key, r.note, r.own, r.link?.ms, r.link?.latency, r.tip])).toEqual([
      ["9", "你掌拍", true, null, null, "你掌拍"],
      ["10", "全團同一組", false, 18, "green", "全團同一組\n延遲：18 ms"],
      ["7", "<b>鼓手</b>放的", false, 42.5, "yellow", "<b>鼓手</b>放的\n延遲：43 ms"],
    ]);
    expect(rows[2]!.net).toBe("wifi");
    // Without the engine every sample source shows, and nothing is measured.
    const prototype = sourceRows({channels, engine: false, you: null, members: [], report: null, rate: () => "green"});
    expect(prototype.map((r) => [r.key, r.note, r.link?.ms])).toEqual([
      ["9", "全團同一組", null],
      ["10", "全團同一組", null],
      ["7", "團員放的", null],
      ["8", "團員放的", null],
    ]);
  });
});

describe("the mixer strip on the page", () => {
  it("builds once in the room, shows the head, and writes nothing when nothing changed", async () => {
    const {strip, mix} = await page();
    const band = bandOf([member(1, {name: "<img src=x onerror=alert(1)>"}), me, member(3), member(4)]);
    band.title = "團員 7/7(假的)";
    mix.rows = [{key: "9", kind: "metronome", name: "節拍器", settings: DEFAULT, pgm: null}];
    scene = "hall";
    strip.renderMixerStrip(band);
    expect(document.getElementById("mixer-strip")).toBeNull();
    expect([strip.mixerReservedHeight(), strip.mixerStripTop()]).toEqual([0, null]);
    scene = "room";
    strip.renderMixerStrip(band);
    expect(root().hidden).toBe(false);
    expect(root().getAttribute("aria-label")).toBe("耳機混音器");
    expect([strip.mixerReservedHeight(), strip.mixerStripTop()]).toEqual([260, computeLayout(1100, 820, 1, 260).stripTop]);
    expect([textOf(root().querySelector(".mx-title")), textOf(root().querySelector(".mx-count")), textOf(root().querySelector(".mx-help"))]).toEqual(["耳機混音", "團員 7/7", "只影響你自己的耳機"]);
    expect([...root().querySelectorAll("article")].map((a) => [a.getAttribute("data-key"), a.className])).toEqual([
      ["1", "mx-track"],
      ["me", "mx-track me"],
      ["3", "mx-track"],
      ["4", "mx-track"],
      ["9", "mx-track device"],
      ["master", "mx-track master"],
    ]);
    expect(root().querySelectorAll("img")).toHaveLength(0);
    expect(textOf(track("1").querySelector(".mx-person"))).toBe("<img src=x onerror=alert(1)>");
    // The own row: self-mute, no M, S, EQ, pan or fader; the master: M and Reverb.
    expect([...track("me").querySelectorAll("button")].map((b) => b.textContent)).toEqual(["靜音自己"]);
    expect(textOf(track("me").querySelector(".mx-level"))).toBe("直接監聽");
    expect([...track("3").querySelectorAll("button")].map((b) => b.getAttribute("aria-label") ?? b.textContent)).toEqual(["member3", "member3 靜音", "member3 Solo", "member3 EQ"]);
    expect([...track("master").querySelectorAll("button")].map((b) => b.getAttribute("aria-label"))).toEqual(["總音量 靜音", "殘響"]);
    expect([textOf(track("master").querySelector(".mx-link")), track("master").querySelector(".mx-link")!.getAttribute("data-tip")]).toEqual(["耳機輸出", "耳機的總音量，只影響你自己"]);
    expect(textOf(track("9").querySelector(".mx-link-label"))).toBe("全團同一組");
    expect(writes(() => strip.renderMixerStrip(band))).toHaveLength(0);

    // A new level moves that meter's fill alone.
    mix.levels.set("3", -30);
    const changed = writes(() => strip.renderMixerStrip(band));
    expect(changed.map((m) => [(m.target as Element).closest("article")?.getAttribute("data-key"), (m.target as Element).className, m.attributeName])).toEqual([
      ["3", "mx-meter-fill green", "style"],
    ]);
    expect((track("3").querySelector(".mx-meter-fill") as HTMLElement).style.transform).toBe("scaleY(0.5)");
    strip.hideMixerStrip();
    expect(root().hidden).toBe(true);
  });

  it("sends the fader's bottom as −60 and shows -∞; a double-click brings it back to 0 dB", async () => {
    const {strip, sent, clock} = await page();
    const band = bandOf([me, member(3)]);
    strip.renderMixerStrip(band);
    const fader = track("3").querySelector(".mx-fader-input") as HTMLInputElement;
    setRange(fader, -30);
    // The release's change event repeats the value: nothing more goes out.
    fader.dispatchEvent(new Event("change", {bubbles: true}));
    await settle();
    strip.renderMixerStrip(band);
    expect(sent("mixer.channel")).toEqual([{source: 3, db: -60}]);
    expect(textOf(track("3").querySelector(".mx-level"))).toBe("-∞");
    track("3").querySelector(".mx-fader")!.dispatchEvent(new MouseEvent("dblclick", {bubbles: true}));
    await settle();
    strip.renderMixerStrip(band);
    expect(sent("mixer.channel")).toEqual([{source: 3, db: -60}, {source: 3, db: 0}]);
    expect(textOf(track("3").querySelector(".mx-level"))).toBe("0 dB");
    // The master goes through its own command; Space on a fader moves to its M.
    setRange(track("master").querySelector(".mx-fader-input") as HTMLInputElement, 6);
    await settle();
    expect(sent("mixer.master")).toEqual([{db: 6}]);
    fader.focus();
    fader.dispatchEvent(new KeyboardEvent("keydown", {key: " ", bubbles: true, cancelable: true}));
    expect(document.activeElement).toBe(track("3").querySelector(".mx-m"));
    void clock;
  });

  it("greys every other track while one solos, and gives them back", async () => {
    const {strip} = await page();
    const band = bandOf([me, member(1), member(3), member(4)]);
    strip.renderMixerStrip(band);
    const silent = (): string[] => [...root().querySelectorAll("article.silent")].map((a) => a.getAttribute("data-key")!);
    expect(silent()).toEqual([]);
    (track("3").querySelector(".mx-s") as HTMLButtonElement).click();
    strip.renderMixerStrip(band);
    expect(silent()).toEqual(["1", "4"]);
    expect(track("3").querySelector(".mx-s")!.getAttribute("aria-pressed")).toBe("true");
    (track("3").querySelector(".mx-s") as HTMLButtonElement).click();
    strip.renderMixerStrip(band);
    expect(silent()).toEqual([]);
  });

  it("is not rebuilt while a pointer is down, and is once the pointer is cancelled or lost", async () => {
    const {strip} = await page();
    strip.renderMixerStrip(bandOf([me, member(1), member(3)]));
    for (const end of ["pointercancel", "lostpointercapture", "blur"]) {
      const knob = track("3").querySelector(".mx-pan")!;
      pointer("pointerdown", knob, 7, 200);
      pointer("pointermove", knob, 7, 190);
      const before = track("3");
      strip.renderMixerStrip(bandOf([me, member(1), member(3), member(5)]));
      expect(track("3")).toBe(before);
      expect(root().querySelector('article[data-key="5"]')).toBeNull();
      if (end === "blur") window.dispatchEvent(new Event("blur"));
      else pointer(end, knob, 7);
      strip.renderMixerStrip(bandOf([me, member(1), member(3), member(5)]));
      expect(root().querySelector('article[data-key="5"]')).not.toBeNull();
      strip.renderMixerStrip(bandOf([me, member(1), member(3)]));
    }
  });

  it("drags pan 0.02 a pixel upward and shows it in the knob's tooltip", async () => {
    const {strip, sent} = await page();
    const band = bandOf([me, member(3)]);
    strip.renderMixerStrip(band);
    const knob = track("3").querySelector(".mx-pan")!;
    pointer("pointerdown", knob, 1, 200);
    pointer("pointermove", knob, 1, 190);
    pointer("pointermove", knob, 1, 215);
    pointer("pointerup", knob, 1);
    await settle();
    strip.renderMixerStrip(band);
    expect(sent("mixer.channel")).toEqual([{source: 3, pan: 0.2}, {source: 3, pan: -0.3}]);
    expect(knob.getAttribute("data-tip")).toBe("左 30 · 上下拖或方向鍵，雙擊回中間");
    knob.dispatchEvent(new MouseEvent("mouseover", {bubbles: true}));
    expect([document.getElementById("sb-tip")!.hidden, textOf(document.getElementById("sb-tip"))]).toEqual([false, "左 30 · 上下拖或方向鍵，雙擊回中間"]);
    knob.dispatchEvent(new MouseEvent("mouseout", {bubbles: true, relatedTarget: root()}));
    expect(document.getElementById("sb-tip")!.hidden).toBe(true);
    // Without the sidebar's tooltip there is nothing to show it in.
    document.getElementById("sb-tip")!.remove();
    knob.dispatchEvent(new MouseEvent("mouseover", {bubbles: true}));
    knob.dispatchEvent(new MouseEvent("mouseout", {bubbles: true}));
  });

  it("sends quick reverb turns as one mixer.space 400 ms after the last, and at once on closing", async () => {
    const {strip, sent, clock} = await page();
    const band = bandOf([me, member(3)]);
    strip.renderMixerStrip(band);
    const button = track("master").querySelector(".mx-fx") as HTMLButtonElement;
    button.click();
    expect(strip.mixerPopupOpen()).toBe("reverb");
    const input = root().querySelector(".mx-fx-input") as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    for (const v of [5, 10, 20, 35]) {
      setRange(input, v);
      clock.advance(100);
      strip.renderMixerStrip(band);
    }
    expect(textOf(root().querySelector(".mx-fx-value"))).toBe("35");
    clock.advance(299);
    await settle();
    expect(sent("mixer.space")).toEqual([]);
    clock.advance(1);
    await settle();
    expect(sent("mixer.space")).toEqual([{reverb: 35}]);
    strip.renderMixerStrip(band);
    expect(button.classList.contains("on")).toBe(true);
    setRange(input, 42);
    input.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    await settle();
    expect(sent("mixer.space")).toEqual([{reverb: 35}, {reverb: 40}]);
    expect([strip.mixerPopupOpen(), document.activeElement]).toEqual(["", button]);
    clock.advance(1000);
    await settle();
    expect(sent("mixer.space")).toHaveLength(2);
  });

  it("opens a member's EQ, turns hi-cut by the wheel, zeroes it on a double-click, and closes on a press outside", async () => {
    const {strip, sent} = await page();
    const band = bandOf([me, member(3)]);
    strip.renderMixerStrip(band);
    (track("3").querySelector(".mx-fx") as HTMLButtonElement).click();
    expect([strip.mixerPopupOpen(), track("3").querySelector(".mx-fx")!.getAttribute("aria-expanded")]).toEqual(["eq", "false"]);
    strip.renderMixerStrip(band);
    expect(track("3").querySelector(".mx-fx")!.getAttribute("aria-expanded")).toBe("true");
    expect(textOf(root().querySelector(".mx-fx-value"))).toBe("OFF");
    const knob = root().querySelector(".mx-fx-pop [data-knob]")!;
    const wheel = new WheelEvent("wheel", {deltaY: -100, bubbles: true, cancelable: true});
    knob.dispatchEvent(wheel);
    expect(wheel.defaultPrevented).toBe(true);
    strip.renderMixerStrip(band);
    expect(textOf(root().querySelector(".mx-fx-value"))).toBe("16k");
    knob.dispatchEvent(new MouseEvent("dblclick", {bubbles: true}));
    await settle();
    expect(sent("mixer.channel")).toEqual([{source: 3, hicut: 1}, {source: 3, hicut: 0}]);
    document.body.dispatchEvent(new MouseEvent("pointerdown", {bubbles: true}));
    expect(strip.mixerPopupOpen()).toBe("");
    // Its row gone, the pop-up goes with it.
    (track("3").querySelector(".mx-fx") as HTMLButtonElement).click();
    strip.renderMixerStrip(bandOf([me]));
    expect(strip.mixerPopupOpen()).toBe("");
  });

  it("shows a lost member as 斷線 with — for the latency, and his link as bad", async () => {
    const {strip} = await page();
    const band = bandOf([me, member(3)]);
    strip.renderMixerStrip(band);
    expect(textOf(track("3").querySelector(".mx-ms"))).toBe("23 ms");
    const lost = member(3, {lost: true, sound: false, link: {ms: null, latency: null, up: null, down: null, labels: ["斷線"], lost: true}});
    strip.renderMixerStrip(bandOf([me, lost]));
    expect([textOf(track("3").querySelector(".mx-ms")), textOf(track("3").querySelector(".mx-link-label"))]).toEqual(["—", "斷線"]);
    expect(track("3").querySelector(".mx-name")!.getAttribute("data-tip")).toBe("member3\n斷線");
    expect([track("3").querySelector(".mx-link")!.classList.contains("bad"), track("3").querySelector(".mx-name")!.classList.contains("lost")]).toEqual([true, true]);
  });

  it("shows the user's own state in the level cell, the echo pause as the echo card's button", async () => {
    const {strip} = await page();
    const cases: Array<[Partial<BandRow>, string, boolean]> = [
      [{}, "直接監聽", false],
      [{selfMuted: true}, "靜音中", true],
      [{hidden: true}, "隱身中", true],
      [{echoPaused: true}, "麥克風暫停", true],
    ];
    for (const [extra, text, warn] of cases) {
      strip.renderMixerStrip(bandOf([{...me, ...extra}, member(3)]));
      const level = track("me").querySelector(".mx-level")!;
      expect([textOf(level), level.classList.contains("warn"), level.querySelector("button.mx-echo") !== null]).toEqual([text, warn, text === "麥克風暫停"]);
    }
    const self = track("me").querySelector(".mx-self") as HTMLButtonElement;
    strip.renderMixerStrip(bandOf([{...me, selfMuted: true}, member(3)]));
    expect([self.getAttribute("aria-pressed"), self.getAttribute("aria-label")]).toEqual(["true", "解除自己樂器的靜音"]);
    strip.renderMixerStrip(bandOf([{...me, hidden: true}, member(3)]));
    expect(self.disabled).toBe(true);
  });

  it("changes a live fader through live.mix with that fader's current values, only where the live mix is allowed", async () => {
    const run = async (allowed: boolean, preview: boolean) => {
      // The front-of-house seat: its strip shows the live view and the live master only.
      const {strip, sent, store} = await page({view: {liveMixAllowed: allowed, preview, role: "foh", fohSeat: true, mySeat: "foh"}});
      store.state!.live_mix = {master_db: -3, reverb: 20, faders: [{id: 3, db: -6, pan: 0.5, mute: false}]};
      const band = bandOf([member(3, {live: true}), member(4, {live: true}), {key: "live-master", name: "外場", master: true, live: true}]);
      strip.renderMixerStrip(band);
      (track("3").querySelector(".mx-m") as HTMLButtonElement).click();
      setRange(track("4").querySelector(".mx-fader-input") as HTMLInputElement, -30);
      setRange(track("live-master").querySelector(".mx-fader-input") as HTMLInputElement, 2);
      await settle();
      expect(textOf(track("live-master").querySelector(".mx-level"))).toBe("-3 dB");
      return sent("live.mix");
    };
    expect(await run(true, false)).toEqual([
      {faders: [{id: 3, db: -6, pan: 0.5, mute: true}]},
      {faders: [{id: 4, db: -60, pan: 0, mute: false}]},
      {master_db: 2},
    ]);
    expect(await run(true, true)).toEqual([]);
    expect(await run(false, false)).toEqual([]);
  });

  it.each([
    // The strip takes the spare rows under the map (up to half its height again).
    [1100, 820, 1, false, "12px", "132px"],
    [1920, 1080, 2, false, "18px", "73.5px"],
    [1100, 1200, 1, true, "12px", "110px"],
  ])("places and sizes itself on the layout's strip box (%d × %d at %d)", async (w, hgt, dpr, big, s, faderH) => {
    const {strip} = await page({dpr, size: [w, hgt]});
    strip.renderMixerStrip(bandOf([me, member(3)]));
    const layout = computeLayout(w, hgt, dpr, 260);
    const style = root().style;
    expect([style.left, style.top, style.width, style.height]).toEqual([`${layout.left}px`, `${layout.stripTop}px`, `${layout.stripW}px`, `${layout.stripH}px`]);
    expect([root().classList.contains("big"), style.getPropertyValue("--mix-s"), style.getPropertyValue("--mix-fader-h")]).toEqual([big, s, faderH]);
  });
});
