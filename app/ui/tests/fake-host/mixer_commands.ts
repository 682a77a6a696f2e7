// The engine's mix commands: mixer.channel, mixer.master, mixer.space and
// live.mix, read and refused in the engine's words and written into the
// snapshot as the engine writes them (the strip's values in its mix word:
// whole dB, pan in hundredths, the hi-cut 0 … 100). And a meters ticker: the
// levels of every stream, the monitor, the live mix and the inputs, moving
// every 100 ms on the test's clock.
import {describeValue, EngineRefusal, readArgs} from "./engine_words";
import type {FakeHost, FakeTimers} from "./fake_host";
import type {Json} from "./snapshot";

export const MIXER_WORDS = {
  notANumber: "推桿的值不是數字",
  tooMany: "一次改太多軌",
} as const;

/** A live-mix change touches at most this many faders. */
export const MAX_LIVE_FADERS = 20;

const f32 = (value: number): number => Math.fround(value);
const clamp = (value: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, value));
/** C's round: halves away from zero. */
const round = (value: number): number => Math.sign(value) * Math.round(Math.abs(value));
/** The mix word's gain: whole dB, −60 … 24 (a non-number is the bottom). */
const wordDb = (db: number): number => (Number.isFinite(db) ? clamp(round(db), -60, 24) : -60);
/** The mix word's pan: hundredths, scaled in f32 as the engine does (0.255 goes to 0.26). */
const wordPan = (pan: number): number => (Number.isFinite(pan) ? clamp(round(f32(pan * 100)), -100, 100) / 100 : 0);

type Channel = {db: number; hicut: number; mute: boolean; pan: number; solo: boolean};

export interface MixerControls {
  /** The room's space as the engine keeps it (hear_self is not in the snapshot). */
  hearSelf: boolean;
  /** The last live-mix change the engine took, as it passed it on; null before any. */
  lastLiveMix: Record<string, Json> | null;
}

export function installMixerCommands(fake: FakeHost): MixerControls {
  const controls: MixerControls = {hearSelf: false, lastLiveMix: null};

  fake.engine.on("mixer.channel", (_args, _fake, raw) => {
    const form = readArgs(raw, "ChannelChange", {
      source: {type: "u16", required: true},
      db: {type: "f32", nullable: true},
      mute: {type: "boolean", nullable: true},
      solo: {type: "boolean", nullable: true},
      pan: {type: "f32", nullable: true},
      hicut: {type: "f64", nullable: true},
    });
    const source = form.source as number;
    const channels = (Array.isArray(fake.snapshot.channels) ? fake.snapshot.channels : []) as Array<[number, Channel]>;
    const at = channels.findIndex(([id]) => id === source);
    // A strip set for a source not in the room waits for it in the engine; the snapshot lists members only.
    if (at < 0) return {};
    const old = channels[at]![1];
    const given = (key: string): number | null => (typeof form[key] === "number" ? f32(form[key] as number) : null);
    const next: Channel = {
      db: given("db") === null ? old.db : wordDb(given("db")!),
      mute: typeof form.mute === "boolean" ? form.mute : old.mute,
      solo: typeof form.solo === "boolean" ? form.solo : old.solo,
      pan: given("pan") === null ? old.pan : wordPan(given("pan")!),
      hicut: typeof form.hicut === "number" ? clamp(round(form.hicut), 0, 100) : old.hicut,
    };
    const list = channels.slice();
    list[at] = [source, next];
    const volumes = list.map(([id, c]): Json => [id, c.mute ? -60 : c.db]);
    fake.setState({channels: list as unknown as Json, volumes});
    return {};
  });

  fake.engine.on("mixer.master", (_args, _fake, raw) => {
    const form = readArgs(raw, "Master", {db: {type: "f32", nullable: true}, mute: {type: "boolean", nullable: true}});
    const patch: Record<string, Json> = {};
    if (typeof form.db === "number") {
      const db = f32(form.db);
      patch.master_db = Number.isFinite(db) ? clamp(round(db), -60, 24) : 0;
    }
    // The mute is the session's: there is none outside a room.
    if (typeof form.mute === "boolean" && fake.snapshot.in_room === true) patch.master_mute = form.mute;
    fake.setState(patch);
    return {};
  });

  fake.engine.on("mixer.space", (_args, _fake, raw) => {
    const form = readArgs(raw, "SpaceChange", {
      auto_pan: {type: "boolean", nullable: true},
      hear_self: {type: "boolean", nullable: true},
      reverb: {type: "f64", nullable: true},
    });
    const space = {...(fake.snapshot.space as {auto_pan: boolean; reverb: number})};
    if (typeof form.auto_pan === "boolean") space.auto_pan = form.auto_pan;
    if (typeof form.hear_self === "boolean") controls.hearSelf = form.hear_self;
    if (typeof form.reverb === "number") space.reverb = clamp(round(form.reverb), 0, 100);
    fake.setState({space});
    return {};
  });

  fake.engine.on("live.mix", (_args, _fake, raw) => {
    const form = readArgs(raw, "LiveMixForm", {
      master_db: {type: "f32", nullable: true},
      faders: {type: "any"},
      reverb: {type: "u8", nullable: true},
    });
    const faders = readFaders(form.faders);
    const levels = [form.master_db, ...faders.flatMap((f) => [f.db, f.pan])].filter((v): v is number => typeof v === "number");
    if (levels.some((v) => !Number.isFinite(f32(v)))) throw new EngineRefusal("bad_command", MIXER_WORDS.notANumber);
    if (faders.length > MAX_LIVE_FADERS) throw new EngineRefusal("bad_command", MIXER_WORDS.tooMany);
    const change: Record<string, Json> = {};
    if (typeof form.master_db === "number") change.master_db = clamp(f32(form.master_db), -60, 24);
    if (typeof form.reverb === "number") change.reverb = Math.min(form.reverb, 100);
    change.faders = faders.map((f) => {
      const out: Record<string, Json> = {id: f.id};
      if (typeof f.db === "number") out.db = clamp(f32(f.db), -60, 24);
      if (typeof f.pan === "number") out.pan = clamp(f32(f.pan), -1, 1);
      if (typeof f.mute === "boolean") out.mute = f.mute;
      return out;
    });
    controls.lastLiveMix = change;
    return {};
  });

  return controls;
}

interface FaderForm {
  id: number;
  db?: number;
  pan?: number;
  mute?: boolean;
}

// The faders as the engine reads them: absent or null is none; each an object
// with a u16 id and optional numbers and mute.
function readFaders(value: unknown): FaderForm[] {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) throw new EngineRefusal("bad_command", `參數不對:invalid type: ${describeValue(value)}, expected a sequence`);
  return (value as unknown[]).map(
    (entry) =>
      readArgs(entry, "LiveFaderForm", {
        id: {type: "u16", required: true},
        db: {type: "f32", nullable: true},
        pan: {type: "f32", nullable: true},
        mute: {type: "boolean", nullable: true},
      }) as unknown as FaderForm,
  );
}

/** What the meters ticker sends each tick: levels in dB, null for silence. */
export interface MeterLevels {
  stream_levels: Array<[number, number | null]>;
  monitor_level: number | null;
  live_level: number | null;
  input_levels: Array<number | null>;
}

/**
 * A "meters" event every 100 ms on `timers` with the levels `levels(tick)`
 * gives (tick counts from 1), until the returned stop is called.
 */
export function startMeterTicker(fake: FakeHost, timers: FakeTimers, levels: (tick: number) => MeterLevels): () => void {
  let stopped = false;
  let tick = 0;
  const run = (): void => {
    if (stopped) return;
    tick += 1;
    fake.meters(levels(tick) as unknown as Record<string, Json>);
    timers.setTimeout(run, 100);
  };
  timers.setTimeout(run, 100);
  return () => {
    stopped = true;
  };
}
