import {describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Scenes} from "../../src/areas";
import {createPrototypeBridge, type EngineState} from "../../src/bridge/bridge";
import type {StoreView} from "../../src/core/derived";
import type {PageState} from "../../src/core/state";
import type {RoomMember} from "../../src/core/snapshot";
import {PANEL_TABLE, ROLE_LABELS, ROOM_ROLES, hasManageRights, isShown, readRoleFacts, viewContext} from "../../src/room/roles";
import type {RoomRole, ViewContext} from "../../src/room/view_types";
import {FakeClock} from "../support/fake_clock";

// The member's role in the room from the engine's state, the one panel table
// every room screen reads, and the game master's view-as preview with the
// rule that ends it.

interface Seen {
  live?: boolean;
  entrySeat?: "player" | "audience" | "foh" | null;
  /** Merged into the own member (id 2). */
  me?: Partial<RoomMember>;
  room?: Record<string, unknown>;
  state?: EngineState;
}

/** A live page in a room of three: member 1 hosts, member 2 is the user. */
function store(seen: Seen = {}): StoreView & {live: boolean; state: EngineState} {
  const members: RoomMember[] = [
    {id: 1, name: "阿明", account: "acct-1"},
    {id: 2, name: "小美", account: "acct-2", ...seen.me},
    {id: 3, name: "阿凱", account: "acct-3"},
  ];
  return {
    live: seen.live ?? true,
    settings: null,
    entrySeat: seen.entrySeat ?? null,
    pendingSeat: {to: null, at: 0},
    state: {
      mode: "dev_account",
      room: "ABC123",
      room_id: 42,
      connection: "online",
      audience_view: false,
      account: {account_id: "acct-2", gm: false},
      room_state: {you: 2, host: 1, members, ...seen.room},
      ...seen.state,
    },
  };
}

const LIVE = {live: {listeners: 3}};

const viewOf = (seen: Seen, flags: readonly string[] = []): ViewContext => viewContext(readRoleFacts(store(seen), flags), null);

describe("the view context", () => {
  // role, then the rights that matter, for each seat and right a member may hold
  it.each<[string, Seen, RoomRole, Partial<ViewContext>]>([
    ["a player", {}, "player", {mySeat: "player", manage: false, liveMixAllowed: false, switchView: false}],
    ["the picked front of house", {room: {foh: 2, ...LIVE}}, "foh_pick", {pickedFoh: true, liveMixAllowed: true}],
    ["the host", {room: {host: 2}}, "host", {host: true, manage: true, liveMixAllowed: false}],
    ["the host of a live room", {room: {host: 2, ...LIVE}}, "host", {manage: true, live: true, liveMixAllowed: true}],
    ["a game master guest", {me: {gm: true}}, "host", {gm: true, manage: true, manageLocked: false, switchView: true, liveMixAllowed: true}],
    ["a hidden game master: read only", {me: {gm: true}, room: {hidden: true}}, "host", {gm: true, hidden: true, manage: false, manageLocked: true, liveMixAllowed: false, liveMixReadOnly: true}],
    ["a hidden game master picked as front of house mixes live", {me: {gm: true}, room: {hidden: true, foh: 2}}, "host", {manageLocked: true, liveMixAllowed: true, liveMixReadOnly: false}],
    ["the front-of-house seat", {me: {seat: "foh"}, room: LIVE}, "foh", {fohSeat: true, liveMixAllowed: true}],
    ["a player in the audience view", {state: {audience_view: true}, room: LIVE}, "audience", {viewSeat: "audience", listener: true, liveMixAllowed: false}],
    ["an audience seat", {me: {seat: "audience"}, room: LIVE}, "audience", {mySeat: "audience", listener: true}],
    ["the entry seat before the own member shows", {entrySeat: "foh", room: {you: 9}}, "foh", {mySeat: "foh", fohSeat: true}],
    ["the prototype", {live: false}, "player", {listener: false, fohSeat: false, manage: false}],
  ])("%s", (_name, seen, role, rights) => {
    const view = viewOf(seen);
    expect(view.role).toBe(role);
    expect(view).toMatchObject(rights);
    expect(Object.isFrozen(view)).toBe(true);
  });

  it("gives a player with manage rights the live mix once live features apply: the room is live, or the account may use the audience mode", () => {
    const host = {room: {host: 2}};
    expect(viewOf(host).liveMixAllowed).toBe(false);
    expect(viewOf(host, ["audience-mode"]).liveMixAllowed).toBe(true);
    expect(viewOf({room: {host: 2, ...LIVE}}).liveMixAllowed).toBe(true);
    // The audience view is a listener's, whatever the rights.
    expect(viewOf({room: {host: 2, ...LIVE}, state: {audience_view: true}}).liveMixAllowed).toBe(false);
  });

  it("counts manage rights for the host and every game master, the hidden one too", () => {
    expect([{}, {room: {host: 2}}, {me: {gm: true}}, {me: {gm: true}, room: {hidden: true}}].map((seen) => hasManageRights(viewOf(seen)))).toEqual([false, true, true, true]);
  });
});

describe("the panel table", () => {
  const sidebar = (role: RoomRole) => PANEL_TABLE[role].sidebar;

  it("shows the host both live and close, hides chart, live and close from the front-of-house seat with the recording its only tool, and no set-up to the audience", () => {
    expect(["live", "close"].map((k) => isShown(sidebar("host"), k))).toEqual([true, true]);
    expect(["chart", "live", "close"].map((k) => isShown(sidebar("foh"), k))).toEqual([false, false, false]);
    expect(PANEL_TABLE.foh.tools.show).toEqual(["record"]);
    expect(isShown(sidebar("audience"), "setup")).toBe(false);
    expect(sidebar("audience").off).toContain("setup");
  });

  it("names every sidebar button and tool exactly once for each role, shown or off", () => {
    const buttons = ["setup", "chart", "invite", "live", "live-copy", "close", "leave"].sort();
    const tools = ["backing", "metro", "record"];
    for (const role of ROOM_ROLES) {
      const {sidebar: s, tools: t} = PANEL_TABLE[role];
      expect([...s.show, ...s.off].sort(), role).toEqual(buttons);
      expect([...t.show, ...t.off].sort(), role).toEqual(tools);
      expect(Object.isFrozen(PANEL_TABLE[role].sidebar.show)).toBe(true);
    }
    expect(ROOM_ROLES.map((r) => ROLE_LABELS[r])).toEqual(["樂手", "音控", "房主", "音控席", "觀眾"]);
  });
});

// ---- view-as ---------------------------------------------------------------

function rolesPage(seen: Seen = {me: {gm: true}}) {
  const page = store(seen);
  let mode = "room";
  const switched: boolean[] = [];
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {get mode() {return mode;}}}) as unknown as Scenes,
  };
  const deps = createRegistry(
    {bridge: createPrototypeBridge(), clock: new FakeClock(), storage: {} as never, win: {} as never, store: page as unknown as PageState, appInfo: {} as never, version: {} as never},
    factories,
  );
  const roles = deps.area("roomRoles");
  roles.registerAudienceViewSwitch((enter) => switched.push(enter));
  const set = (patch: EngineState) => Object.assign(page.state, patch);
  const setRoom = (patch: Record<string, unknown>) => (page.state.room_state = {...(page.state.room_state as object), ...patch});
  return {page, roles, switched, set, setRoom, scene: (name: string) => (mode = name)};
}

describe("the game master's view-as preview", () => {
  it("keeps the chosen role in the room, as a preview of that role; 'host' is the own view and anything else is ignored", () => {
    const {roles} = rolesPage();
    roles.switchView("player");
    expect([roles.view().viewAs, roles.view().role, roles.view().preview]).toEqual(["player", "player", true]);
    expect(isShown(roles.panels(roles.view().role).sidebar, "close")).toBe(false);
    roles.switchView("no-such" as RoomRole);
    expect(roles.view().viewAs).toBe("player");
    roles.switchView("host");
    expect([roles.view().viewAs, roles.view().role, roles.view().preview]).toEqual([null, "host", false]);
    roles.switchView("foh");
    roles.clearViewAs();
    expect(roles.view().viewAs).toBeNull();
  });

  it("is for game masters only", () => {
    const {roles} = rolesPage({room: {host: 2}});
    roles.switchView("player");
    expect(roles.view().viewAs).toBeNull();
  });

  it.each<[string, (p: ReturnType<typeof rolesPage>) => void]>([
    ["leaving the room scene", (p) => p.scene("lobby")],
    ["the room stopping being live after being live at the choice", (p) => p.setRoom({live: null})],
    ["going offline", (p) => p.set({connection: "offline"})],
    ["another room", (p) => p.set({room_id: 43})],
    ["the engine going away", (p) => (p.page.live = false)],
  ])("falls back to the own view on %s, and stays there", (_name, change) => {
    const p = rolesPage({me: {gm: true}, room: LIVE});
    p.roles.switchView("player");
    expect(p.roles.view().viewAs).toBe("player");
    const before = structuredClone(p.page.state);
    change(p);
    expect(p.roles.view().viewAs).toBeNull();
    // Back as it was: the choice is gone, not hidden.
    p.page.state = before;
    p.page.live = true;
    p.scene("room");
    expect(p.roles.view().viewAs).toBeNull();
  });

  it("keeps a choice made before the room went live while it goes live", () => {
    const {roles, setRoom} = rolesPage();
    roles.switchView("foh_pick");
    setRoom(LIVE);
    expect(roles.view().viewAs).toBe("foh_pick");
  });

  it("asks the audience-view switch to enter only while live and not already there, and to leave it when another role is chosen", () => {
    const {roles, switched, set, setRoom} = rolesPage();
    roles.switchView("audience");
    expect(switched).toEqual([]);
    setRoom(LIVE);
    roles.switchView("audience");
    expect(switched).toEqual([true]);
    set({audience_view: true});
    expect([roles.view().viewAs, roles.view().role]).toEqual(["audience", "audience"]);
    roles.switchView("audience");
    expect(switched).toEqual([true]);
    roles.switchView("player");
    expect(switched).toEqual([true, false]);
    set({audience_view: false});
    expect(roles.view().viewAs).toBe("player");
  });
});
