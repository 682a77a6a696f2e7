// The engine's metronome.set and tap as the fake host answers them: read and
// refused in the engine's words, `own` dropped for a listening seat, and the
// room's echo of the change in `room_state.metronome` (its owner in `of`, a
// start at a beat age counted in `restart`, as the room sends them back).
// The echo keeps the values as sent: the room does not clamp them, the
// engine's click does.
import {describeValue, EngineRefusal, readArgs} from "./engine_words";
import type {FakeHost} from "./fake_host";
import type {Json} from "./snapshot";

export interface MetronomeControls {
  /** Every tap the engine took, in order (its track). */
  taps: string[];
  /** The changes the engine sent to the room, after its own rules. */
  sent: Array<Record<string, Json>>;
}

const FIELDS = ["on", "bpm", "subdivision", "beats", "accents"] as const;

export function installMetronomeCommands(fake: FakeHost): MetronomeControls {
  const controls: MetronomeControls = {taps: [], sent: []};

  fake.engine.on("metronome.set", (_args, _fake, raw) => {
    const form = readArgs(raw, "MetronomeChange", {
      on: {type: "boolean", nullable: true},
      bpm: {type: "f64", nullable: true},
      subdivision: {type: "u8", nullable: true},
      beats: {type: "u8", nullable: true},
      accents: {type: "u16", nullable: true},
      beat_one_ago_ms: {type: "u32", nullable: true},
      own: {type: "boolean"},
    });
    const room = fake.snapshot.room_state as Record<string, Json> | null | undefined;
    const you = typeof room?.you === "number" ? room.you : null;
    const members = Array.isArray(room?.members) ? (room.members as Array<Record<string, Json>>) : [];
    const seat = members.find((m) => m.id === you)?.seat;
    let own = form.own === true;
    if (seat === "audience" || seat === "foh") own = false;
    const change: Record<string, Json> = {own};
    for (const key of [...FIELDS, "beat_one_ago_ms"] as const) if (typeof form[key] === "number" || typeof form[key] === "boolean") change[key] = form[key] as Json;
    controls.sent.push(change);
    // Outside a room the engine only sets its own click.
    if (room === null || room === undefined || you === null) return {};
    const old = (room.metronome ?? {}) as Record<string, Json>;
    const next: Record<string, Json> = {...old};
    for (const key of FIELDS) if (key in change) next[key] = change[key]!;
    if (change.on === false) delete next.of;
    else if (own) next.of = you;
    const started = typeof change.beat_one_ago_ms === "number" && change.on !== false;
    if (started) next.restart = ((typeof old.restart === "number" ? old.restart : 0) + 1) % 256;
    fake.setState({room_state: {...room, metronome: next}});
    // The beat age goes with the engine's ticks.
    if (next.on !== true) fake.meters({metronome_beat_one_ago_ms: null});
    else if (started) fake.meters({metronome_beat_one_ago_ms: change.beat_one_ago_ms!});
    return {};
  });

  fake.engine.on("tap", (_args, _fake, raw) => {
    const form = readArgs(raw, "TapArgs", {track: {type: "any", required: true}});
    const track = form.track;
    if (typeof track !== "string") throw new EngineRefusal("bad_command", `參數不對:invalid type: ${describeValue(track)}, expected variant identifier`);
    if (track !== "metronome") throw new EngineRefusal("bad_command", `參數不對:unknown variant \`${track}\`, expected \`metronome\``);
    controls.taps.push("metronome");
    return {};
  });

  return controls;
}
