import {readFileSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {EngineState} from "../../src/bridge/bridge";
import type {CharacterManifest} from "../../src/packs/manifest";
import {MotionSampler, memberLevel, nextMotion, packActorFrame, type Motion} from "../../src/packs/motion";
import {FakeClock} from "../support/fake_clock";

const beanie = JSON.parse(readFileSync(join(__dirname, "../../assets/characters/beanie-bassist/manifest.json"), "utf8")) as CharacterManifest;

function roomOf(extra: Partial<EngineState> = {}, members: Array<Record<string, unknown>> = []): EngineState {
  return {
    in_room: true,
    room: "R1",
    audio_on: true,
    muted: false,
    echo_paused: false,
    input: 1,
    input_levels: [-30, -60, -20],
    stream_levels: [
      [2, -12],
      [3, -8],
    ],
    room_state: {you: 1, members: [{id: 1}, {id: 2}, ...members]},
    ...extra,
  };
}

describe("memberLevel", () => {
  const cases: Array<[string, EngineState | null, number, boolean, number | null]> = [
    ["own, channel 1 sent", roomOf(), 1, true, -30],
    ["own, channels 1 and 3 sent: the louder", roomOf({inputs: [1, 3]}), 1, true, -20],
    ["own, a sent channel without a level", roomOf({inputs: [5], input_levels: [-30, null]}), 1, true, null],
    ["own, muted", roomOf({muted: true}), 1, true, null],
    ["own, echo paused", roomOf({echo_paused: true}), 1, true, null],
    ["own, audio off", roomOf({audio_on: false}), 1, true, null],
    ["own, audience view", roomOf({audience_view: true}), 1, true, null],
    ["own, audience seat", roomOf({room_state: {you: 1, members: [{id: 1, seat: "audience"}]}}), 1, true, null],
    ["another member", roomOf(), 2, false, -12],
    ["another member, lost", roomOf({}, [{id: 3, lost: true}]), 3, false, null],
    ["a metronome", roomOf({}, [{id: 3, metronome: true}]), 3, false, null],
    ["a backing source", roomOf({}, [{id: 3, pgm: {of: 2, kind: "music"}}]), 3, false, null],
    ["another member, muted", roomOf({}, [{id: 3, muted: true}]), 3, false, null],
    ["a member not in the room", roomOf(), 9, false, null],
    ["out of a room", roomOf({in_room: false}), 2, false, null],
    ["no state", null, 2, false, null],
  ];
  it.each(cases)("%s", (_name, state, id, own, db) => {
    expect(memberLevel(state, id, own)).toBe(db);
  });
});

describe("motion", () => {
  it("plays while loud, holds 180 ms and restarts elapsed on the next loud sample", () => {
    let m: Motion | undefined;
    const at = (now: number, db: number | null) => (m = nextMotion(m, now, db, true, false, 0));
    expect(at(1000, -44)).toMatchObject({role: "play", elapsed: 0});
    expect(at(1100, -44)).toMatchObject({role: "play", elapsed: 100});
    expect(at(1250, null)).toMatchObject({role: "play", elapsed: 250}); // 150 ms after the last loud sample
    expect(at(1280, -50)).toMatchObject({role: "idle"}); // 180 ms after it
    expect(at(1300, -44)).toMatchObject({role: "play", elapsed: 0});
    expect(nextMotion(m, 1310, -44, true, true, 3)).toMatchObject({role: "walk"});
    expect(nextMotion(m, 1310, -44, false, false, 0)).toMatchObject({role: "idle", elapsed: 0, until: -Infinity});
  });

  function actor(clock: FakeClock, sampler: MotionSampler, state: EngineState, moving = false, step = 0) {
    return packActorFrame({sampler, state, roomShown: true, live: true, memberId: 2, own: false, moving, step, now: clock.now(), pack: beanie});
  }

  it("draws play from a fresh sample, idle from one 800 ms old, and walk frames by step", () => {
    const clock = new FakeClock();
    const sampler = new MotionSampler();
    const state = roomOf();
    sampler.sampleMotion(state, clock.now());
    expect(actor(clock, sampler, state)).toMatchObject({action: "play", elapsed: 0});
    clock.advance(120);
    expect(actor(clock, sampler, state)).toMatchObject({action: "play", elapsed: 120});
    expect(actor(clock, sampler, state, true, 3)).toMatchObject({action: "walk", elapsed: 360});
    clock.advance(680);
    expect(actor(clock, sampler, state)).toMatchObject({action: "idle", elapsed: 0});
    expect(packActorFrame({sampler, state, roomShown: false, live: true, memberId: 2, own: false, moving: false, step: 0, now: clock.now() - 700, pack: beanie}).action).toBe("idle");
  });

  it("forgets the sample and every motion when the room or the own id changes", () => {
    const clock = new FakeClock();
    const sampler = new MotionSampler();
    sampler.sampleMotion(roomOf(), clock.now());
    actor(clock, sampler, roomOf());
    expect(sampler.motions.size).toBe(1);
    sampler.sampleMotion(roomOf({room: "R1"}), clock.now());
    expect(sampler.motions.size).toBe(1);
    const other = roomOf({room: "R2"});
    sampler.sampleMotion(other, clock.now());
    expect([sampler.motions.size, sampler.roomKey]).toEqual([0, "R2|1"]);
    // the current state in another room than the sample: not fresh
    expect(actor(clock, sampler, roomOf()).action).toBe("idle");
    sampler.sampleMotion({in_room: false}, clock.now());
    expect([sampler.roomKey, sampler.receivedAt]).toEqual([null, clock.now()]);
  });

  it("reads the member's mute from the current state, not the sample", () => {
    const clock = new FakeClock();
    const sampler = new MotionSampler();
    sampler.sampleMotion(roomOf(), clock.now());
    const muted = roomOf({}, []);
    (muted.room_state as {members: Array<Record<string, unknown>>}).members[1]!.muted = true;
    expect(actor(clock, sampler, muted).action).toBe("idle");
  });
});
