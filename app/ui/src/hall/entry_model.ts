// What the invite-code and entry dialogs decide, without the DOM: what a code
// lookup found, which seats the dialog offers and which one is chosen, what
// "進房" sends, and the audio warnings a player sees before going on stage.
import type {EngineState} from "../bridge/bridge";
import {AIRDROP_HINT, networkLabel, wirelessKind} from "../core/network_labels";
import {record} from "../core/snapshot";
import type {HallRoom} from "./hall_state";
import {ROOM_CODE_LENGTH} from "./room_code";

export type Seat = "gm" | "player" | "audience" | "foh";

/** In the order the dialog shows them. */
export const SEATS: readonly Seat[] = ["gm", "player", "audience", "foh"];

export const SEAT_LABELS: Readonly<Record<Seat, string>> = {gm: "GM", player: "樂手", audience: "觀眾", foh: "音控"};

/** Why a seat cannot be taken, under its button. */
export const SEAT_REASONS: Readonly<Record<Seat, string>> = {gm: "", player: "台上滿了", audience: "沒在直播", foh: "房主沒指定"};

export const ENTRY_TEXT = {
  joinTitle: "輸入邀請碼",
  joinSubtitle: "可以直接打字，或 Ctrl+V 貼上整段訊息",
  codeHint: "沒有 0、O、1、I,不會打錯",
  hint: "方向鍵移動 · 空白鍵按下 · Enter 進房 · Esc 關閉",
  noCard: "輸入邀請碼進房",
  seatGroup: "用什麼身分進去？",
  seatGroupName: "進房身分",
  privateCode: "這間是私人房，輸入邀請碼",
  liveNote: "這間正在公開直播，你的聲音會被觀眾聽到",
  enterMuted: "進房時靜音自己",
  enter: "進房",
  remove: "刪除",
  close: "關閉",
  wrongCode: "邀請碼不對",
  inviteGone: "邀請失效了",
  toneFailed: "放不出測試音",
  device: "錄音介面",
  deviceBar: "錄音介面:",
  meter: "輸入音量",
  testTone: "測試喇叭",
  setup: "改設定",
  part: "分部",
  prevPart: "上一個分部",
  nextPart: "下一個分部",
  noPart: "—",
} as const;

export const ENTRY_MUTE_KEY = "tv-entry-mute";

/** Only a stored "0" turns the enter-muted option off: with nothing stored it is on. */
export function mutedFromStorage(stored: string | null): boolean {
  return stored !== "0";
}

// ---- the lookup ------------------------------------------------------------

export type Lookup = {kind: "none"} | {kind: "room"; room: HallRoom} | {kind: "unknown"};

function roomOf(value: unknown): HallRoom | null {
  const room = record(value);
  if (room === null || typeof room.id !== "number" || !Number.isFinite(room.id)) return null;
  return room as unknown as HallRoom;
}

/**
 * The service's answer to GET /v1/rooms?code=: an empty list means no such
 * room; the room that carries the typed code, or the only one (a GM sees
 * others' private rooms without their codes), is the one; anything else is
 * not known, and the engine is asked to join by the code instead.
 */
export function lookupOutcome(reply: unknown, code: string): Lookup {
  const rooms = record(reply)?.rooms;
  if (!Array.isArray(rooms)) return {kind: "unknown"};
  if (rooms.length === 0) return {kind: "none"};
  const cards = rooms.map(roomOf);
  const coded = cards.find((c) => c !== null && c.code === code);
  if (coded) return {kind: "room", room: coded};
  const only = cards.length === 1 ? cards[0] : null;
  if (only && (only.code === undefined || only.code === null || only.code === "")) return {kind: "room", room: only};
  return {kind: "unknown"};
}

// ---- the seat view ---------------------------------------------------------

export interface SeatInput {
  card: HallRoom | null;
  /** Found through a typed invite code. */
  invited: boolean;
  /** From an invitation. */
  invite: boolean;
  picked: Seat | null;
  gm: boolean;
  /** The code typed in the dialog's boxes. */
  typed: string;
  busy: boolean;
  /** The room entry's transition runs. */
  entering: boolean;
}

export interface SeatView {
  offered: Seat[];
  full: boolean;
  seat: Seat;
  needsCode: boolean;
  canGo: boolean;
  playerArea: boolean;
  liveNote: boolean;
}

const hasCode = (card: HallRoom | null): boolean => typeof card?.code === "string" && card.code !== "";
const count = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

export function seatView(input: SeatInput): SeatView {
  const {card} = input;
  const live = card?.live === true;
  const offered: Seat[] = input.invite
    ? ["player"]
    : SEATS.filter((seat) => {
        switch (seat) {
          case "gm":
            return input.gm && hasCode(card);
          case "player":
            return true;
          case "audience":
            return live;
          case "foh":
            return card?.foh_for_me === true;
        }
      });
  const people = count(card?.people);
  const capacity = count(card?.capacity);
  const full = people !== null && capacity !== null && people >= capacity;
  let seat: Seat;
  if (input.picked !== null && offered.includes(input.picked)) seat = input.picked;
  else if (offered.includes("gm")) seat = "gm";
  else if (input.invited && !full) seat = "player";
  else if (offered.includes("foh")) seat = "foh";
  else if (offered.includes("audience")) seat = "audience";
  else seat = "player";
  const needsCode = seat === "player" && !hasCode(card) && !input.invite;
  const canGo = !input.busy && !input.entering && (!needsCode || input.typed.length === ROOM_CODE_LENGTH);
  return {offered, full, seat, needsCode, canGo, playerArea: seat === "player", liveNote: seat === "player" && live};
}

// ---- what the dialog shows of the card ---------------------------------------

const text = (value: unknown): string => (typeof value === "string" ? value : "");

export function entryTitle(card: HallRoom | null): string {
  if (card === null) return ENTRY_TEXT.noCard;
  const name = text(card.name);
  if (name !== "") return name;
  const owner = text(card.owner_name);
  return owner !== "" ? `${owner}的空間` : ENTRY_TEXT.noCard;
}

/** The info line's parts: owner, stage and (when live) the audience. */
export function entryInfo(card: HallRoom): {owner: string; stage: string; live: string} {
  const people = count(card.people);
  const capacity = count(card.capacity);
  const stage = capacity === null ? "" : people === null ? `台上 ${capacity} 人房` : `台上 ${people}/${capacity}`;
  return {
    owner: `房主 ${text(card.owner_name)}`,
    stage,
    live: card.live === true ? `直播中 觀眾 ${count(card.audience) ?? 0}` : "",
  };
}

// ---- entering ------------------------------------------------------------------

/** The engine's room.join arguments for the chosen seat. */
export function joinArguments(card: HallRoom | null, seat: Seat, options: {invite: boolean; muted: boolean; typed: string}): Record<string, unknown> {
  const id = card?.id;
  if (options.invite) return options.muted ? {id, seat: "player", muted: true} : {id, seat: "player"};
  switch (seat) {
    case "gm":
      return {code: card?.code, gm: true};
    case "player": {
      const code = hasCode(card) ? card!.code : options.typed;
      return options.muted ? {code, muted: true} : {code};
    }
    default:
      return {id, seat};
  }
}

const GONE_CODES = ["no_invite", "room_closed", "no_room", "wrong_code"];

/** An invitation whose join failed this way is gone: the room closed or the invitation lapsed. */
export function invitationGone(error: unknown): boolean {
  const e = record(error);
  if (e === null) return false;
  const data = record(e.data);
  const code = typeof e.code === "string" ? e.code : typeof data?.code === "string" ? data.code : "";
  const status = typeof e.status === "number" ? e.status : typeof data?.status === "number" ? data.status : null;
  return GONE_CODES.includes(code) || status === 404 || status === 410;
}

// ---- audio readiness -------------------------------------------------------------

export type WarningCode = "no_input" | "silent" | "wifi" | "airdrop";

export interface Warning {
  code: WarningCode;
  text: string;
}

export const SILENCE_MS = 5000;
/** Louder than this, in dB, on a selected input: the member was heard. */
export const HEARD_DB = -50;
export const AIRDROP_ASK_MS = 2000;

export const WARNING_TEXT = {
  noDevice: "沒有輸入裝置，接上錄音介面或麥克風才聽得到你",
  noInputs: "還沒選輸入，你彈的聲音不會被送出去。按「改設定」選你的錄音介面輸入。",
  returns: "選到的是回送軌(耳機裡的聲音)，不是你的樂器。按「改設定」換一軌。",
  silent: "還沒聽到你的聲音。彈一下樂器看看音量表有沒有動;沒動的話檢查接線與輸入。",
  airdrop: "你的 AirDrop 開著，聲音可能斷斷續續。",
} as const;

export interface SilenceWatch {
  start: number | null;
  heard: boolean;
}

export function newWatch(): SilenceWatch {
  return {start: null, heard: false};
}

/** One tick of the watch while the player area shows: started at the first, heard once a selected input is loud enough. */
export function tickWatch(watch: SilenceWatch, now: number, level: number | null): void {
  if (watch.start === null) watch.start = now;
  if (level !== null && level > HEARD_DB) watch.heard = true;
}

export function resetWatch(watch: SilenceWatch): void {
  watch.start = null;
  watch.heard = false;
}

export interface WarningInput {
  state: EngineState | null;
  watch: SilenceWatch;
  now: number;
  platform: string;
  /** The system's AirDrop mode as last read, null when not known. */
  airdrop: string | null;
}

function selectedInputs(state: EngineState | null): number[] {
  const inputs = state?.inputs;
  return Array.isArray(inputs) ? inputs.filter((n): n is number => Number.isInteger(n) && n >= 1) : [];
}

/** The warnings in the order the dialog shows them. */
export function audioWarnings(input: WarningInput): Warning[] {
  const {state, watch} = input;
  const out: Warning[] = [];
  if (state?.mic_pending !== true) {
    const inputs = selectedInputs(state);
    const returns = Array.isArray(state?.returns) ? (state!.returns as unknown[]) : [];
    const device = typeof state?.device === "string" && state.device !== "";
    if (state?.no_input === true) out.push({code: "no_input", text: WARNING_TEXT.noDevice});
    else if (!device || inputs.length === 0) out.push({code: "no_input", text: WARNING_TEXT.noInputs});
    else if (state?.echo_paused === true || inputs.every((n) => returns.includes(n))) out.push({code: "no_input", text: WARNING_TEXT.returns});
    else if (watch.start !== null && !watch.heard && input.now - watch.start >= SILENCE_MS) out.push({code: "silent", text: WARNING_TEXT.silent});
  }
  const net = state?.net;
  if (wirelessKind(net)) {
    out.push({code: "wifi", text: `你現在用的是${networkLabel(net)}，聲音容易斷斷續續。能接網路線的話，接網路線最穩。`});
    if (input.platform === "macos" && input.airdrop !== null && input.airdrop !== "Off") out.push({code: "airdrop", text: `${WARNING_TEXT.airdrop}${AIRDROP_HINT}。`});
  }
  return out;
}

/** Whether the watch should ask the system for its AirDrop mode now. */
export function wantsAirdrop(platform: string, state: EngineState | null): boolean {
  return platform === "macos" && wirelessKind(state?.net);
}
