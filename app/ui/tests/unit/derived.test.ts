import {describe, expect, it} from "vitest";
import type {EngineState} from "../../src/bridge/bridge";
import * as q from "../../src/core/derived";
import type {StoreView} from "../../src/core/derived";
import type {RoomMember, Seat} from "../../src/core/snapshot";

// The store as the questions read it: live, in a room of three where member 2
// is you and member 1 the host, unless a row says otherwise.
function view(patch: Partial<StoreView> = {}, room: Record<string, unknown> = {}, state: EngineState = {}): StoreView {
  const members: RoomMember[] = [
    {id: 1, name: "阿明", account: "acct-1", rtt_ms: 60},
    {id: 2, name: "小美", account: "acct-2"},
    {id: 3, name: "", account: "acct-3", seat: "audience"},
  ];
  return {
    live: true,
    settings: null,
    entrySeat: null,
    pendingSeat: {to: null, at: 0},
    state: {
      name: "小美",
      account: {account_id: "acct-2", gm: false},
      blocked: ["acct-3"],
      channels: [[1, {db: -4, mute: false}]],
      report: {rtt_ms: 40, streams: [{source: 1, own: false, target_ms: 20}, {source: 2, own: true, target_ms: 8, codec_ms: 3}]},
      room_state: {you: 2, host: 1, members, ...room},
      ...state,
    },
    ...patch,
  };
}

const gmYou = (hidden: boolean): StoreView => {
  const base = view({}, hidden ? {hidden: true} : {});
  const room = base.state!.room_state as {members: RoomMember[]};
  room.members = room.members.map((m) => (m.id === 2 ? {...m, gm: true} : m));
  return base;
};

const at = (store: StoreView, seat: Seat | null, atMs: number): StoreView => ({...store, pendingSeat: {to: seat, at: atMs}});
const member = (m: Partial<RoomMember>): RoomMember => ({id: 7, ...m});
const NOW = 1_000_000;

describe("the derived questions", () => {
  it.each<[string, () => unknown, unknown]>([
    ["memberLabel without a name", () => q.memberLabel(view(), member({})), "編號 7"],
    ["memberLabel of a GM at front of house", () => q.memberLabel(view(), member({name: "GM 阿凱", gm: true, seat: "foh"})), "[GM] GM 阿凱"],
    ["memberLabel of the picked front of house", () => q.memberLabel(view({}, {foh: 7}), member({name: "音控"})), "[音控] 音控"],
    ["memberLabel not counting the pick", () => q.memberLabel(view({}, {foh: 7}), member({name: "音控"}), {pick: false}), "音控"],
    ["memberLabel seated at front of house", () => q.memberLabel(view(), member({name: "音控", seat: "foh"}), {pick: false}), "[音控] 音控"],
    ["latencyTo with every part", () => q.latencyTo(view(), {id: 1, rtt_ms: 60}), 70],
    ["latencyTo with a codec delay", () => q.latencyTo(view({}, {}, {report: {rtt_ms: 40, streams: [{source: 1, target_ms: 20, codec_ms: 2.5}]}}), {id: 1, rtt_ms: 60}), 72.5],
    ["latencyTo without the member's round trip", () => q.latencyTo(view(), {id: 1}), null],
    ["latencyTo to one's own stream", () => q.latencyTo(view(), {id: 2, rtt_ms: 10}), null],
    ["latencyTo before the relay's round trip", () => q.latencyTo(view({}, {}, {report: {rtt_ms: null, streams: []}}), {id: 1, rtt_ms: 60}), null],
    ["ownLatency with the own stream back", () => q.ownLatency({rtt_ms: 40, streams: [{source: 1, target_ms: 20}, {source: 2, own: true, target_ms: 8, codec_ms: 3}]}), 51],
    ["ownLatency by the others' median stream, odd", () => q.ownLatency({rtt_ms: 30, streams: [{source: 1, target_ms: 40, codec_ms: 0}, {source: 3, target_ms: 10, codec_ms: 5}, {source: 4, target_ms: 12, codec_ms: 2.5}]}), 44.5],
    ["ownLatency by the others' median stream, even", () => q.ownLatency({rtt_ms: 30, streams: [{source: 1, target_ms: 40}, {source: 3, target_ms: 10, codec_ms: 5}]}), 57.5],
    ["ownLatency without a round trip", () => q.ownLatency({rtt_ms: null, streams: [{source: 1, target_ms: 20}]}), null],
    ["ownLatency without streams", () => q.ownLatency({rtt_ms: 30, streams: []}), null],
    ["ownSeat before the own member is listed", () => q.ownSeat(view({entrySeat: "audience"}, {you: 9})), "audience"],
    ["ownSeat before the own member, no entry seat", () => q.ownSeat(view({}, {you: 9})), "player"],
    ["ownSeat once listed wins over the entry seat", () => q.ownSeat(view({entrySeat: "audience"})), "player"],
    ["listeningSeat while a switch to audience runs", () => q.listeningSeat(at(view(), "audience", 0), NOW), true],
    ["listeningSeat 4999 ms after the switch", () => q.listeningSeat(at(view(), "foh", NOW - 4999), NOW), true],
    ["listeningSeat 5000 ms after the switch", () => q.listeningSeat(at(view(), "foh", NOW - 5000), NOW), false],
    ["listeningSeat with a switch to player", () => q.listeningSeat(at(view(), "player", 0), NOW), false],
    ["listeningSeat seated in the audience", () => q.listeningSeat(view({}, {you: 3}), NOW), true],
    ["isGmGuest in an open room", () => q.isGmGuest(gmYou(false)), true],
    ["canManageRoom as GM guest in an open room", () => q.canManageRoom(gmYou(false)), true],
    ["manageLocked as GM guest in an open room", () => q.manageLocked(gmYou(false)), false],
    ["canManageRoom as GM guest in a hidden room", () => q.canManageRoom(gmYou(true)), false],
    ["manageLocked as GM guest in a hidden room", () => q.manageLocked(gmYou(true)), true],
    ["isGmGuest as GM host", () => q.isGmGuest(gmYou(false), {...gmYou(false).state, room_state: {...(gmYou(false).state!.room_state as object), host: 2}}), false],
    ["isHost as guest", () => q.isHost(view()), false],
    ["isHost as host", () => q.isHost(view({}, {host: 2})), true],
    ["canManageRoom as host", () => q.canManageRoom(view({}, {host: 2})), true],
    ["isFrontOfHouse", () => q.isFrontOfHouse({you: 2, foh: 2}), true],
    ["isFrontOfHouse without one", () => q.isFrontOfHouse({you: 2, foh: null}), false],
    ["isBlocked", () => q.isBlocked(view(), member({account: "acct-3"})), true],
    ["isBlocked without an account", () => q.isBlocked(view(), member({})), false],
    ["channelSettings", () => q.channelSettings(view(), 1), {db: -4, mute: false}],
    ["channelSettings without an entry", () => q.channelSettings(view(), 2), null],
    ["ownDisplayName from the settings", () => q.ownDisplayName(view({settings: {name: "設定名"}}, {}, {name: ""})), "設定名"],
    ["ownDisplayName with neither", () => q.ownDisplayName(view({}, {}, {name: ""})), "你"],
    ["viewSeat in audience view", () => q.viewSeat(view({}, {}, {audience_view: true})), "audience"],
    ["viewsAsAudience in audience view", () => q.viewsAsAudience(view({}, {}, {audience_view: true})), true],
    ["noInput only when exactly true", () => [q.noInput({no_input: true}), q.noInput({no_input: 1}), q.micPending({mic_pending: true})], [true, false, true]],
    ["roomHost out of a room", () => q.roomHost(view({}, {}, {room_state: null})), null],
  ])("%s", (_, ask, expected) => {
    expect(ask()).toEqual(expected);
  });

  it.each<[string, (s: StoreView) => boolean, StoreView]>([
    ["isHost", q.isHost, view({}, {host: 2})],
    ["isHiddenRoom", q.isHiddenRoom, view({}, {hidden: true})],
    ["isGmGuest", q.isGmGuest, gmYou(false)],
    ["canManageRoom", q.canManageRoom, gmYou(false)],
    ["manageLocked", q.manageLocked, gmYou(true)],
    ["audienceView", q.audienceView, view({}, {}, {audience_view: true})],
    ["viewsAsAudience", q.viewsAsAudience, view({}, {}, {audience_view: true})],
  ])("%s is true in the live room and false when not live", (_, ask, store) => {
    expect(ask(store)).toBe(true);
    expect(ask({...store, live: false})).toBe(false);
  });

  it("looks the own member up again only when the members list or you is another", () => {
    const store = view();
    const room = store.state!.room_state as {you: number; members: RoomMember[]};
    const first = q.ownMember(store);
    expect(first?.name).toBe("小美");
    // The same list, edited in place, is not searched again…
    room.members[1] = {id: 2, name: "改過", account: "acct-2"};
    expect(q.ownMember(store)).toBe(first);
    // …a new list or another you is.
    room.members = [...room.members];
    expect(q.ownMember(store)?.name).toBe("改過");
    room.you = 1;
    expect(q.ownMember(store)?.name).toBe("阿明");
  });
});
