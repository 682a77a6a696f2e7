import type {Clock, TimerId} from "../core/clock";
import {finite, record} from "../core/snapshot";

// The room's shared metronome as the page keeps it: a local copy of the
// settings and a beat clock, so the pendulum swings and the panel lights the
// beat without waiting for the engine; and tap tempo. Pure: the clock, the
// engine's commands and the reports come in.

export const BPM_MIN = 30;
export const BPM_MAX = 300;
export const BPM_DEFAULT = 120;
export const BEATS_MIN = 1;
export const BEATS_MAX = 12;

/** A tap series keeps its last taps; a longer pause starts a new one. */
export const TAP_KEEP = 8;
export const TAP_PAUSE_MS = 2000;

export const METRONOME_TRACK = "metronome";

export interface MetronomeSettings {
  on: boolean;
  bpm: number;
  /** 1: quarter notes, 2: eighth notes. */
  subdivision: number;
  beats: number;
  /** Bit k set: beat k + 1 is accented. */
  accents: number;
}

export type MetronomeChange = Partial<MetronomeSettings> & {own?: boolean; beat_one_ago_ms?: number};

export interface BeatPosition {
  /** 0-based beat of the bar. */
  beat: number;
  /** The second half of an eighth-note beat. */
  offBeat: boolean;
}

export interface Keeper {
  you: boolean;
  name: string;
}

export const clampBpm = (bpm: number): number => Math.min(BPM_MAX, Math.max(BPM_MIN, bpm));
export const clampBeats = (beats: number): number => Math.min(BEATS_MAX, Math.max(BEATS_MIN, Math.round(beats)));
export const accentMask = (beats: number): number => (1 << clampBeats(beats)) - 1;

/**
 * The engine's settings as its click reads them: tempo 30–300 (a non-number
 * leaves the tempo as it was), subdivision 1–2, beats 1–12 and the accents
 * masked to the beats. A bar of 0 beats cannot reach the beat clock.
 */
export function engineSettings(value: unknown, current: MetronomeSettings): MetronomeSettings {
  const m = record(value) ?? {};
  const bpm = finite(m.bpm);
  const sub = finite(m.subdivision);
  const beats = finite(m.beats);
  const outBeats = beats === null ? current.beats : clampBeats(beats);
  const accents = finite(m.accents);
  return {
    on: m.on === true,
    bpm: bpm === null ? current.bpm : clampBpm(bpm),
    subdivision: sub === null ? current.subdivision : Math.min(2, Math.max(1, Math.round(sub))),
    beats: outBeats,
    accents: (accents === null ? current.accents : Math.max(0, Math.trunc(accents))) & accentMask(outBeats),
  };
}

export interface MetronomeDeps {
  clock: Clock;
  /** The page talks to an engine (else it runs the metronome alone: prototype mode). */
  engine(): boolean;
  /** `metronome.set` through the bridge's "/api/metronome". */
  send(changes: MetronomeChange): Promise<unknown>;
  notice(text: string): void;
  report(name: string, params: Record<string, unknown>): void;
  /** A game master present hidden: may stop a running metronome, not start one. */
  hiddenGm(): boolean;
}

function messageOf(e: unknown): string {
  if (e instanceof Error && e.message !== "") return e.message;
  return typeof e === "string" && e !== "" ? e : "沒有成功,等一下再試";
}

export class Metronome implements MetronomeSettings {
  on = false;
  bpm = BPM_DEFAULT;
  subdivision = 1;
  beats = 4;
  accents = 1;
  /** The local time of a beat one. */
  startedAt = 0;

  constructor(private readonly deps: MetronomeDeps) {}

  settings(): MetronomeSettings {
    return {on: this.on, bpm: this.bpm, subdivision: this.subdivision, beats: this.beats, accents: this.accents};
  }

  applyLocal(changes: Partial<MetronomeSettings>, msSinceBeatOne: number): void {
    const next = {...this.settings(), ...changes};
    this.on = next.on;
    this.bpm = clampBpm(finite(next.bpm) ?? this.bpm);
    this.subdivision = next.subdivision === 2 ? 2 : 1;
    this.beats = clampBeats(finite(next.beats) ?? this.beats);
    this.accents = Math.max(0, Math.trunc(finite(next.accents) ?? 0)) & accentMask(this.beats);
    this.startedAt = this.deps.clock.now() - msSinceBeatOne;
  }

  /** The room's settings (`room_state.metronome`) with the engine's beat age, when it gave one. */
  applyEngine(value: unknown, msSinceBeatOne: number | null): void {
    if (record(value) === null) return;
    const next = engineSettings(value, this.settings());
    const changed =
      next.on !== this.on || next.bpm !== this.bpm || next.subdivision !== this.subdivision || next.beats !== this.beats || next.accents !== this.accents;
    if (changed) Object.assign(this, next);
    const now = this.deps.clock.now();
    if (msSinceBeatOne !== null && Number.isFinite(msSinceBeatOne) && this.on) this.startedAt = now - Math.max(0, msSinceBeatOne);
    else if (changed) this.startedAt = now;
  }

  send(changes: MetronomeChange): void {
    if (!this.deps.engine()) {
      const {own: _own, beat_one_ago_ms: ago, ...settings} = changes;
      this.applyLocal(settings, finite(ago) ?? 0);
      return;
    }
    this.deps.send(changes).catch((e: unknown) => this.deps.notice(messageOf(e)));
  }

  mayControl(): boolean {
    return this.on || !this.deps.hiddenGm();
  }

  toggle(from: "sidebar" | "panel"): void {
    const start = !this.on;
    if (start && !this.mayControl()) return;
    this.send(start ? {on: true, own: true} : {on: false});
    this.deps.report("metronome_toggle", {on: start, from});
  }

  beatPosition(now: number): BeatPosition | null {
    if (!this.on) return null;
    const beats = Math.max(1, this.beats);
    const t = Math.max(0, ((now - this.startedAt) / 1000) * (this.bpm / 60));
    if (!Number.isFinite(t)) return null;
    return {beat: Math.floor(t) % beats, offBeat: this.subdivision === 2 && t - Math.floor(t) >= 0.5};
  }
}

/** Who keeps the beat of a running room metronome: its owner (`of`), or none (the server). */
export function keeperOf(metronome: unknown, you: number | null, nameOf: (id: number) => string | null): Keeper | null {
  const m = record(metronome);
  if (m?.on !== true) return null;
  const of = finite(m.of);
  if (of === null) return null;
  if (you !== null && of === you) return {you: true, name: "你"};
  return {you: false, name: nameOf(of) ?? "團員"};
}

export interface TapperDeps {
  clock: Clock;
  engine(): boolean;
  /** The `tap` command through "/api/tap". */
  tap(track: string): Promise<unknown>;
  report(name: string, params: Record<string, unknown>): void;
  tempo(bpm: number): void;
}

export class Tapper {
  taps: number[] = [];
  private finishTimer: TimerId | null = null;

  constructor(
    readonly track: string,
    private readonly deps: TapperDeps,
  ) {}

  tap(time: number): void {
    const last = this.taps[this.taps.length - 1];
    if (last !== undefined && time - last > TAP_PAUSE_MS) {
      this.finish();
      this.taps = [];
    }
    this.taps.push(time);
    if (this.taps.length > TAP_KEEP) this.taps.splice(0, this.taps.length - TAP_KEEP);
    if (this.deps.engine()) this.deps.tap(this.track).catch(() => undefined);
    const tempo = this.tempoOf();
    if (tempo === null) return;
    this.deps.tempo(tempo);
    if (this.finishTimer !== null) this.deps.clock.clearTimeout(this.finishTimer);
    this.finishTimer = this.deps.clock.setTimeout(() => this.finish(), TAP_PAUSE_MS);
  }

  finish(): void {
    if (this.finishTimer === null) return;
    this.deps.clock.clearTimeout(this.finishTimer);
    this.finishTimer = null;
    this.deps.report("tap_tempo", {track: this.track});
  }

  tempoOf(): number | null {
    const n = this.taps.length;
    if (n < 2) return null;
    const span = this.taps[n - 1]! - this.taps[0]!;
    if (!(span > 0)) return null;
    return clampBpm(Math.round(60000 / (span / (n - 1))));
  }

  tapping(now: number): boolean {
    const last = this.taps[this.taps.length - 1];
    return last !== undefined && now - last <= TAP_PAUSE_MS;
  }
}

/** The accent buttons' geometry in the panel: width, first x and step for `beats` beats. */
export function accentGeometry(beats: number): {width: number; first: number; step: number} {
  const b = clampBeats(beats);
  const width = Math.min(17, Math.floor((228 - 2 * (b - 1)) / b));
  return {width, first: 128 - Math.floor((b * (width + 2) - 2) / 2), step: width + 2};
}
