// The solo queue as the page sees it: the relay keeps who solos now and who
// waits in joining order; the page reads that record from the engine state,
// offers the actions that make sense for the member (and for a host as a
// fallback), names the turns over the characters and places the pop-up.
// Everything here is a plain function of its inputs.

import type {EngineState} from "../bridge/bridge";
import {finite, memberId, members as roomMembers, record, roomState} from "../core/snapshot";
import {PREVIEW_REFUSAL, type ViewContext} from "../room/view_types";

export const SOLO_TEXTS = {
  title: "Solo 棒次",
  close: "×",
  closeLabel: "收合 Solo 棒次",
  order: "棒次順序",
  now: "solo中",
  next: "下一位",
  later: "之後",
  empty: "還沒有人排隊",
  host: "房主備援",
  noteChime: "輪到你時，耳機會響提示音。",
  noteOrder: "依加入順序排隊，任何人都能報名。",
  unsupported: "這間房的轉發伺服器還不支援 Solo 棒次",
  hostLocked: "先現身才能替人交棒",
  preview: PREVIEW_REFUSAL,
  you: "你",
  idPrefix: "編號 ",
  passOn: "結束並交棒",
  passEnd: "結束這輪",
  start: "開始我的 Solo",
  cancel: "取消排隊",
  join: "我要排隊",
  hostPass: "交給下一位",
  hostSkip: "跳過 ",
  entryMine: "Solo 棒次｜下一位：你",
} as const;

/** The pop-up's distance from the window's edges, and its least height, in px. */
export const POPUP_MARGIN = 8;
export const POPUP_MIN_HEIGHT = 120;

export type SoloAction = "join" | "cancel" | "start" | "pass" | "host_pass" | "host_skip";

export interface SoloView {
  /** The room's relay keeps a queue (it sends a solo record). */
  supported: boolean;
  version: number;
  you: number | null;
  current: number | null;
  queue: readonly number[];
  /** I sit as a player and may manage the room. */
  host: boolean;
  /** I sit as a player and would have the right once unhidden (a hidden game master). */
  hostLocked: boolean;
  name(id: number): string;
}

export interface SoloButton {
  action: SoloAction;
  of?: number;
  text: string;
  primary: boolean;
  /** Disabled with this title (a locked host's). */
  locked?: string;
}

export type LabelKind = "solo" | "next" | "later";

export interface CharacterLabel {
  kind: LabelKind;
  text: string;
}

const idList = (value: unknown): number[] => {
  if (!Array.isArray(value)) return [];
  const out: number[] = [];
  for (const v of value) {
    const id = memberId(v);
    // A member twice in a queue is one member: the first place counts.
    if (id !== null && !out.includes(id)) out.push(id);
  }
  return out;
};

/**
 * The solo view of a state, or null unless the engine is live and in a room.
 * `view` gives the seat and the management right as the roles read them.
 */
export function soloView(state: EngineState | null, live: boolean, view: Pick<ViewContext, "mySeat" | "manage" | "manageLocked">): SoloView | null {
  if (!live) return null;
  const room = roomState(state);
  if (room === null || state?.in_room !== true) return null;
  const you = memberId(room.you);
  const solo = record(room.solo);
  const current = memberId(solo?.current);
  const names = new Map<number, string>();
  for (const m of roomMembers(room) ?? []) {
    const id = memberId(m?.id);
    if (id !== null && typeof m.name === "string" && m.name !== "") names.set(id, m.name);
  }
  const player = view.mySeat === "player";
  return {
    supported: solo !== null,
    version: finite(solo?.v) ?? 0,
    you,
    current,
    // The soloist is not also waiting.
    queue: idList(solo?.queue).filter((id) => id !== current),
    host: player && view.manage,
    hostLocked: player && !view.manage && view.manageLocked,
    name: (id) => (id === you ? SOLO_TEXTS.you : names.get(id) ?? `${SOLO_TEXTS.idPrefix}${id}`),
  };
}

/** The label over a member's character; null for one with no turn, or without a queue. */
export function characterLabel(v: SoloView | null, id: number | null): CharacterLabel | null {
  if (v === null || !v.supported || id === null) return null;
  if (id === v.current) return {kind: "solo", text: SOLO_TEXTS.now};
  const at = v.queue.indexOf(id);
  if (at < 0) return null;
  if (at === 0) return {kind: "next", text: SOLO_TEXTS.next};
  return {kind: "later", text: `後面第 ${at + 1} 位`};
}

/** The member's own actions. */
export function soloActions(v: SoloView): SoloButton[] {
  const me = v.you;
  if (me !== null && v.current === me) {
    return [{action: "pass", text: v.queue.length > 0 ? SOLO_TEXTS.passOn : SOLO_TEXTS.passEnd, primary: true}];
  }
  const at = me === null ? -1 : v.queue.indexOf(me);
  if (at >= 0) {
    const out: SoloButton[] = [];
    if (v.current === null && at === 0) out.push({action: "start", text: SOLO_TEXTS.start, primary: true});
    out.push({action: "cancel", text: SOLO_TEXTS.cancel, primary: false});
    return out;
  }
  return [{action: "join", text: SOLO_TEXTS.join, primary: true}];
}

/** The host's fallback: passing on for someone else, or skipping a first in line who is not me. */
export function hostActions(v: SoloView): SoloButton[] {
  if (!v.host && !v.hostLocked) return [];
  const locked = v.host ? undefined : SOLO_TEXTS.hostLocked;
  const out: SoloButton[] = [];
  if (v.current !== null && v.current !== v.you) {
    out.push({action: "host_pass", of: v.current, text: SOLO_TEXTS.hostPass, primary: false, locked});
  }
  const first = v.queue[0];
  if (v.current === null && first !== undefined && first !== v.you) {
    out.push({action: "host_skip", of: first, text: `${SOLO_TEXTS.hostSkip}${v.name(first)}`, primary: false, locked});
  }
  return out;
}

/** The strip's entry: who is next when it is me, and which way the pop-up goes. */
export function entryLabel(v: SoloView | null, open: boolean): string {
  const mine = v !== null && v.you !== null && v.current !== v.you && v.queue[0] === v.you;
  return `${mine ? SOLO_TEXTS.entryMine : SOLO_TEXTS.title} ${open ? "▾" : "▴"}`;
}

/** Whether the member may send `action` at all: host actions only with the unlocked right. */
export function maySend(v: SoloView | null, action: SoloAction): boolean {
  if (v === null || !v.supported) return false;
  if (action === "host_pass" || action === "host_skip") return v.host;
  return true;
}

/** What the pop-up shows; a change of it rebuilds the pop-up. */
export function popupSignature(v: SoloView): string {
  const ids = [...(v.current === null ? [] : [v.current]), ...v.queue];
  return JSON.stringify([v.version, v.you, v.host, v.hostLocked, v.current, v.queue, ids.map((id) => v.name(id))]);
}

/** The rows of the order list: the soloist, then the queue. */
export function orderRows(v: SoloView): Array<{id: number; mark: string; name: string; now: boolean; me: boolean}> {
  const rows: Array<{id: number; mark: string; name: string; now: boolean; me: boolean}> = [];
  if (v.current !== null) rows.push({id: v.current, mark: SOLO_TEXTS.now, name: v.name(v.current), now: true, me: v.current === v.you});
  v.queue.forEach((id, i) => rows.push({id, mark: i === 0 ? SOLO_TEXTS.next : SOLO_TEXTS.later, name: v.name(id), now: false, me: id === v.you}));
  return rows;
}

/** The entry's lock: viewing as someone else; null when usable. */
export function entryLock(view: Pick<ViewContext, "preview">): string | null {
  return view.preview ? SOLO_TEXTS.preview : null;
}

export interface Placement {
  /** Set explicitly only when the natural width did not fit. */
  width: number | null;
  right: number;
  bottom: number;
  maxHeight: number;
}

/**
 * Where the pop-up goes over the strip: its right edge under the entry's as
 * far as the window allows, its bottom on the strip's top, as high as the
 * room above the strip (never under the least height).
 */
export function placePopup(win: {width: number; height: number}, natural: number, entryRight: number, stripTop: number): Placement {
  const limit = win.width - 2 * POPUP_MARGIN;
  const width = natural > limit ? Math.max(0, limit) : null;
  const w = width ?? natural;
  return {
    width,
    right: Math.max(POPUP_MARGIN, Math.min(win.width - entryRight, win.width - POPUP_MARGIN - w)),
    bottom: win.height - stripTop,
    maxHeight: Math.max(POPUP_MIN_HEIGHT, stripTop - POPUP_MARGIN),
  };
}
