// Loudness drives the "play" animation: the member's level read from the last
// merged engine state, the sampler that keeps that state with its time, the
// per-walker motion, and the one function the frame loop asks what to draw.
import type {EngineState} from "../bridge/bridge";
import {finite, members, memberId as readMemberId, record, roomState} from "../core/snapshot";
import type {CharacterManifest, PackRole} from "./manifest";

/** dB at and above which a member counts as playing. */
export const LOUD_DB = -45;
/** How long a loud sample keeps the member playing. */
export const HOLD_MS = 180;
/** A sample older than this is stale: walkers only walk or stand. */
export const FRESH_MS = 700;

function inRoom(state: EngineState | null): boolean {
  return state !== null && state.in_room === true && roomState(state) !== null;
}

/** The channels being sent, numbered from 1: `inputs`, or the single `input`. */
function sentChannels(state: EngineState): number[] {
  if (Array.isArray(state.inputs)) return state.inputs.filter((c): c is number => Number.isInteger(c));
  const one = finite(state.input);
  return one !== null && Number.isInteger(one) ? [one] : [];
}

/** The member's level in dB, or null when it does not count as sounding. */
export function memberLevel(state: EngineState | null, memberId: number, own: boolean): number | null {
  if (state === null || !inRoom(state)) return null;
  const room = roomState(state)!;
  const list = members(room) ?? [];
  if (own) {
    if (state.audio_on !== true || state.muted === true || state.echo_paused === true || state.audience_view === true) return null;
    const me = list.find((m) => readMemberId(m.id) === memberId);
    if (me?.seat === "audience") return null;
    const levels = Array.isArray(state.input_levels) ? state.input_levels : [];
    let loudest: number | null = null;
    for (const channel of sentChannels(state)) {
      const db = finite(levels[channel - 1]);
      if (db !== null && (loudest === null || db > loudest)) loudest = db;
    }
    return loudest;
  }
  const member = list.find((m) => readMemberId(m.id) === memberId);
  if (member === undefined) return null;
  if (member.metronome === true || finite(member.metronome_of) !== null || record(member.pgm) !== null) return null;
  if (member.muted === true || member.echo_paused === true || member.lost === true) return null;
  if (!Array.isArray(state.stream_levels)) return null;
  for (const pair of state.stream_levels) {
    if (Array.isArray(pair) && readMemberId(pair[0]) === memberId) return finite(pair[1]);
  }
  return null;
}

export interface Motion {
  until: number;
  since: number;
  role: PackRole;
  step: number;
  elapsed: number;
}

/** A walker's role this frame, from its last motion and the member's level. */
export function nextMotion(
  previous: Motion | undefined,
  now: number,
  db: number | null,
  fresh: boolean,
  moving: boolean,
  step: number,
  threshold = LOUD_DB,
): Motion {
  if (!fresh) return {until: -Infinity, since: now, role: moving ? "walk" : "idle", step, elapsed: 0};
  const loud = db !== null && Number.isFinite(db) && db >= threshold;
  const before = previous?.until ?? -Infinity;
  const holding = before > now;
  const until = loud ? now + HOLD_MS : before;
  const since = loud && !holding ? now : (previous?.since ?? now);
  const role: PackRole = moving ? "walk" : until > now ? "play" : "idle";
  return {until, since, role, step, elapsed: now - since};
}

/** "{room}|{own member id}" while in a room, else null. */
export function roomKeyOf(state: EngineState | null): string | null {
  if (!inRoom(state)) return null;
  const you = readMemberId(roomState(state)!.you);
  return `${String(state!.room ?? "")}|${you ?? ""}`;
}

export class MotionSampler {
  lastSample: EngineState | null = null;
  receivedAt = -Infinity;
  roomKey: string | null = null;
  readonly motions = new Map<number, Motion>();

  /** Every merged "state" and "meters" comes here; a new room or own id starts afresh. */
  sampleMotion(state: EngineState, now: number): void {
    const key = roomKeyOf(state);
    if (key !== this.roomKey) {
      this.roomKey = key;
      this.lastSample = null;
      this.receivedAt = -Infinity;
      this.motions.clear();
    }
    // Each merge is a new object, so the sample keeps the levels it came with.
    this.lastSample = state;
    this.receivedAt = now;
  }
}

export interface ActorFrameInput {
  sampler: MotionSampler;
  /** The page's current engine state. */
  state: EngineState | null;
  /** The room scene is showing and the page is live. */
  roomShown: boolean;
  live: boolean;
  memberId: number;
  own: boolean;
  moving: boolean;
  /** The walker's frame counter. */
  step: number;
  now: number;
  pack: CharacterManifest;
}

export interface ActorFrame {
  action: string;
  elapsed: number;
  motion: Motion;
}

const CURRENT_KEYS = ["in_room", "audio_on", "muted", "echo_paused", "room_state", "inputs", "input"] as const;

/** What a pack walker shows this frame: the action and the elapsed time to draw it at. */
export function packActorFrame(input: ActorFrameInput): ActorFrame {
  const {sampler, state, now, pack} = input;
  const sample = sampler.lastSample;
  const fresh =
    input.roomShown &&
    input.live &&
    state !== null &&
    inRoom(state) &&
    sample !== null &&
    roomKeyOf(state) === sampler.roomKey &&
    now - sampler.receivedAt < FRESH_MS;
  let db: number | null = null;
  if (fresh) {
    const combined: EngineState = {...sample};
    for (const key of CURRENT_KEYS) combined[key] = state![key];
    db = memberLevel(combined, input.memberId, input.own);
  }
  const motion = nextMotion(sampler.motions.get(input.memberId), now, db, fresh, input.moving, input.step);
  sampler.motions.set(input.memberId, motion);
  const action = pack.roles[motion.role];
  const frameMs = pack.actions[action]?.frameMs ?? 0;
  const elapsed = motion.role === "walk" ? input.step * frameMs : motion.role === "play" ? motion.elapsed : 0;
  return {action, elapsed, motion};
}
