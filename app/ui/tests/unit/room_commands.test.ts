// The fake host's room entry commands against what the engine does: an
// opening that waits while the service says "starting", counting its seconds,
// ended by the service, by a cancel or by giving up; joins by code and by seat;
// the slow leave.
// (Its refusals are held to a real engine by the parity test.)
import {describe, expect, it} from "vitest";
import type {HostEvent} from "../../src/host/contract";
import {createFakeHost, FakeError, FakeService, type FakeHost} from "../fake-host/fake_host";
import {LEAVE_MS} from "../fake-host/exit_commands";
import {FAKE_RELAY} from "../fake-host/room_commands";
import {enteredRoom} from "../fake-host/room_presence";
import type {Json} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";

async function engine(service = new FakeService()) {
  const clock = new FakeClock();
  const fake: FakeHost = createFakeHost({timers: clock, service});
  fake.preset.signedIn();
  const answers = new Map<number, unknown>();
  await fake.host.listen("tv", (event: HostEvent) => {
    const parsed = JSON.parse(event.payload as string) as {type: string; data: {id: number}};
    if (parsed.type !== "result") return;
    const {id, ...rest} = parsed.data;
    answers.set(id, rest);
  });
  let next = 1;
  const send = async (cmd: string, args: Json): Promise<number> => {
    const id = next++;
    await fake.host.invoke("tv_command", {id, json: JSON.stringify({cmd, args})});
    await settle();
    return id;
  };
  const run = async (ms: number): Promise<void> => {
    for (let t = 0; t < ms; t += 100) {
      clock.advance(100);
      await settle();
    }
  };
  return {fake, clock, answers, send, run};
}

describe("the fake host's room entry commands", () => {
  it("an opening counts its seconds while the service prepares the room, then joins it", async () => {
    const e = await engine();
    const id = await e.send("room.open", {capacity: 3, minutes: 120, public: false, name: "團練", region: "tokyo", theme_id: "theme.oat-sage"});
    const room = [...e.fake.service.rooms.values()][0]!;
    // The service's body keeps the engine's order: capacity, minutes, name, public, region, theme_id.
    expect(Object.keys(room.opened!)).toEqual(["capacity", "minutes", "name", "public", "region", "theme_id"]);
    expect(e.fake.snapshot.opening).toEqual({code: room.code, seconds: 0});
    await e.run(3000);
    expect(e.fake.snapshot.opening).toEqual({code: room.code, seconds: 3});
    expect(e.answers.has(id)).toBe(false);
    room.state = "open";
    await e.run(1000);
    expect(e.answers.get(id)).toEqual({ok: {code: room.code, server: FAKE_RELAY}});
    expect(e.fake.snapshot.opening).toBeNull();
    expect(e.fake.snapshot.room).toBe(room.code);
  });

  it.each([
    ["a cancel", async (e: Awaited<ReturnType<typeof engine>>) => void (await e.send("room.cancel_open", null)), 200, "取消了。", null],
    ["three minutes of waiting", async () => undefined, 180_000, "練團室沒有準備好,請再開一次。", "room_failed"],
  ])("%s closes the waiting room and fails the opening", async (_, act, wait, message, entry) => {
    const e = await engine();
    const id = await e.send("room.open", {capacity: 2, minutes: 60});
    await e.run(1000);
    await act(e);
    await e.run(wait);
    expect(e.answers.get(id)).toEqual({error: {code: "failed", message}});
    expect([...e.fake.service.rooms.values()][0]!.closed).toBe(true);
    expect(e.fake.snapshot.opening).toBeNull();
    expect((e.fake.snapshot.entry_error as {code?: string} | null)?.code ?? null).toBe(entry);
    // With nothing waiting a cancel changes nothing: the next opening is not stopped by it.
    await e.send("room.cancel_open", null);
    e.fake.service.openingState = "open";
    const again = await e.send("room.open", {capacity: 2, minutes: 60});
    expect(e.answers.get(again)).toMatchObject({ok: {server: FAKE_RELAY}});
  });

  it("joins by code (trimmed, any case) or by seat; an unknown or closed room is refused in the engine's words", async () => {
    const e = await engine();
    e.fake.service.openRoom(5, "KQ7RTB", "acct-9");
    e.fake.service.openRoom(6, "ABC234", "acct-9").closed = true;
    const answer = async (args: Json) => e.answers.get(await e.send("room.join", args));
    expect(await answer({code: " kq7rtb "})).toEqual({ok: {code: "KQ7RTB", server: FAKE_RELAY}});
    expect(await answer({id: 5, seat: "audience"})).toEqual({ok: {code: "KQ7RTB", server: FAKE_RELAY}});
    expect(await answer({code: "ZZZZZZ"})).toEqual({error: {code: "failed", message: "邀請碼不對,跟團員再確認一次。"}});
    expect(await answer({code: "ABC234"})).toEqual({error: {code: "failed", message: "這間練團室已經關了。"}});
  });

  it.each<[string, Json, boolean]>([
    ["by code, muted", {code: "KQ7RTB", muted: true}, true],
    ["by code, not muted", {code: "KQ7RTB", muted: false}, false],
    ["by code as a GM", {code: "KQ7RTB", gm: true}, true],
    ["by seat as a player, muted", {id: 5, seat: "player", muted: true}, true],
    ["by seat as a player, without it", {id: 5, seat: "player"}, false],
    ["by seat in the audience, muted", {id: 5, seat: "audience", muted: true}, false],
  ])("joins %s: the engine's mute follows", async (_name, args, muted) => {
    const e = await engine();
    e.fake.service.openRoom(5, "KQ7RTB", "acct-9");
    e.fake.setState({muted: !muted});
    expect(e.answers.get(await e.send("room.join", args))).toMatchObject({ok: {code: "KQ7RTB"}});
    expect(e.fake.snapshot.muted).toBe(muted);
    // The room's own connection, once the page said it is there, keeps its mute.
    await e.send("presence.set", {in_room: true});
    await e.send("room.join", {code: "KQ7RTB", muted: !muted});
    expect(e.fake.snapshot.muted).toBe(muted);
  });
});

describe("the fake host in a room", () => {
  it("takes the relay's room in only while the page says it is in the room, and forgets it when the page leaves", async () => {
    const e = await engine();
    e.fake.service.openRoom(5, "KQ7RTB", "acct-9");
    await e.send("room.join", {code: "KQ7RTB"});
    await e.send("presence.set", {in_room: false, joined: true});
    enteredRoom(e.fake, [{id: 2, name: "阿二", at: {x: 12, y: 6, d: "down"}}]);
    const seen = () => ({in_room: e.fake.snapshot.in_room, joined: e.fake.snapshot.joined, members: (e.fake.snapshot.room_state as {members?: unknown[]} | null)?.members?.length ?? null});
    expect(seen()).toEqual({in_room: false, joined: true, members: null});
    // In the room is joined to it, said or not; the room sent before waits for the relay's next.
    await e.send("presence.set", {in_room: true});
    expect(seen()).toEqual({in_room: true, joined: true, members: null});
    enteredRoom(e.fake, [{id: 2, name: "阿二"}]);
    expect(seen()).toEqual({in_room: true, joined: true, members: 2});
    // Out of the room but still joined: the last room stays, no longer followed.
    await e.send("presence.set", {in_room: false, joined: true});
    expect(seen()).toEqual({in_room: false, joined: true, members: 2});
    await e.send("presence.set", {in_room: false, joined: false});
    expect(seen()).toEqual({in_room: false, joined: false, members: null});
    await e.send("presence.set", {in_room: true});
    expect(seen()).toEqual({in_room: true, joined: true, members: null});
  });
});

describe("the fake host's leave", () => {
  it("waits for the service, answers a second leave meanwhile \"leaving\", and keeps the member in when the service refuses", async () => {
    const e = await engine();
    e.fake.preset.inRoom(3, "guest");
    e.fake.exit.leaveFailure = new FakeError("server_error", "", {status: 500});
    const refused = await e.send("room.leave", null);
    const second = await e.send("room.leave", null);
    expect(e.answers.get(second)).toEqual({error: {code: "leaving", message: "正在離開練團室,等一下"}});
    await e.run(LEAVE_MS);
    expect(e.answers.get(refused)).toEqual({error: {code: "server_error", message: "伺服器異常:連不上伺服器,請檢查網路後再試", status: 500}});
    expect([e.fake.snapshot.in_room, e.fake.snapshot.joined]).toEqual([true, true]);
    // A room the service already forgot is left all the same.
    e.fake.exit.leaveFailure = new FakeError("no_room", "沒有這間練團室", {status: 404});
    const gone = await e.send("room.leave", null);
    await e.run(LEAVE_MS);
    expect(e.answers.get(gone)).toEqual({ok: {}});
    expect([e.fake.snapshot.in_room, e.fake.snapshot.joined, e.fake.snapshot.room_state]).toEqual([false, false, null]);
  });
});
