import type {EngineState} from "../bridge/bridge";
import {finite, memberId, members, record, roomState, text, type RoomMember, type RoomState, type Seat, type Settings} from "./snapshot";

// The small questions many screens ask of the engine's state: pure functions
// of the store, the state (the store's own unless given) and, where time
// matters, now. Those that only make sense in a live room answer false while
// the page has no engine.

/** What the questions read of the store. */
export interface StoreView {
  readonly live: boolean;
  readonly state: EngineState | null;
  readonly settings: Settings | null;
  /** The seat chosen on entering, until the own member is listed. */
  readonly entrySeat: Seat | null;
  readonly pendingSeat: Readonly<PendingSeat>;
}

export interface PendingSeat {
  /** The seat being switched to, or null. */
  to: Seat | null;
  /** When the switch succeeded (wall-clock ms); 0 while the request runs. */
  at: number;
}

/** How long after a switch to a listening seat the page already treats the user as seated there. */
export const SEAT_SWITCH_GRACE_MS = 5000;

const YOU = "你";
const GM_PREFIX = "[GM] ";
const FOH_PREFIX = "[音控] ";

// The own member, found again only when the members list or `you` is another
// value: the screens ask on every frame, the list changes with a state event.
const ownCache = new WeakMap<readonly RoomMember[], {you: number | null; member: RoomMember | null}>();

export function ownMember(store: StoreView, state: EngineState | null = store.state): RoomMember | null {
  const room = roomState(state);
  const list = members(room);
  if (list === null) return null;
  const you = memberId(room!.you);
  const cached = ownCache.get(list);
  if (cached !== undefined && cached.you === you) return cached.member;
  const member = you === null ? null : (list.find((m) => record(m) !== null && m.id === you) ?? null);
  ownCache.set(list, {you, member});
  return member;
}

export function ownDisplayName(store: StoreView, state: EngineState | null = store.state): string {
  return text(state?.name) ?? text(store.settings?.name) ?? YOU;
}

export function isGmAccount(store: StoreView, state: EngineState | null = store.state): boolean {
  return record(state?.account)?.gm === true;
}

export function isHiddenRoom(store: StoreView, state: EngineState | null = store.state): boolean {
  return store.live && roomState(state)?.hidden === true;
}

export function roomHost(store: StoreView, state: EngineState | null = store.state): number | null {
  return memberId(roomState(state)?.host);
}

export function isHost(store: StoreView, state: EngineState | null = store.state): boolean {
  if (!store.live) return false;
  const host = roomHost(store, state);
  return host !== null && host === memberId(roomState(state)?.you);
}

export function isGmGuest(store: StoreView, state: EngineState | null = store.state): boolean {
  return store.live && ownMember(store, state)?.gm === true && !isHost(store, state);
}

export function canManageRoom(store: StoreView, state: EngineState | null = store.state): boolean {
  return isHost(store, state) || (isGmGuest(store, state) && !isHiddenRoom(store, state));
}

export function manageLocked(store: StoreView, state: EngineState | null = store.state): boolean {
  return isGmGuest(store, state) && isHiddenRoom(store, state);
}

export function seatOf(member: RoomMember | null | undefined): Seat {
  const seat = member?.seat;
  return seat === "audience" || seat === "foh" ? seat : "player";
}

export function ownSeat(store: StoreView, state: EngineState | null = store.state): Seat {
  const own = ownMember(store, state);
  if (own !== null) return seatOf(own);
  return store.entrySeat ?? "player";
}

export function isFrontOfHouse(room: RoomState | null | undefined): boolean {
  const foh = memberId(room?.foh);
  return foh !== null && foh === memberId(room?.you);
}

const listening = (seat: Seat | null): boolean => seat === "audience" || seat === "foh";

/** `now`: wall-clock ms, as the seat switch's success is kept. */
export function listeningSeat(store: StoreView, now: number, state: EngineState | null = store.state): boolean {
  if (listening(ownSeat(store, state))) return true;
  const {to, at} = store.pendingSeat;
  return listening(to) && (at === 0 || now - at < SEAT_SWITCH_GRACE_MS);
}

export function audienceView(store: StoreView, state: EngineState | null = store.state): boolean {
  return store.live && state?.audience_view === true;
}

export function viewSeat(store: StoreView, state: EngineState | null = store.state): Seat {
  return audienceView(store, state) ? "audience" : ownSeat(store, state);
}

export function viewsAsAudience(store: StoreView, state: EngineState | null = store.state): boolean {
  return store.live && viewSeat(store, state) === "audience";
}

export function memberLabel(
  store: StoreView,
  member: RoomMember,
  options: {pick?: boolean} = {},
  state: EngineState | null = store.state,
): string {
  const pick = options.pick ?? true;
  const name = text(member.name) ?? `編號 ${member.id}`;
  if (member.gm === true) return GM_PREFIX + name;
  const picked = pick && memberId(roomState(state)?.foh) === member.id;
  if (seatOf(member) === "foh" || picked) return FOH_PREFIX + name;
  return name;
}

export function isBlocked(store: StoreView, member: RoomMember, state: EngineState | null = store.state): boolean {
  const account = text(member.account);
  const blocked = state?.blocked;
  return account !== null && Array.isArray(blocked) && blocked.includes(account);
}

export function channelSettings(store: StoreView, source: number, state: EngineState | null = store.state): Record<string, unknown> | null {
  const channels = state?.channels;
  if (!Array.isArray(channels)) return null;
  for (const entry of channels) {
    if (Array.isArray(entry) && entry[0] === source) return record(entry[1]);
  }
  return null;
}

/**
 * The one-way delay to a member in ms: half the two round trips to the relay
 * plus what that member's stream waits here (its jitter target and codec);
 * null while any of them is unknown.
 */
export function latencyTo(store: StoreView, member: RoomMember, state: EngineState | null = store.state): number | null {
  return reportLatencyTo(state?.report, member);
}

function reportStreams(report: Record<string, unknown> | null): Array<Record<string, unknown>> | null {
  const streams = report?.streams;
  if (!Array.isArray(streams)) return null;
  return (streams as unknown[]).map(record).filter((s): s is Record<string, unknown> => s !== null);
}

/** `latencyTo` over the engine's link report as it came (the "meters" event's `report`). */
export function reportLatencyTo(reportValue: unknown, member: RoomMember): number | null {
  const report = record(reportValue);
  const own = finite(report?.rtt_ms);
  const theirs = finite(member.rtt_ms);
  const streams = reportStreams(report);
  if (own === null || theirs === null || streams === null) return null;
  const stream = streams.find((s) => s.source === member.id && s.own !== true);
  const target = finite(stream?.target_ms);
  if (stream === undefined || target === null) return null;
  return (own + theirs) / 2 + target + (finite(stream.codec_ms) ?? 0);
}

function median(values: readonly number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

/**
 * How late the member hears himself in ms: the round trip plus his own
 * stream's wait when it comes back; without it, what the others' streams
 * typically wait (the median of their targets and of their codecs). Null
 * without a round trip or any stream.
 */
export function ownLatency(reportValue: unknown): number | null {
  const report = record(reportValue);
  const rtt = finite(report?.rtt_ms);
  const streams = reportStreams(report);
  if (rtt === null || streams === null || streams.length === 0) return null;
  const own = streams.find((s) => s.own === true);
  if (own !== undefined) {
    const target = finite(own.target_ms);
    return target === null ? null : rtt + target + (finite(own.codec_ms) ?? 0);
  }
  const targets = streams.map((s) => finite(s.target_ms)).filter((v): v is number => v !== null);
  if (targets.length === 0) return null;
  const codecs = streams.map((s) => finite(s.codec_ms) ?? 0);
  return rtt + median(targets) + median(codecs);
}

export function noInput(state: EngineState | null): boolean {
  return state?.no_input === true;
}

export function micPending(state: EngineState | null): boolean {
  return state?.mic_pending === true;
}
