// The engine's recording commands as the fake host answers them: record.start
// and record.stop with the engine's checks and words, the snapshot's
// `recording` through its phases (recording, a second or so counted on the
// fake's timers; stopping while the files are finished; saved or error), and
// settings.save of the recording choices. The shell's side: app_pick_folder
// (null when cancelled) and app_reveal_path.
import {EngineRefusal, describeValue, readArgs} from "./engine_words";
import type {FakeHost, FakeTimers} from "./fake_host";
import {LOOK_WORDS, sanitizeLook} from "./look_commands";
import type {Json} from "./snapshot";

export const RECORD_WORDS = {
  notInRoom: "要在練團室裡才能錄音",
  already: "已經在錄音了",
  noFolder: "還沒選錄音要存在哪個資料夾",
  lowDisk: "硬碟剩不到 1 GB,騰出空間再錄",
  saveFailed: "設定存不了:{}",
  cannotOpen: "打不開資料夾:",
} as const;

/** How often a running recording's seconds count, and how long its files take to finish. */
export const RECORD_TICK_MS = 1000;
export const RECORD_FINISH_MS = 200;
/** Bytes a second of one mono 24-bit track at 48 kHz. */
const TRACK_BYTES_PER_SECOND = 48_000 * 3;

/** What a test sets of the fake's recorder and picker. */
export interface FakeRecorder {
  /** The folder the picker answers; null: the member cancels it. */
  pick: string | null;
  /** The recording's own folder name (the engine's local time of the start). */
  take: string;
  /** A refusal of the next starts (the engine's disk check, say); null: they start. */
  refuse: string | null;
  /** Why settings.save fails; null: it saves. */
  saveFails: string | null;
  /** Paths app_reveal_path cannot open ("No such file or directory"). */
  missing: Set<string>;
  /** The paths revealed, in order. */
  revealed: string[];
  /** The engine ends the running recording with `error` (a full disk, a write error). */
  fail(error: string): void;
}

function badArgs(detail: string): EngineRefusal {
  return new EngineRefusal("bad_command", `參數不對:${detail}`);
}

const PLAN = ["me", "members", "pgm", "metronome", "mix"] as const;

// record.start's `tracks` as the engine's RecordPlan reads it: an object only,
// booleans for the choices, skip a list of u16.
function readPlan(value: unknown): Record<(typeof PLAN)[number], boolean> & {skip: number[]} {
  const plan = {me: true, members: true, pgm: true, metronome: false, mix: true, skip: [] as number[]};
  if (value === undefined || value === null) return plan;
  if (typeof value !== "object" || Array.isArray(value)) throw badArgs(`invalid type: ${describeValue(value)}, expected struct RecordPlan`);
  for (const [key, v] of Object.entries(value as Record<string, unknown>)) {
    if (key === "skip") {
      if (!Array.isArray(v)) throw badArgs(`invalid type: ${describeValue(v)}, expected a sequence`);
      for (const id of v) {
        if (typeof id !== "number" || !Number.isInteger(id)) throw badArgs(`invalid type: ${describeValue(id)}, expected u16`);
        if (id < 0 || id > 65535) throw badArgs(`invalid value: integer \`${id}\`, expected u16`);
      }
      plan.skip = v as number[];
    } else if ((PLAN as readonly string[]).includes(key)) {
      if (typeof v !== "boolean") throw badArgs(`invalid type: ${describeValue(v)}, expected a boolean`);
      plan[key as (typeof PLAN)[number]] = v;
    }
  }
  return plan;
}

function readTracks(value: unknown): Record<(typeof PLAN)[number], boolean> {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw badArgs(`invalid type: ${describeValue(value)}, expected struct RecordTracks`);
  const {skip: _skip, ...tracks} = readPlan(value);
  return tracks;
}

export function installRecordCommands(fake: FakeHost, timers: FakeTimers): FakeRecorder {
  let running: {recording: Record<string, Json>; ticking: boolean} | null = null;

  const show = (recording: Record<string, Json> | null): void => fake.setState({recording: recording === null ? null : {...recording}});

  const tick = (): void => {
    const now = running;
    if (now === null || !now.ticking) return;
    const r = now.recording;
    r.seconds = (r.seconds as number) + 1;
    r.bytes = (r.bytes as number) + TRACK_BYTES_PER_SECOND * (r.tracks as number);
    show(r);
    timers.setTimeout(tick, RECORD_TICK_MS);
  };

  // The writer finishes the files, then the summary replaces the stopping recording.
  const finish = (error: string | null): void => {
    const now = running;
    if (now === null) return;
    now.ticking = false;
    now.recording.phase = error === null ? "stopping" : "error";
    if (error !== null) now.recording.error = error;
    show(now.recording);
    if (error !== null) {
      running = null;
      return;
    }
    timers.setTimeout(() => {
      if (running !== now) return;
      running = null;
      show({...now.recording, phase: "saved"});
    }, RECORD_FINISH_MS);
  };

  const recorder: FakeRecorder = {
    pick: "/home/member/錄音",
    take: "2026-11-08 20.15.03",
    refuse: null,
    saveFails: null,
    missing: new Set(),
    revealed: [],
    fail: (error) => finish(error),
  };

  fake.engine.on("record.start", (_args, _fake, raw) => {
    const read = readArgs(raw, "RecordStartArgs", {folder: {type: "string", required: true}, tracks: {type: "any"}});
    const plan = readPlan(read.tracks);
    const folder = read.folder as string;
    if (fake.snapshot.in_room !== true) throw new EngineRefusal("failed", RECORD_WORDS.notInRoom);
    if (running !== null) throw new EngineRefusal("failed", RECORD_WORDS.already);
    if (folder === "") throw new EngineRefusal("failed", RECORD_WORDS.noFolder);
    if (recorder.refuse !== null) throw new EngineRefusal("failed", recorder.refuse);
    // One file each for the own track, the backing track and the mix (the
    // metronome's when chosen), one for each other member recorded.
    const room = (fake.snapshot.room_state ?? {}) as {members?: Array<{id?: number}>; you?: number};
    const others = plan.members ? (room.members ?? []).filter((m) => m.id !== room.you && !plan.skip.includes(m.id ?? -1)).length : 0;
    const tracks = [plan.me, plan.pgm, plan.metronome, plan.mix].filter(Boolean).length + others;
    running = {
      recording: {phase: "recording", seconds: 0, bytes: 0, folder: `${folder}/${recorder.take}`, tracks, dropped: 0, own_glitches: 0, error: null},
      ticking: true,
    };
    show(running.recording);
    timers.setTimeout(tick, RECORD_TICK_MS);
    return {};
  });

  fake.engine.on("record.stop", () => {
    if (running !== null && running.recording.phase === "recording") finish(null);
    return {};
  });

  fake.engine.on("settings.save", (_args, _fake, raw) => {
    const form = readArgs(raw, "SettingsForm", {look: {type: "string"}, name: {type: "string"}, record_folder: {type: "string"}, record_tracks: {type: "any"}}, {nullAsEmpty: true});
    const tracks = form.record_tracks === undefined || form.record_tracks === null ? null : readTracks(form.record_tracks);
    if (typeof form.look === "string") {
      const look = sanitizeLook(form.look);
      if (look === null) throw new EngineRefusal("failed", LOOK_WORDS.badLook);
      fake.setState({look});
    }
    if (recorder.saveFails !== null) throw new EngineRefusal("failed", RECORD_WORDS.saveFailed.replace("{}", recorder.saveFails));
    const file = {...fake.settingsFile};
    if (typeof form.record_folder === "string") file.record_folder = form.record_folder;
    if (tracks !== null) file.record_tracks = tracks;
    fake.settingsFile = file;
    return {};
  });

  fake.shell.on("app_pick_folder", () => recorder.pick);
  fake.shell.on("app_reveal_path", (args) => {
    const path = args.path;
    if (typeof path !== "string") throw "path 要是文字";
    if (recorder.missing.has(path)) throw `${RECORD_WORDS.cannotOpen}No such file or directory`;
    recorder.revealed.push(path);
    return null;
  });

  return recorder;
}
