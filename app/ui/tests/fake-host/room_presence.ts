// Being in a room as the fake host answers it: presence.set, room.move and
// audio.capture with the engine's checks, the "moves" event,
// and the room state the engine shows once the relay let the member in
// (members carrying `at` and, for a listening seat, `seat`). As the engine,
// it takes a room state the relay sends into its own only while the page says
// it is in the room (one that came before waits for the relay's next), and
// forgets it when the page leaves the room's connection.
import {EngineRefusal, describeValue, readArgs} from "./engine_words";
import type {FakeHost} from "./fake_host";
import type {Json, Snapshot} from "./snapshot";

const FACINGS = ["up", "down", "left", "right"] as const;

function badArgs(detail: string): EngineRefusal {
  return new EngineRefusal("bad_command", `參數不對:${detail}`);
}

function bool(value: unknown): boolean {
  if (typeof value !== "boolean") throw badArgs(`invalid type: ${describeValue(value)}, expected a boolean`);
  return value;
}

function u8(value: unknown): number {
  if (typeof value !== "number" || !Number.isInteger(value)) throw badArgs(`invalid type: ${describeValue(value)}, expected u8`);
  if (value < 0 || value > 255) throw badArgs(`invalid value: integer \`${value}\`, expected u8`);
  return value;
}

export interface Place {
  x: number;
  y: number;
  d: (typeof FACINGS)[number];
}

export interface RoomPresence {
  /** The last presence.set, capture and move the page sent. */
  presence: {in_room: boolean; joined: boolean} | null;
  capture: boolean | null;
  move: Place | null;
}

export function installRoomPresence(fake: FakeHost): RoomPresence {
  const kept: RoomPresence = {presence: null, capture: null, move: null};
  fake.engine.on("presence.set", (_args, _fake, raw) => {
    const form = readArgs(raw, "Presence", {});
    if (!("in_room" in form)) throw badArgs("missing field `in_room`");
    const inRoom = bool(form.in_room);
    const joined = form.joined === undefined ? false : bool(form.joined);
    kept.presence = {in_room: inRoom, joined};
    // In the room is joined to it too; leaving the connection drops the room.
    const present = inRoom || joined;
    const patch: Snapshot = {in_room: inRoom, joined: present};
    if (!present && fake.snapshot.joined === true) patch.room_state = null;
    fake.setState(patch);
    return {};
  });
  fake.engine.on("room.move", (_args, _fake, raw) => {
    const form = readArgs(raw, "Spot", {});
    for (const key of ["x", "y", "d"]) if (!(key in form)) throw badArgs(`missing field \`${key}\``);
    const x = u8(form.x);
    const y = u8(form.y);
    if (typeof form.d !== "string" || !(FACINGS as readonly string[]).includes(form.d)) {
      throw badArgs(`unknown variant \`${String(form.d)}\`, expected one of ${FACINGS.map((f) => `\`${f}\``).join(", ")}`);
    }
    kept.move = {x, y, d: form.d as Place["d"]};
    return {};
  });
  fake.engine.on("audio.capture", (_args, _fake, raw) => {
    const form = readArgs(raw, "AudioOn", {});
    if (!("on" in form)) throw badArgs("missing field `on`");
    kept.capture = bool(form.on);
    fake.setState({audio_on: kept.capture});
    return {};
  });
  return kept;
}

/**
 * The relay sends the room (as when it let the member in): the own member and
 * `others` with their places. Only a page that said it is in the room sees it.
 */
export function enteredRoom(fake: FakeHost, others: Array<{id: number; name: string; at?: Place; seat?: string}>, you = 1): void {
  const members: Json[] = [{id: you, name: String(fake.snapshot.name ?? `member${you}`), account: `acct-${fake.member}`}];
  for (const o of others) {
    const m: Record<string, Json> = {id: o.id, name: o.name, account: `acct-other-${o.id}`};
    if (o.at) m.at = {...o.at};
    if (o.seat) m.seat = o.seat;
    members.push(m);
  }
  if (fake.snapshot.in_room !== true) return;
  fake.setState({room_state: {capacity: 5, host: you, members, metronome: {accents: 0, beats: 4, bpm: 120, on: false, restart: 0, subdivision: 1}, remaining_s: 3600, you}});
}

/** Another member's move through the relay: the "moves" event and the engine's room.moves. */
export function memberMoved(fake: FakeHost, id: number, at: Place): void {
  fake.moves = {...fake.moves, [String(id)]: {...at}};
  fake.send.moves(fake.moves);
}
