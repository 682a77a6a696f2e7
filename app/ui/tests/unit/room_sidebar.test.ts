// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Deps, type HallNotice, type RoomEntry, type Scenes} from "../../src/areas";
import type {Band, LinkRatingResult, LinkTooltipEntry, MixerMember, RatedMember} from "../../src/audio-ui/mixer_types";
import {createBridge, createPrototypeBridge, type Bridge} from "../../src/bridge/bridge";
import {BridgeError} from "../../src/bridge/errors";
import {PageState, type InputHints} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {closePanel, installDevice, openPanelKind, registerPanel} from "../../src/panels/panels";
import {RoomClock, roomTitle, inviteHidden, type ClockFrame, type RoomInfo} from "../../src/room/sidebar_model";
import type {RoomSidebarArea} from "../../src/room/sidebar_area";
import {PLAYER_VIEW, type ShowList, type ViewContext} from "../../src/room/view_types";
import {createFakeHost, FakeError, type FakeHost} from "../fake-host/fake_host";
import type {Json} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";
import {inertDeviceDeps} from "../support/inert_device";

// The room sidebar and the header line on jsdom over the fake host, the
// other room areas as stand-ins that write down what they are asked: the
// refresh's order, the room clock and its warning, the title, the copy, the
// offline notice, the band handed to the strip and the header's lines.

describe("the room clock", () => {
  // Each step: page time (ms) and remaining_s as the engine reports it.
  type Step = [number, number | null];
  const run = (steps: Step[], key: string | null = "ABC123"): ClockFrame[] => {
    const clock = new RoomClock();
    return steps.map(([now, remaining]) => clock.frame({key, remaining, now}));
  };
  it.each<[string, Step[], Partial<ClockFrame>]>([
    ["601, a frame 2 s later", [[0, 601], [2000, 601]], {text: "00:09:59", last: true}],
    ["then 900", [[0, 601], [2000, 601], [2100, 900]], {text: "00:15:00", last: false}],
    ["exactly ten minutes", [[0, 600]], {text: "00:10:00", last: true}],
    ["90000 s, hours not wrapped", [[0, 90000]], {text: "25:00:00", last: false}],
    ["unknown", [[0, null]], {text: "--:--:--", last: false, warningOpen: false}],
    ["never below 0", [[0, 3], [10_000, 3]], {text: "00:00:00", left: 0}],
    ["the warning's clock in minutes, late below a minute", [[0, 601], [2000, 601], [600_000, 601]], {warningText: "00:01", late: true}],
  ])("%s", (_name, steps, expected) => {
    expect(run(steps).at(-1)).toMatchObject(expected);
  });

  it("says time is up once, after more than 5 s at 0, and not when the time comes back", () => {
    const upAt = (steps: Step[]): number[] => run(steps).flatMap((f, i) => (f.timeUp ? [steps[i]![0]] : []));
    expect(upAt([[0, 0], [5000, 0], [5100, 0], [6000, 0], [9000, 0]])).toEqual([5100]);
    expect(upAt([[0, 0], [4000, 0], [4100, 30], [9300, 30], [40_000, 30]])).toEqual([]);
    // Another spell at 0 after the time came back counts afresh.
    expect(upAt([[0, 0], [5100, 0], [5200, 30], [5300, 0], [10_400, 0]])).toEqual([5100, 10_400]);
  });

  it("warns once per room as ten minutes are reached; closed, it stays closed until the time went above ten minutes", () => {
    const clock = new RoomClock();
    const frame = (now: number, remaining: number, key = "ABC123") => clock.frame({key, remaining, now});
    expect(frame(0, 601).warn).toBe(false);
    const crossed = frame(1000, 599);
    expect([crossed.warn, crossed.warningOpen, crossed.warningText]).toEqual([true, true, "09:59"]);
    expect([frame(2000, 599).warn, frame(2000, 599).warningOpen]).toEqual([false, true]);
    clock.closeWarning();
    expect([frame(3000, 400).warn, frame(3000, 400).warningOpen]).toEqual([false, false]);
    expect(frame(4000, 900)).toMatchObject({warn: false, warningOpen: false});
    expect(frame(5000, 500)).toMatchObject({warn: true, warningOpen: true});
    // Above ten minutes again, the open box goes by itself; another room's code warns on its own.
    expect(frame(6000, 700).warningOpen).toBe(false);
    expect(frame(7000, 300, "XYZ789")).toMatchObject({warn: true, warningOpen: true});
    expect(frame(8000, 300, "ABC123")).toMatchObject({warn: true, warningOpen: true});
  });
});

describe("the room's title", () => {
  const info = (extra: Partial<RoomInfo>): RoomInfo => ({public: false, name: null, region: "", minutes: 120, ...extra});
  it.each<[string, RoomInfo | null, string, boolean, string, string, boolean]>([
    ["no reply yet", null, "", true, "ABC123", "練團室 · 邀請碼 ABC123", false],
    ["a name and a region", info({name: "週五團", region: "taiwan"}), "台灣", true, "ABC123", "週五團 · 台灣 · 邀請碼 ABC123", false],
    ["public", info({public: true, region: "tokyo"}), "東京", true, "ABC123", "練團室 · 東京 · 公開", true],
    ["live without a code", info({name: "週五團"}), "", true, "", "週五團", true],
    ["the prototype's sample code", null, "", false, "V0DW0B", "練團室 · 邀請碼 V0DW0B", false],
  ])("%s", (_name, roomInfo, regionLabel, live, code, title, hidden) => {
    const input = {info: roomInfo, regionLabel, live, code};
    expect([roomTitle(input), inviteHidden(input)]).toEqual([title, hidden]);
  });
});

// ---- the areas on the page ------------------------------------------------

const SIDEBAR_ALL: ShowList = {show: ["setup", "chart", "invite", "live-copy", "leave", "close"], off: ["live"]};

interface Fixture {
  size?: number;
  role?: "host" | "guest";
  prototype?: boolean;
  sidebar?: ShowList;
  members?: MixerMember[];
  rating?: Partial<LinkRatingResult>;
  hint?: {text: string; stereo: boolean} | null;
  acceptHint?: () => Promise<string>;
}

const member = (id: number | "me", extra: Partial<MixerMember> = {}): MixerMember => ({
  id,
  account: null,
  gm: false,
  name: `member${id}`,
  stripName: `member${id}`,
  look: "",
  instrument: null,
  sound: true,
  muted: false,
  solo: false,
  lost: false,
  selfMuted: false,
  echoPaused: false,
  hidden: false,
  net: "wired",
  geo: null,
  up: null,
  down: null,
  ...extra,
});

const rated = (id: number, me: boolean, ms: number): RatedMember => ({
  id,
  me,
  ms,
  latency: "green",
  up: "green",
  down: "yellow",
  raw: {latency: "green", up: "green", down: "yellow"},
  downLost: 0,
  downDeducted: 0,
  labels: [],
  lost: false,
});

let mode = "room";

beforeEach(() => {
  mode = "room";
  document.body.innerHTML = `<header><span id="hud"></span></header><canvas id="game"></canvas>`;
  document.body.className = "";
});
afterEach(() => {
  closePanel();
  document.body.innerHTML = "";
});

async function page(options: Fixture = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(options.size ?? 3, options.role ?? "host");
  const bridge: Bridge = options.prototype ? createPrototypeBridge() : createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const calls: string[] = [];
  const bands: Band[] = [];
  const tips: LinkTooltipEntry[] = [];
  const notices: string[] = [];
  const hintCalls: string[] = [];
  let sidebar = options.sidebar ?? SIDEBAR_ALL;
  let view: ViewContext = PLAYER_VIEW;
  const call = (name: string) => () => void calls.push(name);
  let cancels = 0;
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {get mode() {return mode;}}, fitCanvas: call("fit"), roomLayout: () => null}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}) as HallNotice,
    roomEntry: () => ({showTimeUp: call("timeUp")}) as unknown as RoomEntry,
    mixer: () => ({
      renderMixerStrip: (band: Band) => {
        calls.push("strip");
        bands.push(band);
      },
      hideMixerStrip: call("hideStrip"),
      setMixerLayout: () => undefined,
      mixerStripTop: () => null,
      mixerReservedHeight: () => 0,
      mixerPopupOpen: () => "",
    }),
    mixerModel: (d) => ({...AREAS.mixerModel(d), advanceMeters: call("meters"), mixerMembers: () => options.members ?? [member("me"), member(2), member(3)]}),
    linkRating: (d) => ({
      ...AREAS.linkRating(d),
      loadThresholds: call("thresholds"),
      rateMembers: () => {
        calls.push("rate");
        return {rows: [rated(1, true, 20), rated(2, false, 30), rated(3, false, 40)], unstable: false, verdict: null, loserName: null, ...options.rating};
      },
      linkTooltip: (entry: LinkTooltipEntry) => {
        tips.push(entry);
        return `tip ${entry.row.id}`;
      },
    }),
    roomRoles: (d) => ({
      ...AREAS.roomRoles(d),
      view: () => view,
      panels: () => ({mixerHead: {show: [], off: []}, mixerLeft: {}, mixerMasters: [], sidebar, tools: {show: [], off: []}}),
      isShown: (list, name) => list.show.includes(name),
      clearViewAs: call("clearViewAs"),
    }),
    roomExit: (d) => ({
      ...AREAS.roomExit(d),
      action: (key: string) => {
        calls.push(`action ${key}`);
        return true;
      },
      refreshCloseButton: (button: HTMLElement) => {
        calls.push("closeButton");
        button.hidden = false;
      },
      refreshLeaveButton: call("leaveButton"),
      cancelCloseRoom: () => void (cancels += 1),
      followEcho: call("echo"),
      forgetEcho: call("forgetEcho"),
      airDropCheck: (net: unknown, up: unknown, down: unknown, unstable: boolean, roomId: number | null) => void calls.push(`airdrop ${String(net)} ${String(up)} ${String(down)} ${unstable} ${roomId}`),
      airDropOn: () => true,
      resetPrototype: call("resetPrototype"),
    }),
    recording: (d) => ({...AREAS.recording(d), recordBar: call("recordBar"), closeRecordPanel: call("closeRecord")}),
    backingPlayer: (d) => ({...AREAS.backingPlayer(d), refreshBackingPlayer: call("backing"), closeBackingMenu: call("closeBackingMenu")}),
    inputHints: (d) => ({
      ...AREAS.inputHints(d),
      currentHintText: () => options.hint ?? null,
      acceptHint: () => options.acceptHint?.() ?? null,
      dismissHint: () => void hintCalls.push("dismiss"),
      currentEchoNotice: () => [],
    }) as InputHints,
  };
  const deps: Deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo: {} as never, version: {fill() {}} as never}, factories);
  if (!options.prototype) {
    const connecting = store.connectEngine();
    await settle();
    await connecting;
  }
  const area = deps.area("roomSidebar") as RoomSidebarArea;
  const frame = async (ms = 16): Promise<void> => {
    clock.advance(ms);
    area.refreshSidebar(clock.now());
    deps.area("header").refreshHeader();
    await settle();
  };
  /** The state loop reads the fake's new state. */
  const poll = async (): Promise<void> => {
    await store.pollState();
    await settle();
  };
  const setSidebar = (list: ShowList): void => void (sidebar = list);
  const setView = (next: Partial<ViewContext>): void => void (view = {...PLAYER_VIEW, ...next});
  return {clock, fake, store, deps, area, el: area.elements, calls, bands, tips, notices, hintCalls, frame, poll, setSidebar, setView, cancels: () => cancels};
}

/** The element writes `act` causes anywhere in the page. */
async function writes(act: () => Promise<void>): Promise<MutationRecord[]> {
  const records: MutationRecord[] = [];
  const observer = new MutationObserver((list) => void records.push(...list));
  observer.observe(document.documentElement, {subtree: true, childList: true, characterData: true, attributes: true});
  await act();
  records.push(...observer.takeRecords());
  observer.disconnect();
  return records;
}

const setRoom = (fake: FakeHost, patch: Record<string, Json>): void =>
  fake.setState({room_state: {...(fake.snapshot.room_state as Record<string, Json>), ...patch}});

describe("the sidebar's refresh", () => {
  it("runs the room's pieces in their order while the room shows, tidies up once when it stops, and then touches nothing", async () => {
    const {fake, calls, frame, el, cancels} = await page();
    await frame();
    expect(document.body.classList.contains("studio")).toBe(true);
    expect(calls).toEqual(["fit", "closeButton", "leaveButton", "meters", "echo", "thresholds", "rate", "airdrop unknown green yellow false 42", "strip", "backing", "recordBar"]);
    expect(cancels()).toBe(0);
    // The later pieces, reached in the same order.
    expect(fake.pageLog).toEqual([
      // The live controls ask the account's flags, which the people area will hold.
      "還沒做好:accountFlags.flags",
      // The room chat's rows ask the badges.
      "還沒做好:badges.ownBadge",
      "還沒做好:people.weeklyJam",
      "還沒做好:tour.tourTick",
    ]);
    // The thresholds are asked each second, not each frame.
    calls.length = 0;
    await frame();
    await frame(1000);
    expect(calls.filter((c) => c === "thresholds")).toHaveLength(1);

    calls.length = 0;
    mode = "lobby";
    await frame();
    expect(calls).toEqual(["fit", "forgetEcho", "hideStrip", "closeRecord", "clearViewAs", "closeBackingMenu"]);
    expect(document.body.classList.contains("studio")).toBe(false);
    calls.length = 0;
    expect(await writes(() => frame(1000))).toEqual([]);
    expect(calls).toEqual([]);
    // A confirmation busy closing the room is asked to go on every frame until it may.
    expect(cancels()).toBe(2);
    expect(el.warning.hidden).toBe(true);
  });

  it("writes nothing on a frame that shows what the last one showed", async () => {
    const {frame} = await page();
    await frame();
    await frame(200);
    expect((await writes(() => frame(100))).map((r) => (r.target as Element).id || r.target.nodeName)).toEqual([]);
  });

  it.each<[string, ShowList, Record<string, boolean>, {usersWide: boolean; helpWide: boolean}]>([
    ["a player's", SIDEBAR_ALL, {setup: false, chart: false, leave: false, close: false, invite: false}, {usersWide: false, helpWide: false}],
    ["without set-up and chart", {show: ["leave", "invite"], off: ["setup", "chart", "live", "close"]}, {setup: true, chart: true, leave: false, close: true}, {usersWide: true, helpWide: true}],
    ["without leaving or inviting", {show: ["setup"], off: ["leave", "invite", "close"]}, {setup: false, chart: true, leave: true, invite: true, close: true}, {usersWide: false, helpWide: true}],
  ])("hides the buttons a view's list turns off: %s", async (_name, list, hidden, wide) => {
    const {frame, el} = await page({sidebar: list});
    await frame();
    for (const [key, value] of Object.entries(hidden)) expect([key, el.buttons[key as keyof typeof el.buttons].hidden]).toEqual([key, value]);
    expect([el.users.classList.contains("sb-wide"), el.help.classList.contains("sb-wide")]).toEqual([wide.usersWide, wide.helpWide]);
  });

  it("ignores a table key the view's list lacks, runs the others, and passes the cards' keys on", async () => {
    const {area, calls, setSidebar, clock} = await page();
    installDevice(inertDeviceDeps(clock));
    registerPanel("setup", {title: "錄音介面設定"});
    setSidebar({show: ["chart"], off: ["setup", "leave"]});
    area.sidebarAction("setup");
    area.sidebarAction("leave");
    expect([openPanelKind(), calls]).toEqual([null, []]);
    setSidebar(SIDEBAR_ALL);
    area.sidebarAction("setup");
    area.sidebarAction("leave");
    area.sidebarAction("close-room");
    area.sidebarAction("echo-restore");
    area.sidebarAction("airdrop-never");
    expect([openPanelKind(), calls]).toEqual(["setup", ["action leave", "action close-room", "action echo-restore", "action airdrop-never"]]);
  });

  it("a click on a button runs its key; the tooltip shows a hovered element's tip and goes when the pointer leaves", async () => {
    const {el, calls, frame} = await page();
    await frame();
    el.buttons.leave.dispatchEvent(new MouseEvent("click", {bubbles: true, detail: 1}));
    await settle();
    expect(calls).toContain("action leave");
    const min = document.getElementById("sb-chat-min")!;
    min.dispatchEvent(new MouseEvent("mouseover", {bubbles: true}));
    expect([el.tip.hidden, el.tip.textContent]).toEqual([false, "展開 / 縮成一行"]);
    el.root.dispatchEvent(new MouseEvent("mouseleave"));
    expect(el.tip.hidden).toBe(true);
  });
});

describe("the sidebar's clock on the page", () => {
  it("opens the time warning once with one warning sound, closes it at 關閉 and opens it again only after the time went above ten minutes", async () => {
    const {fake, frame, poll, el} = await page();
    const warnings = (): number => fake.sent.filter((s) => s.cmd === "audio.time_warning").length;
    setRoom(fake, {remaining_s: 601});
    await poll();
    await frame();
    expect([el.clock.textContent, el.warning.hidden]).toEqual(["00:10:01", true]);
    await frame(2000);
    expect([el.clock.textContent, el.clock.classList.contains("last"), el.warning.hidden, el.warningClock.textContent]).toEqual(["00:09:59", true, false, "09:59"]);
    await frame(1000);
    expect(warnings()).toBe(1);
    el.warningClose.click();
    expect(el.warning.hidden).toBe(true);
    setRoom(fake, {remaining_s: 400});
    await poll();
    await frame();
    expect([el.warning.hidden, warnings()]).toEqual([true, 1]);
    setRoom(fake, {remaining_s: 900});
    await poll();
    await frame();
    setRoom(fake, {remaining_s: 500});
    await poll();
    await frame();
    expect([el.warning.hidden, warnings()]).toEqual([false, 2]);
    // It goes with the room scene, and stays closed on coming back.
    mode = "lobby";
    await frame();
    expect(el.warning.hidden).toBe(true);
    mode = "room";
    await frame();
    expect([el.warning.hidden, warnings()]).toEqual([true, 2]);
    expect(fake.failures).toEqual([]);
  });

  it("a failing warning sound changes nothing; at 0 for more than 5 s the room entry shows time up, once", async () => {
    const {fake, frame, poll, calls, el} = await page();
    fake.engine.on("audio.time_warning", () => {
      throw new FakeError("no_audio", "沒有音訊裝置");
    });
    setRoom(fake, {remaining_s: 0});
    await poll();
    await frame();
    expect(el.warning.hidden).toBe(false);
    for (let i = 0; i < 6; i++) await frame(1000);
    expect(calls.filter((c) => c === "timeUp")).toHaveLength(1);
    expect(fake.pageLog.filter((l) => l.includes("no_audio") || l.includes("沒有音訊裝置"))).toEqual([]);
  });

  it("shows the offline notice, long after 30 s, and the leave button's alert; all go when online again", async () => {
    const {fake, frame, poll, el} = await page();
    await frame();
    fake.setState({connection: "offline"});
    await poll();
    await frame();
    const classes = (): string[] => ["show", "offline", "long"].filter((c) => el.conn.classList.contains(c));
    expect([classes(), el.buttons.leave.classList.contains("alert")]).toEqual([["show", "offline"], true]);
    await frame(29_000);
    expect(classes()).toEqual(["show", "offline"]);
    await frame(1000);
    expect(classes()).toEqual(["show", "offline", "long"]);
    fake.setState({connection: "online"});
    await poll();
    await frame();
    expect([classes(), el.buttons.leave.classList.contains("alert")]).toEqual([[], false]);
    // Offline outside the room shows nothing.
    fake.setState({connection: "offline"});
    await poll();
    mode = "lobby";
    await frame();
    expect(classes()).toEqual([]);
  });
});

describe("the sidebar's title and invitation", () => {
  it("asks the room's info once per room id and titles the room with its name, region and code; a failed ask keeps the code", async () => {
    const {fake, frame, el, area} = await page();
    let asked = 0;
    fake.service.on("GET", "/v1/rooms/42", () => {
      asked += 1;
      return {id: 42, public: false, name: "週五<b>團</b>", region: "taiwan", minutes: 120, foh_account_id: null};
    });
    await frame();
    await frame();
    expect([asked, el.title.textContent, el.buttons.invite.hidden]).toEqual([1, "週五<b>團</b> · 台灣 · 邀請碼 ABC123", false]);
    expect(el.title.children).toHaveLength(0);
    // What the seats ask before going on stage: this room's word, none for another.
    expect([area.roomPublic(42), area.roomPublic(7)]).toEqual([false, null]);

    const failing = await page();
    let tries = 0;
    failing.fake.service.on("GET", "/v1/rooms/42", () => {
      tries += 1;
      throw new FakeError("server_error", "壞了", {status: 500});
    });
    await failing.frame();
    await failing.frame();
    expect([tries, failing.el.title.textContent, failing.area.roomPublic(42)]).toEqual([1, "練團室 · 邀請碼 ABC123", null]);
  });

  it("hides the copy button for a public room", async () => {
    const {fake, frame, el, area} = await page();
    fake.service.on("GET", "/v1/rooms/42", () => ({id: 42, public: true, name: null, region: "osaka", minutes: 60}));
    await frame();
    await frame();
    expect([el.title.textContent, el.buttons.invite.hidden, area.roomPublic(42)]).toEqual(["練團室 · 大阪 · 公開", true, true]);
  });

  it("copies the invitation through the shell and says so; a failed copy shows the text itself", async () => {
    const {fake, area, notices} = await page();
    await area.copyInvite();
    const text = "一起來 Tova Lune 練團!在大廳按「輸入邀請碼」,輸入 ABC123";
    expect([fake.clipboard, notices]).toEqual([[text], [`已複製:「${text}」貼給團員就能進來。`]]);
    fake.host.writeClipboard = () => Promise.reject(new Error("剪貼簿不能用"));
    await area.copyInvite();
    await settle();
    expect(notices.at(-1)).toBe(text);
    expect(fake.pageLog.some((l) => l.startsWith("複製邀請碼:"))).toBe(true);
  });

  it("the header's 複製邀請碼 copies the same invitation", async () => {
    const {fake, frame} = await page();
    await frame();
    (document.querySelector('#hud [data-hud="copy"]') as HTMLElement).click();
    await settle();
    expect(fake.clipboard).toEqual(["一起來 Tova Lune 練團!在大廳按「輸入邀請碼」,輸入 ABC123"]);
  });
});

describe("the band handed to the strip", () => {
  it("rates each member, tells the own tooltip of AirDrop, and counts the room's members without game masters", async () => {
    const {frame, bands, tips, fake, poll} = await page({members: [member("me"), member(2, {gm: true}), member(3, {name: "<i>3</i>", stripName: "<i>3</i>"})]});
    const room = fake.snapshot.room_state as {members: Array<Record<string, Json>>};
    // Two listeners as the engine appends them from the roster: the audience is not the band.
    const listeners = [{id: 8, name: "聽眾一", seat: "audience"}, {id: 9, name: "聽眾二", seat: "audience"}];
    setRoom(fake, {members: [...room.members.map((m) => (m.id === 2 ? {...m, gm: true} : m)), ...listeners]});
    await poll();
    await frame();
    const band = bands.at(-1)!;
    expect(band.title).toBe("團員 2/4");
    expect(document.getElementById("hud")!.textContent).toContain("2/4 人");
    expect(band.rows.map((r) => [r.key, r.name, r.me, r.link?.ms, r.tip])).toEqual([
      ["me", "memberme", true, 20, "tip 1"],
      ["2", "member2", false, 30, "tip 2"],
      ["3", "<i>3</i>", false, 40, "tip 3"],
    ]);
    expect(tips.map((t) => [t.row.id, t.airdrop])).toEqual([[1, true], [2, false], [3, false]]);
    expect(band.room).toBe("");
  });

  it("passes the room's verdict while it is unstable, and an unknown capacity as a bare count", async () => {
    const {fake, frame, poll, bands, store} = await page({rating: {unstable: true, verdict: "伺服器可能不穩，不是大家的網路"}});
    setRoom(fake, {capacity: null});
    await poll();
    store.capacity = null;
    await frame();
    expect([bands.at(-1)!.title, bands.at(-1)!.room]).toEqual(["團員 3", "伺服器可能不穩，不是大家的網路"]);
  });

  it("in the prototype: seven sample members, the sample title and code, no clock and no warning sound", async () => {
    const {frame, bands, el, calls} = await page({prototype: true});
    await frame();
    const band = bands.at(-1)!;
    expect([band.title, band.rows.length, band.rows.filter((r) => r.me).length]).toEqual(["團員 7/7(假的)", 7, 1]);
    expect(new Set(band.rows.map((r) => r.key)).size).toBe(7);
    expect([el.title.textContent, el.clock.textContent]).toEqual(["練團室 · 邀請碼 V0DW0B", "--:--:--"]);
    expect(calls).not.toContain("rate");
    await frame();
    expect(calls.filter((c) => c === "resetPrototype")).toHaveLength(1);
    expect(document.getElementById("hud")!.textContent).toBe("原型模式(沒有連到引擎,團員是假的)");
  });
});

describe("the header line and the alert strip", () => {
  const hud = (): string => document.getElementById("hud")!.textContent ?? "";
  const alert = (): HTMLElement | null => document.getElementById("hud-alert");

  it("counts the members who walked in: outside the room scene the own member has not yet", async () => {
    const {fake, frame, poll} = await page({size: 3, role: "guest"});
    setRoom(fake, {capacity: 5});
    await poll();
    mode = "lobby";
    await frame();
    expect(hud()).toBe("練團室2/5 人另有 1 人還沒走進來 · 邀請碼 ABC123複製邀請碼錄音介面設定");
    expect(document.querySelector("#hud b")?.textContent).toBe("ABC123");
    mode = "room";
    await frame();
    expect(hud()).toBe("練團室3/5 人 · 邀請碼 ABC123複製邀請碼錄音介面設定");
    // Full, and a game master, the metronome and a backing track are not counted.
    const extra: Json[] = [{id: 9, name: "GM", gm: true}, {id: 40, name: "", metronome: true}, {id: 41, name: "member2", pgm: {of: 2, track: "music"}}];
    setRoom(fake, {capacity: 3, members: [...(fake.snapshot.room_state as {members: Json[]}).members, ...extra]});
    await poll();
    await frame();
    expect(document.querySelector("#hud .hud-count")?.className).toBe("hud-count full");
    expect(document.querySelector("#hud .hud-count")?.textContent).toBe("3/3 人");
  });

  it("before joining: the saved name as text and the set-up button", async () => {
    const {fake, frame, poll} = await page();
    fake.setState({joined: false, name: "<img src=x>阿明"});
    await poll();
    await frame();
    expect(hud()).toBe("還沒進練團室 · <img src=x>阿明 · 在大廳開房,或輸入邀請碼加入團員錄音介面設定");
    expect(document.querySelector("#hud img")).toBeNull();
  });

  it.each([
    ["player", true],
    ["audience", false],
    ["foh", false],
  ])("warns of no input only in the player seat: %s", async (seat, warned) => {
    const {fake, frame, poll} = await page({size: 2, role: "host"});
    const room = fake.snapshot.room_state as {members: Array<Record<string, Json>>};
    setRoom(fake, {members: room.members.map((m) => (m.id === 1 ? {...m, seat} : m))});
    fake.setState({no_input: true});
    await poll();
    await frame();
    expect(alert()?.textContent?.includes("沒有輸入裝置，團員聽不到你。") ?? false).toBe(warned);
    expect(alert()?.classList.contains("show") ?? false).toBe(warned);
  });

  it("shows the input hint over the map; 加進來一起送 applies it and tells the result, 不用 dismisses it", async () => {
    let fail = false;
    const {frame, notices, hintCalls} = await page({
      hint: {text: "Input 2 有聲音,但沒有送出去(團員聽不到)", stereo: false},
      acceptHint: () => (fail ? Promise.reject(new BridgeError("引擎沒有回應")) : Promise.resolve("已經把 Input 2 加進來,跟 Input 1 混在一起送。")),
    });
    await frame();
    expect(alert()?.textContent).toBe("Input 2 有聲音,但沒有送出去(團員聽不到)加進來一起送不用");
    const add = (): HTMLElement => alert()!.querySelector('[data-hud="add-input"]') as HTMLElement;
    add().click();
    await settle();
    fail = true;
    add().click();
    await settle();
    (alert()!.querySelector('[data-hud="skip-input"]') as HTMLElement).click();
    expect(notices).toEqual(["已經把 Input 2 加進來,跟 Input 1 混在一起送。", "引擎沒有回應"]);
    expect(hintCalls).toEqual(["dismiss"]);
    // Outside the room scene the strip is empty and hidden.
    mode = "lobby";
    await frame();
    expect([alert()!.textContent, alert()!.classList.contains("show")]).toEqual(["", false]);
  });
});
