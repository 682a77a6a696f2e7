// The fake host's look commands against what the engine does to the look and
// the character (its refusals are held to a real engine by the parity test).
import {describe, expect, it} from "vitest";
import type {HostEvent} from "../../src/host/contract";
import {createFakeHost} from "../fake-host/fake_host";
import type {Json} from "../fake-host/snapshot";
import {settle} from "../support/fake_clock";

async function send(cmd: string, args: Json, before: {look?: string | null; inRoom?: boolean} = {}) {
  const fake = createFakeHost();
  if (before.inRoom) fake.preset.inRoom(2, "guest");
  fake.snapshot.look = before.look ?? null;
  let answer: unknown = null;
  await fake.host.listen("tv", (event: HostEvent) => {
    const parsed = JSON.parse(event.payload as string) as {type: string; data: {id: number}};
    if (parsed.type === "result") {
      const {id: _, ...rest} = parsed.data;
      answer = rest;
    }
  });
  await fake.host.invoke("tv_command", {id: 1, json: JSON.stringify({cmd, args})});
  await settle();
  return {answer, look: fake.snapshot.look, character: fake.snapshot.character};
}

describe("the fake host's look commands", () => {
  it.each<[string, string, Json, {look?: string | null; inRoom?: boolean}, {look?: Json; character?: Json; error?: string}]>([
    ["a look, trimmed", "look.set", {look: " h=bob,s=tan\u3000"}, {}, {look: "h=bob,s=tan"}],
    ["a look in a room", "look.set", {look: "h=bob"}, {inRoom: true}, {look: "h=bob"}],
    ["a look of 121 bytes", "look.set", {look: "h".repeat(121)}, {look: "h=bob"}, {look: "h=bob", error: "外觀格式不對"}],
    ["an instrument appended last", "look.instrument", {instrument: "eg"}, {look: "i=d,h=bob,,s=tan"}, {look: "h=bob,s=tan,i=eg"}],
    ["no instrument removes it", "look.instrument", {instrument: ""}, {look: "h=bob,i=d"}, {look: "h=bob"}],
    ["no instrument on an instrument alone is no look", "look.instrument", {instrument: ""}, {look: "i=d"}, {look: null}],
    ["an instrument onto no look", "look.instrument", {instrument: "k"}, {}, {look: "i=k"}],
    ["an instrument past 120 bytes", "look.instrument", {instrument: "k"}, {look: "h=".padEnd(118, "b")}, {look: "h=".padEnd(118, "b"), error: "樂器代碼不對"}],
    ["a character, trimmed", "character.set", {character: " shadow "}, {}, {character: "shadow"}],
    ["a blank character is none", "character.set", {character: " "}, {}, {character: null}],
    ["a character in a room", "character.set", {character: "shadow"}, {inRoom: true}, {character: null, error: "出了練團室才能換裝"}],
    ["a bad character in a room reads as bad", "character.set", {character: "Shadow"}, {inRoom: true}, {character: null, error: "完整角色代碼不對"}],
  ])("%s", async (_why, cmd, args, before, want) => {
    const got = await send(cmd, args, before);
    if (want.error) expect((got.answer as {error: {message: string}}).error.message).toBe(want.error);
    else expect(got.answer).toEqual({ok: {}});
    if ("look" in want) expect(got.look).toBe(want.look);
    if ("character" in want) expect(got.character).toBe(want.character);
  });

  it('answers "in_room" for a character in a room', async () => {
    const got = await send("character.set", {character: "shadow"}, {inRoom: true});
    expect(got.answer).toEqual({error: {code: "in_room", message: "出了練團室才能換裝"}});
  });
});
