// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Scenes} from "../../src/areas";
import {createBridge, type EngineState} from "../../src/bridge/bridge";
import {GENERIC_ERROR} from "../../src/bridge/errors";
import {listeningSeat, ownSeat} from "../../src/core/derived";
import {computeLayout, type Layout} from "../../src/core/layout";
import {PageState} from "../../src/core/state";
import type {Seat} from "../../src/core/snapshot";
import {createStorage} from "../../src/core/storage";
import {createAppInfoCache} from "../../src/host/app_info";
import type {RoomSidebarArea} from "../../src/room/sidebar_area";
import {SEAT_TEXTS, SeatsModel, audienceFaceSize, type SeatsDeps} from "../../src/room/seats";
import {AUDIENCE_ROW_ID, LIVE_NOTICE_ID, STAGE_CODE_ID} from "../../src/room/seats_view";
import {createFakeHost, FakeError, type FakeHost} from "../fake-host/fake_host";
import {SEAT_SERVICE_WORDS, seatRefusal, setRoomPublic} from "../fake-host/seat_commands";
import type {Json} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";

// The seats on jsdom over the fake engine and service: the switches with their
// reports and busy labels, going on stage through the stage code, the game
// master's audience view, the front-of-house seat and its notices, and the
// audience row over the map. The scene only records where the page went.

// jsdom draws nothing.
const getContext = HTMLCanvasElement.prototype.getContext;
beforeEach(() => {
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  document.body.innerHTML = "";
});
afterEach(() => {
  HTMLCanvasElement.prototype.getContext = getContext;
  document.body.innerHTML = "";
});

interface PageOptions {
  role?: "host" | "guest";
  gm?: boolean;
  /** The broadcast is on (room_state.live). */
  live?: Json;
  /** What the sidebar heard of the room's publicness. */
  knownPublic?: boolean | null;
  tile?: number;
}

async function page(options: PageOptions = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(4, options.role ?? "guest");
  if (options.gm) fake.preset.gm();
  if (options.live !== undefined) patchRoom(fake, {live: options.live});
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const stored = new Map<string, string>();
  const storage = createStorage(() => ({getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v), removeItem: (k) => void stored.delete(k)}));
  let mode = "room";
  let layout: Layout = {...computeLayout(1280, 800, 1, 260), tile: options.tile ?? 48};
  const went: string[] = [];
  const notices: string[] = [];
  const known = {value: options.knownPublic ?? null};
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () =>
      ({
        world: {
          get mode() {
            return mode;
          },
        },
        switchScene: (name: string) => {
          went.push(name);
          mode = name === "hall" ? "lobby" : name;
        },
        roomLayout: () => layout,
        dismissNotice: () => undefined,
      }) as unknown as Scenes,
    roomSidebar: () => ({roomPublic: () => known.value}) as unknown as RoomSidebarArea,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
  };
  const deps = createRegistry(
    {bridge, clock, storage, win: window, store, appInfo: createAppInfoCache(() => Promise.reject(new Error())), version: {} as never},
    factories,
  );
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const seats = deps.area("seats");
  await settle();
  // The store reads the engine's state every 300 ms.
  const sync = async (): Promise<void> => {
    clock.advance(300);
    await settle();
  };
  const frame = async (): Promise<void> => {
    await sync();
    seats.fohSeatNotices();
    seats.renderAudienceRow();
  };
  const sent = (cmd: string) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args);
  const reports = () => fake.analytics.filter((a) => a.name === "seat_switch").map((a) => a.params);
  return {
    clock, fake, store, seats, deps, frame, sync, sent, reports, went, notices, known,
    setTile: (tile: number) => void (layout = {...layout, tile}),
    scene: (name: string) => void (mode = name),
  };
}

/** The engine's room state with `patch` laid over it (a relay's word). */
function patchRoom(fake: FakeHost, patch: Record<string, Json>): void {
  const room = fake.snapshot.room_state as Record<string, Json>;
  const next: Record<string, Json> = {...room, ...patch};
  for (const [key, value] of Object.entries(patch)) if (value === undefined) delete next[key];
  fake.setState({room_state: next});
}

function setMembers(fake: FakeHost, change: (m: Record<string, Json>) => Record<string, Json>): void {
  const room = fake.snapshot.room_state as {members: Array<Record<string, Json>>};
  patchRoom(fake, {members: room.members.map((m) => change({...m}))});
}

function seatMember(fake: FakeHost, id: number, seat: string | null): void {
  setMembers(fake, (m) => {
    if (m.id !== id) return m;
    if (seat === null) delete m.seat;
    else m.seat = seat;
    return m;
  });
}

const LIVE = {stream: "s-42", paused: false, audience: 3};

/** The model alone on a store of its own, without the engine. */
function bareModel() {
  const store = {
    live: true,
    state: null as EngineState | null,
    settings: null,
    entrySeat: null,
    pendingSeat: {to: null as Seat | null, at: 0},
    beginSeatSwitch(seat: Seat) {
      store.pendingSeat.to = seat;
    },
    endSeatSwitch(ok: boolean) {
      if (!ok) store.pendingSeat.to = null;
    },
  };
  const notices: string[] = [];
  const tour = {pending: false};
  const deps: SeatsDeps = {
    store,
    command: null,
    fetchRoom: () => Promise.reject(new Error()),
    knownPublic: () => null,
    report() {},
    notice: (text) => void notices.push(text),
    toHall() {},
    fohTourPending: () => tour.pending,
    changed() {},
  };
  return {model: new SeatsModel(deps), store, notices, tour};
}
const shown = (id: string): boolean => !(document.getElementById(id)?.hidden ?? true);

function unstageButton(): HTMLButtonElement {
  const button = document.createElement("button");
  button.setAttribute("data-seat-switch", "");
  button.textContent = "下台";
  document.body.appendChild(button);
  return button;
}

describe("switching seats", () => {
  it("goes to the audience with the reply's seat, one report, and counts as listening for 5 s before the broadcast", async () => {
    const p = await page({live: LIVE});
    p.fake.seats.broadcast = false;
    await expect(p.seats.switchSeat("audience")).resolves.toBe("audience");
    expect(p.sent("room.seat")).toEqual([{seat: "audience"}]);
    expect(p.reports()).toEqual([{from: "player", to: "audience", ok: true}]);
    expect(ownSeat(p.store)).toBe("player");
    const wall = p.clock.wall();
    expect(listeningSeat(p.store, wall + 4999)).toBe(true);
    expect(listeningSeat(p.store, wall + 5000)).toBe(false);
  });

  it.each(Object.keys(SEAT_SERVICE_WORDS))("reports the service's %s refusal with ok false and passes it on", async (code) => {
    const p = await page({live: LIVE});
    p.fake.seats.refusal = seatRefusal(code);
    const failure = await p.seats.switchSeat("audience").catch((e: unknown) => e);
    expect(failure).toMatchObject({code, message: SEAT_SERVICE_WORDS[code]!.message});
    expect(p.reports()).toEqual([{from: "player", to: "audience", ok: false}]);
    expect(listeningSeat(p.store, p.clock.wall())).toBe(false);
  });

  it.each<[string, () => FakeError]>([
    ["the room gone", () => new FakeError("no_room", "沒有這間練團室", {status: 404})],
    ["the engine out of the room", () => new FakeError("failed", "還沒進到練團室")],
  ])("does not report a switch that failed with %s", async (_name, error) => {
    const p = await page({live: LIVE});
    p.fake.seats.refusal = error();
    await expect(p.seats.switchSeat("audience")).rejects.toBeTruthy();
    expect(p.reports()).toEqual([]);
  });

  it("without the engine fails with the generic words, busy never set", async () => {
    const bare = bareModel();
    await expect(bare.model.switchSeat("audience")).rejects.toThrow(GENERIC_ERROR);
    expect([bare.model.seatSwitch.busy, bare.store.pendingSeat.to]).toEqual([false, null]);
  });

  it("labels every seat control 換身分中 and disables it while the strip's 下台 runs; audience_full shows its message and the labels return", async () => {
    const p = await page({live: LIVE});
    const unstage = unstageButton();
    const already = unstageButton();
    already.disabled = true;
    p.fake.seats.refusal = seatRefusal("audience_full");
    p.fake.replies = "held";
    const leaving = p.seats.leaveStage();
    await settle();
    expect([unstage.textContent, unstage.disabled, already.textContent, already.disabled]).toEqual([SEAT_TEXTS.busy, true, SEAT_TEXTS.busy, true]);
    // A control built while the switch runs is caught on the next frame.
    const late = unstageButton();
    await p.frame();
    expect([late.textContent, late.disabled]).toEqual([SEAT_TEXTS.busy, true]);
    p.fake.engine.release();
    await leaving;
    expect(p.notices).toEqual([SEAT_SERVICE_WORDS.audience_full!.message]);
    expect([unstage.textContent, unstage.disabled, already.disabled, late.textContent, late.disabled]).toEqual(["下台", false, true, "下台", false]);
    expect(p.reports()).toEqual([{from: "player", to: "audience", ok: false}]);
  });
});

describe("going on stage", () => {
  const dialog = () => document.getElementById(STAGE_CODE_ID)!;
  const input = () => dialog().querySelector("input")!;
  const errorLine = () => dialog().querySelector(".stage-code-error")!.textContent;
  const submit = async (p: {sync(): Promise<void>}, text: string) => {
    input().value = text;
    dialog().querySelector("form")!.dispatchEvent(new Event("submit", {cancelable: true}));
    await settle();
    await p.sync();
  };

  async function inAudience(options: PageOptions = {}) {
    const p = await page({live: LIVE, ...options});
    seatMember(p.fake, 2, "audience");
    await p.sync();
    return p;
  }

  it("takes a public room's listener on stage at once, the sidebar's word or the service's", async () => {
    for (const knownPublic of [true, null]) {
      const p = await inAudience({knownPublic});
      setRoomPublic(p.fake.service.rooms.get(42)!, true);
      await p.seats.goOnStage();
      await p.sync();
      expect(p.sent("room.seat")).toEqual([{seat: "player"}]);
      expect(p.sent("api.call")).toHaveLength(knownPublic === null ? 1 : 0);
      expect([shown(STAGE_CODE_ID), ownSeat(p.store)]).toEqual([false, "player"]);
    }
  });

  it.each<[string, boolean | null, (fake: FakeHost) => void]>([
    ["a private room", false, () => undefined],
    ["a room the service calls private", null, () => undefined],
    ["a room the service cannot tell of", null, (fake) => void fake.service.rooms.delete(42)],
  ])("asks %s's listener for the code, input cleared and focused", async (_name, knownPublic, prepare) => {
    const p = await inAudience({knownPublic});
    prepare(p.fake);
    input().value = "old";
    await p.seats.goOnStage();
    expect(p.sent("room.seat")).toEqual([]);
    expect([shown(STAGE_CODE_ID), input().value, document.activeElement === input()]).toEqual([true, "", true]);
    expect(dialog().getAttribute("aria-label")).toBe(SEAT_TEXTS.dialogName);
    expect([input().maxLength, input().getAttribute("autocomplete"), input().getAttribute("spellcheck"), input().getAttribute("aria-label")]).toEqual([6, "off", "false", "邀請碼"]);
  });

  it("checks the code: none asked for, a wrong one keeps the dialog, the right one typed small (kq7rtb) goes up as KQ7RTB", async () => {
    const p = await inAudience({knownPublic: false});
    await p.seats.goOnStage();
    await submit(p, "   ");
    expect([errorLine(), p.sent("room.seat")]).toEqual([SEAT_TEXTS.noCode, []]);
    await submit(p, "zzzzzz");
    expect([errorLine(), shown(STAGE_CODE_ID), ownSeat(p.store)]).toEqual([SEAT_TEXTS.wrongCode, true, "audience"]);
    p.fake.service.rooms.get(42)!.code = "KQ7RTB";
    await submit(p, "kq7rtb");
    expect(p.sent("room.seat")).toEqual([{seat: "player", code: "ZZZZZZ"}, {seat: "player", code: "KQ7RTB"}]);
    expect([shown(STAGE_CODE_ID), ownSeat(p.store), p.reports().map((r) => r.ok)]).toEqual([false, "player", [false, true]]);
  });

  it("stays open with its controls busy until the answer, Escape closing it only then", async () => {
    const p = await inAudience({knownPublic: false});
    await p.seats.goOnStage();
    p.fake.replies = "held";
    await submit(p, "mmm-mmm");
    expect(p.sent("room.seat")).toEqual([{seat: "player", code: "MMM"}]);
    expect([input().disabled, dialog().querySelector<HTMLButtonElement>("[data-stage=go]")!.disabled]).toEqual([true, true]);
    dialog().dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    // A second go-on-stage while the dialog waits is ignored.
    await p.seats.goOnStage();
    expect([shown(STAGE_CODE_ID), p.sent("room.seat").length]).toEqual([true, 1]);
    p.fake.engine.release();
    await settle();
    expect([shown(STAGE_CODE_ID), errorLine()]).toEqual([true, SEAT_TEXTS.wrongCode]);
    input().dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    expect(shown(STAGE_CODE_ID)).toBe(false);
    await p.seats.goOnStage();
    dialog().querySelector<HTMLButtonElement>("[data-stage=cancel]")!.click();
    expect(shown(STAGE_CODE_ID)).toBe(false);
  });

  it("shows another failure's own message in the dialog", async () => {
    const p = await inAudience({knownPublic: false});
    await p.seats.goOnStage();
    p.fake.seats.refusal = seatRefusal("full");
    await submit(p, "ABC123");
    expect([errorLine(), shown(STAGE_CODE_ID)]).toEqual([SEAT_SERVICE_WORDS.full!.message, true]);
  });
});

describe("a game master's audience view", () => {
  it("switches through room.view alone, his seat unchanged, from the roles' view-as", async () => {
    const p = await page({live: LIVE, gm: true});
    p.deps.area("roomRoles").switchView("audience");
    await settle();
    expect([p.sent("room.view"), p.sent("room.seat")]).toEqual([[{audience: true}], []]);
    expect([p.fake.snapshot.audience_view, ownSeat(p.store)]).toEqual([true, "player"]);
    await p.seats.setAudienceView(false);
    expect([p.fake.snapshot.audience_view, p.notices]).toEqual([false, []]);
  });

  it("tells the engine's refusal as the notice", async () => {
    const p = await page({gm: true});
    await p.seats.setAudienceView(true);
    expect([p.notices, p.fake.snapshot.audience_view]).toEqual([["房間沒有開放收聽,沒有直播可聽"], false]);
  });
});

describe("the front-of-house seat", () => {
  async function movedToFoh(role: "host" | "guest" = "guest") {
    const p = await page({live: LIVE, role});
    const you = role === "host" ? 1 : 2;
    seatMember(p.fake, you, "audience");
    await p.frame();
    // The host picks the member and the service moves him into the seat.
    patchRoom(p.fake, {foh: you});
    seatMember(p.fake, you, "foh");
    await p.frame();
    await p.frame();
    return p;
  }

  it("tells a member moved from the audience once, and leaving the seat takes him back to the audience", async () => {
    const p = await movedToFoh();
    expect(p.notices).toEqual([SEAT_TEXTS.movedToFoh]);
    expect(p.seats.fohReturn()).toEqual({roomId: 42, seat: "audience"});
    await p.seats.leaveFohSeat();
    await p.sync();
    expect([p.sent("room.seat"), p.went, ownSeat(p.store), p.seats.fohReturn()]).toEqual([[{seat: "audience"}], [], "audience", null]);
  });

  it.each<[string, FakeError, string[], string[]]>([
    ["the room closed", new FakeError("room_closed", "這間練團室已經關了", {status: 410}), ["hall"], []],
    ["the broadcast stopped", seatRefusal("not_live"), ["hall"], []],
    ["the audience full", seatRefusal("audience_full"), [], [SEAT_SERVICE_WORDS.audience_full!.message]],
  ])("leaving when %s", async (_name, refusal, went, notices) => {
    const p = await movedToFoh();
    p.fake.seats.refusal = refusal;
    await p.seats.leaveFohSeat();
    expect([p.went, p.notices.slice(1)]).toEqual([went, notices]);
  });

  it("goes to the hall without a seat to go back to, asking nothing", async () => {
    const p = await page({live: LIVE});
    seatMember(p.fake, 2, "foh");
    await p.frame();
    await p.seats.leaveFohSeat();
    expect([p.went, p.sent("room.seat")]).toEqual([["hall"], []]);
  });

  it("tells the host nothing of his own pick", async () => {
    const p = await movedToFoh("host");
    expect(p.notices).toEqual([]);
  });

  it("tells a player picked as front of house once, and again only after he was unpicked", async () => {
    const p = await page({live: LIVE});
    await p.frame();
    patchRoom(p.fake, {foh: 2});
    await p.frame();
    patchRoom(p.fake, {remaining_s: 3000});
    await p.frame();
    patchRoom(p.fake, {foh: null});
    await p.frame();
    patchRoom(p.fake, {foh: 2});
    await p.frame();
    expect(p.notices).toEqual([SEAT_TEXTS.pickedAsPlayer, SEAT_TEXTS.pickedAsPlayer]);
  });

  it("tells nothing of a pick already there on entering, outside the room scene, or while the tour is about to show it", async () => {
    const p = await page({live: LIVE});
    patchRoom(p.fake, {foh: 2});
    await p.frame();
    expect(p.notices).toEqual([]);
    const bare = bareModel();
    const room = p.store.state!.room_state as Record<string, Json>;
    const step = (foh: number | null, present = true) => {
      bare.store.state = {...p.store.state, room_state: {...room, foh}};
      bare.model.fohSeatNotices(present);
    };
    bare.tour.pending = true;
    step(null);
    step(2);
    expect(bare.notices).toEqual([]);
    bare.tour.pending = false;
    step(null);
    step(2, false);
    expect(bare.notices).toEqual([]);
    step(2);
    expect(bare.notices).toEqual([SEAT_TEXTS.pickedAsPlayer]);
  });
});

describe("the audience row", () => {
  const faces = () => Array.from(document.querySelectorAll<HTMLButtonElement>(`#${AUDIENCE_ROW_ID} button`));
  const labels = () => faces().map((b) => [b.getAttribute("aria-label"), b.classList.contains("me")]);

  async function listeners(options: PageOptions = {}) {
    const p = await page({live: LIVE, ...options});
    // Member 4's account is blocked; member 1 plays.
    setMembers(p.fake, (m) => (m.id === 1 ? m : {...m, seat: "audience"}));
    setMembers(p.fake, (m) => (m.id === 4 ? {...m, account: "acct-blocked"} : m));
    p.fake.setState({blocked: ["acct-blocked"]});
    await p.sync();
    return p;
  }

  it("shows the listeners not blocked by id, the user marked, only while the room is live", async () => {
    const p = await listeners();
    await p.frame();
    expect(shown(AUDIENCE_ROW_ID)).toBe(true);
    expect(labels()).toEqual([["member2(觀眾)", true], ["member3(觀眾)", false]]);
    expect(faces().map((b) => b.title)).toEqual(["member2", "member3"]);
    expect(document.getElementById(AUDIENCE_ROW_ID)!.getAttribute("aria-label")).toBe("觀眾");
    patchRoom(p.fake, {live: undefined as unknown as Json});
    await p.frame();
    expect(shown(AUDIENCE_ROW_ID)).toBe(false);
  });

  it("notes the paused broadcast while it waits for its players", async () => {
    const p = await listeners();
    await p.frame();
    expect(shown(LIVE_NOTICE_ID)).toBe(false);
    patchRoom(p.fake, {live: {...LIVE, paused: true}});
    await p.frame();
    expect([shown(LIVE_NOTICE_ID), document.getElementById(LIVE_NOTICE_ID)!.textContent]).toEqual([true, SEAT_TEXTS.paused]);
    p.scene("lobby");
    await p.frame();
    expect([shown(LIVE_NOTICE_ID), shown(AUDIENCE_ROW_ID)]).toEqual([false, false]);
  });

  it.each([
    [48, "36px"],
    [24, "24px"],
    [80, "60px"],
  ])("sizes the faces for a tile of %d as %s over the map's top", async (tile, size) => {
    const p = await listeners({tile});
    await p.frame();
    const row = document.getElementById(AUDIENCE_ROW_ID)!;
    expect(row.style.getPropertyValue("--aud-size")).toBe(size);
    expect(audienceFaceSize(tile)).toBe(parseInt(size, 10));
    const layout = p.deps.area("scenes").roomLayout()!;
    expect([row.style.left, row.style.top, row.style.width]).toEqual([`${layout.left}px`, `${layout.top}px`, `${layout.mapW}px`]);
  });

  it("touches nothing for the same list, and rebuilds on a changed name or look", async () => {
    const p = await listeners();
    await p.frame();
    const before = faces();
    const writes: MutationRecord[] = [];
    const watch = new MutationObserver((records) => void writes.push(...records));
    watch.observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
    patchRoom(p.fake, {remaining_s: 1000});
    await p.frame();
    await p.frame();
    watch.disconnect();
    writes.push(...watch.takeRecords());
    expect(writes.map((r) => `${r.type} ${(r.target as Element).id ?? ""} ${r.attributeName ?? ""}`)).toEqual([]);
    expect(faces()[1]).toBe(before[1]);
    p.fake.setState({looks: {"3": "h=2"}});
    await p.frame();
    expect(faces()[1]).not.toBe(before[1]);
    const kept = faces();
    setMembers(p.fake, (m) => (m.id === 3 ? {...m, name: "<b>x</b>"} : m));
    await p.frame();
    expect(faces()[1]).not.toBe(kept[1]);
    expect([faces()[1]!.title, faces()[1]!.getAttribute("aria-label"), faces()[1]!.querySelector("b")]).toEqual(["<b>x</b>", "<b>x</b>(觀眾)", null]);
  });

  it("opens the card of a clicked face (the people area's, not built yet) and lets go of the focus", async () => {
    const p = await listeners();
    await p.frame();
    const face = faces()[1]!;
    face.focus();
    face.click();
    await settle();
    expect(document.activeElement).not.toBe(face);
    expect(p.fake.pageLog.some((line) => line.includes("people.openCardForMember"))).toBe(true);
  });
});
