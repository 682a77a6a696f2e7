import type {ListLine} from "./list_view";

// The room chat's models: the rows of the sidebar's list, the listener's
// notice row, the speech bubbles and the chat tabs' badge. Plain functions of
// the engine's chat state, the time and what the page passes in; the area
// (room_chat_area.ts) reads them and draws.

export const ROOM_CHAT_TEXTS = {
  hidden: "先現身才能說話",
  closed: "對房間說… 按 Enter",
  open: "對房間說… Enter 送出 · Esc 關閉",
  empty: "還沒有人說話",
  sending: "傳送中…",
  failed: "沒送出(點一下重送)",
  sendFailed: "訊息送不出去:",
  audience: "這是公開直播，你的名字和角色在網頁上也看得到",
  lobby: "大廳",
  lobbyMentions: (n: number): string => `大廳,${n} 則提到你的訊息`,
  lobbyNews: "大廳,有新訊息",
  minimised: "+",
  expanded: "−",
} as const;

/** The engine keeps this many characters of a line; the input takes no more. */
export const CHAT_INPUT_MAX = 120;
/** New lines this soon after entering a room make no bubble (they were said before). */
export const QUIET_MS = 3000;
export const BUBBLE_MIN_MS = 4000;
export const BUBBLE_PER_CHAR_MS = 150;
export const BUBBLE_MAX_MS = 12000;
export const CHAT_MIN_KEY = "tv-chat-min";

/** A line of the engine's `chat.lines`, read defensively. */
export interface ChatLine {
  seq: number | null;
  /** The member id (0: not in the room), or "me" in the prototype's own lines. */
  from: number | "me" | null;
  name: string | null;
  text: string;
  mine: boolean;
  account: string | null;
  said_at: unknown;
  seat: string | null;
}

export interface PendingLine {
  nonce: number;
  text: string;
  failed: boolean;
}

const rec = (v: unknown): Record<string, unknown> | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null);
const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** The engine's lines; entries that are not objects or have no text are left out. */
export function readLines(value: unknown): ChatLine[] {
  if (!Array.isArray(value)) return [];
  const out: ChatLine[] = [];
  for (const entry of value) {
    const r = rec(entry);
    if (r === null || typeof r.text !== "string") continue;
    out.push({
      seq: num(r.seq),
      from: r.from === "me" ? "me" : num(r.from),
      name: str(r.name),
      text: r.text,
      mine: r.mine === true,
      account: str(r.account),
      said_at: r.said_at,
      seat: str(r.seat),
    });
  }
  return out;
}

export function readPending(value: unknown): PendingLine[] {
  if (!Array.isArray(value)) return [];
  const out: PendingLine[] = [];
  for (const entry of value) {
    const r = rec(entry);
    const nonce = num(r?.nonce);
    if (r === null || nonce === null || typeof r.text !== "string") continue;
    out.push({nonce, text: r.text, failed: r.failed === true});
  }
  return out;
}

/**
 * The room the chat belongs to: the prototype's "local"; live, the room's
 * code, else "#" + its id; "" outside a room.
 */
export function roomKey(input: {prototype: boolean; live: boolean; room: unknown; roomId: unknown}): string {
  if (input.prototype) return "local";
  if (!input.live) return "";
  if (typeof input.room === "string" && input.room !== "") return input.room;
  const id = num(input.roomId);
  return id === null ? "" : `#${id}`;
}

/** The player's own line: the engine's `mine`, the own member id, or the prototype's "me". */
export function isOwnLine(line: ChatLine, you: number | null): boolean {
  return line.mine || line.from === "me" || (you !== null && line.from === you);
}

/** Where the listener's notice goes: after the lines numbered up to `after` of room `room`. */
export interface LiveNote {
  room: string;
  after: number;
}

/** The notice's place, kept from the first time the room was viewed as audience. */
export function liveNoteFor(note: LiveNote | null, key: string, lines: readonly ChatLine[]): LiveNote {
  if (note !== null && note.room === key) return note;
  return {room: key, after: lines.at(-1)?.seq ?? 0};
}

export interface RowsInput {
  key: string;
  live: boolean;
  lines: readonly ChatLine[];
  pending: readonly PendingLine[];
  you: number | null;
  ownName: string;
  /** The own badge, and others' by account (live only); null for none. */
  ownBadge: unknown;
  badgeOf(account: string): unknown;
  /** Set while the user views the room as audience. */
  note: LiveNote | null;
}

/** The rows the sidebar's list shows. */
export function chatRows(input: RowsInput): ListLine[] {
  const rows: ListLine[] = [];
  const system = (): ListLine => ({key: `${input.key}:live`, text: ROOM_CHAT_TEXTS.audience, me: false, state: "system"});
  let noted = input.note === null;
  input.lines.forEach((line, i) => {
    if (!noted && line.seq !== null && line.seq > input.note!.after) {
      rows.push(system());
      noted = true;
    }
    const row: ListLine = {
      key: `${input.key}:s${line.seq ?? i}`,
      name: line.name ?? "?",
      text: line.text,
      me: isOwnLine(line, input.you),
      state: "",
      said_at: line.said_at,
    };
    if (line.seq !== null) row.seq = line.seq;
    if (line.seat !== null && line.seat !== "player") row.seat = line.seat;
    if (input.live && line.account !== null) {
      row.account = line.account;
      const badge = input.badgeOf(line.account);
      if (badge) row.badge = badge;
    }
    rows.push(row);
  });
  if (!noted) rows.push(system());
  if (input.live) {
    for (const p of input.pending) {
      const row: ListLine = {
        key: `${input.key}:p${p.nonce}`,
        name: input.ownName,
        text: p.text,
        me: true,
        state: p.failed ? "failed" : "pending",
        note: p.failed ? ROOM_CHAT_TEXTS.failed : ROOM_CHAT_TEXTS.sending,
      };
      if (input.ownBadge) row.badge = input.ownBadge;
      rows.push(row);
    }
  }
  return rows;
}

/** The nonce of a failed pending line's row key in this room; null when it is not one. */
export function retryNonce(rowKey: string, key: string, pending: readonly PendingLine[]): number | null {
  const prefix = `${key}:p`;
  if (!rowKey.startsWith(prefix)) return null;
  const line = pending.find((p) => `${prefix}${p.nonce}` === rowKey && p.failed);
  return line?.nonce ?? null;
}

// ---- bubbles -----------------------------------------------------------------------

export interface Bubble {
  text: string;
  until: number;
}

/** How long a bubble of this text stays, in ms. */
export function bubbleLife(text: string): number {
  return Math.min(BUBBLE_MAX_MS, BUBBLE_MIN_MS + BUBBLE_PER_CHAR_MS * Array.from(text).length);
}

/**
 * The room's speech bubbles: one per speaker ("me", or the member id), made
 * from lines newer than the last one seen. Lines present on entering a room,
 * and those arriving in its first 3 s (the engine's backlog), make none.
 */
export class BubbleModel {
  room: string | null = null;
  lastSeq = 0;
  quietUntil = 0;
  readonly bubbles = new Map<string, Bubble>();

  step(input: {key: string; live: boolean; lines: readonly ChatLine[]; you: number | null; now: number}): void {
    const last = input.lines.reduce((m, l) => Math.max(m, l.seq ?? 0), 0);
    if (input.key !== this.room) {
      this.room = input.key;
      this.lastSeq = last;
      this.quietUntil = input.live ? input.now + QUIET_MS : 0;
      this.bubbles.clear();
      return;
    }
    for (const line of input.lines) {
      if (line.seq === null || line.seq <= this.lastSeq) continue;
      if (input.now < this.quietUntil) continue;
      const speaker = isOwnLine(line, input.you) ? "me" : line.from;
      // A speaker not in the room has no figure to speak from.
      if (speaker === null || speaker === 0) continue;
      this.bubbles.set(String(speaker), {text: line.text, until: input.now + bubbleLife(line.text)});
    }
    this.lastSeq = Math.max(this.lastSeq, last);
  }

  /** The speaker's bubble while it lasts; an expired one is dropped. */
  bubbleOf(speaker: string, now: number): Bubble | null {
    const b = this.bubbles.get(speaker);
    if (b === undefined) return null;
    if (now >= b.until) {
      this.bubbles.delete(speaker);
      return null;
    }
    return b;
  }
}

// ---- tabs ------------------------------------------------------------------------------

export type TabBadge = {kind: "mention"; n: number} | {kind: "new"} | null;

/** The lobby tab's badge: unread mentions first; news only while the room tab shows. */
export function tabBadge(mentions: number, tab: "room" | "lobby", news: boolean): TabBadge {
  if (mentions > 0) return {kind: "mention", n: mentions};
  if (tab === "lobby") return null;
  return news ? {kind: "new"} : null;
}

export function badgeCount(n: number): string {
  return n > 99 ? "99+" : String(n);
}

export function lobbyTabLabel(badge: TabBadge): string {
  if (badge?.kind === "mention") return ROOM_CHAT_TEXTS.lobbyMentions(badge.n);
  if (badge?.kind === "new") return ROOM_CHAT_TEXTS.lobbyNews;
  return ROOM_CHAT_TEXTS.lobby;
}

/** Frames the lobby list keeps its anchor line in view after switching in, while its height settles. */
export const SETTLE_FRAMES = 10;

/**
 * The lobby list's scroll after switching in: the anchor line (the earliest
 * unread mention) is kept in the middle for 10 frames while the list's
 * height changes; without one, a list stuck to the bottom stays there.
 */
export class TabSettle {
  anchor: string | null = null;
  settle = 0;
  height: number | null = null;

  enter(anchor: string | null): void {
    this.anchor = anchor;
    this.settle = SETTLE_FRAMES;
    this.height = null;
  }

  /** One frame: what to do with the scroll. */
  frame(height: number, stick: boolean): "anchor" | "bottom" | null {
    const changed = this.height !== height;
    this.height = height;
    if (this.settle > 0) {
      this.settle -= 1;
      if (this.settle === 0) this.anchor = null;
      else if (this.anchor !== null) return changed ? "anchor" : null;
    }
    return this.anchor === null && stick ? "bottom" : null;
  }
}
