// @vitest-environment jsdom
// The invite-code and entry dialogs in the hall's dialog frame, with the
// page's real store and bridge on the fake host: the lookup's outcomes and a
// stale one dropped, the seat chosen and what room.join is sent, the usage
// report once per dialog, the test tone's text, the silence watch on the fake
// clock, an invitation gone, and the enter-muted option kept. The hall, the
// room entry and the notice line are stand-ins that record what they are asked.
import {beforeEach, describe, expect, it} from "vitest";
import {AREAS, type AreaFactories, type Deps, type Hall, type HallNotice, type RoomEntry, type Scenes} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import type {HallDialogArea} from "../../src/hall/dialogs";
import type {EntryDialogArea} from "../../src/hall/entry_dialogs";
import type {HallRoom} from "../../src/hall/hall_state";
import {assemblePage} from "../../src/page";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {ENTRY_COMMAND_WORDS} from "../fake-host/entry_commands";
import {FakeClock, settle} from "../support/fake_clock";

// jsdom draws and decodes nothing: the icons are the browser suite's to see.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
HTMLImageElement.prototype.decode ??= () => new Promise<void>(() => {});

beforeEach(() => {
  document.body = document.createElement("body");
  localStorage.clear();
});

interface Rig {
  deps: Deps;
  dialogs: HallDialogArea;
  entry: EntryDialogArea;
  fake: FakeHost;
  clock: FakeClock;
  root: HTMLElement;
  ownRoom: Array<[string, string]>;
  entered: Array<Record<string, unknown>>;
  poll(): Promise<void>;
  click(selector: string): Promise<void>;
  typeCode(code: string): void;
  sent(cmd: string): Array<Record<string, unknown> | null>;
  reports(): Array<Record<string, unknown>>;
  error(kind: "join" | "entry"): string | null;
  text(selector: string): string | null;
}

async function rig(setup?: (fake: FakeHost) => void): Promise<Rig> {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.signedIn("阿明");
  fake.setState({device: "USB Audio", inputs: [1], input_levels: [-70], returns: [], net: "wired"});
  setup?.(fake);
  const bridge = createBridge({host: fake.host, clock});
  const ownRoom: Array<[string, string]> = [];
  const entered: Array<Record<string, unknown>> = [];
  const factories: AreaFactories = {
    ...AREAS,
    hall: () => ({enterOwnRoom: (code: string, from: string) => void ownRoom.push([code, from])}) as unknown as Hall,
    roomEntry: () =>
      ({
        enterRoom: (options: Record<string, unknown>) => void entered.push(options),
        entering: () => false,
        inRoom: () => false,
        afterHandshake: () => undefined,
      }) as unknown as RoomEntry,
    hallNotice: () => ({show: () => undefined, current: () => null, closeDialogs: () => undefined}) as HallNotice,
    scenes: () => ({dismissNotice: () => undefined}) as unknown as Scenes,
  };
  const deps = assemblePage({bridge, clock, storage: createStorage(() => localStorage), win: window}, factories);
  const connected = deps.store.connectEngine();
  await settle();
  await connected;
  await settle();
  const dialogs = deps.area("hallDialogs") as HallDialogArea;
  const root = document.body.appendChild(document.createElement("div"));
  dialogs.state.el = root;
  dialogs.state.on = true;
  await settle();
  const visible = (selector: string) => root.querySelector<HTMLElement>(`.hall-dialog-layer:not([hidden]) ${selector}`);
  return {
    deps,
    dialogs,
    entry: deps.area("entryDialogs") as EntryDialogArea,
    fake,
    clock,
    root,
    ownRoom,
    entered,
    async poll() {
      await settle();
      clock.advance(300);
      await settle();
      await settle();
    },
    async click(selector) {
      const el = visible(selector);
      if (!el) throw new Error(`nothing at ${selector}`);
      el.click();
      for (let i = 0; i < 4; i++) await settle();
    },
    typeCode(code) {
      for (const c of code) dialogs.enterCodeKey(c);
    },
    sent: (cmd) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args),
    reports: () => fake.analytics.filter((a) => a.name === "room_entry").map((a) => a.params),
    error(kind) {
      const line = dialogs.box(kind)?.querySelector<HTMLElement>(".hall-dialog-error");
      return line && !line.hidden ? line.textContent : null;
    },
    text: (selector) => {
      const el = visible(selector);
      return el === null || el.hidden ? null : el.textContent;
    },
  };
}

/** A room of another member (member 2) the service holds, opened with `body`. */
function othersRoom(fake: FakeHost, id: number, code: string, body: Record<string, unknown> = {}): void {
  fake.service.openRoom(id, code, "acct-2").opened = {capacity: 4, public: true, ...body} as never;
}

async function settleAll(): Promise<void> {
  for (let i = 0; i < 6; i++) await settle();
}

describe("joining by code", () => {
  it("looks a typed code up and opens the entry dialog for another's room, its name as text", async () => {
    const r = await rig((fake) => othersRoom(fake, 7, "ABC234", {name: "<b>週五</b>爵士"}));
    r.dialogs.openHallDialog("join", "code");
    expect(r.text(".hall-dialog-subtitle")).toBe("可以直接打字，或 Ctrl+V 貼上整段訊息");
    r.typeCode("ABC23");
    expect(r.root.querySelector<HTMLButtonElement>('[data-hall="do-join"]')!.disabled).toBe(true);
    r.typeCode("4");
    await r.click('[data-hall="do-join"]');
    expect(r.sent("api.call")).toEqual([{method: "GET", path: "/v1/rooms?code=ABC234"}]);
    expect(r.dialogs.state.dialog).toBe("entry");
    const title = r.root.querySelector("#hall-dialog-entry-title")!;
    expect(title.textContent).toBe("<b>週五</b>爵士");
    expect(title.children).toHaveLength(0);
    expect(r.text(".entry-owner")).toBe("房主 member2");
    expect(r.entry.seatView()).toMatchObject({seat: "player", offered: ["player"], needsCode: false});
    expect(r.dialogs.form.code).toBe("ABC234");
  });

  it("says a code finds no room, and goes back to the own room by its code", async () => {
    const r = await rig((fake) => fake.service.openRoom(3, "MYR00M".replace("0", "2").replace("0", "3"), "acct-1"));
    r.dialogs.openHallDialog("join", "code");
    r.typeCode("QQQQQQ");
    r.dialogs.hallDialogKey(new KeyboardEvent("keydown", {key: "Enter"}));
    await settleAll();
    expect(r.error("join")).toBe("邀請碼不對");
    expect(r.dialogs.form.busy).toBe(false);

    r.dialogs.hallDialogKey(new KeyboardEvent("keydown", {key: "Backspace"}));
    for (let i = 0; i < 6; i++) r.dialogs.enterCodeKey(null);
    r.typeCode("MYR23M");
    await r.click('[data-hall="do-join"]');
    expect(r.ownRoom).toEqual([["MYR23M", "code"]]);
    expect(r.dialogs.state.dialog).toBeNull();
  });

  it("gives a GM's codeless card the typed code, so the GM seat is offered and chosen", async () => {
    const r = await rig((fake) => {
      fake.preset.gm();
      fake.service.on("GET", /^\/v1\/rooms$/, () => ({rooms: [{id: 9, owner_name: "小華", public: false, capacity: 4}]}));
    });
    r.dialogs.openHallDialog("join", "code");
    r.typeCode("KQ7RTB");
    await r.click('[data-hall="do-join"]');
    expect(r.entry.seatView()).toMatchObject({seat: "gm", offered: ["gm", "player"]});
    const gm = r.root.querySelector<HTMLElement>('[data-seat="gm"]')!;
    expect([gm.hidden, gm.getAttribute("aria-checked")]).toEqual([false, "true"]);
    expect(r.root.querySelector(".entry-seats")!.classList.contains("four")).toBe(true);
    await r.click('[data-hall="do-entry"]');
    expect(r.sent("room.join").at(-1)).toEqual({code: "KQ7RTB", gm: true});
  });

  it("joins by the code itself when the lookup tells nothing, and shows the engine's refusal", async () => {
    const r = await rig((fake) => {
      fake.service.on("GET", /^\/v1\/rooms$/, () => ({rooms: [{id: 1, code: "ZZZ999"}, {id: 2, code: "YYY999"}]}));
      fake.service.openRoom(5, "ABC234", "acct-2");
    });
    r.dialogs.openHallDialog("join", "list");
    r.typeCode("ABC234");
    await r.click('[data-hall="do-join"]');
    expect(r.sent("room.join")).toEqual([{code: "ABC234"}]);
    expect(r.entered).toEqual([{create: false, from: "list"}]);

    r.fake.service.rooms.get(5)!.closed = true;
    r.dialogs.openHallDialog("join", "list");
    r.typeCode("ABC234");
    await r.click('[data-hall="do-join"]');
    expect(r.error("join")).toBe("這間練團室已經關了。");
    expect(r.entered).toHaveLength(1);
    expect(r.dialogs.form.busy).toBe(false);
  });

  it("drops the answer of an older lookup once another join began", async () => {
    const r = await rig((fake) => {
      othersRoom(fake, 7, "AAA222", {name: "早的"});
      othersRoom(fake, 8, "BBB333", {name: "晚的"});
    });
    r.fake.replies = "held";
    r.dialogs.openHallDialog("join", "code");
    r.typeCode("AAA222");
    await r.click('[data-hall="do-join"]');
    r.dialogs.closeHallDialog(true);
    r.dialogs.openHallDialog("join", "code");
    r.typeCode("BBB333");
    await r.click('[data-hall="do-join"]');
    expect(r.sent("api.call")).toHaveLength(2);
    r.fake.replies = "now";
    // The older answer comes first, while the newer join's dialog shows.
    r.fake.engine.release();
    await settleAll();
    expect(r.dialogs.state.dialog).toBe("entry");
    expect(r.root.querySelector("#hall-dialog-entry-title")!.textContent).toBe("晚的");
  });
});

describe("the entry dialog", () => {
  const card = (fields: Partial<HallRoom> = {}): HallRoom => ({id: 7, code: "ABC234", owner_name: "小華", capacity: 4, people: 1, ...fields});

  it("offers the seats a live, full room allows and enters the audience by id", async () => {
    const r = await rig((fake) => othersRoom(fake, 7, "ABC234"));
    r.entry.openEntryDialog(card({live: true, people: 4, audience: 3}), "list");
    expect(r.entry.seatView()).toMatchObject({seat: "audience", full: true});
    expect(r.text('[data-seat="player"] .entry-seat-note')).toBe("台上滿了");
    expect(r.root.querySelector('[data-seat="player"] .entry-seat-note')!.classList.contains("warn")).toBe(true);
    expect(r.text('[data-seat="foh"] .entry-seat-note')).toBe("房主沒指定");
    expect(r.root.querySelector<HTMLButtonElement>('[data-seat="foh"]')!.disabled).toBe(true);
    expect(r.text(".entry-live")).toBe("直播中 觀眾 3");
    expect(r.text(".entry-player")).toBeNull();
    await r.click('[data-hall="do-entry"]');
    expect(r.sent("room.join")).toEqual([{id: 7, seat: "audience"}]);
    expect(r.entered).toEqual([{create: false, from: "list", seat: "audience"}]);
    expect(r.deps.store.liveConfirmed).toBe(true);
  });

  it("asks a codeless private card for the code and enters with the typed one", async () => {
    const r = await rig((fake) => othersRoom(fake, 7, "ABC234"));
    r.entry.openEntryDialog(card({code: undefined}), "list");
    expect(r.text(".entry-code-title")).toBe("這間是私人房，輸入邀請碼");
    const go = () => r.root.querySelector<HTMLButtonElement>('[data-hall="do-entry"]')!;
    r.typeCode("ABC23");
    expect(go().disabled).toBe(true);
    r.dialogs.hallDialogKey(new KeyboardEvent("keydown", {key: "Enter"}));
    await settleAll();
    expect(r.sent("room.join")).toEqual([]);
    r.typeCode("4");
    expect(go().disabled).toBe(false);
    r.dialogs.hallDialogKey(new KeyboardEvent("keydown", {key: "Enter"}));
    await settleAll();
    expect(r.sent("room.join")).toEqual([{code: "ABC234", muted: true}]);
    expect(r.entered).toEqual([{create: false, from: "list"}]);
  });

  it("reports room_entry once per dialog: entering, cancelling, and a failed entry then a cancel", async () => {
    const r = await rig((fake) => othersRoom(fake, 7, "ABC234"));
    r.entry.openEntryDialog(card(), "list");
    await r.click('[data-hall="do-entry"]');
    r.dialogs.closeHallDialog(true);
    expect(r.reports()).toEqual([{from: "list", seat: "player", ok: true, muted: true, warn: "none", tone: false}]);

    r.entry.openEntryDialog(card({live: true}), "code");
    await r.click('[data-seat="audience"]');
    r.dialogs.closeHallDialog(true);
    r.dialogs.closeHallDialog(true);
    await settleAll();
    expect(r.reports().slice(1)).toEqual([{from: "code", seat: "audience", ok: false, warn: "none", tone: false}]);

    r.fake.service.rooms.get(7)!.closed = true;
    r.entry.openEntryDialog(card(), "list");
    await r.click('[data-hall="do-entry"]');
    expect(r.error("entry")).toBe("這間練團室已經關了。");
    r.dialogs.closeHallDialog(true);
    await settleAll();
    expect(r.reports().slice(2)).toEqual([{from: "list", seat: "player", ok: true, muted: true, warn: "none", tone: false}]);
  });

  it("says an invitation is gone when its room is, and keeps the enter-muted choice", async () => {
    const r = await rig((fake) => othersRoom(fake, 7, "ABC234"));
    r.entry.openEntryDialog({id: 99, owner_name: "小華"}, "invite", {invite: true});
    expect(r.entry.seatView()).toMatchObject({offered: ["player"], seat: "player", needsCode: false});
    await r.click('[data-hall="do-entry"]');
    expect(r.sent("room.join")).toEqual([{id: 99, seat: "player", muted: true}]);
    expect(r.error("entry")).toBe("邀請失效了");

    const mute = r.root.querySelector<HTMLInputElement>(".entry-mute")!;
    expect(mute.checked).toBe(true);
    mute.click();
    expect(localStorage.getItem("tv-entry-mute")).toBe("0");
    r.dialogs.closeHallDialog(true);
    r.entry.openEntryDialog({id: 7, owner_name: "小華"}, "invite", {invite: true});
    expect(r.root.querySelector<HTMLInputElement>(".entry-mute")!.checked).toBe(false);
    await r.click('[data-hall="do-entry"]');
    expect(r.sent("room.join").at(-1)).toEqual({id: 7, seat: "player"});
    expect(r.entered).toEqual([{create: false, from: "invite"}]);
  });

  it("shows the test tone's refusal until a later try succeeds", async () => {
    const r = await rig((fake) => {
      othersRoom(fake, 7, "ABC234");
      fake.setState({device: ""});
    });
    r.entry.openEntryDialog(card(), "list");
    await r.click('[data-hall="entry-tone"]');
    expect(r.sent("audio.test_tone")).toEqual([null]);
    expect(r.text(".entry-tone-msg")).toBe(ENTRY_COMMAND_WORDS.noAudio);
    r.fake.setState({device: "USB Audio"});
    await r.poll();
    await r.click('[data-hall="entry-tone"]');
    expect(r.sent("audio.test_tone")).toHaveLength(2);
    expect(r.text(".entry-tone-msg")).toBeNull();
    r.dialogs.closeHallDialog(true);
    await settleAll();
    expect(r.reports()).toEqual([{from: "list", seat: "player", ok: false, muted: true, warn: "none", tone: true}]);
  });

  it("warns of silence 5000 ms after the player area showed, until the input is heard", async () => {
    const r = await rig((fake) => othersRoom(fake, 7, "ABC234"));
    r.entry.openEntryDialog(card(), "list");
    r.dialogs.frameStep(r.clock.now());
    expect(r.entry.hallDialogWantsAudio()).toBe(true);
    r.clock.advance(4999);
    r.dialogs.frameStep(r.clock.now());
    expect(r.text('[data-warn="silent"]')).toBeNull();
    r.clock.advance(1);
    r.dialogs.frameStep(r.clock.now());
    expect(r.text('[data-warn="silent"]')).toMatch(/^還沒聽到你的聲音/);
    r.fake.setState({net: "hotspot"});
    r.fake.meters({input_levels: [-20]});
    await r.poll();
    r.dialogs.frameStep(r.clock.now());
    expect(r.text('[data-warn="silent"]')).toBeNull();
    expect(r.text('[data-warn="wifi"]')).toContain("熱點");
    expect(r.text('[data-warn="airdrop"]')).toBeNull();
    r.dialogs.closeHallDialog(true);
    await settleAll();
    expect(r.entry.hallDialogWantsAudio()).toBe(false);
    expect(r.reports().at(-1)).toMatchObject({warn: "wifi"});
  });

  it("steps the instrument through the look's setter", async () => {
    const r = await rig((fake) => othersRoom(fake, 7, "ABC234"));
    r.entry.openEntryDialog(card(), "list");
    expect(r.text(".entry-inst-name")).toBe("—");
    await r.click('[data-hall="entry-inst-next"]');
    expect(r.sent("look.instrument").at(-1)).toEqual({instrument: "d"});
    await r.click('[data-hall="entry-inst-prev"]');
    expect(r.sent("look.instrument").at(-1)).toEqual({instrument: "o"});
  });
});

describe("the open form's audio block", () => {
  it("draws the short block in the open form and starts its check afresh each opening", async () => {
    const r = await rig((fake) => fake.setState({device: ""}));
    r.dialogs.openHallDialog("open");
    const block = r.root.querySelector<HTMLElement>(".hall-open-audio")!;
    expect(block.hasAttribute("data-placeholder")).toBe(false);
    expect(block.querySelector(".entry-device-bar")!.textContent).toContain("錄音介面:");
    expect(r.entry.hallDialogWantsAudio()).toBe(true);
    block.querySelector<HTMLElement>('[data-entry="entry-tone"]')!.click();
    await settleAll();
    expect(block.querySelector(".entry-tone-msg")!.textContent).toBe(ENTRY_COMMAND_WORDS.noAudio);
    r.dialogs.closeHallDialog(true);
    r.dialogs.openHallDialog("open");
    expect(block.querySelector<HTMLElement>(".entry-tone-msg")!.hidden).toBe(true);
  });
});
