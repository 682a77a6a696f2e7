// What every room screen reads of the member's role: the view context, the
// roles and their panel table's entries. The roles area computes them; the
// mixer strip, the sidebar, the band tools and the tour read them.

import type {Seat} from "../core/snapshot";

export type RoomRole = "player" | "foh_pick" | "host" | "foh" | "audience";

/** The view context, recomputed (and frozen) on every read. */
export interface ViewContext {
  readonly mySeat: Seat;
  readonly viewSeat: Seat;
  readonly listener: boolean;
  readonly fohSeat: boolean;
  readonly host: boolean;
  readonly gm: boolean;
  readonly hidden: boolean;
  readonly manage: boolean;
  readonly manageLocked: boolean;
  readonly pickedFoh: boolean;
  readonly live: boolean;
  readonly liveMixAllowed: boolean;
  readonly liveMixReadOnly: boolean;
  readonly switchView: boolean;
  /** The game master's preview role; null for the own view. */
  readonly viewAs: RoomRole | null;
  readonly preview: boolean;
  readonly role: RoomRole;
}

/** A list of element keys: `show` visible, `off` present but hidden. */
export interface ShowList {
  readonly show: readonly string[];
  readonly off: readonly string[];
}

/** One role's entry of the panel table. */
export interface RolePanels {
  readonly mixerHead: ShowList;
  /** The left-hand mix views: "monitor" → "monitor", "live" → "live", or "monitor" → "faces". */
  readonly mixerLeft: Readonly<Record<string, string>>;
  readonly mixerMasters: readonly string[];
  readonly sidebar: ShowList;
  readonly tools: ShowList;
}

/** A plain player's view: what screens read until the roles are known. */
export const PLAYER_VIEW: ViewContext = Object.freeze({
  mySeat: "player",
  viewSeat: "player",
  listener: false,
  fohSeat: false,
  host: false,
  gm: false,
  hidden: false,
  manage: false,
  manageLocked: false,
  pickedFoh: false,
  live: false,
  liveMixAllowed: false,
  liveMixReadOnly: false,
  switchView: false,
  viewAs: null,
  preview: false,
  role: "player",
});

/** The preview's refusal: an action the previewed role has, the game master may not take. */
export const PREVIEW_REFUSAL = "切回自己才能用";
