// The monitor mix as the page models it: the channel rows and their order,
// the members the strips show, whether a member's sound comes through, and
// the batching of the "mixer_change" usage report. Pure functions of the
// engine's state (and, without the engine, of the prototype's own mix).
import type {EngineState} from "../bridge/bridge";
import type {Clock, TimerId} from "../core/clock";
import {isBlocked, memberLabel, ownDisplayName, ownMember, seatOf, type StoreView} from "../core/derived";
import {finite, memberId, members, record, roomState, text, type RoomMember} from "../core/snapshot";
import {decodeLook} from "../look/look";
import type {ChannelKind, ChannelRow, ChannelSettings, DirectionQuality, MixerMember, MixerTrack, RoomSpace} from "./mixer_types";

export const METRONOME_NAME = "節拍器";
export const BACKING_NAME = "伴奏";
export const MIXER_CHANGE_EVENT = "mixer_change";
/** The usage report waits this long after the last change, so a drag reports once. */
export const MIXER_CHANGE_DELAY_MS = 2000;

export const DEFAULT_CHANNEL: Readonly<ChannelSettings> = Object.freeze({db: 0, mute: false, solo: false, pan: 0, hicut: 0});
export const DEFAULT_SPACE: Readonly<RoomSpace> = Object.freeze({auto_pan: true, reverb: 0});

/** The mix kept by the page itself while there is no engine. */
export interface PrototypeMix {
  channels: Map<string, ChannelSettings>;
  masterDb: number;
  masterMute: boolean;
  space: RoomSpace;
}

export function prototypeMix(): PrototypeMix {
  return {channels: new Map(), masterDb: 0, masterMute: false, space: {...DEFAULT_SPACE}};
}

/** A channel's settings as the engine wrote them; a part of another type reads as its default. */
export function readChannel(value: unknown): ChannelSettings {
  const r = record(value);
  return {
    db: finite(r?.db) ?? DEFAULT_CHANNEL.db,
    mute: r?.mute === true,
    solo: r?.solo === true,
    pan: finite(r?.pan) ?? DEFAULT_CHANNEL.pan,
    hicut: finite(r?.hicut) ?? DEFAULT_CHANNEL.hicut,
  };
}

export function readSpace(value: unknown): RoomSpace {
  const r = record(value);
  return {auto_pan: typeof r?.auto_pan === "boolean" ? r.auto_pan : DEFAULT_SPACE.auto_pan, reverb: finite(r?.reverb) ?? DEFAULT_SPACE.reverb};
}

const CHANNEL_PARTS: Record<keyof ChannelSettings, "number" | "boolean"> = {db: "number", mute: "boolean", solo: "boolean", pan: "number", hicut: "number"};

/**
 * Only the parts a channel has, each of its type and a finite number: a
 * slider's NaN would travel as null (which the engine reads as "unchanged")
 * while the local copy showed it.
 */
export function cleanChanges<T extends object>(changes: Partial<T>, parts: Record<string, "number" | "boolean"> = CHANNEL_PARTS): Partial<T> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(changes)) {
    const kind = parts[key];
    if (kind === "boolean" && typeof value === "boolean") out[key] = value;
    if (kind === "number" && typeof value === "number" && Number.isFinite(value)) out[key] = value;
  }
  return out as Partial<T>;
}

export const SPACE_PARTS: Record<keyof RoomSpace | "hear_self", "number" | "boolean"> = {auto_pan: "boolean", reverb: "number", hear_self: "boolean"};

/** The settings paired with `source` in the state's `channels`, else the defaults. */
export function channelOf(state: EngineState | null, source: number): ChannelSettings {
  const channels = state?.channels;
  if (Array.isArray(channels)) {
    for (const entry of channels) if (Array.isArray(entry) && entry[0] === source) return readChannel(entry[1]);
  }
  return {...DEFAULT_CHANNEL};
}

export function isMetronome(member: RoomMember): boolean {
  return member.metronome === true;
}

export function isBacking(member: RoomMember): boolean {
  return record(member.pgm) !== null;
}

function kindOf(member: RoomMember): ChannelKind {
  return isMetronome(member) ? "metronome" : isBacking(member) ? "backing" : "member";
}

const KIND_ORDER: Record<ChannelKind, number> = {member: 0, backing: 1, metronome: 2};

function memberName(member: RoomMember): string {
  return text(member.name) ?? `編號 ${member.id}`;
}

/** The room's members as records with an id; anything else in the list is passed over. */
function listed(state: EngineState | null): RoomMember[] {
  return (members(roomState(state)) ?? []).filter((m): m is RoomMember => record(m) !== null && memberId(m.id) !== null);
}

/**
 * The engine's channel rows: every member but me, the metronome only while
 * the room's metronome runs, blocked members left out (never the metronome or
 * a backing track); members, then backing tracks, then the metronome, each by id.
 */
export function engineChannelRows(store: StoreView, state: EngineState | null = store.state): ChannelRow[] {
  const room = roomState(state);
  if (room === null) return [];
  const you = memberId(room.you);
  const metronomeOn = record(room.metronome)?.on === true;
  const rows: ChannelRow[] = [];
  for (const m of listed(state)) {
    if (m.id === you) continue;
    const kind = kindOf(m);
    if (kind === "metronome" && !metronomeOn) continue;
    if (kind === "member" && isBlocked(store, m, state)) continue;
    rows.push({key: String(m.id), kind, name: kind === "metronome" ? METRONOME_NAME : memberName(m), settings: channelOf(state, m.id), pgm: record(m.pgm)});
  }
  return rows.sort((a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind] || Number(a.key) - Number(b.key));
}

/** The prototype's rows: the scene's other characters by name, then its backing track and metronome when they sound. */
export function prototypeChannelRows(others: readonly string[], mix: PrototypeMix, backing: boolean, metronome: boolean): ChannelRow[] {
  const row = (key: string, kind: ChannelKind): ChannelRow => ({key, kind, name: key, settings: {...(mix.channels.get(key) ?? DEFAULT_CHANNEL)}, pgm: null});
  const rows = others.map((name) => row(name, "member"));
  if (backing) rows.push(row(BACKING_NAME, "backing"));
  if (metronome) rows.push(row(METRONOME_NAME, "metronome"));
  return rows;
}

/**
 * Whether a member's sound reaches me: a backing track I play, while the
 * engine's player plays; anyone else while a stream from them arrives and is
 * not paused.
 */
export function soundFlowing(state: EngineState | null, id: number): boolean {
  const room = roomState(state);
  const member = listed(state).find((m) => m.id === id);
  const pgm = record(member?.pgm);
  if (pgm !== null && memberId(pgm.of) !== null && memberId(pgm.of) === memberId(room?.you)) return record(state?.pgm)?.playing === true;
  const streams = record(state?.report)?.streams;
  if (!Array.isArray(streams)) return false;
  return streams.some((s) => {
    const stream = record(s);
    return stream !== null && stream.source === id && stream.own !== true && stream.paused !== true;
  });
}

function direction(value: unknown): DirectionQuality | null {
  const r = record(value);
  if (r === null) return null;
  const out: DirectionQuality = {};
  for (const key of ["lost_pct", "late_pct", "jitter_ms"] as const) {
    const v = finite(r[key]);
    if (v !== null) out[key] = v;
  }
  return out;
}

function qualityOf(state: EngineState | null, id: number | null): {up: DirectionQuality | null; down: DirectionQuality | null} {
  const list = state?.quality;
  const entry = id === null || !Array.isArray(list) ? null : (list.map(record).find((q) => q !== null && q.id === id) ?? null);
  return {up: direction(entry?.up), down: direction(entry?.down)};
}

/** The band the strips show: me first, then the other players by id (no metronome, backing track, blocked member or listener). */
export function engineMixerMembers(store: StoreView, state: EngineState | null = store.state): MixerMember[] {
  const room = roomState(state);
  if (room === null) return [];
  const you = memberId(room.you);
  const own = ownMember(store, state);
  const ownLook = text(state?.look) ?? "";
  const me: MixerMember = {
    id: "me",
    account: text(own?.account) ?? text(record(state?.account)?.account_id),
    gm: own?.gm === true,
    name: own ? memberLabel(store, own, {}, state) : ownDisplayName(store, state),
    stripName: own ? memberLabel(store, own, {pick: false}, state) : ownDisplayName(store, state),
    look: ownLook,
    instrument: decodeLook(ownLook).instrument ?? null,
    sound: true,
    muted: false,
    solo: false,
    lost: false,
    selfMuted: state?.muted === true,
    echoPaused: state?.echo_paused === true,
    hidden: room.hidden === true,
    net: own?.net ?? null,
    geo: own?.geo ?? null,
    ...qualityOf(state, you),
  };
  const looks = record(state?.looks);
  const others = listed(state)
    .filter((m) => m.id !== you && !isMetronome(m) && !isBacking(m) && !isBlocked(store, m, state) && seatOf(m) === "player")
    .sort((a, b) => a.id - b.id)
    .map((m): MixerMember => {
      const look = text(looks?.[String(m.id)]) ?? "";
      const channel = channelOf(state, m.id);
      return {
        id: m.id,
        account: text(m.account),
        gm: m.gm === true,
        name: memberLabel(store, m, {}, state),
        stripName: memberLabel(store, m, {pick: false}, state),
        look,
        instrument: decodeLook(look).instrument ?? null,
        sound: soundFlowing(state, m.id),
        muted: channel.mute,
        solo: channel.solo,
        lost: m.lost === true,
        selfMuted: m.muted === true,
        echoPaused: m.echo_paused === true,
        hidden: false,
        net: m.net ?? null,
        geo: m.geo ?? null,
        ...qualityOf(state, m.id),
      };
    });
  return [me, ...others];
}

/** The usage track of a source: what kind of channel it is. */
export function trackOf(rows: readonly ChannelRow[], source: string): MixerTrack {
  return rows.find((r) => r.key === source)?.kind ?? "member";
}

/**
 * "mixer_change" batched: each track named once, in the order first used,
 * reported 2 s after the last change (or at once on flush).
 */
export class MixerChangeBatch {
  private readonly tracks: MixerTrack[] = [];
  private timer: TimerId | null = null;

  constructor(
    private readonly clock: Clock,
    private readonly report: (name: string, params: Record<string, unknown>) => void,
  ) {}

  queue(track: MixerTrack): void {
    if (!this.tracks.includes(track)) this.tracks.push(track);
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.flush();
    }, MIXER_CHANGE_DELAY_MS);
  }

  flush(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    if (this.tracks.length === 0) return;
    const track = this.tracks.join(",");
    this.tracks.length = 0;
    this.report(MIXER_CHANGE_EVENT, {track});
  }
}
