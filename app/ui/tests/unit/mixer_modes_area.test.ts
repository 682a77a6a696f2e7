// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type MixerModel, type MixerStrip, type Scenes} from "../../src/areas";
import type {Band, BandRow} from "../../src/audio-ui/mixer_types";
import {createBridge} from "../../src/bridge/bridge";
import {computeLayout} from "../../src/core/layout";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {createFakeHost} from "../fake-host/fake_host";
import {liveRole, type LiveRole} from "../fake-host/live_commands";
import type {Json} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";

// The strip's modes over the fake host with the real roles: the picked front
// of house's two masters and his headphones' route, the guard on repeats,
// the host's front-of-house menu, the listener block and the front-of-house
// seat's listen switch.

const getContext = HTMLCanvasElement.prototype.getContext;
// jsdom decodes no pictures.
(HTMLImageElement.prototype as {decode?: () => Promise<void>}).decode ??= () => Promise.reject(new Error("jsdom decodes nothing"));
beforeEach(() => {
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  document.body.innerHTML = `<div id="sb-tip" hidden></div>`;
});
afterEach(() => {
  HTMLCanvasElement.prototype.getContext = getContext;
  document.body.innerHTML = "";
});

const member = (id: number, extra: Partial<BandRow> = {}): BandRow => ({key: String(id), name: `member${id}`, sound: true, link: null, ...extra});
const band = (): Band => ({rows: [{key: "me", name: "member2", me: true, sound: true}, member(1), member(3), member(4)], title: "團員 4/4", room: ""});

async function page(role: LiveRole, options: {paused?: boolean; live?: boolean; host?: boolean} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(4, options.host ? "host" : "guest");
  liveRole(fake, role, {paused: options.paused, live: options.live});
  for (const cmd of ["mixer.master", "live.mix"]) fake.engine.on(cmd, () => null);
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const notices: string[] = [];
  const master = {db: 0, mute: false};
  const mix = (): MixerModel =>
    ({
      ...(AREAS.mixerModel as (d: never) => MixerModel)({bridge: {logError() {}}} as never),
      channelRows: () => [],
      channel: () => ({db: 0, mute: false, solo: false, pan: 0, hicut: 0}),
      space: () => ({auto_pan: true, reverb: 0}),
      masterDb: () => master.db,
      masterMute: () => master.mute,
      setMaster: (changes: {db?: number; mute?: boolean}) => {
        Object.assign(master, changes);
        void (bridge.native ? bridge.command("mixer.master", changes).catch(() => undefined) : undefined);
      },
      meterLevel: () => -60,
      meterClip: () => false,
      memberBar: () => ({fill: 0.5, clip: false, dB: -12}),
    }) as MixerModel;
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {mode: "room"}}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
    mixerModel: mix,
  };
  const deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo: {links: () => Promise.resolve({})} as never, version: {} as never}, factories);
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const strip = deps.area("mixer") as MixerStrip;
  strip.setMixerLayout(computeLayout(1100, 820, 1, 260));
  const frame = async (ms = 300): Promise<void> => {
    clock.advance(ms);
    await settle();
    strip.renderMixerStrip(band());
  };
  await frame();
  const sent = (cmd: string) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
  const root = () => document.getElementById("mixer-strip")!;
  const byText = (text: string) => [...root().querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
  const room = () => fake.snapshot.room_state as Record<string, Json>;
  return {clock, fake, store, strip, deps, frame, sent, root, byText, notices, master, room};
}

describe("the picked front of house", () => {
  it("gets both masters, and his headphones follow the one he picks", async () => {
    const p = await page("foh_pick");
    expect([...p.root().querySelectorAll(".mx-masters .mx-person")].map((b) => b.textContent)).toEqual(["監聽", "外場"]);
    // Live meters for the live master, headphones on the monitor.
    expect(p.sent("live.ear")).toEqual([{live: false, meter: true}]);
    p.byText("外場")!.click();
    await p.frame();
    expect(p.sent("live.ear").at(-1)).toEqual({live: true, meter: true});
    expect(p.root().querySelector(".mx-help")!.textContent).toBe("現在調的是外場，耳機也改聽外場");
    expect(p.root().querySelector('article[data-key="2"]')).not.toBeNull();
    p.byText("監聽")!.click();
    await p.frame();
    expect(p.sent("live.ear").at(-1)).toEqual({live: false, meter: true});
  });

  it("asks the same route once a second while the engine does not show it, and starts on the monitor in a new room", async () => {
    const p = await page("foh_pick");
    p.fake.engine.on("live.ear", () => ({}));
    p.byText("外場")!.click();
    await p.frame(100);
    await p.frame(500);
    expect(p.sent("live.ear").filter((a) => (a as {live: boolean}).live)).toHaveLength(1);
    await p.frame(500);
    expect(p.sent("live.ear").filter((a) => (a as {live: boolean}).live)).toHaveLength(2);
    p.fake.setState({ear_live: true, ear_meter: true, room_id: 43});
    await p.frame(1000);
    expect(p.sent("live.ear").at(-1)).toEqual({live: false, meter: true});
  });
});

describe("the host's front-of-house menu", () => {
  it("lists who may mix with the current one checked, and asks the service for the choice", async () => {
    const p = await page("gm");
    const menuButton = p.byText("音控:member3 ▾")!;
    menuButton.click();
    await p.frame();
    const items = [...p.root().querySelectorAll('[role="menu"] button')].map((b) => b.textContent);
    expect(items).toEqual(["沒有人(照現在的推桿)", "member1", "✓ member3", "member4"]);
    (p.root().querySelector('[data-account="acct-4"]') as HTMLButtonElement).click();
    await settle();
    await p.frame();
    expect(p.fake.live.asked).toEqual(["PUT foh acct-4"]);
    expect(p.notices).toEqual(["請 member4 當音控了"]);
    expect(p.root().querySelector('[role="menu"]')).toBeNull();
  });

  it("is locked for a hidden game master and offers 現身", async () => {
    const p = await page("gm_hidden");
    const locked = p.byText("音控:member3 ▾")!;
    expect([locked.disabled, locked.getAttribute("data-tip")]).toEqual([true, "先現身才能選音控"]);
    p.byText("現身")!.click();
    await p.frame();
    expect(p.sent("room.reveal")).toHaveLength(1);
    expect(p.room().hidden).toBeUndefined();
  });
});

describe("the listener block", () => {
  it("sends the slider's bottom as −60, follows the master unless focused, mutes, and goes on stage", async () => {
    const p = await page("audience");
    const slider = p.root().querySelector(".mx-listen-volume") as HTMLInputElement;
    expect(p.root().querySelector(".mx-listen")!.hasAttribute("hidden")).toBe(false);
    slider.value = "-30";
    slider.dispatchEvent(new Event("input", {bubbles: true}));
    await settle();
    expect(p.sent("mixer.master").at(-1)).toEqual({db: -60});
    p.master.db = 6;
    await p.frame();
    expect(slider.value).toBe("6");
    slider.focus();
    p.master.db = -10;
    await p.frame();
    expect(slider.value).toBe("6");
    p.byText("靜音")!.click();
    expect(p.master.mute).toBe(true);
    expect(p.root().querySelectorAll(".mx-track.face")).toHaveLength(4);
  });

  it("ends a game master's preview at 回到台上 without any seat change", async () => {
    const p = await page("gm");
    // The seats' screen registers the switch to the engine's audience view.
    p.deps.area("seats");
    p.deps.area("roomRoles").switchView("audience");
    await p.frame();
    await p.frame();
    expect(p.root().querySelector(".mx-stage")!.textContent).toBe("回到台上");
    (p.root().querySelector(".mx-stage") as HTMLButtonElement).click();
    await p.frame();
    await p.frame();
    expect(p.deps.area("roomRoles").view().preview).toBe(false);
    expect([p.sent("room.view"), p.sent("room.seat")]).toEqual([[{audience: true}, {audience: false}], []]);
  });
});

describe("the front-of-house seat's listen switch", () => {
  it("turns the headphones to the broadcast, and stays off while it is paused", async () => {
    const p = await page("foh");
    const cdn = p.root().querySelector('[data-mix="foh-cdn"]') as HTMLButtonElement;
    expect([cdn.disabled, cdn.getAttribute("aria-pressed")]).toEqual([false, "false"]);
    cdn.click();
    await p.frame();
    expect(p.sent("live.ear").at(-1)).toEqual({live: true, meter: true, cdn: true});
    expect(p.fake.analytics.filter((a) => a.name === "foh_listen").map((a) => a.params)).toEqual([{to: "cdn"}]);
    await p.frame();
    expect(p.root().querySelector('.mx-masters .mx-label-text, .mx-masters .mx-person')!.textContent).toBe("約晚 8 秒");
    document.body.innerHTML = `<div id="sb-tip" hidden></div>`;
    const paused = await page("foh", {paused: true});
    expect((paused.root().querySelector('[data-mix="foh-cdn"]') as HTMLButtonElement).disabled).toBe(true);
  });
});
