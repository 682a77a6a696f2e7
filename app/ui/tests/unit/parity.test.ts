// The fake host against real engines: page_engine_oracle (a CTest fixture)
// runs two engines on a local stack and writes what they told the page; here
// the fake host must say the same. Snapshot keys and types at every depth, the
// meters split, the command names, the usage events, every refusal of
// tests/parity/refusals.json in the engine's code and words, and when the
// room's state shows.
import {existsSync, readFileSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {POST_ROUTES} from "../../src/bridge/routes";
import {ENGINE_LIMITS_MS} from "../../src/bridge/limits";
import type {HostEvent} from "../../src/host/contract";
import {PAGE_EVENTS} from "../fake-host/analytics";
import {ENGINE_COMMANDS} from "../fake-host/engine_words";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {enteredRoom} from "../fake-host/room_presence";
import {METER_KEYS, splitMeters, type Json, type Snapshot} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";
import {RECORD_FINISH_MS, RECORD_TICK_MS} from "../fake-host/record_commands";

interface Sample {
  state: Snapshot;
  meters: Snapshot;
}

interface Answers {
  engine: {commands: string[]; page_events: Record<string, string[]>; meter_keys: string[]; snapshot_shape: Shape};
  samples: Record<string, Sample> & {state_get: Snapshot; settings_get: Json};
  refusals: Array<{cmd: string; args: Json; answer: {ok?: Json; error?: Record<string, Json>}}>;
  recording: {phases: Array<string | null>; running: Snapshot; saved: Snapshot; start_again: Json};
}

const BUILD = process.env.PAGE_BUILD_DIR ?? join(__dirname, "../../../../build/app/ui");
const ANSWERS = process.env.PAGE_ENGINE_ANSWERS ?? join(BUILD, "../page/engine_answers.json");
const TABLE = join(__dirname, "../parity/refusals.json");
// Under CTest (which names the file) or CI the oracle's answers must be there;
// a lone `vitest run` without a build skips these tests, saying why.
const required = Boolean(process.env.PAGE_ENGINE_ANSWERS || process.env.CI);
const present = existsSync(ANSWERS);
if (!present && !required) console.log(`parity: skipped, no ${ANSWERS} (run the CTest page_engine_oracle)`);

function answers(): Answers {
  if (!present) throw new Error(`no engine answers at ${ANSWERS}: page_engine_oracle did not run or failed`);
  return JSON.parse(readFileSync(ANSWERS, "utf8")) as Answers;
}

// ---- shapes ---------------------------------------------------------------

type Kind = "null" | "boolean" | "number" | "string" | "array" | "object";

function kindOf(value: unknown): Kind {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value as Kind;
}

/** What the engine's declarations say of a path (arrays "[]", maps ".*"). */
interface Declared {
  null?: true;
  map?: true;
  keys?: Record<string, "always" | "optional">;
  /** The value at which the engine leaves a key out, by key. */
  unless?: Record<string, Json>;
  /** A value's type when it is not null; "mixed" for a pair's two types; none where only the run tells. */
  kind?: Kind | "mixed";
}
type Shape = Record<string, Declared>;

// The event poll's parts are the service's, whose shapes each test gives its
// fake service: only that they form a map is the engine's.
const OPAQUE = new Set(["events"]);

const child = (path: string, key: string): string => (path === "" ? key : `${path}.${key}`);

/** The kinds the engine wrote at each path in its run. */
function indexKinds(values: Json[], shape: Shape): Map<string, Set<Kind>> {
  const index = new Map<string, Set<Kind>>();
  const walk = (value: Json, path: string): void => {
    if (!index.has(path)) index.set(path, new Set());
    const kind = kindOf(value);
    index.get(path)!.add(kind);
    if (OPAQUE.has(path)) return;
    if (kind === "array") for (const item of value as Json[]) walk(item, `${path}[]`);
    if (kind !== "object") return;
    for (const [k, v] of Object.entries(value as Record<string, Json>)) walk(v, shape[path]?.map ? `${path}.*` : child(path, k));
  };
  for (const value of values) walk(value, "");
  return index;
}

/**
 * Where `value` departs from the engine: a key its declarations lack or one
 * they always write missing, a key at the value for which the engine leaves it
 * out, null where they never write it, and a type other than the declared
 * one (where the declarations do not say, the one the engine wrote there in
 * its run; a value it only left null in its run is not checked deeper).
 */
function shapeFaults(shape: Shape, kinds: Map<string, Set<Kind>>, value: Json, where: string): string[] {
  const faults: string[] = [];
  const walk = (v: Json, path: string): void => {
    const declared = shape[path];
    const seen = kinds.get(path);
    const at = `${where}: ${path || "(top)"}`;
    if (!declared && !seen) {
      faults.push(`${at}: the engine never writes this`);
      return;
    }
    const kind = kindOf(v);
    if (kind === "null") {
      if (!declared?.null && !seen?.has("null")) faults.push(`${at}: null where the engine never writes null`);
      return;
    }
    const said = declared?.kind && declared.kind !== "mixed" ? [declared.kind] : null;
    const written = said ?? [...(seen ?? [])].filter((k) => k !== "null");
    if (written.length === 0) return;
    if (!written.includes(kind)) {
      faults.push(`${at}: ${kind} where the engine writes ${written.join(" or ")}`);
      return;
    }
    if (OPAQUE.has(path)) return;
    if (kind === "array") {
      for (const item of v as Json[]) walk(item, `${path}[]`);
      return;
    }
    if (kind !== "object") return;
    const entries = Object.entries(v as Record<string, Json>);
    if (declared?.map) {
      for (const [, item] of entries) walk(item, `${path}.*`);
      return;
    }
    const keys = declared?.keys;
    if (keys) {
      for (const [key, how] of Object.entries(keys)) if (how === "always" && !(key in (v as object))) faults.push(`${at}: no key ${key}`);
    }
    for (const [key, item] of entries) {
      if (keys && !(key in keys)) faults.push(`${at}: key ${key} the engine never writes`);
      else if (declared?.unless && key in declared.unless && JSON.stringify(item) === JSON.stringify(declared.unless[key])) {
        faults.push(`${at}: key ${key} at ${JSON.stringify(item)}, which the engine leaves out`);
      } else walk(item, child(path, key));
    }
  };
  walk(value, "");
  return [...new Set(faults)];
}

// ---- the fake's side ------------------------------------------------------

/** The fake's "state" and "meters" events after `act`, and its state.get reply. */
async function fakeEvents(act: (fake: FakeHost) => void): Promise<{events: Array<{type: string; data: Snapshot}>; stateGet: Snapshot}> {
  const fake = createFakeHost();
  const events: Array<{type: string; data: Snapshot}> = [];
  let reply: Snapshot | null = null;
  await fake.host.listen("tv", (event: HostEvent) => {
    const {type, data} = JSON.parse(event.payload as string) as {type: string; data: Snapshot};
    if (type === "result") reply = (data as {ok: Snapshot}).ok;
    else events.push({type, data});
  });
  fake.setState({});
  act(fake);
  fake.meters();
  await fake.host.invoke("tv_command", {id: 1, json: JSON.stringify({cmd: "state.get", args: {reader: "bridge"}})});
  await settle();
  return {events, stateGet: reply!};
}

const PRESETS: Array<[string, (fake: FakeHost) => void]> = [
  ["fresh", () => {}],
  ["signed in", (fake) => fake.preset.signedIn()],
  ["host of 2", (fake) => fake.preset.inRoom(2, "host")],
  ["guest of 2", (fake) => fake.preset.inRoom(2, "guest")],
  ["host of 10", (fake) => fake.preset.inRoom(10, "host")],
  [
    "guest of 7 with links",
    (fake) => {
      fake.preset.inRoom(7, "guest");
      fake.preset.links("mixed");
    },
  ],
];

async function fakeAnswer(cmd: string, args: Json): Promise<unknown> {
  const fake = createFakeHost();
  let result: unknown = null;
  await fake.host.listen("tv", (event: HostEvent) => {
    const parsed = JSON.parse(event.payload as string) as {type: string; data: {id: number}};
    if (parsed.type === "result") {
      const {id: _, ...answer} = parsed.data;
      result = answer;
    }
  });
  await fake.host.invoke("tv_command", {id: 1, json: JSON.stringify({cmd, args})});
  await settle();
  // A row the fake has no refusal for counts as a fault here, not twice.
  fake.failures.length = 0;
  return result;
}

const sorted = (keys: Iterable<string>): string[] => [...keys].sort();

// ---- the tests ------------------------------------------------------------

describe.skipIf(!present && !required)("the fake host answers as a real engine", () => {
  it("writes the engine's snapshot keys with the engine's types at every depth", async () => {
    const real = answers();
    const shape = real.engine.snapshot_shape;
    const samples = Object.entries(real.samples).filter(([name]) => name !== "settings_get" && name !== "state_get") as Array<[string, Sample]>;
    const snapshots: Array<[string, Snapshot]> = [
      ...samples.map(([name, s]): [string, Snapshot] => [name, {...s.state, ...s.meters}]),
      ["state_get", real.samples.state_get],
    ];
    // The engine keeps to its own declarations (so the oracle read them right).
    const none = new Map<string, Set<Kind>>();
    expect(snapshots.flatMap(([name, s]) => shapeFaults(shape, none, s, `engine ${name}`))).toEqual([]);
    const kinds = indexKinds(snapshots.map(([, s]) => s), shape);
    const faults: string[] = [];
    for (const [name, act] of PRESETS) {
      const {events, stateGet} = await fakeEvents(act);
      let merged: Snapshot = {};
      for (const e of events) merged = {...merged, ...e.data};
      faults.push(...shapeFaults(shape, kinds, merged, `${name} events`));
      faults.push(...shapeFaults(shape, kinds, stateGet, `${name} state.get`));
    }
    expect(faults).toEqual([]);
  });

  it('splits the snapshot into "state" and "meters" as the engine does', async () => {
    const real = answers();
    const stateKeys = sorted(Object.keys(real.samples.fresh_member1!.state));
    const meterKeys = sorted(Object.keys(real.samples.fresh_member1!.meters));
    expect(meterKeys).toEqual(sorted(real.engine.meter_keys));
    expect(sorted(METER_KEYS)).toEqual(meterKeys);
    expect(sorted(Object.keys(real.samples.state_get))).toEqual(sorted([...stateKeys, ...meterKeys]));
    for (const [name, act] of PRESETS) {
      const {events, stateGet} = await fakeEvents(act);
      for (const e of events) {
        expect(sorted(Object.keys(e.data)), `${name}: the fake's "${e.type}"`).toEqual(e.type === "state" ? stateKeys : meterKeys);
      }
      expect(sorted(Object.keys(stateGet)), `${name}: the fake's state.get`).toEqual(sorted([...stateKeys, ...meterKeys]));
    }
  });

  it("answers settings.get with the engine's keys and types, in a room as a guest", async () => {
    const real = answers().samples.settings_get as Record<string, Json>;
    const fake = createFakeHost();
    fake.preset.inRoom(2, "guest");
    let reply: Record<string, Json> | null = null;
    await fake.host.listen("tv", (event: HostEvent) => {
      const parsed = JSON.parse(event.payload as string) as {type: string; data: {ok: Record<string, Json>}};
      if (parsed.type === "result") reply = parsed.data.ok;
    });
    await fake.host.invoke("tv_command", {id: 1, json: JSON.stringify({cmd: "settings.get", args: null})});
    await settle();
    const types = (value: Record<string, Json> | null) => Object.entries(value ?? {}).map(([k, v]) => `${k}:${kindOf(v)}`).sort();
    expect(types(reply)).toEqual(types(real));
    // The engine answers the room's code to a member seated as a player.
    expect(reply!.room).not.toBe("");
    expect(real.room).not.toBe("");
  });

  it("shows the room's state only to a member the page said is in the room, as the engine does", async () => {
    const real = answers().samples;
    const seen = (s: Snapshot) => ({in_room: s.in_room, joined: s.joined, room_state: s.room_state === null ? null : "shown"});
    // The oracle's steps for the guest: joined only while the relay lets it in;
    // out, and in again as the page enters.
    const fake = createFakeHost();
    fake.preset.signedIn();
    fake.service.openRoom(5, "KQ7RTB", "acct-9");
    let id = 0;
    const send = async (cmd: string, args: Json): Promise<void> => {
      await fake.host.invoke("tv_command", {id: ++id, json: JSON.stringify({cmd, args})});
      await settle();
    };
    await send("room.join", {code: "KQ7RTB"});
    await send("presence.set", {in_room: false, joined: true});
    enteredRoom(fake, [{id: 1, name: "member1"}], 2);
    expect(seen(fake.snapshot)).toEqual(seen(real.joined_guest!.state));
    await send("presence.set", {in_room: false, joined: false});
    await send("room.join", {code: "KQ7RTB"});
    await send("presence.set", {in_room: true});
    enteredRoom(fake, [{id: 1, name: "member1"}], 2);
    expect(seen(fake.snapshot)).toEqual(seen(real.in_room_guest!.state));
    expect(fake.failures).toEqual([]);
  });

  it("knows the engine's command names, and the page sends no other", () => {
    const real = answers();
    expect(sorted(ENGINE_COMMANDS)).toEqual(sorted(real.engine.commands));
    const sent = new Set([...Object.values(POST_ROUTES), ...Object.keys(ENGINE_LIMITS_MS),
      "state.get", "settings.get", "devices.list", "api.call", "page.log", "analytics.event", "pgm.load_file"]);
    expect([...sent].filter((cmd) => !real.engine.commands.includes(cmd))).toEqual([]);
  });

  it("takes the engine's usage events with their parameters", () => {
    const real = answers();
    expect(PAGE_EVENTS).toEqual(real.engine.page_events);
  });

  it("has the engine's answer for every row of the refusal table", async () => {
    const real = answers();
    const table = (JSON.parse(readFileSync(TABLE, "utf8")) as {rows: Array<{cmd: string; args: Json}>}).rows;
    // The oracle answered the table as it stands.
    expect(real.refusals.map((r) => [r.cmd, r.args])).toEqual(table.map((r) => [r.cmd, r.args ?? null]));
    const differ: unknown[] = [];
    for (const row of real.refusals) {
      const fake = await fakeAnswer(row.cmd, row.args);
      if (JSON.stringify(fake) !== JSON.stringify(row.answer)) differ.push({cmd: row.cmd, args: row.args, engine: row.answer, fake});
    }
    expect(differ).toEqual([]);
  });

  it("records in a room through the engine's phases, its recording written as the engine writes it", async () => {
    const real = answers();
    const clock = new FakeClock();
    const fake = createFakeHost({timers: clock});
    fake.preset.inRoom(2, "host");
    const states: Snapshot[] = [];
    const results: unknown[] = [];
    await fake.host.listen("tv", (event: HostEvent) => {
      const {type, data} = JSON.parse(event.payload as string) as {type: string; data: Snapshot & {id?: number}};
      if (type === "state") states.push(data);
      if (type === "result") results.push((({id: _, ...answer}) => answer)(data));
    });
    fake.setState({});
    let id = 1;
    const send = async (cmd: string, args: Json): Promise<unknown> => {
      await fake.host.invoke("tv_command", {id: id++, json: JSON.stringify({cmd, args})});
      await settle();
      return results.at(-1);
    };
    const tracks = {me: true, members: true, skip: [], pgm: true, metronome: false, mix: true};
    expect(await send("record.start", {folder: "/tmp/take", tracks})).toEqual({ok: {}});
    clock.advance(RECORD_TICK_MS);
    expect(await send("record.start", {folder: "/tmp/take", tracks})).toEqual(real.recording.start_again);
    expect(await send("record.stop", null)).toEqual({ok: {}});
    clock.advance(RECORD_FINISH_MS);
    const phases: Array<string | null> = [null];
    for (const state of states) {
      const phase = ((state.recording ?? null) as {phase?: string} | null)?.phase ?? null;
      if (phases.at(-1) !== phase) phases.push(phase);
    }
    // The engine's files may be finished between two of its states: its
    // "stopping" may not show, and is the only phase the fake may add.
    const stopping = (list: Array<string | null>) => list.filter((p) => p !== "stopping");
    expect(stopping(phases)).toEqual(stopping(real.recording.phases));
    expect(phases).toContain("stopping");
    // Its record: the engine's keys and types, seconds counted from the start.
    const shape = real.engine.snapshot_shape;
    const base = real.samples.state_get;
    const kinds = indexKinds([{...base, recording: real.recording.running}, {...base, recording: real.recording.saved}], shape);
    const meters = splitMeters(fake.snapshot).meters;
    const running = states.find((s) => (s.recording as {seconds?: number} | null)?.seconds === 1)!;
    expect(running).toBeDefined();
    const saved = states.at(-1)!;
    expect(shapeFaults(shape, kinds, {...running, ...meters}, "fake running")).toEqual([]);
    expect(shapeFaults(shape, kinds, {...saved, ...meters}, "fake saved")).toEqual([]);
    expect(sorted(Object.keys(running.recording as object))).toEqual(sorted(Object.keys(real.recording.running)));
    expect((saved.recording as {folder: string}).folder.startsWith("/tmp/take/")).toBe(true);
    expect(real.recording.saved.folder).toBe(real.recording.running.folder);
  });
});
