// The hall's room list as a model: the service's rooms turned into card
// texts, the own rooms first, twelve a page, the rooms the member closed kept
// out until the service forgets them, and the front-of-house picks that are
// new since the last look. No DOM and no clock of its own: the caller passes
// the wall-clock time.
import type {EngineState} from "../bridge/bridge";
import {finite, record} from "../core/snapshot";
import type {HallRoom} from "./hall_state";

export const ROOMS_PER_PAGE = 12;

export const TEXTS = {
  ownTitle: "我的空間",
  spaceOf: "的空間",
  ownOwner: "我開的 · ",
  public: "公開",
  private: "私人",
  ownerPrefix: "房主 ",
  roomSuffix: " 人房",
  starting: "準備中",
  endsIn: "距離結束 ",
  actionOwn: "回到房間",
  actionGm: "GM 進房",
  actionInvite: "需要邀請碼",
  listeners: "觀眾 ",
  badgeOwn: "我的房間",
  badgeFoh: "房主請你當音控",
} as const;

const REGIONS: Readonly<Record<string, string>> = {taiwan: "台灣", hongkong: "香港", tokyo: "東京", osaka: "大阪"};

export interface RoomCardText {
  title: string;
  owner: string;
  capacity: string;
  time: string;
  /** The region's name; "" for one the page does not know. */
  region: string;
  action: string;
  /** A lock mark with "私人": another's private room, seen by a GM. */
  private: boolean;
  foh: boolean;
  /** "觀眾 {n}" while the room is live, else "". */
  listeners: string;
}

export interface CardContext {
  gm: boolean;
  /** Wall-clock milliseconds. */
  now: number;
}

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

/** "{h} 小時 {r} 分", "{h} 小時" or "{r} 分" for the whole minutes from now to `end`, never below 0. */
export function durationText(end: number, now: number): string {
  const m = Math.max(0, Math.floor((end - now) / 60_000));
  const h = Math.floor(m / 60);
  const r = m % 60;
  if (h > 0 && r > 0) return `${h} 小時 ${r} 分`;
  if (h > 0) return `${h} 小時`;
  return `${r} 分`;
}

/** The closing time in wall-clock ms; null when absent or unreadable (a text no date parser takes). */
export function closingTime(value: unknown): number | null {
  const text = str(value);
  if (text === null || text.trim() === "") return null;
  const at = Date.parse(text);
  return Number.isFinite(at) ? at : null;
}

export function regionName(region: unknown): string {
  const key = str(region);
  return key !== null && Object.prototype.hasOwnProperty.call(REGIONS, key) ? REGIONS[key]! : "";
}

export function cardText(room: HallRoom, ctx: CardContext): RoomCardText {
  const mine = room.mine === true;
  const name = str(room.name);
  const ownerName = str(room.owner_name) ?? "";
  const isPublic = room.public === true;
  const title = name !== null && name !== "" ? name : mine ? TEXTS.ownTitle : ownerName + TEXTS.spaceOf;
  const owner = mine ? TEXTS.ownOwner + (isPublic ? TEXTS.public : TEXTS.private) : TEXTS.ownerPrefix + ownerName;
  const capacityNumber = finite(room.capacity) ?? 0;
  const people = finite(room.people);
  const capacity = people === null ? `${capacityNumber}${TEXTS.roomSuffix}` : `${people}/${capacityNumber}`;
  // An unreadable closing time counts as none: it would otherwise read "NaN 分".
  const end = closingTime(room.closes_at);
  const time = room.state === "starting" || end === null ? TEXTS.starting : TEXTS.endsIn + durationText(end, ctx.now);
  const action = mine ? TEXTS.actionOwn : ctx.gm ? TEXTS.actionGm : isPublic ? TEXTS.public : TEXTS.actionInvite;
  const listeners = room.live === true ? TEXTS.listeners + String(finite(room.audience) ?? 0) : "";
  return {
    title,
    owner,
    capacity,
    time,
    region: regionName(room.region),
    action,
    private: !mine && !isPublic && ctx.gm,
    foh: room.foh_for_me === true,
    listeners,
  };
}

/** The rooms of a list value as the service sent it: records with a numeric id; null when it is no list. */
export function readRooms(value: unknown): HallRoom[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter((r): r is HallRoom => record(r) !== null && finite((r as {id?: unknown}).id) !== null);
}

/** The engine state's `events.rooms.rooms`, as it came. */
export function roomsValue(state: EngineState | null): unknown {
  return record(record(record(state)?.events)?.rooms)?.rooms;
}

/** The account the list belongs to: null when signed out or without an id. */
export function listOwner(state: EngineState | null): string | null {
  if (state === null || state.signed_in === false) return null;
  const id = record(state.account)?.account_id;
  return typeof id === "string" ? id : null;
}

export function ordered(list: readonly HallRoom[]): HallRoom[] {
  return [...list.filter((r) => r.mine === true), ...list.filter((r) => r.mine !== true)];
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / ROOMS_PER_PAGE));
}

export function clampPage(page: unknown, pages: number): number {
  const n = typeof page === "number" && Number.isFinite(page) ? Math.floor(page) : 0;
  return Math.min(Math.max(0, n), pages - 1);
}

export interface PageView {
  rooms: HallRoom[];
  texts: RoomCardText[];
  /** Each card's own signature: a card whose key stays is the same card. */
  keys: string[];
  page: number;
  pages: number;
  total: number;
  /** Changes exactly when the drawn page would. */
  sig: string;
  /** "{page}/{pages}/{total}": the pagination's own signature. */
  pagination: string;
}

// A scene's text, kept per scene object: the state keeps its objects until
// the next merge, and the signature is asked every frame.
const sceneText = new WeakMap<object, string>();
function sceneSig(scene: unknown): string {
  if (typeof scene !== "object" || scene === null) return String(scene);
  let text = sceneText.get(scene);
  if (text === undefined) {
    try {
      text = JSON.stringify(scene);
    } catch {
      text = "?";
    }
    sceneText.set(scene, text);
  }
  return text;
}

/** The account's rooms, as the hall keeps them for the page's life. */
export class HallRooms {
  list: HallRoom[] | null = null;
  closed = new Set<number>();
  /** Undefined until the first state read: the first account seen is no change. */
  owner: string | null | undefined = undefined;
  page = 0;
  fohIds: Set<number> | null = null;

  /** Empties everything: another account's list is none of this one's. */
  reset(owner: string | null): void {
    this.list = [];
    this.closed = new Set();
    this.owner = owner;
    this.page = 0;
    this.fohIds = null;
  }

  /**
   * Takes the state's list. True when the owner changed (the list was reset:
   * the caller resets what else belongs to the account). A value that is no
   * list keeps the old one.
   */
  refresh(state: EngineState | null): boolean {
    const owner = listOwner(state);
    const changed = this.owner !== undefined && owner !== this.owner;
    if (changed) this.reset(owner);
    this.owner = owner;
    const rooms = readRooms(roomsValue(state));
    if (rooms === null) return changed;
    const ids = new Set(rooms.map((r) => r.id));
    for (const id of this.closed) if (!ids.has(id)) this.closed.delete(id);
    this.list = this.closed.size === 0 ? rooms : rooms.filter((r) => !this.closed.has(r.id));
    return changed;
  }

  /** The member closed the room: hidden at once, and until the service's list no longer has it. */
  forget(id: number): void {
    this.closed.add(id);
    if (this.list !== null) this.list = this.list.filter((r) => r.id !== id);
  }

  ownRoom(): HallRoom | null {
    return this.list?.find((r) => r.mine === true) ?? null;
  }

  find(id: number): HallRoom | null {
    return this.list?.find((r) => r.id === id) ?? null;
  }

  /** The current page, clamped, its cards' texts and signatures. */
  view(ctx: CardContext): PageView {
    const all = ordered(this.list ?? []);
    const total = all.length;
    const pages = pageCount(total);
    const page = clampPage(this.page, pages);
    this.page = page;
    const rooms = all.slice(page * ROOMS_PER_PAGE, page * ROOMS_PER_PAGE + ROOMS_PER_PAGE);
    const texts = rooms.map((r) => cardText(r, ctx));
    const keys = rooms.map((r, i) => {
      const t = texts[i]!;
      return [
        ctx.gm ? "gm" : "",
        String(r.id),
        typeof r.code === "string" && r.code !== "" ? "c" : "",
        r.mine === true ? "m" : "",
        t.title,
        t.owner,
        t.capacity,
        t.time,
        t.region,
        t.action,
        t.private ? "p" : "",
        t.foh ? "f" : "",
        t.listeners,
        sceneSig(r.scene),
      ].join("\u0001");
    });
    const sig = [String(page), String(pages), String(total), ctx.gm ? "gm" : "", ...keys].join("\u0002");
    return {rooms, texts, keys, page, pages, total, sig, pagination: `${page}/${pages}/${total}`};
  }

  /** Moves to `page`, clamped; false when it stays where it was. */
  goTo(page: unknown): boolean {
    const next = clampPage(page, pageCount(this.list?.length ?? 0));
    if (next === this.page) return false;
    this.page = next;
    return true;
  }

  /**
   * The rooms flagged front-of-house for the member that were not at the last
   * look (every flagged one at the first); the flags are remembered.
   */
  newFrontOfHouse(): HallRoom[] {
    if (this.list === null) return [];
    const flagged = this.list.filter((r) => r.foh_for_me === true);
    const before = this.fohIds;
    this.fohIds = new Set(flagged.map((r) => r.id));
    return before === null ? flagged : flagged.filter((r) => !before.has(r.id));
  }
}
