import {describe, expect, it} from "vitest";
import {
  DEFAULT_THRESHOLDS,
  rateDirection,
  rateLatency,
  rateMembers,
  readThresholds,
  smooth,
  ThresholdLoader,
  VERDICT,
  type Rating,
  type Thresholds,
} from "../../src/audio-ui/link_rating";
import {instrumentLabel, linkTooltip, networkText, percentText} from "../../src/audio-ui/link_text";
import {TAIWAN_PLACES} from "../../src/audio-ui/network_places";
import type {Level, LinkTooltipEntry, RatedMember, ShownLevel, ShownLevels} from "../../src/audio-ui/mixer_types";
import type {RoomMember} from "../../src/core/snapshot";
import {META_FIXTURES} from "../fake-host/link_presets";
import {settle} from "../support/fake_clock";

// The link rating's pure parts: thresholds, the calm lights, the room's
// members rated with their labels and the room verdict, the tooltip, the
// network text and the threshold loader.

describe("rating a measure", () => {
  it.each<[string, Level | null, Level | null]>([
    ["latency 25 ms", rateLatency(25), "green"],
    ["latency 25.1 ms", rateLatency(25.1), "yellow"],
    ["latency 50 ms", rateLatency(50), "yellow"],
    ["latency 50.1 ms", rateLatency(50.1), "red"],
    ["latency unknown", rateLatency(null), null],
    ["loss 0.49 %", rateDirection({late_pct: 0}, 0.49), "green"],
    ["loss 0.5 %", rateDirection({late_pct: 0}, 0.5), "yellow"],
    ["loss 1.99 %", rateDirection({late_pct: 0}, 1.99), "yellow"],
    ["loss 2 %", rateDirection({late_pct: 0}, 2), "red"],
    ["late 2.99 %", rateDirection({late_pct: 2.99}, 0), "green"],
    ["late 3 %", rateDirection({late_pct: 3}, 0), "yellow"],
    ["late 8 %", rateDirection({late_pct: 8}, 0), "red"],
    ["the worse of loss and late", rateDirection({late_pct: 8}, 0.5), "red"],
    ["a direction without packets", rateDirection(null, 5), null],
  ])("%s", (_, got, expected) => {
    expect(got).toBe(expected);
  });
});

describe("the calm light", () => {
  // Each step: seconds, raw level; the answer is what shows after the last.
  const run = (steps: Array<[number, Level]>, t: Thresholds = DEFAULT_THRESHOLDS): Level => {
    let state: ShownLevel | undefined;
    for (const [s, raw] of steps) state = smooth(state, raw, s * 1000, t)!;
    return state!.shown;
  };

  it.each<[string, Array<[number, Level]>, Level]>([
    ["a problem of 9 s never shows", [[0, "yellow"], [9, "yellow"], [9.5, "green"]], "green"],
    ["a problem shows at 10 s", [[0, "yellow"], [10, "yellow"]], "yellow"],
    ["a green moment starts the bad spell again", [[0, "red"], [9, "red"], [9.5, "green"], [10, "red"], [19, "red"]], "green"],
    ["the new bad spell shows at its own 10 s", [[0, "red"], [9.5, "green"], [10, "red"], [20, "red"]], "red"],
    ["14 s of green keep a shown problem", [[0, "red"], [10, "red"], [11, "green"], [25, "green"]], "red"],
    ["the 15th second of green clears it", [[0, "red"], [10, "red"], [11, "green"], [26, "green"]], "green"],
    ["yellow turns red at once while shown", [[0, "yellow"], [10, "yellow"], [10.1, "red"]], "red"],
    ["red turns yellow at once while shown", [[0, "red"], [10, "red"], [10.1, "yellow"]], "yellow"],
    ["a bad moment starts the good spell again", [[0, "red"], [10, "red"], [11, "green"], [20, "green"], [21, "yellow"], [22, "green"], [36, "green"]], "yellow"],
  ])("%s", (_, steps, expected) => {
    expect(run(steps)).toBe(expected);
  });

  it("follows the service's seconds and shows nothing for no reading", () => {
    const t = {...DEFAULT_THRESHOLDS, on_s: 2, off_s: 4};
    expect(run([[0, "red"], [2, "red"]], t)).toBe("red");
    expect(run([[0, "red"], [2, "red"], [3, "green"], [7, "green"]], t)).toBe("green");
    expect(smooth(undefined, null, 0)).toBeNull();
  });
});

// ---- a room -----------------------------------------------------------------

interface Spec {
  id: number;
  rtt?: number;
  lost?: boolean;
  /** Upload and download loss in %, or null for a direction without packets. */
  up?: number | null;
  down?: number | null;
  name?: string;
  extra?: Partial<RoomMember>;
}

/** The room as the engine reports it: members, quality, and a stream from each other member waiting 8 ms. */
function room(specs: Spec[], myRtt: number | null = 20) {
  const members: RoomMember[] = specs.map((s) => ({
    id: s.id,
    name: s.name ?? `member${s.id}`,
    ...(s.rtt !== undefined ? {rtt_ms: s.rtt} : {}),
    ...(s.lost ? {lost: true} : {}),
    ...s.extra,
  }));
  const dir = (lost: number | null | undefined) => (lost === null ? null : {jitter_ms: 1, late_pct: 0, lost_pct: lost ?? 0});
  const quality = specs.map((s) => ({id: s.id, up: dir(s.up), down: dir(s.down)}));
  const streams = specs.filter((s) => s.id !== 1).map((s) => ({source: s.id, own: false, target_ms: 8, codec_ms: 0}));
  return {members, quality, report: {rtt_ms: myRtt, streams}};
}

/** Rated at 0 s and again at `seconds`, the state carried, as the sidebar does every frame. */
function rated(r: ReturnType<typeof room>, seconds = 10): Rating {
  let previous: ShownLevels = new Map();
  let out: Rating | null = null;
  for (const s of [0, seconds]) {
    out = rateMembers({...r, you: 1, thresholds: DEFAULT_THRESHOLDS, now: s * 1000, previous});
    previous = out.state;
  }
  return out!;
}

const labels = (rating: Rating): Record<number, string[]> => Object.fromEntries(rating.rows.map((row) => [row.id, row.labels]));

describe("rating the room's members", () => {
  it("gives the room verdict, and nobody 上傳不穩, when every upload is bad", () => {
    const all = rated(room([{id: 1, rtt: 20, up: 3}, {id: 2, rtt: 20, up: 3}, {id: 3, rtt: 20, up: 3}]));
    expect([all.unstable, all.verdict]).toEqual([true, VERDICT]);
    expect(labels(all)).toEqual({1: [], 2: [], 3: []});
    expect(all.rows.map((r) => r.up)).toEqual(["red", "red", "red"]);

    const one = rated(room([{id: 1, rtt: 20, up: 0}, {id: 2, rtt: 20, up: 3}, {id: 3, rtt: 20, up: 0}]));
    expect([one.unstable, one.verdict]).toEqual([false, null]);
    expect(labels(one)).toEqual({1: [], 2: ["上傳不穩"], 3: []});
  });

  it("wants two uploads before blaming the relay, and leaves lost members out of it", () => {
    const pair = rated(room([{id: 1, rtt: 20, up: 3, down: 3}, {id: 2, rtt: 20, up: null, down: 3}]));
    expect(pair.unstable).toBe(false);
    expect(labels(pair)[1]).toEqual(["上傳、下載都不穩"]);
    const withLost = rated(room([{id: 1, rtt: 20, up: 3}, {id: 2, rtt: 20, up: 3}, {id: 3, lost: true, up: 0}]));
    expect(withLost.unstable).toBe(true);
  });

  it("counts off my download what the others' uploads lost: 3 % against their 2 % rates 1 %", () => {
    const r = rated(room([{id: 1, rtt: 20, down: 3}, {id: 2, rtt: 20, up: 4, name: "貝斯手"}, {id: 3, rtt: 20, up: 0}]));
    const me = r.rows.find((row) => row.me)!;
    expect([me.downLost, me.downDeducted, me.raw.down, me.down]).toEqual([1, 2, "yellow", "yellow"]);
    expect(me.labels).toEqual(["下載不穩"]);
    expect(r.loser?.name).toBe("貝斯手");
    const tip = linkTooltip(entry(me, {down: {jitter_ms: 1, late_pct: 0, lost_pct: 3}, loserName: "貝斯手"}));
    expect(tip).toContain("下載:掉包 3%(扣掉別人上傳掉的,算 1%),晚到 0%,浮動 ±1.0 ms");
    expect(tip).toContain("你收到的掉包是 貝斯手 那邊沒送到，不是你的網路");
  });

  it("shows a lost member as 斷線 with no lights, and leaves its upload out of the others' average", () => {
    const r = rated(room([{id: 1, rtt: 20, down: 3}, {id: 2, rtt: 20, up: 0}, {id: 3, rtt: 20, lost: true, up: 40}]));
    const lost = r.rows.find((row) => row.id === 3)!;
    expect(lost).toMatchObject({lost: true, ms: null, latency: null, up: null, down: null, labels: ["斷線"]});
    expect(r.rows.find((row) => row.me)!.downLost).toBe(3);
    expect(r.loser).toBeNull();
    expect(linkTooltip(entry(lost)).split("\n").slice(0, 2)).toEqual(["他斷線了", "轉發伺服器 10 秒沒收到他的封包"]);
  });

  it("skips the metronome and backing tracks", () => {
    const r = rated(room([{id: 1, rtt: 20}, {id: 2, rtt: 20}, {id: 3, extra: {metronome: true}}, {id: 4, extra: {pgm: {of: 2}}}]));
    expect(r.rows.map((row) => row.id)).toEqual([1, 2]);
  });

  // My round trip 20 ms unless given; a member's latency is half the two round trips plus its stream's 8 ms.
  it.each<[string, number | null, Spec, string[], string[]]>([
    ["theirs much longer: red", 20, {id: 2, rtt: 100}, [], ["延遲太高，會拖拍"]],
    ["theirs longer: yellow", 20, {id: 2, rtt: 60}, [], ["有點延遲"]],
    ["mine longer", 100, {id: 2, rtt: 20}, ["你這邊延遲比較高"], []],
    ["both the same", 60, {id: 2, rtt: 60}, [], []],
    ["theirs unknown", 100, {id: 2}, [], []],
  ])("labels latency by who is farther: %s", (_, mine, other, myLabels, theirLabels) => {
    const r = rated(room([{id: 1, rtt: mine ?? undefined}, other], mine));
    expect(labels(r)).toEqual({1: myLabels, 2: theirLabels});
  });

  it("keeps a shown light through a gap in the readings, and times a spell afresh after it", () => {
    const at = (r: ReturnType<typeof room>, s: number, previous: ShownLevels) =>
      rateMembers({...r, you: 1, thresholds: DEFAULT_THRESHOLDS, now: s * 1000, previous});
    const far = room([{id: 1, rtt: 20}, {id: 2, rtt: 100}]);
    const blind = room([{id: 1}, {id: 2, up: null}], null);
    const gap = at(blind, 11, rated(far).state);
    expect(gap.rows[1]!.latency).toBeNull();
    expect(at(far, 12, gap.state).rows[1]!.latency).toBe("red");

    const lossy = room([{id: 1, rtt: 20}, {id: 2, rtt: 20, up: 3}]);
    const pending = at(lossy, 5, at(lossy, 0, new Map()).state);
    const after = at(lossy, 12, at(blind, 6, pending.state).state);
    expect([pending.rows[1]!.up, after.rows[1]!.up]).toEqual(["green", "green"]);
    expect(at(lossy, 22, after.state).rows[1]!.up).toBe("red");
  });
});

// ---- the tooltip -------------------------------------------------------------

const row = (patch: Partial<RatedMember>): RatedMember => ({
  id: 2,
  me: false,
  ms: 30,
  latency: "green",
  up: "green",
  down: "green",
  raw: {latency: "green", up: "green", down: "green"},
  downLost: 0,
  downDeducted: 0,
  labels: [],
  lost: false,
  ...patch,
});

function entry(r: RatedMember, patch: Partial<LinkTooltipEntry> = {}): LinkTooltipEntry {
  return {
    row: r,
    airdrop: false,
    unstable: false,
    net: null,
    geo: null,
    myRtt: 20,
    memberRtt: 20,
    up: null,
    down: null,
    loserName: null,
    weeklyJam: null,
    ...patch,
  };
}

const headline = (e: LinkTooltipEntry): string[] => linkTooltip(e).split("\n\n")[0]!.split("\n");

describe("the link tooltip", () => {
  it("says it all for another member far away", () => {
    const far = row({ms: 68.4, latency: "red", labels: ["延遲太高，會拖拍"]});
    const tip = linkTooltip(
      entry(far, {
        net: "wifi",
        geo: {country: "TW", city: "Neihu District", asn: 3462, isp: "Chunghwa"},
        memberRtt: 100.4,
        up: {jitter_ms: 0.84, late_pct: 0.2, lost_pct: 0},
      }),
    );
    expect(tip).toBe(
      [
        "你們之間延遲約 68 ms,合奏會明顯拖拍",
        "網路是穩的，是距離太遠；用 VPN 也會繞遠路",
        "",
        "Wi-Fi · 台灣 台北(參考) · 中華電信",
        "互聽延遲:68 ms",
        "你到伺服器:20 ms",
        "他到伺服器:100 ms",
        "上傳:掉包 0%,晚到 0.2%,浮動 ±0.8 ms",
        "下載:還沒有資料",
      ].join("\n"),
    );
  });

  it("says it all for me, the AirDrop hint in place of the advice", () => {
    const me = row({id: 1, me: true, up: "yellow", downLost: 1, downDeducted: 2});
    const tip = linkTooltip(
      entry(me, {
        airdrop: true,
        net: "wired",
        geo: {country: "jp", city: "Tokyo", region: "Ōsaka", asn: 2516},
        myRtt: 18,
        memberRtt: null,
        up: {jitter_ms: null, late_pct: 0, lost_pct: 0.6},
        down: {jitter_ms: 1.45, late_pct: 0, lost_pct: 3},
        loserName: "貝斯手",
        weeklyJam: "這週合奏了 3 小時",
      }),
    );
    expect(tip).toBe(
      [
        "你的上傳不穩：大家聽你都會斷斷續續",
        "可能是 AirDrop 在借用 Wi-Fi:到系統設定 → 一般 → AirDrop 與接續互通，設成「均不允許」",
        "你收到的掉包是 貝斯手 那邊沒送到，不是你的網路",
        "",
        "有線 · 日本 大阪(參考) · KDDI",
        "聽自己的延遲:30 ms",
        "你到伺服器:18 ms",
        "上傳:掉包 0.6%,晚到 0%,浮動 —",
        "下載:掉包 3%(扣掉別人上傳掉的,算 1%),晚到 0%,浮動 ±1.4 ms",
        "這週合奏了 3 小時",
      ].join("\n"),
    );
  });

  it.each<[string, LinkTooltipEntry, string[]]>([
    ["nothing known yet", entry(row({latency: null, up: null, down: null, ms: null})), ["他的連線還沒有資料"]],
    ["all fine for another", entry(row({})), ["他的網路正常"]],
    ["all fine for me", entry(row({me: true})), ["你的網路正常", "網路正常，如果還是覺得卡，可能是錄音介面的緩衝或 DAW 設定"]],
    ["the relay, not me", entry(row({me: true, up: "red"}), {unstable: true, airdrop: true}), ["伺服器可能不穩，不是你的網路", "大家的連線都不穩，先等一下看看"]],
    ["both directions", entry(row({up: "red", down: "yellow"})), ["他的上傳、下載都不穩：大家聽他、他聽大家都會斷斷續續", "可能是 Wi-Fi 或手機網路,接網路線會比較好"]],
    ["download only", entry(row({down: "red"})), ["他的下載不穩：他聽大家會斷斷續續", "可能是 Wi-Fi,靠近基地台或接網路線"]],
    ["AirDrop is mine alone", entry(row({down: "red"}), {airdrop: true}), ["他的下載不穩：他聽大家會斷斷續續", "可能是 Wi-Fi,靠近基地台或接網路線"]],
    ["slightly far", entry(row({ms: 40, latency: "yellow", labels: ["有點延遲"]})), ["你們之間延遲約 40 ms,快歌會有點跟不上", "網路是穩的，是距離或路徑比較遠"]],
    ["I am the far one", entry(row({me: true, latency: "red", labels: ["你這邊延遲比較高"]})), ["你這邊延遲比較高", "網路是穩的，是距離或路徑比較遠；用 VPN 也會繞遠路"]],
    ["hearing myself late", entry(row({me: true, ms: 61, latency: "red"})), ["你聽自己的延遲約 61 ms", "可能是你這邊延遲比較高，或錄音介面的緩衝設太大"]],
    ["slow, my trip longer", entry(row({latency: "yellow"}), {myRtt: 60, memberRtt: 20}), ["你們之間延遲約 30 ms", "是你這邊延遲比較高，不是他的網路"]],
    ["slow, the same trips", entry(row({latency: "yellow"}), {myRtt: 20, memberRtt: 20}), ["你們之間延遲約 30 ms", "你們到伺服器差不多遠，網路是穩的"]],
    ["slow, their trip unknown", entry(row({latency: "yellow"}), {myRtt: 60, memberRtt: null}), ["你們之間延遲約 30 ms", "你們到伺服器差不多遠，網路是穩的"]],
    ["slow, mine unknown", entry(row({latency: "yellow"}), {myRtt: null, memberRtt: 20}), ["你們之間延遲約 30 ms", "你們到伺服器差不多遠，網路是穩的"]],
    ["an upload problem and distance", entry(row({up: "red", latency: "yellow", labels: ["上傳不穩", "有點延遲"]})), ["他的上傳不穩：大家聽他都會斷斷續續", "可能是手機網路或 Wi-Fi,接網路線會比較好", "你們之間延遲約 30 ms,快歌會有點跟不上", "網路是穩的，是距離或路徑比較遠"]],
    ["my loss counted off with no name", entry(row({me: true, downDeducted: 2}), {loserName: null}), ["你的網路正常", "網路正常，如果還是覺得卡，可能是錄音介面的緩衝或 DAW 設定"]],
  ])("headline: %s", (_, e, expected) => {
    expect(headline(e)).toEqual(expected);
  });

  it("writes percentages as the room reads them", () => {
    expect([0, 0.04, 0.5, 0.96, 1, 2.5, 12.4].map(percentText)).toEqual(["0%", "0.0%", "0.5%", "1.0%", "1%", "3%", "12%"]);
  });
});

// ---- network text -------------------------------------------------------------

describe("the network text", () => {
  it.each<[string, unknown, unknown, string]>([
    ["Taiwan by city", "wifi", {country: "tw", city: "Neihu District", region: "Taipei City"}, "Wi-Fi · 台灣 台北(參考)"],
    ["Taiwan by region when the city is not known", "wired", {country: "TW", city: "Somewhere", region: "Hualien County"}, "有線 · 台灣 花蓮(參考)"],
    ["Hong Kong with District", null, {country: "HK", city: "Kowloon", region: "Sha Tin District"}, "香港 沙田(參考)"],
    ["Hong Kong without", "hotspot", {country: "HK", city: "Tai Po"}, "熱點 · 香港 大埔(參考)"],
    ["Japan by region, not city", "mobile", {country: "JP", city: "Osaka", region: "Tokyo"}, "行動網路 · 日本 東京(參考)"],
    ["Japan's city alone is no place", null, {country: "JP", city: "Kyoto"}, "日本"],
    ["a network number we know wins over the reported name", null, {asn: 9924, isp: "Taiwan Fixed Network CO., LTD."}, "台灣大寬頻"],
    ["an unknown number shows the reported name, trimmed", "wifi", {country: "FR", asn: 64512, isp: "  Orange  "}, "Wi-Fi · FR · Orange"],
    ["an unknown kind and nothing else", "unknown", {}, ""],
    ["no geo at all", "wired", null, "有線"],
    ["a blank provider", null, {country: "SG", isp: "   "}, "新加坡"],
  ])("%s", (_, kind, geo, expected) => {
    expect(networkText(kind, geo)).toBe(expected);
  });

  it("maps every Taiwanese place name to one label only", () => {
    const seen = new Map<string, string>();
    const twice: string[] = [];
    for (const [label, names] of Object.entries(TAIWAN_PLACES)) {
      for (const name of names) {
        if (seen.has(name)) twice.push(`${name}: ${seen.get(name)} and ${label}`);
        seen.set(name, label);
      }
    }
    expect(twice).toEqual([]);
  });
});

describe("the instrument label under a name", () => {
  it.each<[string, Parameters<typeof instrumentLabel>[0], string | null]>([
    ["a player in the room", {sub: null, roomScene: true, seat: "player", instrument: "b"}, "貝斯"],
    ["a player whose seat is not written", {sub: undefined, roomScene: true, seat: undefined, instrument: "d"}, "鼓"],
    ["another label wins", {sub: "請彈幾下,讓 App 找到你的樂器", roomScene: true, seat: "player", instrument: "b"}, null],
    ["outside the room", {sub: null, roomScene: false, seat: "player", instrument: "b"}, null],
    ["in the audience", {sub: null, roomScene: true, seat: "audience", instrument: "b"}, null],
    ["an instrument the page lacks", {sub: null, roomScene: true, seat: "player", instrument: "zz"}, null],
  ])("%s", (_, input, expected) => {
    expect(instrumentLabel(input)).toBe(expected);
  });
});

// ---- the threshold loader ----------------------------------------------------

/** A loader whose asks wait until the test answers them. */
function loaderWithAsks() {
  const asks: Array<{resolve: (v: unknown) => void; reject: (e: unknown) => void}> = [];
  const loader = new ThresholdLoader(() => new Promise((resolve, reject) => asks.push({resolve, reject})));
  const errors: unknown[] = [];
  const tick = (signedIn: boolean, shell = true) => loader.tick(signedIn, shell, (e) => errors.push(e));
  return {loader, asks, errors, tick};
}

describe("the threshold loader", () => {
  it("asks once per sign-in and takes the service's thresholds", async () => {
    const {loader, asks, tick} = loaderWithAsks();
    for (let i = 0; i < 5; i++) tick(true);
    expect(asks).toHaveLength(1);
    asks[0]!.resolve(META_FIXTURES.strict);
    await settle();
    for (let i = 0; i < 5; i++) tick(true);
    expect(asks).toHaveLength(1);
    expect([loader.loaded, loader.thresholds.latency_ms, loader.thresholds.on_s]).toEqual([true, {yellow: 15, red: 30}, 2]);
    tick(false);
    expect([loader.loaded, loader.thresholds]).toEqual([false, DEFAULT_THRESHOLDS]);
    tick(true);
    expect(asks).toHaveLength(2);
  });

  it.each<[string, () => Promise<unknown> | unknown]>([
    ["a threshold as text", () => META_FIXTURES.textual],
    ["no off_s", () => META_FIXTURES.partial],
    ["no signal", () => META_FIXTURES.noSignal],
    ["no body", () => null],
    ["a refusal", () => Promise.reject(new Error("502"))],
  ])("keeps the defaults on %s and asks again only after the next sign-in", async (_, reply) => {
    const {loader, asks, errors, tick} = loaderWithAsks();
    tick(true);
    asks[0]!.resolve(reply());
    await settle();
    for (let i = 0; i < 5; i++) tick(true);
    expect([asks.length, loader.failed, loader.loaded, loader.thresholds, errors.length]).toEqual([1, true, false, DEFAULT_THRESHOLDS, 1]);
    tick(false);
    tick(true);
    expect([asks.length, loader.failed]).toEqual([2, false]);
  });

  it("drops an answer asked for before a sign-out", async () => {
    const {loader, asks, errors, tick} = loaderWithAsks();
    tick(true);
    tick(false);
    tick(true);
    expect(asks).toHaveLength(2);
    asks[1]!.resolve(META_FIXTURES.strict);
    asks[0]!.reject(new Error("late"));
    await settle();
    expect([loader.loaded, loader.failed, loader.thresholds.on_s, errors]).toEqual([true, false, 2, []]);
    const stale = loaderWithAsks();
    stale.tick(true);
    stale.tick(false);
    stale.asks[0]!.resolve(META_FIXTURES.strict);
    await settle();
    expect([stale.loader.loaded, stale.loader.thresholds]).toEqual([false, DEFAULT_THRESHOLDS]);
  });

  it("falls back to the service's own numbers", () => {
    expect(readThresholds(META_FIXTURES.defaults)).toEqual(DEFAULT_THRESHOLDS);
  });

  it("asks nothing without the shell", () => {
    const {asks, tick} = loaderWithAsks();
    tick(true, false);
    expect(asks).toHaveLength(0);
  });
});
