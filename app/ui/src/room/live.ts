import type {EngineState} from "../bridge/bridge";
import {seatOf} from "../core/derived";
import {finite, memberId, members as roomMembers, record, roomState, text, type RoomMember} from "../core/snapshot";
import type {ViewContext} from "./view_types";
import {PREVIEW_REFUSAL} from "./view_types";

// The live broadcast's controls and the front of house: the live button's
// state, the status line, the front-of-house text, the listen link and the
// notices of a choice. Pure: the live area feeds them the store and the clock.

export const LIVE_TEXTS = {
  live: "● 直播中",
  open: "開放觀眾",
  starting: "開始直播中…",
  stopping: "停止中…",
  lockedStop: "先現身才能停止直播",
  lockedOpen: "先現身才能開放觀眾",
  askStop: "停止開放觀眾?觀眾會回到大廳，音控席留在房裡。",
  goStop: "停止開放",
  askOpen: "開放觀眾?",
  askOpenMore: "直播是公開的，任何人都能進來聽。",
  goOpen: "開放觀眾",
  failed: "沒有成功，等一下再試",
  copy: "複製收聽連結",
  copied: "已複製收聽連結",
  copyLog: "複製收聽連結",
  copyFailed: "複製不了收聽連結",
  you: "你",
  fohFallback: "音控",
  chosenFallback: "選的音控",
  lost: "(暫時離線)",
  notMixing: "(沒在混)",
  leftStage: "(下台了)",
  notInRoom: "(不在房裡)",
  nobodyNotice: "音控收回了，現在沒有人",
  someone: "他",
} as const;

/** How long a change sent shows as under way while the snapshot does not show it yet. */
export const LIVE_PENDING_MS = 15_000;
/** How long the copy button says the link was copied. */
export const COPIED_MS = 1500;

export interface LivePending {
  on: boolean;
  at: number;
}

/** The host's memory of whom he asked to mix; `gen` rises with every change. */
export interface ChosenFoh {
  room: number | null;
  account: string | null;
  name: string | null;
  gen: number;
  key: string;
}

export interface LiveButton {
  text: string;
  on: boolean;
  lock: string | null;
}

export interface LiveButtonInput {
  engine: boolean;
  state: EngineState | null;
  view: ViewContext;
  /** A game master in the room who is not its host, or the audience-mode flag. */
  liveFeatures: boolean;
  pending: LivePending | null;
  now: number;
}

export function isLive(state: EngineState | null): boolean {
  const live = roomState(state)?.live;
  return live !== undefined && live !== null;
}

/** The pending change still to show: younger than its limit and not yet in the snapshot. */
export function pendingShows(pending: LivePending | null, live: boolean, now: number): boolean {
  return pending !== null && pending.on !== live && now - pending.at < LIVE_PENDING_MS;
}

/** The live button, or null when it is not offered. */
export function liveButtonState(input: LiveButtonInput): LiveButton | null {
  const {engine, state, view} = input;
  if (!engine || roomState(state) === null) return null;
  if (!view.manage && !view.manageLocked) return null;
  const live = isLive(state);
  if (!live && !input.liveFeatures) return null;
  const plain = live ? LIVE_TEXTS.live : LIVE_TEXTS.open;
  if (view.preview) return {text: plain, on: live, lock: PREVIEW_REFUSAL};
  if (view.manageLocked) return {text: plain, on: live, lock: live ? LIVE_TEXTS.lockedStop : LIVE_TEXTS.lockedOpen};
  if (pendingShows(input.pending, live, input.now)) return {text: input.pending!.on ? LIVE_TEXTS.starting : LIVE_TEXTS.stopping, on: live, lock: null};
  return {text: plain, on: live, lock: null};
}

/** The confirmation's text and go label. */
export function askTexts(stop: boolean): {text: string; go: string} {
  return stop ? {text: LIVE_TEXTS.askStop, go: LIVE_TEXTS.goStop} : {text: `${LIVE_TEXTS.askOpen}${LIVE_TEXTS.askOpenMore}`, go: LIVE_TEXTS.goOpen};
}

const isSource = (m: RoomMember): boolean => m.metronome === true || m.pgm === true;

function memberName(m: RoomMember | undefined): string | null {
  return m ? text(m.name) : null;
}

/** The chosen front of house who is not in place: his label, or null. */
export function chosenAwayLabel(state: EngineState | null, chosen: ChosenFoh, manage: boolean): string | null {
  const room = roomState(state);
  if (room === null || memberId(room.foh) !== null) return null;
  if (chosen.account === null || chosen.room === null || chosen.room !== memberId(state?.room_id) || !manage) return null;
  const list = roomMembers(room) ?? [];
  const member = list.find((m) => text(m.account) === chosen.account);
  const name = chosen.name ?? memberName(member) ?? LIVE_TEXTS.chosenFallback;
  return `${name}${member && seatOf(member) === "audience" ? LIVE_TEXTS.leftStage : LIVE_TEXTS.notInRoom}`;
}

/** The front-of-house text of the strip and the status line; null for none. */
export function fohLabel(state: EngineState | null, chosen: ChosenFoh, manage: boolean): string | null {
  const away = chosenAwayLabel(state, chosen, manage);
  if (away !== null) return away;
  const room = roomState(state);
  const foh = memberId(room?.foh);
  if (room === null || foh === null) return null;
  const member = (roomMembers(room) ?? []).find((m) => m.id === foh);
  const base = foh === memberId(room.you) ? LIVE_TEXTS.you : (memberName(member) ?? LIVE_TEXTS.fohFallback);
  const live = record(room.live);
  if (live !== null && live.paused !== true && memberId(room.mixer) !== foh) return `${base}${member?.lost === true ? LIVE_TEXTS.lost : LIVE_TEXTS.notMixing}`;
  return base;
}

/** The status line's two lines while live (the second null without a front of house); null when not live. */
export function statusLines(state: EngineState | null, foh: string | null, hidden: boolean): [string, string | null] | null {
  const room = roomState(state);
  const live = record(room?.live);
  if (room === null || live === null) return null;
  const you = memberId(room.you);
  const players = (roomMembers(room) ?? []).filter((m) => !isSource(m) && seatOf(m) === "player" && !(hidden && m.id === you)).length;
  const audience = finite(live.audience) ?? 0;
  const listeners = record(record(state?.events)?.live_listeners);
  const web = listeners !== null && memberId(listeners.room_id) === memberId(state?.room_id) && finite(listeners.count) !== null ? (listeners.count as number) : 0;
  return [`${LIVE_TEXTS.live} · 樂手 ${players} · 觀眾 ${audience} · 從網頁觀看 ${web}`, foh === null ? null : `音控 ${foh}`];
}

/** The listen page's link for a stream; null without a configured https page or a stream. */
export function listenLink(page: string | null, stream: string | null): string | null {
  if (page === null || stream === null || stream === "") return null;
  let url: URL;
  try {
    url = new URL(page);
  } catch {
    return null;
  }
  if (url.protocol !== "https:") return null;
  return `${url.origin}/live/?s=${encodeURIComponent(stream)}`;
}

/** The seat reported with a copied link. */
export function copySeat(view: Pick<ViewContext, "host" | "gm" | "mySeat">): string {
  if (view.host) return "host";
  if (view.gm) return "gm";
  return view.mySeat;
}

export function chooseNotice(name: string | null, account: string | null): string {
  return account === null ? LIVE_TEXTS.nobodyNotice : `請 ${name ?? LIVE_TEXTS.someone} 當音控了`;
}

/** The user card's notice after asking someone to mix, by where he is. */
export function askNotice(name: string, member: RoomMember | null): string {
  const head = `請 ${name} 當音控了`;
  if (member === null) return `${head}，他在大廳會看到通知`;
  return seatOf(member) === "player" ? `${head}，他照樣當樂手、由他推流` : `${head}，他會坐上音控席`;
}

export type AskOffer = "none" | "offered" | "locked";

export interface AskInput {
  engine: boolean;
  account: string;
  member: RoomMember | null;
  where: "studio" | "hall";
  ownAccount: string | null;
  liveFeatures: boolean;
  view: ViewContext;
  /** The room asked about: the current one in the studio, the own open room in the hall. */
  room: number | null;
  chosen: ChosenFoh;
  state: EngineState | null;
}

/** Whether the user card offers "ask to mix". */
export function canAskToMix(input: AskInput): AskOffer {
  const {member, view} = input;
  if (!input.engine || input.account === input.ownAccount || member?.gm === true || !input.liveFeatures) return "none";
  if (input.room === null) return "none";
  if (input.where === "studio" && !view.manage && !view.manageLocked) return "none";
  if (input.chosen.room === input.room && input.chosen.account === input.account) return "none";
  if (input.where === "studio") {
    const room = roomState(input.state);
    const foh = (roomMembers(room) ?? []).find((m) => m.id === memberId(room?.foh));
    if (foh && text(foh.account) === input.account) return "none";
    if (view.manageLocked) return "locked";
  }
  return "offered";
}

/** The own room in state "open" from the hall's list. */
export function ownOpenRoom(state: EngineState | null): number | null {
  const rooms = record(record(state?.events)?.rooms)?.rooms;
  if (!Array.isArray(rooms)) return null;
  for (const r of rooms) {
    const room = record(r);
    if (room?.mine === true && room.state === "open") return memberId(room.id);
  }
  return null;
}

/** The stream id while live. */
export function liveStream(state: EngineState | null): string | null {
  return text(record(roomState(state)?.live)?.stream);
}
