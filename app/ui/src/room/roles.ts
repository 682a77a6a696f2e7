import type {EngineState} from "../bridge/bridge";
import {audienceView, canManageRoom, isFrontOfHouse, isGmGuest, isHiddenRoom, isHost, manageLocked, ownSeat, type StoreView} from "../core/derived";
import {memberId, roomState, type Seat} from "../core/snapshot";
import type {RolePanels, RoomRole, ShowList, ViewContext} from "./view_types";

// Who the member is in the room and what each role is shown: the view
// context every room screen reads, the one panel table, and the game master's
// view-as preview with the rule that ends it. Pure: the area feeds it the
// store and the scene.

export const ROOM_ROLES: readonly RoomRole[] = ["player", "foh_pick", "host", "foh", "audience"];

export const ROLE_LABELS: Readonly<Record<RoomRole, string>> = {
  player: "樂手",
  foh_pick: "音控",
  host: "房主",
  foh: "音控席",
  audience: "觀眾",
};

/** The account flag that opens the audience mode to a member who is not a game master. */
export const AUDIENCE_MODE_FLAG = "audience-mode";

const list = (show: readonly string[], off: readonly string[]): ShowList => Object.freeze({show: Object.freeze([...show]), off: Object.freeze([...off])});

function entry(panels: RolePanels): RolePanels {
  return Object.freeze({...panels, mixerLeft: Object.freeze({...panels.mixerLeft}), mixerMasters: Object.freeze([...panels.mixerMasters])});
}

/**
 * What each role is shown: the mixer's head controls, left-hand mix views and
 * master sections, the sidebar's buttons and the band tools. `off` names are
 * there but hidden; the mixer's tab list always shows "mixer".
 */
export const PANEL_TABLE: Readonly<Record<RoomRole, RolePanels>> = Object.freeze({
  player: entry({
    mixerHead: list(["solo", "view-as"], ["picker", "leave-foh", "reveal"]),
    mixerLeft: {monitor: "monitor"},
    mixerMasters: ["master"],
    sidebar: list(["setup", "chart", "invite", "live-copy", "leave"], ["live", "close"]),
    tools: list(["backing", "metro", "record"], []),
  }),
  foh_pick: entry({
    mixerHead: list(["picker", "solo", "view-as"], ["leave-foh", "reveal"]),
    mixerLeft: {monitor: "monitor", live: "live"},
    mixerMasters: ["pick"],
    sidebar: list(["setup", "chart", "invite", "live-copy", "leave"], ["live", "close"]),
    tools: list(["backing", "metro", "record"], []),
  }),
  host: entry({
    mixerHead: list(["picker", "solo", "view-as", "reveal"], ["leave-foh"]),
    mixerLeft: {monitor: "monitor", live: "live"},
    mixerMasters: ["pick"],
    sidebar: list(["setup", "chart", "invite", "live", "live-copy", "close", "leave"], []),
    tools: list(["backing", "metro", "record"], []),
  }),
  foh: entry({
    mixerHead: list(["picker", "leave-foh", "view-as"], ["solo", "reveal"]),
    mixerLeft: {live: "live"},
    mixerMasters: ["foh-live"],
    sidebar: list(["setup", "invite", "live-copy", "leave"], ["chart", "live", "close"]),
    tools: list(["record"], ["backing", "metro"]),
  }),
  audience: entry({
    mixerHead: list(["picker", "view-as"], ["leave-foh", "solo", "reveal"]),
    mixerLeft: {monitor: "faces"},
    mixerMasters: [],
    sidebar: list(["invite", "live-copy", "leave"], ["setup", "chart", "live", "close"]),
    tools: list([], ["backing", "metro", "record"]),
  }),
});

export function isRoomRole(value: unknown): value is RoomRole {
  return typeof value === "string" && (ROOM_ROLES as readonly string[]).includes(value);
}

export function panelsOf(role: RoomRole): RolePanels {
  return PANEL_TABLE[role];
}

export function isShown(set: ShowList, name: string): boolean {
  return set.show.includes(name);
}

export function hasManageRights(view: ViewContext): boolean {
  return view.manage || view.manageLocked;
}

/** What the view context is made of, read from the store (see `readRoleFacts`). */
export interface RoleFacts {
  /** The engine answered: a live page, not the prototype. */
  engineLive: boolean;
  /** The engine shows the room's state. */
  inRoom: boolean;
  mySeat: Seat;
  audienceView: boolean;
  host: boolean;
  gm: boolean;
  hidden: boolean;
  manage: boolean;
  manageLocked: boolean;
  pickedFoh: boolean;
  /** The room is broadcasting. */
  live: boolean;
  /** A game master, or an account with the audience-mode flag. */
  mayUseAudienceMode: boolean;
}

/** The room broadcasts while its state carries a live record. */
export function roomIsLive(state: EngineState | null): boolean {
  const live = roomState(state)?.live;
  return live !== undefined && live !== null;
}

export function readRoleFacts(store: StoreView, accountFlags: readonly string[]): RoleFacts {
  const state = store.state;
  const room = roomState(state);
  const gm = isGmGuest(store);
  return {
    engineLive: store.live,
    inRoom: store.live && room !== null,
    mySeat: ownSeat(store),
    audienceView: audienceView(store),
    host: isHost(store),
    gm,
    hidden: isHiddenRoom(store),
    manage: canManageRoom(store),
    manageLocked: manageLocked(store),
    pickedFoh: store.live && isFrontOfHouse(room),
    live: store.live && roomIsLive(state),
    mayUseAudienceMode: gm || accountFlags.includes(AUDIENCE_MODE_FLAG),
  };
}

export function roleOf(view: Pick<ViewContext, "viewAs" | "listener" | "fohSeat" | "host" | "gm" | "pickedFoh" | "mySeat">): RoomRole {
  if (view.viewAs !== null) return view.viewAs;
  if (view.listener) return "audience";
  if (view.fohSeat) return "foh";
  if (view.host || view.gm) return "host";
  if (view.mySeat === "player" && view.pickedFoh) return "foh_pick";
  return "player";
}

/** The view context for these facts and the current view-as role (frozen). */
export function viewContext(facts: RoleFacts, viewAs: RoomRole | null): ViewContext {
  const viewSeat: Seat = facts.audienceView ? "audience" : facts.mySeat;
  const player = facts.mySeat === "player";
  const liveFeatures = facts.mayUseAudienceMode || facts.live;
  const liveMixAllowed =
    facts.engineLive &&
    !facts.audienceView &&
    facts.inRoom &&
    (facts.mySeat === "foh" || (player && facts.pickedFoh) || (player && facts.manage && liveFeatures));
  const base = {
    mySeat: facts.mySeat,
    viewSeat,
    listener: facts.engineLive && viewSeat === "audience",
    fohSeat: facts.engineLive && facts.mySeat === "foh",
    host: facts.host,
    gm: facts.gm,
    hidden: facts.hidden,
    manage: facts.manage,
    manageLocked: facts.manageLocked,
    pickedFoh: facts.pickedFoh,
    live: facts.live,
    liveMixAllowed,
    liveMixReadOnly: !liveMixAllowed && player && facts.manageLocked && liveFeatures,
    switchView: facts.gm,
    viewAs,
    preview: viewAs !== null,
  };
  return Object.freeze({...base, role: roleOf(base)});
}

/** Where the member is when the view-as role is asked for. */
export interface ViewAsWorld {
  engineLive: boolean;
  gm: boolean;
  roomShown: boolean;
  roomId: number | null;
  online: boolean;
  live: boolean;
  audienceView: boolean;
}

export function roomIdOf(state: EngineState | null): number | null {
  return memberId(state?.room_id);
}

export function online(state: EngineState | null): boolean {
  return state?.connection === "online";
}

/**
 * The game master's chosen preview role: kept with the room it was chosen in
 * and whether that room was live then. It holds only while the member is still
 * there to see it (a live engine, a game master, the room scene, that room,
 * online) and the room has not stopped being live since; asked otherwise, it
 * is forgotten. The engine's audience view always reads as "audience".
 */
export class ViewAsChoice {
  private role: RoomRole | null = null;
  private roomId: number | null = null;
  private wasLive = false;

  current(world: ViewAsWorld): RoomRole | null {
    if (this.role !== null) {
      const stays = world.engineLive && world.gm && world.roomShown && world.roomId === this.roomId && world.online && !(this.wasLive && !world.live);
      if (!stays) this.clear();
    }
    return world.audienceView ? "audience" : this.role;
  }

  choose(role: RoomRole | null, roomId: number | null, live: boolean): void {
    this.role = role;
    this.roomId = roomId;
    this.wasLive = live;
  }

  clear(): void {
    this.role = null;
    this.roomId = null;
    this.wasLive = false;
  }
}
