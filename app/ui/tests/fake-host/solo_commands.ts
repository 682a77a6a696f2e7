// The solo queue as the fake host answers it: room.solo with the engine's
// checks and words, then the relay's rules applied to room_state.solo as a
// relay's next state would carry them (a new `v`, `current` absent when none,
// `queue` absent when empty). A room whose state has no solo record reads as
// one whose relay lacks the feature.
import {EngineRefusal, readArgs} from "./engine_words";
import type {FakeHost} from "./fake_host";
import type {Json} from "./snapshot";

export const SOLO_COMMAND_WORDS = {
  noSuchAction: "參數不對:沒有這個 Solo 棒次操作",
  outside: "要在練團室裡才能排 Solo 棒次",
  unsupported: "這間練團室的轉發伺服器還不支援 Solo 棒次",
} as const;

const ACTIONS = ["join", "cancel", "start", "pass", "host_pass", "host_skip"] as const;
type Action = (typeof ACTIONS)[number];

export interface SoloQueue {
  v: number;
  current: number | null;
  queue: number[];
}

export interface SoloControls {
  /** The room.solo requests the relay took, in order. */
  readonly asked: Array<{action: string; of?: number}>;
  /** Whether the relay answers with a new queue (a test may hold it back, as a slow relay would). */
  answer: boolean;
}

/** The room's queue as the state shows it; null when the room has no solo record. */
export function readQueue(snapshot: Record<string, Json>): SoloQueue | null {
  const room = snapshot.room_state as Record<string, Json> | null | undefined;
  const solo = room?.solo as Record<string, Json> | null | undefined;
  if (typeof solo !== "object" || solo === null) return null;
  return {
    v: typeof solo.v === "number" ? solo.v : 0,
    current: typeof solo.current === "number" ? solo.current : null,
    queue: Array.isArray(solo.queue) ? (solo.queue as number[]) : [],
  };
}

/** The record as the engine writes it into room_state.solo. */
export function queueJson(q: SoloQueue): Record<string, Json> {
  const out: Record<string, Json> = {v: q.v};
  if (q.current !== null) out.current = q.current;
  if (q.queue.length > 0) out.queue = [...q.queue];
  return out;
}

/** Gives the fake's room a solo record (a relay with the feature); null takes it away. */
export function setQueue(fake: FakeHost, q: SoloQueue | null): void {
  const room = {...(fake.snapshot.room_state as Record<string, Json>)};
  if (q === null) delete room.solo;
  else room.solo = queueJson(q);
  fake.setState({room_state: room});
}

/** The relay's rules: what `member` asking `action` (of `of`) makes of the queue; null: nothing changes. */
export function relayStep(q: SoloQueue, member: number, action: Action, of: number | undefined): SoloQueue | null {
  const next = (current: number | null, queue: number[]): SoloQueue => ({v: q.v + 1, current, queue});
  const passOn = (): SoloQueue => next(q.queue[0] ?? null, q.queue.slice(1));
  switch (action) {
    case "join":
      return q.current === member || q.queue.includes(member) ? null : next(q.current, [...q.queue, member]);
    case "cancel":
      return q.queue.includes(member) ? next(q.current, q.queue.filter((id) => id !== member)) : null;
    case "start":
      return q.current === null && q.queue[0] === member ? next(member, q.queue.slice(1)) : null;
    case "pass":
      return q.current === member ? passOn() : null;
    case "host_pass":
      return of !== undefined && q.current === of ? passOn() : null;
    case "host_skip":
      return q.current === null && of !== undefined && q.queue[0] === of ? next(null, q.queue.slice(1)) : null;
  }
}

export function installSoloCommands(fake: FakeHost): SoloControls {
  const controls: SoloControls = {asked: [], answer: true};
  fake.engine.on("room.solo", (_args, _fake, raw) => {
    const form = readArgs(raw, "SoloForm", {action: {type: "string", required: true}, of: {type: "u16", nullable: true}});
    const action = form.action as string;
    // The engine reads an action it lacks as none, and refuses it before the room.
    if (!(ACTIONS as readonly string[]).includes(action)) throw new EngineRefusal("bad_command", SOLO_COMMAND_WORDS.noSuchAction);
    const snapshot = fake.snapshot as Record<string, Json>;
    const room = snapshot.room_state as Record<string, Json> | null | undefined;
    if (snapshot.in_room !== true || typeof room !== "object" || room === null) throw new EngineRefusal("failed", SOLO_COMMAND_WORDS.outside);
    const q = readQueue(snapshot);
    if (q === null) throw new EngineRefusal("unsupported", SOLO_COMMAND_WORDS.unsupported);
    const of = typeof form.of === "number" ? form.of : undefined;
    controls.asked.push(of === undefined ? {action} : {action, of});
    // The relay decides; the engine's reply is only that the request went.
    const you = typeof room.you === "number" ? room.you : -1;
    const changed = relayStep(q, you, action as Action, of);
    if (changed !== null && controls.answer) setQueue(fake, changed);
    return {};
  });
  return controls;
}
