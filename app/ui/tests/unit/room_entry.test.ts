import {describe, expect, it} from "vitest";
import type {EngineState} from "../../src/bridge/bridge";
import {RoomEntryModel, STANDING_SPOTS, TEXTS, type RoomEntryDeps} from "../../src/room/room_entry";
import {newCharacter} from "../../src/world/character";
import {createWorld} from "../../src/world/world";
import {FakeClock, settle} from "../support/fake_clock";

// The room entry's model on a stand-in store: what it sends, shows and where
// it sends the member, on a fake clock.

interface Rig {
  model: RoomEntryModel;
  clock: FakeClock;
  store: RoomEntryDeps["store"] & {state: EngineState | null};
  sent: Array<[string, unknown]>;
  notices: string[];
  banner: string[];
  scenes: string[];
  reports: Array<[string, unknown]>;
  hint: Array<string | null>;
  world: ReturnType<typeof createWorld>;
  setRoomShown(on: boolean): void;
  /** A state read: the store takes it and the listeners hear it. */
  read(state: EngineState): void;
  fail: Set<string>;
}

function rig(options: {platform?: string; site?: string | null} = {}): Rig {
  const clock = new FakeClock();
  const world = createWorld();
  world.scene = {...world.scene, w: 18, h: 10};
  const sent: Array<[string, unknown]> = [];
  const fail = new Set<string>();
  const notices: string[] = [];
  const banner: string[] = [];
  const scenes: string[] = [];
  const reports: Array<[string, unknown]> = [];
  const hint: Array<string | null> = [];
  let shown = false;
  const store = {
    live: true,
    state: {} as EngineState | null,
    settings: null,
    joined: false,
    moves: {},
    entrySeat: null,
    pendingSeat: {to: null, at: 0},
    closedByMe: false,
    liveConfirmed: false,
    capacity: null as number | null,
    setJoined(v: boolean) {
      this.joined = v;
    },
    setEntry(capacity: number | null, seat: unknown) {
      this.capacity = capacity;
      this.entrySeat = seat as never;
    },
    setMoves(moves: Record<string, unknown>) {
      this.moves = moves;
    },
    pageRequest(path: string, body?: unknown) {
      sent.push([path, body]);
      return fail.has(path) ? Promise.reject(new Error(`failed ${path}`)) : Promise.resolve(path === "/api/moves" ? {"2": {x: 5, y: 6, d: "left"}} : {});
    },
  };
  const r: Rig = {
    model: null as unknown as RoomEntryModel,
    clock,
    store: store as never,
    sent,
    notices,
    banner,
    scenes,
    reports,
    hint,
    world,
    fail,
    setRoomShown(on) {
      shown = on;
      world.mode = on ? "room" : "lobby";
      if (on && world.player === null) world.setCharacters(newCharacter("", "me", 8, 6), []);
    },
    read(state) {
      store.state = state;
      r.model.roomNotices(state);
    },
  };
  r.model = new RoomEntryModel({
    clock,
    store: store as never,
    world: () => world,
    banner: {show: (t) => void banner.push(t), hide: () => void banner.push("(hidden)")},
    notice: {show: (t) => void notices.push(t), current: () => null},
    prototype: () => false,
    roomShown: () => shown,
    switchScene: (name) => {
      scenes.push(name);
      r.setRoomShown(name === "room");
    },
    report: (name, params) => void reports.push([name, params]),
    logError: () => undefined,
    site: () => (options.site === undefined ? "https://tovalune.example" : options.site),
    platform: () => options.platform ?? "linux",
    sceneSize: () => ({w: world.scene.w, h: world.scene.h}),
    closeDevicePanel: () => undefined,
    closeChatInput: () => undefined,
    metronomePanel: {isOpen: () => false, close: () => undefined},
    musicStand: {isOpen: () => false, close: () => undefined},
    audioPanelOpen: () => false,
    devicePanelOpen: () => false,
    hallShown: () => !shown,
    hallDialogWantsAudio: () => false,
    showMicHint: (t) => void hint.push(t),
  });
  return r;
}

const ROOM = {you: 1, capacity: 4, members: [{id: 1, name: "me", account: "a1"}]};

describe("entering a room", () => {
  it("acts on a room state that came at 100 ms only at 350 ms, then walks in", async () => {
    const r = rig();
    r.model.enterRoom({create: false, from: "card"});
    expect(r.banner).toEqual([TEXTS.entering]);
    // In the room for the engine at once: it keeps no room state before that.
    expect(r.sent[0]).toEqual(["/api/presence", {in_room: true, joined: true}]);
    r.clock.advance(100);
    r.read({room_state: ROOM});
    expect(r.model.entering()).toBe(true);
    r.clock.advance(249);
    r.read({room_state: ROOM});
    expect(r.scenes).toEqual([]);
    r.clock.advance(1);
    r.read({room_state: ROOM});
    expect(r.scenes).toEqual(["room"]);
    expect(r.model.entering()).toBe(false);
    expect(r.store.joined).toBe(true);
    expect(r.banner.at(-1)).toBe("(hidden)");
    expect(r.reports).toEqual([["room_join", {from: "card"}]]);
    await settle();
  });

  it("opening shows its own banner and reports no join; a second enter while waiting does nothing", () => {
    const r = rig();
    r.model.enterRoom({create: true, capacity: 3, from: "mine"});
    r.model.enterRoom({create: false, from: "card"});
    expect(r.banner).toEqual([TEXTS.opening]);
    r.clock.advance(400);
    r.read({room_state: {you: 1, members: []}});
    expect(r.reports).toEqual([]);
    expect((r.store as unknown as {capacity: number}).capacity).toBe(3);
  });

  it.each([
    ["audience", "no_room", TEXTS.noHost],
    ["player", "no_room", TEXTS.badCode],
    ["player", "full", TEXTS.full],
    ["audience", "audience_full", TEXTS.audienceFull],
    ["foh", "foh_taken", TEXTS.fohTaken],
    ["player", "bad_code", TEXTS.badCode],
  ])("as %s, refused %s: the wait ends with its text and presence false", async (seat, reason, message) => {
    const r = rig();
    r.model.enterRoom({create: false, from: "card", seat});
    await settle();
    r.clock.advance(400);
    r.read({refused: reason});
    expect(r.notices).toEqual([message]);
    expect(r.model.entering()).toBe(false);
    expect(r.store.joined).toBe(false);
    expect(r.sent.at(-1)).toEqual(["/api/presence", {in_room: false, joined: false}]);
  });

  it("rate_limited with retry_after 10 at 2 s ends no sooner than 18 s", () => {
    const r = rig();
    r.model.enterRoom({create: false, from: "card"});
    r.clock.advance(2000);
    r.read({entry_error: {code: "rate_limited", message: "太頻繁了", retry_after: 10}});
    r.clock.advance(15_000);
    r.read({});
    expect(r.model.entering()).toBe(true);
    r.clock.advance(1000);
    r.read({});
    expect(r.model.entering()).toBe(true);
    r.clock.advance(1);
    r.read({});
    expect(r.notices).toEqual([TEXTS.unreachable]);
  });

  it.each([
    [{}, TEXTS.unreachable],
    [{outdated: true}, TEXTS.outdated("https://tovalune.example")],
  ])("past 15 s with %o: its time-out text", (state, message) => {
    const r = rig();
    r.model.enterRoom({create: false, from: "card"});
    r.clock.advance(15_000);
    r.read(state);
    expect(r.model.entering()).toBe(true);
    r.clock.advance(1);
    r.read(state);
    expect(r.notices[0]).toBe(message);
  });

  it("another entry error ends at once with its message; a failed presence ends the wait", async () => {
    const r = rig();
    r.model.enterRoom({create: false, from: "card"});
    r.clock.advance(400);
    r.read({entry_error: {code: "no_studio_free", message: "練團室都有人用了,等一下再試。"}});
    expect(r.notices).toEqual(["練團室都有人用了,等一下再試。"]);
    const s = rig();
    s.fail.add("/api/presence");
    s.model.enterRoom({create: false, from: "card"});
    await settle();
    expect(s.model.entering()).toBe(false);
    expect(s.notices).toEqual(["failed /api/presence"]);
  });
});

function inRoom(r: Rig, state: EngineState = {}): void {
  r.setRoomShown(true);
  r.store.joined = true;
  r.store.state = {in_room: true, joined: true, room_state: ROOM, ...state};
}

describe("moves and the roster", () => {
  it("re-sends an unchanged move every 1000 ms while the own place is missing, then only on a change", () => {
    const r = rig();
    inRoom(r);
    const moves = () => r.sent.filter(([p]) => p === "/api/move").length;
    r.model.sendMove(r.clock.now());
    r.model.sendMove(r.clock.now() + 999);
    expect(moves()).toBe(1);
    r.model.sendMove(r.clock.now() + 1000);
    expect(moves()).toBe(2);
    r.store.state = {...r.store.state, room_state: {...ROOM, members: [{id: 1, name: "me", at: {x: 8, y: 6, d: "down"}}]}};
    r.model.sendMove(r.clock.now() + 5000);
    expect(moves()).toBe(2);
    r.world.player!.x = 9;
    r.model.sendMove(r.clock.now() + 5001);
    expect(r.sent.at(-1)).toEqual(["/api/move", {x: 9, y: 6, d: "down"}]);
  });

  it("a member polled at (3, 2) stands at its spot; whole places in range are walked to; the poll fills the moves", async () => {
    const r = rig();
    const members = [
      {id: 1, name: "me"},
      {id: 9, name: "九", account: "a9", at: {x: 7, y: 5, d: "up"}},
      {id: 4, name: "四", account: "a4"},
      {id: 6, name: "節拍器", metronome: true},
    ];
    inRoom(r, {room_state: {...ROOM, members}});
    r.store.moves = {"4": {x: 3, y: 2, d: "left"}};
    r.model.syncRoster(r.clock.now());
    const four = r.world.others.find((c) => c.id === 4)!;
    const nine = r.world.others.find((c) => c.id === 9)!;
    expect(r.world.others.map((c) => c.id)).toEqual([4, 9]);
    expect(four.goal).toEqual({x: STANDING_SPOTS[0]![0], y: STANDING_SPOTS[0]![1], d: "down"});
    expect(nine.goal).toEqual({x: 7, y: 5, d: "up"});
    expect([nine.x, nine.y]).toEqual([...STANDING_SPOTS[1]!]);
    r.store.moves = {"4": {x: 2.5, y: 6, d: "left"}, "9": {x: 18, y: 6, d: "left"}};
    r.model.syncRoster(r.clock.now());
    expect(nine.goal).toEqual({x: STANDING_SPOTS[1]![0], y: STANDING_SPOTS[1]![1], d: "down"});
    r.model.pollMoves();
    await settle();
    expect(r.store.moves).toEqual({"2": {x: 5, y: 6, d: "left"}});
  });

  // The own figure starts at the scene's spawn (8, 8) unless another member
  // is shown there: then at the nearest floor cell no member takes.
  const at = (x: number, y: number) => ({x, y, d: "up"});
  it.each<[string, Array<Record<string, unknown>>, Record<string, unknown>, readonly [number, number], readonly [number, number]]>([
    ["an empty room", [], {}, [8, 8], [8, 8]],
    ["the spawn taken", [{id: 2, at: at(8, 8)}], {}, [8, 8], [7, 8]],
    [
      "the spawn and its four neighbours taken, the next cell left under a sofa",
      [{id: 2, at: at(8, 8)}, {id: 3, at: at(7, 8)}, {id: 4, at: at(9, 8)}, {id: 5, at: at(8, 7)}, {id: 6, at: at(8, 9)}],
      {},
      [8, 8],
      [7, 7],
    ],
    ["a member without a place stands at its spot", [{id: 2}], {}, [STANDING_SPOTS[0]![0], STANDING_SPOTS[0]![1]], [STANDING_SPOTS[0]![0] - 1, STANDING_SPOTS[0]![1]]],
    ["a member polled into the wall stands at its spot", [{id: 2}], {"2": at(3, 2)}, [STANDING_SPOTS[0]![0], STANDING_SPOTS[0]![1]], [STANDING_SPOTS[0]![0] - 1, STANDING_SPOTS[0]![1]]],
    ["the poll moved the member away", [{id: 2, at: at(8, 8)}], {"2": at(10, 6)}, [8, 8], [8, 8]],
    ["the own place from the engine is nobody else's", [{id: 1, at: at(8, 8)}], {}, [8, 8], [8, 8]],
    ["the metronome stands nowhere", [{id: 7, metronome: true, at: at(8, 8)}], {}, [8, 8], [8, 8]],
  ])("the own start with %s", (_name, others, moves, spawn, start) => {
    const r = rig();
    const members = [{id: 1, name: "me"}, ...others.filter((m) => m.id !== 1).map((m) => ({name: `m${String(m.id)}`, ...m}))];
    const own = others.find((m) => m.id === 1);
    if (own) members[0] = {...members[0]!, ...own};
    inRoom(r, {room_state: {...ROOM, members}});
    r.store.moves = moves;
    // A sofa over (5, 8) and (6, 8).
    r.world.scene.objects = [{x: 5, y: 8, sw: 32, sh: 16}];
    expect(r.model.ownStart([spawn[0], spawn[1], "down"])).toEqual([start[0], start[1], "down"]);
    // Others still stand where their engines put them.
    r.model.syncRoster(0);
    for (const m of others.filter((o) => o.id !== 1 && o.metronome !== true && o.at && !moves[String(o.id)])) {
      expect(r.world.others.find((c) => c.id === m.id)!.goal).toMatchObject(m.at as object);
    }
  });

  it("rebuilds a figure's look only when its label or look string changes, and drops members who left", () => {
    const r = rig();
    const room = (name: string) => ({...ROOM, members: [{id: 1, name: "me"}, {id: 2, name, account: "a2"}]});
    inRoom(r, {room_state: room("阿二"), looks: {"2": "h=bob,s=brown,i=gtr"}});
    r.model.syncRoster(0);
    const figure = r.world.others[0]!;
    const look = figure.look;
    figure.look = "marked";
    r.store.state = {...r.store.state, room_state: room("阿二")};
    r.model.syncRoster(0);
    expect(figure.look).toBe("marked");
    r.store.state = {...r.store.state, room_state: room("小二")};
    r.model.syncRoster(0);
    expect(figure.name).toBe("小二");
    expect(figure.look).not.toBe("marked");
    expect(look).not.toBe("marked");
    const renamed = figure.look;
    r.store.state = {...r.store.state, room_state: ROOM};
    r.model.syncRoster(0);
    expect(r.world.others).toEqual([]);
    // The room scene entered again starts without figures: the member's new one is dressed as before.
    r.store.state = {...r.store.state, room_state: room("小二")};
    r.model.syncRoster(0);
    r.world.setCharacters(r.world.player, []);
    r.model.syncRoster(0);
    expect(r.world.others[0]!.look).toBe(renamed);
    expect(renamed).toContain("h=bob");
  });
});

describe("capture and the microphone hint", () => {
  it.each([
    ["macos", TEXTS.micHint],
    ["linux", null],
  ])("on %s: the hint shows %s, capture waits 500 ms, the hint gives up at 10 s", (platform, shown) => {
    const r = rig({platform});
    inRoom(r, {mic_pending: true, audio_on: false});
    const t0 = r.clock.now();
    r.model.syncAudioCapture(t0);
    expect(r.hint.at(-1)).toBe(shown);
    r.model.syncAudioCapture(t0 + 499);
    expect(r.sent.filter(([p]) => p === "/api/audio")).toEqual([]);
    r.model.syncAudioCapture(t0 + 500);
    expect(r.sent.filter(([p]) => p === "/api/audio")).toEqual([["/api/audio", {on: true}]]);
    r.model.syncAudioCapture(t0 + 10_000);
    expect(r.hint.at(-1)).toBe(null);
    expect(r.hint).not.toContain(platform === "macos" ? "never" : TEXTS.micHint);
  });

  it("sends again when the engine still differs after 1000 ms, and off when leaving the room", () => {
    const r = rig();
    inRoom(r, {audio_on: false});
    r.model.syncAudioCapture(0);
    r.model.syncAudioCapture(999);
    r.model.syncAudioCapture(1000);
    expect(r.sent.filter(([p]) => p === "/api/audio").length).toBe(2);
    r.setRoomShown(false);
    r.model.syncAudioCapture(1001);
    expect(r.sent.at(-1)).toEqual(["/api/audio", {on: false}]);
  });
});

describe("room notices", () => {
  it("kicked, then the end flags in order, each once until it clears; the time-up shows again in a second room", () => {
    const r = rig();
    inRoom(r);
    r.read({...r.store.state, kicked: true, time_up: true});
    expect(r.notices).toEqual([TEXTS.kicked]);
    expect(r.scenes).toEqual(["hall"]);
    r.setRoomShown(true);
    r.read({...r.store.state, kicked: true, time_up: true, room_closed: true});
    expect(r.notices).toEqual([TEXTS.kicked, TEXTS.timeUp]);
    r.setRoomShown(true);
    r.read({...r.store.state, kicked: false, time_up: true, room_closed: true});
    expect(r.notices.length).toBe(2);
    // A second room: the flag cleared when the engine left the first.
    r.setRoomShown(true);
    r.read({in_room: true, joined: true, room_state: ROOM, time_up: false});
    r.read({in_room: true, joined: true, room_state: ROOM, time_up: true});
    expect(r.notices).toEqual([TEXTS.kicked, TEXTS.timeUp, TEXTS.timeUp]);
  });

  it.each([
    ["listen_stopped", TEXTS.listenStopped],
    ["foh_revoked", TEXTS.fohRevoked],
    ["replaced", TEXTS.replaced],
    ["room_closed", TEXTS.roomClosed],
  ])("%s in the room scene goes to the hall with its notice", (flag, message) => {
    const r = rig();
    inRoom(r);
    r.read({...r.store.state, [flag]: true});
    expect(r.notices).toEqual([message]);
    expect(r.scenes).toEqual(["hall"]);
  });

  it("the member's own close is silent and the scene stays; the mark clears once the flag does", () => {
    const r = rig();
    inRoom(r);
    r.store.closedByMe = true;
    r.read({...r.store.state, room_closed: true});
    expect(r.notices).toEqual([]);
    expect(r.scenes).toEqual([]);
    r.read({...r.store.state, room_closed: false});
    expect(r.store.closedByMe).toBe(false);
  });

  it("outdated once per page, skipped without a site; backing track taken by name; clock once", () => {
    const r = rig();
    r.read({outdated: true});
    r.read({outdated: true});
    expect(r.notices).toEqual([TEXTS.outdated("https://tovalune.example")]);
    const s = rig({site: null});
    s.read({outdated: true});
    expect(s.notices).toEqual([]);
    const t = rig();
    inRoom(t);
    t.read({...t.store.state, pgm_taken: "阿明", clock_skew_ms: 9000});
    t.read({...t.store.state, pgm_taken: "阿明", clock_skew_ms: 9000});
    expect(t.notices).toEqual([TEXTS.clockSkew, TEXTS.pgmTaken("阿明")]);
  });

  it("a refusal while joined returns to the hall with the room's text", () => {
    const r = rig();
    inRoom(r);
    r.read({...r.store.state, refused: "full"});
    expect(r.notices).toEqual([TEXTS.roomFull]);
    expect(r.scenes).toEqual(["hall"]);
  });
});
