// The mixer's level meters: what each meter shows, falling smoothly between
// the engine's updates and holding a clip for a second, and the members' level
// bars that the audience sees over the players' figures. Pure: the caller
// gives the time and the engine state.
import type {EngineState} from "../bridge/bridge";
import {finite} from "../core/snapshot";
import {loudestInput, type LevelSnapshot} from "../world/animations";
import type {MemberBar} from "./mixer_types";

export const METER_FLOOR_DB = -60;
/** A level at or above this counts as clipping (−1 dB is, −1.1 dB is not). */
export const CLIP_DB = -1.05;
export const CLIP_HOLD_MS = 1000;
/** How fast a shown level falls once its source goes quiet. */
export const RELEASE_DB_PER_S = 20;
/** A member's bar level counts this long after it arrived (seven meters events). */
export const BAR_FRESH_MS = 700;

export const METER_COLOURS = {
  green: "#86ae70",
  orange: "#ee9a3a",
  red: "#dd473b",
  track: "#5a564c",
  edge: "#16161d",
} as const;

/** The master keys, whose clip holds the strip shows. */
export const MASTER_KEYS = ["master", "live-master"] as const;

export function meterFill(dB: number): number {
  return Math.min(1, Math.max(0, (dB - METER_FLOOR_DB) / -METER_FLOOR_DB));
}

export function meterColour(dB: number, clip: boolean): string {
  if (clip || dB >= -3) return METER_COLOURS.red;
  return dB < -12 ? METER_COLOURS.green : METER_COLOURS.orange;
}

const clips = (dB: number): boolean => dB >= CLIP_DB;

export class MeterStore {
  private readonly shown = new Map<string, number>();
  private lastFrame: number | null = null;
  private lastState: EngineState | null = null;
  private room: unknown = undefined;
  private readonly clipUntil = new Map<string, number>();
  private readonly bars = new Map<number, {dB: number; at: number}>();
  private readonly barClipUntil = new Map<number, number>();

  /**
   * One frame at `now`: every shown level falls by the time since the last
   * frame; a change of room (or no state) drops the clips and bars; a state
   * object not seen before raises each meter to its new level when higher.
   */
  advance(now: number, state: EngineState | null): void {
    const elapsed = this.lastFrame === null ? 0 : Math.max(0, now - this.lastFrame);
    this.lastFrame = now;
    if (elapsed > 0) {
      const fall = (RELEASE_DB_PER_S * elapsed) / 1000;
      for (const [key, dB] of this.shown) this.shown.set(key, Math.max(METER_FLOOR_DB, dB - fall));
    }
    const room = state === null ? undefined : state.room_id;
    if (state === null || room !== this.room) {
      this.room = room;
      this.clipUntil.clear();
      this.bars.clear();
      this.barClipUntil.clear();
    }
    if (state === null || state === this.lastState) return;
    this.lastState = state;
    const streams = state.stream_levels;
    if (Array.isArray(streams)) {
      for (const entry of streams) {
        if (Array.isArray(entry) && finite(entry[0]) !== null) this.raise(String(entry[0]), finite(entry[1]), now, false);
      }
    }
    this.raise("master", finite(state.monitor_level), now, true);
    this.raise("live-master", finite(state.live_level), now, true);
    this.raise("me", loudestInput(state as LevelSnapshot), now, false);
  }

  private raise(key: string, dB: number | null, now: number, holdsClip: boolean): void {
    if (dB === null) return;
    if (dB > this.level(key)) this.shown.set(key, Math.max(METER_FLOOR_DB, dB));
    if (holdsClip && clips(dB)) this.clipUntil.set(key, now + CLIP_HOLD_MS);
  }

  /**
   * A meters event's `stream_levels` at `now`: while the member listens as
   * audience they become the members' bar levels (silence, null, keeps the
   * last); otherwise the bars and their clips go.
   */
  takeStreamLevels(levels: unknown, now: number, listening: boolean): void {
    if (!listening || !Array.isArray(levels)) {
      this.bars.clear();
      this.barClipUntil.clear();
      return;
    }
    const present = new Set<number>();
    for (const entry of levels) {
      if (!Array.isArray(entry)) continue;
      const id = finite(entry[0]);
      if (id === null) continue;
      present.add(id);
      const dB = finite(entry[1]);
      if (dB === null) continue;
      this.bars.set(id, {dB, at: now});
      if (clips(dB)) this.barClipUntil.set(id, now + CLIP_HOLD_MS);
    }
    for (const id of this.barClipUntil.keys()) if (!present.has(id)) this.barClipUntil.delete(id);
  }

  /** The shown level of a key in dB (floor −60). */
  level(key: string): number {
    return this.shown.get(key) ?? METER_FLOOR_DB;
  }

  /** Whether the key's clip hold reaches past the last frame. */
  clip(key: string): boolean {
    return this.lastFrame !== null && (this.clipUntil.get(key) ?? -Infinity) > this.lastFrame;
  }

  /** The member's bar at `now` from a level that is still fresh; null without one. */
  memberBar(id: number, now: number): MemberBar | null {
    const bar = this.bars.get(id);
    if (bar === undefined || now - bar.at >= BAR_FRESH_MS) return null;
    const clip = (this.barClipUntil.get(id) ?? -Infinity) > now;
    return {fill: clip ? 1 : meterFill(bar.dB), clip, dB: bar.dB};
  }
}

export const BAR_SEGMENTS = 28;
export const BAR_WIDTH = BAR_SEGMENTS + 2;
export const BAR_HEIGHT = 5;

/** What the bar drawing uses of a 2D context. */
export type BarContext = Pick<CanvasRenderingContext2D, "fillStyle" | "fillRect" | "save" | "restore" | "setTransform">;

/**
 * A member's level bar of 30 × 5 dots (28 segments of 1 × 3 inside a one-dot
 * edge), each dot max(1, round(scale × base)) canvas dots, centred on x and
 * kept inside 0 … maxX; (x, y) are in units of `base` canvas dots, maxX in
 * canvas dots. Drawn on whole canvas dots, whatever the context's transform.
 */
export function drawMemberBar(ctx: BarContext, base: number, x: number, y: number, scale: number, bar: MemberBar | null, maxX: number): void {
  const dot = Math.max(1, Math.round(scale * base));
  const width = BAR_WIDTH * dot;
  const left = Math.max(0, Math.min(Math.round(x * base) - Math.floor(width / 2), Math.floor(maxX) - width));
  const top = Math.round(y * base);
  const fill = bar?.fill ?? 0;
  ctx.save();
  try {
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = METER_COLOURS.edge;
    ctx.fillRect(left, top, width, BAR_HEIGHT * dot);
    for (let i = 0; i < BAR_SEGMENTS; i++) {
      const lit = bar !== null && i / BAR_SEGMENTS < fill;
      const middle = METER_FLOOR_DB + ((i + 0.5) / BAR_SEGMENTS) * -METER_FLOOR_DB;
      ctx.fillStyle = lit ? meterColour(middle, bar.clip) : METER_COLOURS.track;
      ctx.fillRect(left + (1 + i) * dot, top + dot, dot, 3 * dot);
    }
  } finally {
    ctx.restore();
  }
}
