// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, PLACEHOLDER_TAG} from "../../src/areas";
import type {LinkRatingArea} from "../../src/audio-ui/link_rating_area";
import type {Level, RatedMember} from "../../src/audio-ui/mixer_types";
import {createBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import {PageState, STATE_LOOP_MS} from "../../src/core/state";
import {createFakeHost} from "../fake-host/fake_host";
import {META_FIXTURES} from "../fake-host/link_presets";
import {FakeClock, settle} from "../support/fake_clock";

// The linkRating area on the page's store over the fake host: the service's
// thresholds asked for once per sign-in through api.call, the room's members
// rated from the engine's shapes, and the link icon's elements.

// jsdom draws and decodes no pictures: the icons' canvases stay blank here (chromium draws them).
const getContext = HTMLCanvasElement.prototype.getContext;
const decode = HTMLImageElement.prototype.decode;
beforeEach(() => {
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  HTMLImageElement.prototype.decode = () => new Promise(() => {});
});
afterEach(() => {
  HTMLCanvasElement.prototype.getContext = getContext;
  HTMLImageElement.prototype.decode = decode;
});

async function page(size = 5) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(size, "host");
  fake.preset.links("mixed");
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo: {} as never, version: {} as never}, AREAS);
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const area = deps.area("linkRating") as LinkRatingArea;
  /** Seconds of the page: the state loop runs, and the sidebar's loadThresholds once a second. */
  const seconds = async (n: number): Promise<void> => {
    for (let s = 0; s < n; s++) {
      for (let t = 0; t < 1000; t += STATE_LOOP_MS / 3) {
        clock.advance(STATE_LOOP_MS / 3);
        await settle();
      }
      area.loadThresholds();
      await settle();
    }
  };
  /** Lets the state loop read the engine's state again. */
  const read = async (): Promise<void> => {
    for (let t = 0; t < 2 * STATE_LOOP_MS; t += 100) {
      clock.advance(100);
      await settle();
    }
  };
  const metaAsks = () => fake.sent.filter((s) => s.cmd === "api.call" && s.args?.path === "/v1/meta").length;
  return {clock, fake, store, area, seconds, read, metaAsks};
}

describe("the link rating area", () => {
  it("asks the service for its thresholds once per sign-in, and again for another account", async () => {
    const {fake, area, seconds, metaAsks} = await page();
    fake.service.meta = META_FIXTURES.strict;
    await seconds(5);
    expect(metaAsks()).toBe(1);
    expect([area.rateLatency(20), area.loader.thresholds.on_s]).toEqual(["yellow", 2]);

    fake.setState({signed_in: false, account: null});
    await seconds(1);
    expect(area.rateLatency(20)).toBe("green");
    fake.preset.signedIn();
    await seconds(3);
    expect(metaAsks()).toBe(2);

    // Another account between two reads of the state is another sign-in too.
    fake.setState({account: {account_id: "acct-9", character: null, display_name: "九號", gm: false, skin: []}});
    await seconds(2);
    expect(metaAsks()).toBe(3);
    expect(fake.pageLog.filter((line) => line.includes(PLACEHOLDER_TAG))).toEqual([]);
  });

  it("does not ask again every second after an unreadable answer, and logs it once", async () => {
    const {fake, area, seconds, metaAsks} = await page();
    fake.service.meta = META_FIXTURES.textual;
    await seconds(6);
    expect([metaAsks(), area.loader.failed, area.rateLatency(30)]).toEqual([1, true, "yellow"]);
    expect(fake.pageLog.filter((line) => line.includes("網路門檻"))).toHaveLength(1);
  });

  it("rates the room's members from the engine's shapes, calm until a problem has lasted", async () => {
    const {clock, area} = await page();
    const first = area.rateMembers(clock.now());
    expect(first.rows.map((r) => [r.id, r.labels])).toEqual([[1, []], [2, []], [3, []], [4, ["斷線"]], [5, []]]);
    clock.advance(10_000);
    const later = area.rateMembers(clock.now());
    const by = new Map(later.rows.map((r) => [r.id, r]));
    expect(by.get(2)).toMatchObject({up: "red", labels: ["上傳不穩"]});
    // 95 ms against my 6: half the trips plus a 12 ms wait and 2.5 ms of codec.
    expect(by.get(3)).toMatchObject({ms: 65, latency: "red", labels: ["延遲太高，會拖拍"]});
    expect(by.get(5)).toMatchObject({latency: null, up: null, down: null, labels: []});
    expect(by.get(1)!.me).toBe(true);
    expect([later.unstable, later.verdict, later.loserName]).toEqual([false, null, "member2"]);
  });

  it("starts the lights again in another room", async () => {
    const {clock, fake, area, read} = await page();
    area.rateMembers(clock.now());
    clock.advance(10_000);
    expect(area.rateMembers(clock.now()).rows[1]!.up).toBe("red");
    fake.setState({room_id: 43, room: "XYZ789"});
    await read();
    expect(area.rateMembers(clock.now()).rows[1]!.up).toBe("green");
    fake.setState({room_state: null, in_room: false});
    await read();
    expect(area.rateMembers(clock.now())).toEqual({rows: [], unstable: false, verdict: null, loserName: null});
  });

  it("names the room's verdict when every upload is bad", async () => {
    const {clock, fake, area, read} = await page(4);
    fake.preset.links("unstable");
    await read();
    area.rateMembers(clock.now());
    clock.advance(10_000);
    const r = area.rateMembers(clock.now());
    expect([r.unstable, r.verdict]).toEqual([true, "伺服器可能不穩，不是大家的網路"]);
    expect(r.rows.flatMap((row) => row.labels)).toEqual([]);
  });
});

describe("the link icon", () => {
  const row = (up: Level | null, down: Level | null, lost = false): RatedMember => ({
    id: 2, me: false, ms: 30, latency: "green", up, down, raw: {latency: "green", up, down}, downLost: 0, downDeducted: 0, labels: [], lost,
  });
  const read = (el: HTMLElement) =>
    Array.from(el.querySelectorAll(".sb-link-row"), (r) => ({
      arrow: r.querySelector("svg")!.getAttribute("class"),
      path: r.querySelector("path")!.getAttribute("d"),
      bars: Array.from(r.querySelectorAll("i"), (i) => i.className),
    }));

  it.each<[string, RatedMember, ReturnType<typeof read>]>([
    [
      "green up, red down",
      row("green", "red"),
      [
        {arrow: "sb-link-arw", path: "M2.5 0L5 2.5H3.25V6H1.75V2.5H0Z", bars: ["on-green", "on-green", "on-green"]},
        {arrow: "sb-link-arw lv-red", path: "M2.5 6L5 3.5H3.25V0H1.75V3.5H0Z", bars: ["on-red", "", ""]},
      ],
    ],
    [
      "yellow up, nothing yet down",
      row("yellow", null),
      [
        {arrow: "sb-link-arw lv-yellow", path: "M2.5 0L5 2.5H3.25V6H1.75V2.5H0Z", bars: ["on-yellow", "on-yellow", ""]},
        {arrow: "sb-link-arw", path: "M2.5 6L5 3.5H3.25V0H1.75V3.5H0Z", bars: ["", "", ""]},
      ],
    ],
    [
      "a lost member shows no levels",
      row("red", "red", true),
      [
        {arrow: "sb-link-arw", path: "M2.5 0L5 2.5H3.25V6H1.75V2.5H0Z", bars: ["", "", ""]},
        {arrow: "sb-link-arw", path: "M2.5 6L5 3.5H3.25V0H1.75V3.5H0Z", bars: ["", "", ""]},
      ],
    ],
  ])("%s", async (_, r, expected) => {
    const {area} = await page(2);
    const icon = area.linkIcon(r);
    expect(icon.className).toBe("sb-link-ico");
    expect(read(icon)).toEqual(expected);
    expect(icon.querySelector("svg")!.getAttribute("viewBox")).toBe("0 0 5 6");
  });

  it("gives one canvas per network kind, and none for a kind without an icon", async () => {
    const {area} = await page(2);
    const wifi = area.networkIcon("wifi")!;
    expect([wifi.width, wifi.height]).toEqual([12, 12]);
    expect(area.networkIcon("wifi")).toBe(wifi);
    expect(area.networkIcon("wired")).not.toBe(wifi);
    expect([area.networkIcon("unknown"), area.networkIcon(null)]).toEqual([null, null]);
  });
});
