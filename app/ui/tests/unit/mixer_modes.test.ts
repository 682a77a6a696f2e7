import {describe, expect, it} from "vitest";
import {
  fohMenu,
  listenDb,
  listenPosition,
  RouteGuard,
  stripMode,
  viewMenu,
  type ModeInput,
} from "../../src/audio-ui/mixer_modes_model";
import {panelsOf, viewContext, type RoleFacts} from "../../src/room/roles";
import type {RoomRole, ViewContext} from "../../src/room/view_types";

// The strip's mode per role: views, masters, the head's controls and locks,
// the help text and the headphone route with its one-a-second guard.

const FACTS: RoleFacts = {
  engineLive: true,
  inRoom: true,
  mySeat: "player",
  audienceView: false,
  host: false,
  gm: false,
  hidden: false,
  manage: false,
  manageLocked: false,
  pickedFoh: false,
  live: true,
  mayUseAudienceMode: false,
};

const VIEWS: Record<string, ViewContext> = {
  player: viewContext(FACTS, null),
  pickedFoh: viewContext({...FACTS, pickedFoh: true}, null),
  host: viewContext({...FACTS, host: true, manage: true}, null),
  fohSeat: viewContext({...FACTS, mySeat: "foh"}, null),
  audience: viewContext({...FACTS, mySeat: "audience"}, null),
  gmPreviewAudience: viewContext({...FACTS, gm: true, manage: true, mayUseAudienceMode: true}, "audience"),
  hiddenGm: viewContext({...FACTS, gm: true, hidden: true, manageLocked: true, mayUseAudienceMode: true}, null),
};

function input(view: ViewContext, extra: Partial<ModeInput> = {}): ModeInput {
  return {
    view,
    panels: panelsOf(view.role),
    roomId: 42,
    choice: {mix: "monitor", room: 42},
    earLive: false,
    earMeter: false,
    earCdn: false,
    liveRunning: true,
    liveFeatures: view.gm,
    audienceView: false,
    roomText: "",
    fohText: null,
    ...extra,
  };
}

describe("the mode per role", () => {
  const table: Array<[string, RoomRole, string, string[], string[], string]> = [
    // name, role, view, masters, head controls shown (kind of the picker first), help
    ["player", "player", "monitor", ["master"], ["none", "solo"], "只影響你自己的耳機"],
    ["pickedFoh", "foh_pick", "monitor", ["monitor-pick", "live-pick"], ["text", "solo"], "只影響你自己的耳機"],
    ["host", "host", "monitor", ["monitor-pick", "live-pick"], ["menu", "solo"], "只影響你自己的耳機"],
    ["fohSeat", "foh", "live", ["foh-live"], ["text", "leave-foh"], "現在調的是外場，耳機也改聽外場"],
    ["audience", "audience", "faces", [], ["none"], "只影響你自己的耳機"],
    ["gmPreviewAudience", "audience", "faces", [], ["locked", "view-as"], "只影響你自己的耳機"],
    ["hiddenGm", "host", "monitor", ["monitor-pick", "live-pick"], ["locked", "solo", "view-as", "reveal"], "只影響你自己的耳機"],
  ];
  it.each(table)("%s", (name, role, view, masters, head, help) => {
    const v = VIEWS[name]!;
    const mode = stripMode(input(v));
    expect(v.role).toBe(role);
    expect(mode.view).toBe(view);
    expect(mode.masters.map((m) => m.kind)).toEqual(masters);
    const shown = [mode.head.picker.kind, ...(["leave-foh", "solo", "view-as", "reveal"] as const).filter((k) => ({"leave-foh": mode.head.leaveFoh, solo: mode.head.solo, "view-as": mode.head.viewAs, reveal: mode.head.reveal})[k].shown)];
    expect(shown).toEqual(head);
    expect(mode.help).toBe(help);
  });

  it("gives the locks of a preview and of a hidden game master", () => {
    const preview = stripMode(input(viewContext({...FACTS, gm: true, manage: true, mayUseAudienceMode: true}, "foh_pick"), {choice: {mix: "live", room: 42}}));
    expect(preview.head.picker).toMatchObject({kind: "locked", lock: "切回自己才能用"});
    expect(preview.head.solo.lock).toBe("切回自己才能用");
    expect(preview.head.viewAs.text).toBe("看成:音控 ▾");
    expect(preview.help).toBe("現在看的是外場(切回自己才能用)");
    const hidden = stripMode(input(VIEWS.hiddenGm!, {choice: {mix: "live", room: 42}}));
    expect(hidden.head.picker.lock).toBe("先現身才能選音控");
    expect(hidden.masters.find((m) => m.kind === "live-pick")?.lock).toBe("先現身才能調外場");
    expect(hidden.help).toBe("現在看的是外場，耳機也改聽外場(先現身才能調外場)");
    const fohPreview = stripMode(input(viewContext({...FACTS, gm: true, manage: true}, "foh")));
    expect(fohPreview.head.leaveFoh).toEqual({shown: true, lock: "切回自己才能用"});
  });

  it("shows the picker's front of house, and the band's room text over the help", () => {
    const mode = stripMode(input(VIEWS.host!, {fohText: "阿凱(沒在混)", roomText: "示範房間"}));
    expect(mode.head.picker.text).toBe("音控:阿凱(沒在混) ▾");
    expect(mode.help).toBe("示範房間");
    // Not live and no live features: the host's picker is plain text at most.
    const quiet = stripMode(input(viewContext({...FACTS, host: true, manage: true, live: false}, null)));
    expect(quiet.head.picker.kind).toBe("none");
    // The game master's audience view turns the picker off.
    expect(stripMode(input(VIEWS.host!, {audienceView: true})).head.picker.kind).not.toBe("menu");
  });

  it("chooses the live mix only where it is offered, and resets it in a new room", () => {
    const live = {choice: {mix: "live" as const, room: 42}};
    expect(stripMode(input(VIEWS.pickedFoh!, live)).mix).toBe("live");
    expect(stripMode(input(VIEWS.pickedFoh!, live)).view).toBe("live");
    expect(stripMode(input(VIEWS.player!, live)).mix).toBe("monitor");
    const moved = stripMode(input(VIEWS.pickedFoh!, {...live, roomId: 43}));
    expect(moved.mix).toBe("monitor");
    expect(moved.choice).toEqual({mix: "monitor", room: 43});
  });

  it("offers the front of house's listen switch only while the broadcast runs unpaused", () => {
    expect(stripMode(input(VIEWS.fohSeat!)).listen).toEqual({shown: true, enabled: true, cdn: false});
    expect(stripMode(input(VIEWS.fohSeat!, {liveRunning: false})).listen.enabled).toBe(false);
    const cdn = stripMode(input(VIEWS.fohSeat!, {earCdn: true, earLive: true, earMeter: true}));
    expect(cdn.masters[0]!.label).toBe("約晚 8 秒");
    expect(cdn.help).toBe("現在聽的是觀眾聽到的直播(約晚 8 秒)");
    expect(stripMode(input(VIEWS.host!)).listen.shown).toBe(false);
  });
});

describe("the headphone route", () => {
  // name, view, preview role, chosen mix, ear_live, ear_meter → request
  const table: Array<[string, ViewContext, "monitor" | "live", boolean, boolean, {live: boolean; meter: boolean} | null]> = [
    ["a player, nothing asked", VIEWS.player!, "monitor", false, false, null],
    ["a player whose headphones follow the live mix comes back", VIEWS.player!, "monitor", true, false, {live: false, meter: false}],
    ["a picked foh on the monitor wants live meters", VIEWS.pickedFoh!, "monitor", false, false, {live: false, meter: true}],
    ["a picked foh on the live mix", VIEWS.pickedFoh!, "live", false, true, {live: true, meter: true}],
    ["already there", VIEWS.pickedFoh!, "live", true, true, null],
    ["the foh seat always live", VIEWS.fohSeat!, "monitor", false, false, {live: true, meter: true}],
    ["a hidden gm on the read-only live view", VIEWS.hiddenGm!, "live", false, false, {live: true, meter: true}],
    ["a hidden gm on the monitor", VIEWS.hiddenGm!, "monitor", false, false, null],
    ["a preview keeps ear_live and asks meters", viewContext({...FACTS, gm: true, manage: true}, "foh_pick"), "live", true, false, {live: true, meter: true}],
    ["a preview of a player keeps what it has", viewContext({...FACTS, gm: true, manage: true}, "player"), "monitor", true, true, null],
  ];
  it.each(table)("%s", (_name, view, mix, earLive, earMeter, want) => {
    const mode = stripMode(input(view, {choice: {mix, room: 42}, earLive, earMeter}));
    expect(mode.route === null ? null : {live: mode.route.live, meter: mode.route.meter}).toEqual(want);
  });

  it("carries cdn while the engine has it, and asks nothing outside a room", () => {
    expect(stripMode(input(VIEWS.fohSeat!, {earCdn: true})).route).toEqual({live: true, meter: true, cdn: true});
    expect(stripMode(input(VIEWS.fohSeat!, {roomId: null})).route).toBeNull();
  });

  it("sends the same request once a second, and at once on a new view", () => {
    const guard = new RouteGuard();
    const route = {live: true, meter: true, cdn: false};
    expect(guard.allow(route, "live", 0)).toBe(true);
    expect(guard.allow(route, "live", 999)).toBe(false);
    expect(guard.allow(route, "live", 1000)).toBe(true);
    expect(guard.allow({...route, live: false}, "live", 1001)).toBe(true);
    expect(guard.allow(route, "monitor", 1002)).toBe(true);
    expect(guard.allow(null, "monitor", 5000)).toBe(false);
  });
});

describe("the menus", () => {
  const m = (id: number, extra: Record<string, unknown> = {}) => ({member: {id, name: `名${id}`, account: `acct-${id}`, ...extra}, blocked: false});
  it("lists who may mix, marks the user, the seat and the choice, and leaves the rest out", () => {
    const list = [
      m(1),
      m(2),
      m(3, {seat: "foh"}),
      m(4, {metronome: true}),
      m(5, {pgm: true}),
      m(6, {gm: true}),
      {member: {id: 7, name: "無帳號"}, blocked: false},
      m(8, {seat: "audience"}),
      {...m(9), blocked: true},
    ];
    expect(fohMenu(list, 2, 3, null).map((i) => i.label)).toEqual(["沒有人(照現在的推桿)", "名1", "名2(你)", "✓ 名3(音控席)"]);
    expect(fohMenu(list, 2, null, null)[0]!.label).toBe("✓ 沒有人(照現在的推桿)");
    const pending = fohMenu(list, 2, null, {account: "acct-20", name: "<b>新人</b>"});
    expect(pending.map((i) => i.label)).toEqual(["沒有人(照現在的推桿)", "名1", "名2(你)", "名3(音控席)", "✓ <b>新人</b>"]);
    expect(fohMenu([{member: {id: 2, account: "a"}, blocked: false}], 2, null, null)[1]!.label).toBe("你(你)");
  });

  it("checks the current view and disables the audience's while not live", () => {
    const own = viewMenu(null, false);
    expect(own.map((i) => i.label)).toEqual(["樂手", "音控", "✓ 房主", "音控席", "觀眾"]);
    expect(own[4]!.lock).toBe("沒開放收聽，沒有觀眾的畫面");
    expect(viewMenu("audience", true)[4]).toMatchObject({label: "✓ 觀眾", lock: null});
  });
});

describe("the listener's slider", () => {
  it.each([
    [-30, -60],
    [-40, -60],
    [-29, -29],
    [0, 0],
    [30, 24],
  ])("position %d sends %d dB", (position, db) => expect(listenDb(position)).toBe(db));
  it("stands at the bottom for silence and at 0 for nonsense", () => {
    expect(listenPosition(-60)).toBe(-30);
    expect(listenPosition(Number.NaN)).toBe(0);
    expect(listenPosition(6.4)).toBe(6);
  });
});
