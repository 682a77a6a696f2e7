import {describe, expect, it} from "vitest";
import type {EngineState} from "../../src/bridge/bridge";
import {
  askNotice,
  canAskToMix,
  copySeat,
  fohLabel,
  listenLink,
  liveButtonState,
  ownOpenRoom,
  statusLines,
  type AskInput,
  type ChosenFoh,
} from "../../src/room/live";
import {viewContext, type RoleFacts} from "../../src/room/roles";
import type {ViewContext} from "../../src/room/view_types";

// The live broadcast's button, status line and front-of-house text, the
// listen link, and who the user card may ask to mix.

const FACTS: RoleFacts = {
  engineLive: true,
  inRoom: true,
  mySeat: "player",
  audienceView: false,
  host: true,
  gm: false,
  hidden: false,
  manage: true,
  manageLocked: false,
  pickedFoh: false,
  live: false,
  mayUseAudienceMode: true,
};
const HOST = viewContext(FACTS, null);
const NO_MEMORY: ChosenFoh = {room: null, account: null, name: null, gen: 0, key: ""};

function state(room: Record<string, unknown> = {}, extra: Record<string, unknown> = {}): EngineState {
  return {
    room_id: 42,
    room_state: {
      you: 1,
      host: 1,
      members: [
        {id: 1, name: "阿明", account: "acct-1"},
        {id: 2, name: "小美", account: "acct-2"},
        {id: 3, name: "<i>阿凱</i>", account: "acct-3", seat: "audience"},
        {id: 4, name: "節拍器", metronome: true},
        {id: 5, name: "伴奏", pgm: true},
      ],
      ...room,
    },
    ...extra,
  } as EngineState;
}
const LIVE = {stream: "s/1&x", audience: 7};

describe("the live button", () => {
  const base = {engine: true, view: HOST, liveFeatures: true, pending: null, now: 100_000};
  const table: Array<[string, Partial<typeof base> & {state?: EngineState | null}, string | null, string | null]> = [
    ["without the engine", {engine: false}, null, null],
    ["without a room", {state: null}, null, null],
    ["a player", {view: viewContext({...FACTS, host: false, manage: false}, null)}, null, null],
    ["not live without live features", {liveFeatures: false}, null, null],
    ["live without live features", {liveFeatures: false, state: state({live: LIVE})}, "● 直播中", null],
    ["the host", {}, "開放觀眾", null],
    ["a preview", {view: viewContext({...FACTS, host: false, gm: true}, "host")}, "開放觀眾", "切回自己才能用"],
    ["a hidden gm", {view: viewContext({...FACTS, host: false, gm: true, hidden: true, manage: false, manageLocked: true}, null)}, "開放觀眾", "先現身才能開放觀眾"],
    ["a hidden gm while live", {state: state({live: LIVE}), view: viewContext({...FACTS, host: false, gm: true, hidden: true, manage: false, manageLocked: true}, null)}, "● 直播中", "先現身才能停止直播"],
    ["starting, 14.9 s", {pending: {on: true, at: 100_000 - 14_999}} as never, "開始直播中…", null],
    ["starting, 15 s", {pending: {on: true, at: 100_000 - 15_000}} as never, "開放觀眾", null],
    ["stopping", {state: state({live: LIVE}), pending: {on: false, at: 99_000}} as never, "停止中…", null],
    ["started and shown", {state: state({live: LIVE}), pending: {on: true, at: 99_000}} as never, "● 直播中", null],
  ];
  it.each(table)("%s", (_name, over, text, lock) => {
    const b = liveButtonState({...base, state: state(), ...over} as Parameters<typeof liveButtonState>[0]);
    expect(b?.text ?? null).toBe(text);
    expect(b?.lock ?? null).toBe(lock);
  });
});

describe("the front-of-house text", () => {
  const table: Array<[string, Record<string, unknown>, ChosenFoh, string | null]> = [
    ["nobody", {}, NO_MEMORY, null],
    ["the user", {foh: 1, mixer: 1, live: LIVE}, NO_MEMORY, "你"],
    ["a member mixing", {foh: 2, mixer: 2, live: LIVE}, NO_MEMORY, "小美"],
    ["a member not mixing", {foh: 2, live: LIVE}, NO_MEMORY, "小美(沒在混)"],
    ["not mixing while paused", {foh: 2, live: {...LIVE, paused: true}}, NO_MEMORY, "小美"],
    ["not mixing and lost", {foh: 2, live: LIVE, members: [{id: 1}, {id: 2, name: "小美", lost: true}]}, NO_MEMORY, "小美(暫時離線)"],
    ["an unknown member", {foh: 9, mixer: 9}, NO_MEMORY, "音控"],
    ["the chosen one went to the audience", {}, {room: 42, account: "acct-3", name: null, gen: 1, key: ""}, "<i>阿凱</i>(下台了)"],
    ["the chosen one left", {}, {room: 42, account: "acct-9", name: "老王", gen: 1, key: ""}, "老王(不在房裡)"],
    ["the chosen one left, no name", {}, {room: 42, account: "acct-9", name: null, gen: 1, key: ""}, "選的音控(不在房裡)"],
    ["a memory of another room", {}, {room: 41, account: "acct-9", name: "老王", gen: 1, key: ""}, null],
  ];
  it.each(table)("%s", (_name, room, chosen, want) => expect(fohLabel(state(room), chosen, true)).toBe(want));

  it("shows a chosen one away only to who may manage", () => {
    expect(fohLabel(state(), {room: 42, account: "acct-9", name: "老王", gen: 1, key: ""}, false)).toBeNull();
  });
});

describe("the status line", () => {
  it("counts the players, the audience and the web listeners of this room", () => {
    const s = state({live: LIVE}, {events: {live_listeners: {room_id: 42, count: 12}}});
    expect(statusLines(s, "小美", false)).toEqual(["● 直播中 · 樂手 2 · 觀眾 7 · 從網頁觀看 12", "音控 小美"]);
    expect(statusLines(s, null, true)).toEqual(["● 直播中 · 樂手 1 · 觀眾 7 · 從網頁觀看 12", null]);
  });
  it.each([
    ["another room's listeners", {room_id: 41, count: 12}],
    ["a count that is no number", {room_id: 42, count: "12"}],
    ["nothing", null],
  ])("reads 0 for %s", (_name, listeners) => {
    const s = state({live: {stream: "x"}}, {events: {live_listeners: listeners}});
    expect(statusLines(s, null, false)![0]).toBe("● 直播中 · 樂手 2 · 觀眾 0 · 從網頁觀看 0");
  });
  it("is absent while not live", () => expect(statusLines(state(), null, false)).toBeNull());
});

describe("the listen link", () => {
  it("encodes the stream id into the configured page's query", () => {
    expect(listenLink("https://listen.example.test/anything", "s/1&x")).toBe("https://listen.example.test/live/?s=s%2F1%26x");
  });
  it.each([
    ["no page", null, "s"],
    ["no stream", "https://listen.example.test", null],
    ["a plain http page", "http://listen.example.test", "s"],
    ["no address at all", "listen", "s"],
  ])("is none with %s", (_name, page, stream) => expect(listenLink(page, stream)).toBeNull());
  it.each([
    ["host", {host: true, gm: false, mySeat: "player"}, "host"],
    ["gm", {host: false, gm: true, mySeat: "audience"}, "gm"],
    ["a seat", {host: false, gm: false, mySeat: "foh"}, "foh"],
  ] as const)("reports the seat of the %s", (_name, view, seat) => expect(copySeat(view as Pick<ViewContext, "host" | "gm" | "mySeat">)).toBe(seat));
});

describe("asking to mix", () => {
  const base: AskInput = {engine: true, account: "acct-2", member: {id: 2, name: "小美", account: "acct-2"}, where: "studio", ownAccount: "acct-1", liveFeatures: true, view: HOST, room: 42, chosen: NO_MEMORY, state: state()};
  const table: Array<[string, Partial<AskInput>, string]> = [
    ["a player in the room", {}, "offered"],
    ["without the engine", {engine: false}, "none"],
    ["the user himself", {account: "acct-1"}, "none"],
    ["a game master", {member: {id: 2, gm: true}}, "none"],
    ["without live features", {liveFeatures: false}, "none"],
    ["already chosen", {chosen: {room: 42, account: "acct-2", name: "小美", gen: 1, key: ""}}, "none"],
    ["chosen for another room", {chosen: {room: 41, account: "acct-2", name: "小美", gen: 1, key: ""}}, "offered"],
    ["already the front of house", {state: state({foh: 2})}, "none"],
    ["a hidden gm", {view: viewContext({...FACTS, host: false, gm: true, hidden: true, manage: false, manageLocked: true}, null)}, "locked"],
    ["not managing", {view: viewContext({...FACTS, host: false, manage: false}, null)}, "none"],
    ["the hall without an open room", {where: "hall", room: null}, "none"],
    ["the hall with the own open room", {where: "hall", room: 50, member: null}, "offered"],
  ];
  it.each(table)("%s", (_name, over, want) => expect(canAskToMix({...base, ...over})).toBe(want));

  it("finds the own open room in the hall's list", () => {
    const rooms = (list: unknown) => ({events: {rooms: {rooms: list}}}) as EngineState;
    expect(ownOpenRoom(rooms([{id: 3, mine: false, state: "open"}, {id: 5, mine: true, state: "open"}]))).toBe(5);
    expect(ownOpenRoom(rooms([{id: 5, mine: true, state: "closed"}]))).toBeNull();
    expect(ownOpenRoom(rooms("nonsense"))).toBeNull();
  });

  it.each([
    ["a player", {id: 2, name: "小美"}, "請 小美 當音控了，他照樣當樂手、由他推流"],
    ["a listener", {id: 2, name: "小美", seat: "audience"}, "請 小美 當音控了，他會坐上音控席"],
    ["away", null, "請 小美 當音控了，他在大廳會看到通知"],
  ])("tells where %s will mix", (_name, member, text) => expect(askNotice("小美", member)).toBe(text));
});
