import {Generation, type Token} from "../core/generation";
import {ownLatency, reportLatencyTo} from "../core/derived";
import {finite, record, type RoomMember} from "../core/snapshot";
import type {DirectionQuality, Level, RatedMember, ShownLevel, ShownLevels} from "./mixer_types";

// How the room's links are rated: the service's thresholds, each measure's
// raw level, the calm light shown (a problem shows only once it has lasted,
// and clears only after a long enough good spell), the labels under each
// member and the room-wide verdict that the relay, not the members, is at
// fault. Pure: the caller keeps the shown-level state and passes `now`.

export interface LevelBand {
  yellow: number;
  red: number;
}

export interface Thresholds {
  latency_ms: LevelBand;
  loss_pct: LevelBand;
  late_pct: LevelBand;
  /** Seconds a problem must last before it shows. */
  on_s: number;
  /** Seconds of green before a shown problem clears. */
  off_s: number;
}

export const DEFAULT_THRESHOLDS: Thresholds = Object.freeze({
  latency_ms: Object.freeze({yellow: 25, red: 50}),
  loss_pct: Object.freeze({yellow: 0.5, red: 2}),
  late_pct: Object.freeze({yellow: 3, red: 8}),
  on_s: 10,
  off_s: 15,
});

export const LABELS = {
  lost: "斷線",
  both: "上傳、下載都不穩",
  up: "上傳不穩",
  down: "下載不穩",
  tooFar: "延遲太高，會拖拍",
  far: "有點延遲",
  mineHigher: "你這邊延遲比較高",
} as const;

export const VERDICT = "伺服器可能不穩，不是大家的網路";

/** What a /v1/meta answer without usable thresholds is logged as. */
export const UNREADABLE = "/v1/meta 的 signal 缺門檻或不是數字";

const RANK: Readonly<Record<Level, number>> = {green: 0, yellow: 1, red: 2};

/** The worse of two levels; a missing one yields the other. */
export function worse(a: Level | null, b: Level | null): Level | null {
  if (a === null) return b;
  if (b === null) return a;
  return RANK[a] >= RANK[b] ? a : b;
}

/** Worst of a row's latency, up and down. */
export function worstLevel(row: Pick<RatedMember, "latency" | "up" | "down">): Level | null {
  return worse(worse(row.latency, row.up), row.down);
}

/** Green while at most yellow's value, yellow while at most red's. */
export function rateLatency(ms: number | null, t: Thresholds = DEFAULT_THRESHOLDS): Level | null {
  if (ms === null || !Number.isFinite(ms)) return null;
  if (ms <= t.latency_ms.yellow) return "green";
  return ms <= t.latency_ms.red ? "yellow" : "red";
}

/** Green while below yellow's value, yellow while below red's. */
export function rateLoss(value: number | null, band: LevelBand): Level | null {
  if (value === null || !Number.isFinite(value)) return null;
  if (value < band.yellow) return "green";
  return value < band.red ? "yellow" : "red";
}

/** The worse of the loss (as given: the download's is what the others' uploads did not already lose) and the late packets. */
export function rateDirection(direction: unknown, loss: number, t: Thresholds = DEFAULT_THRESHOLDS): Level | null {
  const d = record(direction);
  if (d === null) return null;
  return worse(rateLoss(loss, t.loss_pct), rateLoss(finite(d.late_pct), t.late_pct));
}

const GREEN: ShownLevel = Object.freeze({shown: "green", badSince: null, goodSince: null});

/**
 * The level shown after `raw` at `now` (ms): a problem shows once its spell
 * has lasted on_s (at once while one is already shown, so yellow turns red at
 * once), and green returns only after off_s of green.
 */
export function smooth(previous: ShownLevel | undefined, raw: Level | null, now: number, t: Thresholds = DEFAULT_THRESHOLDS): ShownLevel | null {
  if (raw === null) return null;
  const prev = previous ?? GREEN;
  if (raw === "green") {
    const goodSince = prev.goodSince ?? now;
    return {shown: now - goodSince >= t.off_s * 1000 ? "green" : prev.shown, badSince: null, goodSince};
  }
  const badSince = prev.badSince ?? now;
  const show = prev.shown !== "green" || now - badSince >= t.on_s * 1000;
  return {shown: show ? raw : prev.shown, badSince, goodSince: null};
}

/** A member's quality entry: its up and down directions (null without packets). */
export interface QualityEntry {
  id: number;
  up: DirectionQuality | null;
  down: DirectionQuality | null;
}

export function qualityOf(quality: unknown, id: number): QualityEntry | null {
  if (!Array.isArray(quality)) return null;
  for (const item of quality as unknown[]) {
    const q = record(item);
    if (q !== null && q.id === id) return {id, up: record(q.up) as DirectionQuality | null, down: record(q.down) as DirectionQuality | null};
  }
  return null;
}

/** The metronome's and the backing tracks' entries are streams, not band members. */
export function bandMember(member: RoomMember): boolean {
  return member.metronome !== true && (member.pgm === undefined || member.pgm === null);
}

const lostPct = (d: DirectionQuality | null | undefined): number => finite(d?.lost_pct) ?? 0;

export interface RatingInput {
  members: readonly RoomMember[];
  /** The own member id. */
  you: number | null;
  /** The engine's link report (rtt_ms, streams). */
  report: unknown;
  quality: unknown;
  thresholds: Thresholds;
  now: number;
  previous: ShownLevels;
}

export interface Rating {
  rows: RatedMember[];
  unstable: boolean;
  verdict: string | null;
  /** The other member whose upload loses most, while the own download counts some of it off; null when none. */
  loser: RoomMember | null;
  /** The shown-level state to pass as `previous` next time. */
  state: ShownLevels;
}

/** The own round trip to the relay: the report's, else the own member's. */
export function ownRtt(report: unknown, own: RoomMember | null | undefined): number | null {
  return finite(record(report)?.rtt_ms) ?? finite(own?.rtt_ms);
}

const problem = (level: Level | null): boolean => level !== null && level !== "green";

export function rateMembers(input: RatingInput): Rating {
  const {you, report, quality, thresholds: t, now, previous} = input;
  const band = input.members.filter((m) => m !== null && typeof m === "object" && typeof m.id === "number" && bandMember(m));
  const entries = band.map((m) => ({member: m, lost: m.lost === true, q: qualityOf(quality, m.id)}));
  const state: ShownLevels = new Map();
  // A measure without a reading keeps the light it showed, so a report
  // without a round trip does not clear a shown problem; the spells it was
  // timing start again, as the gap says nothing of them.
  const shownOf = (key: string, raw: Level | null): Level | null => {
    const before = previous.get(key);
    const next = smooth(before, raw, now, t);
    const kept = next ?? (before === undefined ? undefined : {shown: before.shown, badSince: null, goodSince: null});
    if (kept !== undefined) state.set(key, kept);
    return next === null ? null : next.shown;
  };

  const rows: RatedMember[] = entries.map(({member, lost, q}) => {
    const others = entries.filter((e) => e.member !== member && !e.lost && e.q?.up != null);
    const othersUp = others.length === 0 ? 0 : others.reduce((sum, e) => sum + lostPct(e.q!.up), 0) / others.length;
    const down = lost ? null : (q?.down ?? null);
    const downLost = down !== null ? Math.max(0, lostPct(down) - othersUp) : 0;
    const downDeducted = down !== null ? lostPct(down) - downLost : 0;
    const me = member.id === you;
    const ms = lost ? null : me ? ownLatency(report) : reportLatencyTo(report, member);
    const raw = {
      latency: rateLatency(ms, t),
      up: lost ? null : rateDirection(q?.up, lostPct(q?.up), t),
      down: lost ? null : rateDirection(down, downLost, t),
    };
    return {
      id: member.id,
      me,
      ms,
      latency: shownOf(`${member.id}:latency`, raw.latency),
      up: shownOf(`${member.id}:up`, raw.up),
      down: shownOf(`${member.id}:down`, raw.down),
      raw,
      downLost,
      downDeducted,
      labels: [],
      lost,
    };
  });

  const live = entries.filter((e) => !e.lost);
  const showing = rows.filter((r) => !r.lost && (r.up !== null || r.down !== null));
  const unstable =
    live.filter((e) => e.q?.up != null).length >= 2 && showing.length > 0 && showing.every((r) => problem(r.up) || problem(r.down));

  // Whose round trip is longer decides who is far: compared only when both are known.
  const own = band.find((m) => m.id === you);
  const mine = ownRtt(report, own);
  const latencyLabel = new Map<number, string>();
  let mineHigher = false;
  for (const row of rows) {
    if (row.me || row.lost || !problem(row.latency)) continue;
    const theirs = finite(band.find((m) => m.id === row.id)?.rtt_ms);
    if (theirs === null || mine === null) continue;
    if (theirs > mine) latencyLabel.set(row.id, row.latency === "red" ? LABELS.tooFar : LABELS.far);
    else if (mine > theirs) mineHigher = true;
  }
  for (const row of rows) {
    if (row.lost) {
      row.labels.push(LABELS.lost);
      continue;
    }
    if (!unstable) {
      if (problem(row.up) && problem(row.down)) row.labels.push(LABELS.both);
      else if (problem(row.up)) row.labels.push(LABELS.up);
      else if (problem(row.down)) row.labels.push(LABELS.down);
    }
    const far = row.me ? (mineHigher ? LABELS.mineHigher : undefined) : latencyLabel.get(row.id);
    if (far !== undefined) row.labels.push(far);
  }

  let loser: RoomMember | null = null;
  let worst = 0;
  for (const e of live) {
    if (e.member.id === you || e.q?.up == null) continue;
    const pct = lostPct(e.q.up);
    if (pct > worst) {
      worst = pct;
      loser = e.member;
    }
  }
  return {rows, unstable, verdict: unstable ? VERDICT : null, loser, state};
}

// ---- the service's thresholds -------------------------------------------

function levelBand(value: unknown): LevelBand | null {
  const b = record(value);
  const yellow = finite(b?.yellow);
  const red = finite(b?.red);
  return yellow === null || red === null ? null : {yellow, red};
}

/** GET "/v1/meta"'s thresholds, or null when its `signal` lacks any of them. */
export function readThresholds(reply: unknown): Thresholds | null {
  const signal = record(record(reply)?.signal);
  const latency = levelBand(signal?.latency_ms);
  const loss = levelBand(signal?.loss_pct);
  const late = levelBand(signal?.late_pct);
  const on = finite(signal?.on_s);
  const off = finite(signal?.off_s);
  if (latency === null || loss === null || late === null || on === null || off === null) return null;
  return {latency_ms: latency, loss_pct: loss, late_pct: late, on_s: on, off_s: off};
}

/**
 * The thresholds in use: the defaults until the service's arrive, asked for
 * once per sign-in. A failed or unreadable answer keeps the defaults and is
 * not asked again before the next sign-in (asking every second would only
 * load the service); an answer to an ask made before a sign-out is dropped.
 */
export class ThresholdLoader {
  thresholds: Thresholds = DEFAULT_THRESHOLDS;
  loaded = false;
  loading = false;
  failed = false;
  private readonly generation = new Generation();

  constructor(private readonly fetchMeta: () => Promise<unknown>) {}

  /** Every second. `shell`: the engine can pass requests on. */
  tick(signedIn: boolean, shell: boolean, onError?: (error: unknown) => void): void {
    if (!signedIn) {
      this.reset();
      return;
    }
    if (this.loaded || this.loading || this.failed || !shell) return;
    this.loading = true;
    const token = this.generation.next();
    let asked: Promise<unknown>;
    try {
      asked = this.fetchMeta();
    } catch (e) {
      asked = Promise.reject(e);
    }
    asked.then(
      (reply) => {
        const thresholds = readThresholds(reply);
        if (this.settle(token, thresholds) && thresholds === null) onError?.(new Error(UNREADABLE));
      },
      (error: unknown) => {
        if (this.settle(token, null)) onError?.(error);
      },
    );
  }

  /** Back to the defaults; an ask still running is dropped when it answers. */
  reset(): void {
    if (this.loaded || this.loading) this.generation.reset();
    this.thresholds = DEFAULT_THRESHOLDS;
    this.loaded = false;
    this.loading = false;
    this.failed = false;
  }

  // Whether the answer was still wanted.
  private settle(token: Token, thresholds: Thresholds | null): boolean {
    if (!this.generation.current(token)) return false;
    this.loading = false;
    if (thresholds !== null) {
      this.thresholds = thresholds;
      this.loaded = true;
    } else {
      this.failed = true;
    }
    return true;
  }
}
