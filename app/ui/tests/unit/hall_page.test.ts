// @vitest-environment jsdom
import {beforeEach, describe, expect, it, vi} from "vitest";
import {AREAS, type AreaFactories, type Deps, type HallDialogs, type HallNotice, type HallPresence, type RoomEntry, type EntryDialogs, type PrepScene} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import {createHall, type HallLater, type HallPage, type HallToast} from "../../src/hall/hall_page";
import {newHallDialogState, newHallForm, type HallRoom} from "../../src/hall/hall_state";
import {assemblePage} from "../../src/page";
import {createFakeHost, FakeError, type FakeHost} from "../fake-host/fake_host";
import {LOBBY_BASE, lobbyRooms} from "../fake-host/lobby";
import type {Json} from "../fake-host/snapshot";
import {registerPanel} from "../../src/panels/device";
import {closePanel, installDevice, openPanel} from "../../src/panels/panels";
import {createKeyCapture} from "../../src/world/key_capture";
import {FakeClock, settle} from "../support/fake_clock";
import {inertDeviceDeps} from "../support/inert_device";

const BANNER = () => document.getElementById("banner");
const bannerShown = () => BANNER() !== null && BANNER()!.style.display !== "none";

beforeEach(() => {
  document.body = document.createElement("body");
  document.documentElement.removeAttribute("style");
  // jsdom draws nothing: the avatar's canvas has no context.
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
});

interface Options {
  later?: Partial<HallLater>;
  presence?: Partial<HallPresence>;
  links?: Record<string, string>;
  production?: boolean;
}

async function hallPage(options: Options = {}) {
  const clock = new FakeClock(LOBBY_BASE);
  const fake: FakeHost = createFakeHost({timers: clock, links: options.links ?? null});
  fake.preset.signedIn("member1");
  if (options.production) fake.setState({mode: "production"});
  const calls: string[] = [];
  const toasts: HallToast[] = [];
  const notices: string[] = [];
  let noticeText = "";
  const dialogState = newHallDialogState();
  const form = newHallForm();
  const dialogKeys: string[] = [];
  const record = (name: string) => (...args: unknown[]) => void calls.push(`${name}${args.length ? " " + JSON.stringify(args) : ""}`);
  const dialogs: HallDialogs = {
    state: dialogState,
    form,
    openHallDialog: record("openHallDialog") as never,
    closeHallDialog: record("closeHallDialog"),
    openCloseRoomDialog: record("openCloseRoomDialog"),
    hallDialogKey: (event) => {
      dialogKeys.push(event.key);
      return event.key === "Enter";
    },
    frameStep: () => undefined,
    checkCommunity: () => undefined,
    rememberScene: record("rememberScene"),
  };
  const entry: Partial<RoomEntry> = {
    enterRoom: (o) => void calls.push(`enterRoom ${JSON.stringify(o)}`),
  };
  const entryDialogs: Partial<EntryDialogs> = {
    openEntryDialog: (room: HallRoom, from: string) => void calls.push(`openEntryDialog ${room.id} ${from}`),
  };
  const prep: Partial<PrepScene> = {
    unlockOpeningSound: record("unlockOpeningSound"),
    setPrepScene: (info) => void calls.push(`setPrepScene ${info.theme} ${info.layout.length} ${info.public} ${info.name}`),
  };
  const later: Partial<HallLater> = {
    toasts: {showToast: (t) => void toasts.push(t)},
    peoplePanel: {toggle: record("people.toggle"), reset: record("people.reset"), isOpen: () => false, close: record("people.close")},
    directMessages: {reset: record("dm.reset")},
    lobbyChat: {build: () => undefined, refresh: () => undefined, reset: record("chat.reset")},
    ...options.later,
  };
  let deps: Deps | null = null;
  const bridge = createBridge({host: fake.host, clock, motion: () => deps!.area("motion")});
  const factories: AreaFactories = {
    ...AREAS,
    hallDialogs: () => dialogs,
    roomEntry: (d) => ({...AREAS.roomEntry(d), ...entry}),
    entryDialogs: (d) => ({...AREAS.entryDialogs(d), ...entryDialogs}),
    prepScene: (d) => ({...AREAS.prepScene(d), ...prep}),
    // jsdom decodes no pictures: the instrument icon is the presence tests' to draw.
    hallPresence: (d) => ({...AREAS.hallPresence(d), showHallInstrument: () => undefined, ...options.presence}),
    hallNotice: (): HallNotice => ({show: (t) => void notices.push(t), current: () => (noticeText === "" ? null : noticeText), closeDialogs: () => undefined}),
    dolls: () => ({figureSprite: () => ({width: 28, height: 38}), figureHeight: () => 30}) as never,
    hall: (d) => createHall(d, {later, paintPreview: () => undefined}),
    // Keys are caught on this test's body: the window outlives the test.
    keys: (d) => createKeyCapture(document.body, d.clock),
  };
  deps = assemblePage({bridge, clock, storage: createStorage(() => null), win: window}, factories);
  await deps.store.connectEngine();
  const hall = deps.area("hall") as HallPage;
  dialogState.on = true;
  const root = () => document.getElementById("hall")!;
  const q = <T extends HTMLElement = HTMLElement>(selector: string) => root().querySelector<T>(selector)!;
  return {
    clock,
    fake,
    deps,
    hall,
    calls,
    toasts,
    notices,
    dialogState,
    form,
    dialogKeys,
    root,
    q,
    setNotice: (t: string) => void (noticeText = t),
    /** The service's list (a value of any shape), then a state read and a frame. */
    async rooms(rooms: Json | undefined, announcements?: Json) {
      if (rooms !== undefined) fake.service.publish("rooms", {rooms});
      if (announcements !== undefined) fake.service.publish("announcements", {announcements});
      await frame();
    },
    frame,
    /** Time moves on by `ms` in 10 ms steps, the promises settling at each. */
    async run(ms: number) {
      for (let at = 0; at < ms; at += 10) {
        clock.advance(Math.min(10, ms - at));
        await settle();
      }
    },
    cards: () => Array.from(root().querySelectorAll<HTMLElement>(".hall-card")).map((c) => Number(c.dataset.id)),
    pageButtons: () => Array.from(q(".hall-pagination").querySelectorAll<HTMLButtonElement>("button")).map((b) => `${b.textContent}${b.disabled ? "-" : ""}${b.getAttribute("aria-current") ? "*" : ""}`),
  };
  async function frame(): Promise<void> {
    await settle();
    await deps!.store.pollState();
    hall.hallFrame();
  }
}

const LOBBY = (n = 25) => lobbyRooms(n, LOBBY_BASE);

describe("the hall's frame", () => {
  it("builds the hall once, with its actions named and its texts", async () => {
    const t = await hallPage();
    await t.frame();
    t.hall.buildHall();
    t.hall.hallFrame();
    expect(document.querySelectorAll("#hall").length).toBe(1);
    expect(t.dialogState.el).toBe(t.root());
    expect(document.body.classList.contains("hall")).toBe(true);
    const actions = Array.from(t.root().querySelectorAll<HTMLElement>("[data-hall]")).map((e) => e.dataset.hall);
    expect(actions).toEqual(["tab-hall", "wardrobe", "setup", "gm-announce", "gm-inbox", "inbox", "realbook", "help", "logout", "wardrobe", "instrument", "decorate", "open", "join", "users-toggle", "page", "page", "page", "dismiss"]);
    expect(t.q(".hall-tabs").textContent).toBe("大廳衣櫃錄音介面設定公告寄禮物信箱譜架說明");
    expect([t.q('[data-hall="gm-announce"]').hidden, t.q('[data-hall="gm-inbox"]').hidden, t.q(".hall-logout").hidden]).toEqual([true, true, true]);
    expect(t.q(".hall-heading").textContent).toBe("♫練團街");
    expect(t.q(".hall-empty").textContent).toBe("目前沒有可顯示的房間。可以開房，或輸入邀請碼加入團員。");
    expect(t.q(".hall-open").textContent).toBe("開房");
    expect(t.q(".hall-pagination").getAttribute("aria-label")).toBe("房間分頁");
    expect(t.q(".hall-version").textContent).toBe("檢查更新");
    expect(t.q(".hall-name").textContent).toBe("member1");
    // A hidden hall leaves the body's class.
    t.dialogState.on = false;
    t.hall.hallFrame();
    expect(document.body.classList.contains("hall")).toBe(false);
  });

  it("draws 25 rooms on three pages, one on the third, and moves between them", async () => {
    const t = await hallPage();
    await t.rooms(LOBBY());
    expect(t.cards()).toHaveLength(12);
    expect(t.cards()[0]).toBe(101);
    expect(t.q(".hall-total").textContent).toBe("共 25 間");
    expect(t.pageButtons()).toEqual(["上一頁-", "1*", "2", "3", "下一頁"]);
    t.q<HTMLButtonElement>('.hall-pagination [data-page="2"]').click();
    expect(t.cards()).toEqual([125]);
    expect(t.pageButtons()).toEqual(["上一頁", "1", "2", "3*", "下一頁-"]);
    // The focus follows to the new page's button when it was in the pagination.
    t.q<HTMLButtonElement>('.hall-pagination [data-page="1"]').focus();
    t.q<HTMLButtonElement>('.hall-pagination [data-page="1"]').click();
    expect(document.activeElement?.textContent).toBe("2");
    expect(t.cards()).toHaveLength(12);
    expect(t.q(".hall-empty").hidden).toBe(true);
  });

  it("shows each card's texts, the own room's close cell, and a GM's close cells", async () => {
    const t = await hallPage();
    await t.rooms(LOBBY(6));
    const card = (id: number) => t.q(`.hall-card[data-id="${id}"]`);
    expect(card(101).className).toBe("hall-card mine");
    expect(card(101).textContent).toBe("我的房間週五爵士即興我開的 · 公開1/5台灣距離結束 1 小時 35 分回到房間");
    expect(card(104).textContent).toBe("房主請你當音控東京夜行房主 Kenji2/5東京距離結束 0 分公開");
    expect(card(105).textContent).toBe("阿凱的空間房主 阿凱0/2香港準備中公開");
    expect(card(102).querySelector(".hall-card-listeners")!.textContent).toBe("觀眾 12");
    expect(card(103).querySelector(".hall-card-action")!.textContent).toBe("需要邀請碼");
    const closers = () => Array.from(t.root().querySelectorAll<HTMLElement>(".hall-close-room")).map((b) => `${b.dataset.hall} ${b.dataset.id}${b.hidden ? " hidden" : ""}`);
    expect(closers()).toEqual(["mine-close 101"]);
    t.fake.preset.gm();
    await t.frame();
    expect(closers()).toEqual(["mine-close 101", "gm-close 102", "gm-close 103 hidden", "gm-close 104", "gm-close 105", "gm-close 106 hidden"]);
    expect(t.q('[data-hall="gm-close"][data-id="102"]').getAttribute("aria-label")).toBe("關掉這間房(GM):小綠的空間");
    expect(card(103).querySelector(".hall-card-private")!.textContent).toBe("私人");
    expect(card(103).querySelector(".hall-card-action")!.textContent).toBe("GM 進房");
    t.q<HTMLButtonElement>('[data-hall="gm-close"][data-id="102"]').click();
    t.q<HTMLButtonElement>('[data-hall="mine-close"]').click();
    expect(t.calls.slice(-2)).toEqual(["openCloseRoomDialog [102,true]", "openCloseRoomDialog [101,false]"]);
  });

  it("redraws nothing while the page's signature stays, and the card that changed when it does", async () => {
    const t = await hallPage();
    const rooms = LOBBY() as Array<Record<string, Json>>;
    await t.rooms(rooms);
    const changed: Node[] = [];
    const observer = new MutationObserver((records) => records.forEach((r) => changed.push(r.target)));
    const records = () => [...changed.splice(0), ...observer.takeRecords().map((r) => r.target)];
    observer.observe(t.q(".hall-rooms"), {subtree: true, childList: true, attributes: true, characterData: true});
    await t.rooms(JSON.parse(JSON.stringify(rooms)));
    t.hall.hallFrame();
    expect(records()).toEqual([]);
    const [kept, preview] = [t.q('.hall-card[data-id="101"]'), t.q('.hall-card[data-id="105"] canvas')];
    rooms[4]!.people = 2;
    await t.rooms(rooms);
    expect(records().length).toBeGreaterThan(0);
    expect(t.q('.hall-card[data-id="105"] .hall-card-cap').textContent).toBe("2/2");
    // The other cards stay as they were; the changed one keeps its painted picture.
    expect(t.q('.hall-card[data-id="101"]')).toBe(kept);
    expect(t.q('.hall-card[data-id="105"] canvas')).toBe(preview);
    expect(t.cards().slice(0, 6)).toEqual([101, 102, 103, 104, 105, 106]);
  });

  it("keeps a closed room hidden until the list drops it, and keeps the list when the state holds none", async () => {
    const t = await hallPage();
    await t.rooms(LOBBY(3));
    t.hall.forgetClosedRoom(102);
    t.hall.hallFrame();
    expect(t.cards()).toEqual([101, 103]);
    await t.rooms(LOBBY(3));
    expect(t.cards()).toEqual([101, 103]);
    await t.rooms({not: "a list"});
    expect(t.cards()).toEqual([101, 103]);
    t.fake.service.publish("rooms", null);
    await t.frame();
    expect(t.cards()).toEqual([101, 103]);
  });

  it("empties the list, returns to page 1 and resets the account's panels for another account", async () => {
    const t = await hallPage();
    await t.rooms(LOBBY());
    t.hall.goToPage(1);
    t.calls.length = 0;
    t.fake.setState({account: {account_id: "acct-9", display_name: "九", gm: false, skin: [], character: null}, events: {}});
    await t.frame();
    expect(t.cards()).toEqual([]);
    expect(t.q(".hall-empty").hidden).toBe(false);
    expect(t.q(".hall-list").hidden).toBe(true);
    expect(t.hall.rooms.page).toBe(0);
    expect(t.q(".hall-total").textContent).toBe("共 0 間");
    expect(t.calls).toEqual(["people.reset", "dm.reset", "chat.reset"]);
  });

  it("shows the open button as the way back into the own room, and sign-out only in production", async () => {
    const t = await hallPage({production: true});
    t.fake.engine.on("room.join", () => ({}));
    await t.rooms(LOBBY(2));
    expect(t.q(".hall-open").textContent).toBe("回到我的房間");
    expect(t.q(".hall-logout").hidden).toBe(false);
    t.q<HTMLButtonElement>(".hall-open").click();
    await t.run(800);
    expect(t.calls).toContain("unlockOpeningSound");
    const own = LOBBY(2)[0] as Record<string, Json>;
    delete own.code;
    await t.rooms([own]);
    expect(t.q(".hall-open").textContent).toBe("開房");
    await t.rooms([]);
    t.q<HTMLButtonElement>(".hall-open").click();
    t.q<HTMLButtonElement>('[data-hall="join"]').click();
    t.q<HTMLButtonElement>(".hall-logout").click();
    expect(t.calls.filter((c) => c.startsWith("openHallDialog"))).toEqual(['openHallDialog ["open"]', 'openHallDialog ["join"]', 'openHallDialog ["logout"]']);
  });

  it("sets the hall's sizes by the display's scale", async () => {
    const t = await hallPage();
    await t.frame();
    expect(document.documentElement.style.getPropertyValue("--hall-m")).toBe("24px");
    Object.defineProperty(window, "devicePixelRatio", {value: 2, configurable: true});
    try {
      t.hall.hallFrame();
      expect(["--hall-s", "--hall-m", "--hall-l", "--hall-xl"].map((v) => document.documentElement.style.getPropertyValue(v))).toEqual(["12px", "18px", "24px", "36px"]);
    } finally {
      Object.defineProperty(window, "devicePixelRatio", {value: 1, configurable: true});
    }
  });

  it("is inert while a device panel is open, its keys left to the panel, and its message line under the panel hidden", async () => {
    const t = await hallPage();
    await t.frame();
    t.setNotice("輸入裝置換好了");
    installDevice(inertDeviceDeps(t.clock, {textWidth: () => 0}));
    registerPanel("hall-test", {title: "測試"});
    openPanel("hall-test");
    try {
      t.hall.hallFrame();
      expect([t.root().hasAttribute("inert"), t.q(".hall-message").hidden]).toEqual([true, true]);
      const event = new KeyboardEvent("keydown", {key: "ArrowUp", code: "ArrowUp", bubbles: true});
      let reached = false;
      window.addEventListener("keydown", () => void (reached = true), {once: true});
      document.body.dispatchEvent(event);
      expect(reached).toBe(true);
    } finally {
      closePanel();
    }
    t.hall.hallFrame();
    expect([t.root().hasAttribute("inert"), t.q(".hall-message").hidden]).toEqual([false, false]);
  });

  it("shows the notice line in the message line, and hides it without one", async () => {
    const t = await hallPage();
    await t.frame();
    expect(t.q(".hall-message").hidden).toBe(true);
    t.setNotice("加入失敗:房間滿了");
    t.hall.hallFrame();
    expect([t.q(".hall-message").hidden, t.q(".hall-message-text").textContent]).toEqual([false, "加入失敗:房間滿了"]);
  });
});

describe("front-of-house picks", () => {
  const flag = (ids: number[]) => LOBBY().map((r) => ({...(r as object), foh_for_me: ids.includes((r as {id: number}).id)}));

  it("toasts every flagged room at the first look, then each new pick once, and nothing while the hall is hidden", async () => {
    const t = await hallPage();
    await t.rooms(LOBBY());
    expect(t.toasts.map((x) => x.title)).toEqual(["東京夜行的房主請你當音控，點那間房進去", "Acoustic Sunday的房主請你當音控，點那間房進去", "阿德的空間的房主請你當音控，點那間房進去"]);
    expect(t.toasts[0]!.people).toEqual([{name: "Kenji", online: true}]);
    await t.rooms(flag([104, 110, 117, 102, 120]));
    expect(t.toasts.slice(3).map((x) => x.title)).toEqual(["小綠的空間的房主請你當音控，點那間房進去", "Ryo的空間的房主請你當音控，點那間房進去"]);
    await t.rooms(flag([104, 110, 117, 102, 120]));
    expect(t.toasts).toHaveLength(5);
    t.dialogState.on = false;
    await t.rooms(flag([104, 110, 117, 102, 120, 103]));
    t.dialogState.on = true;
    await t.frame();
    expect(t.toasts).toHaveLength(5);
    t.toasts[3]!.onClick();
    expect(t.calls).toContain("openEntryDialog 102 list");
  });
});

describe("into a room", () => {
  it("holds the banner 800 ms after a join answered in 100 ms, and ignores a press meanwhile", async () => {
    const t = await hallPage();
    await t.rooms(LOBBY(2));
    const joins: unknown[] = [];
    t.fake.engine.on("room.join", (args) => {
      joins.push(args);
      return {};
    });
    t.fake.delayMs = 100;
    let answered = false;
    const done = t.hall.joinByCode("M3XW9P", "進房中…", "code").then(() => void (answered = true));
    await settle();
    expect([bannerShown(), BANNER()!.textContent]).toEqual([true, "進房中…"]);
    await t.run(100);
    await done;
    expect(answered).toBe(true);
    expect(t.calls).toContain('enterRoom {"create":false,"from":"code"}');
    void t.hall.joinByCode("PB8QYE", "進房中…", "code");
    t.q<HTMLButtonElement>('.hall-card[data-id="101"]').click();
    await t.run(690);
    expect(joins).toEqual([{code: "M3XW9P"}]);
    expect(bannerShown()).toBe(true);
    await t.run(10);
    expect([bannerShown(), t.form.busy]).toEqual([false, false]);
    t.fake.delayMs = 0;
    await t.hall.joinByCode("PB8QYE", "GM 進房中…", "list", true);
    expect(joins[1]).toEqual({code: "PB8QYE", gm: true});
  });

  it("keeps the banner its 800 ms after a slow join too, and shows a failure on the message line", async () => {
    const t = await hallPage();
    await t.frame();
    t.fake.engine.on("room.join", () => {
      throw new FakeError("room_full", "這間練團室滿了");
    });
    t.fake.delayMs = 900;
    const done = t.hall.joinByCode("ZZZZZZ", "進房中…", "code");
    await t.run(1000);
    await done;
    expect(t.notices).toEqual(["這間練團室滿了"]);
    expect(t.calls.some((c) => c.startsWith("enterRoom"))).toBe(false);
    // It has shown longer than 800 ms: it went with the answer.
    expect([bannerShown(), t.form.busy]).toEqual([false, false]);
    const errors: string[] = [];
    t.fake.delayMs = 0;
    await t.hall.joinWithBanner({code: "ZZZZZZ"}, "進房中…", undefined, (e) => void errors.push(e.message));
    expect([errors, t.notices.length]).toEqual([["這間練團室滿了"], 1]);
  });

  it("enters the own room by its code from the card, handing a room still starting to the preparation scene", async () => {
    const t = await hallPage();
    const own: Record<string, Json> = {...(LOBBY(1)[0] as Record<string, Json>), state: "starting", public: false};
    delete own.name;
    const sent: unknown[] = [];
    t.fake.engine.on("room.join", (args) => {
      sent.push(args);
      return {};
    });
    await t.rooms([own, ...LOBBY(3).slice(1)]);
    t.q<HTMLButtonElement>('.hall-card[data-id="101"]').click();
    await settle();
    expect(t.calls.filter((c) => !c.endsWith(".reset"))).toEqual(["unlockOpeningSound", "setPrepScene oat-sage 4 false 我的空間", 'enterRoom {"create":false,"from":"mine"}']);
    expect(sent).toEqual([{code: "KQ7RTB"}]);
    t.q<HTMLButtonElement>('.hall-card[data-id="103"]').click();
    expect(t.calls.at(-1)).toBe("openEntryDialog 103 list");
  });
});

describe("the hall's keys", () => {
  function key(init: KeyboardEventInit, target: EventTarget = document.body): boolean {
    const event = new KeyboardEvent("keydown", {bubbles: true, cancelable: true, ...init});
    let reached = false;
    const world = () => void (reached = true);
    window.addEventListener("keydown", world);
    target.dispatchEvent(event);
    window.removeEventListener("keydown", world);
    return reached;
  }

  it("keeps walking, interacting and the decor toggle from the world behind the hall", async () => {
    const t = await hallPage();
    await t.frame();
    const keys: KeyboardEventInit[] = [
      {key: "ArrowUp", code: "ArrowUp"},
      {key: "ArrowDown", code: "ArrowDown"},
      {key: "ArrowLeft", code: "ArrowLeft"},
      {key: "ArrowRight", code: "ArrowRight"},
      {key: "w", code: "KeyW"},
      {key: "A", code: "KeyA"},
      {key: "s", code: "KeyS"},
      {key: "d", code: "KeyD"},
      {key: " ", code: "Space"},
      {key: "b", code: "KeyB"},
    ];
    expect(keys.map((k) => key(k))).toEqual(keys.map(() => false));
    expect(key({key: "x", code: "KeyX"})).toBe(true);
    const input = document.body.appendChild(document.createElement("input"));
    expect(key({key: "ArrowLeft", code: "ArrowLeft"}, input)).toBe(true);
    t.dialogState.on = false;
    expect(key({key: "w", code: "KeyW"})).toBe(true);
  });

  it("gives Escape to the first open panel of the chain, and to the dialog when one is open", async () => {
    const open = {gift: false, announce: false, mailbox: false, people: false, stand: false, chart: false};
    const took: string[] = [];
    let pickerTakes = false;
    const t = await hallPage({
      later: {
        gmPanels: {
          render: () => undefined,
          markTabs: () => undefined,
          toggleGiftCampaigns: () => undefined,
          toggleAnnouncements: () => undefined,
          giftOpen: () => open.gift,
          gmPanelEscape: () => void took.push("gift"),
          announceOpen: () => open.announce,
          announceEscape: () => void took.push("announce"),
        },
        mailbox: {render: () => undefined, markTab: () => undefined, toggle: () => undefined, isOpen: () => open.mailbox, close: () => void took.push("mailbox")},
        peoplePanel: {toggle: () => undefined, reset: () => undefined, isOpen: () => open.people, close: () => void took.push("people")},
        musicStand: {toggleChartStand: () => undefined, isOpen: () => open.stand, chartShown: () => open.chart, close: () => void took.push("stand")},
      },
      presence: {instrumentPickerKey: () => pickerTakes},
    });
    await t.frame();
    const escape = () => key({key: "Escape", code: "Escape"});
    const steps: Array<[Partial<typeof open>, string | null]> = [
      [{gift: true, announce: true, mailbox: true, people: true, stand: true, chart: true}, "gift"],
      [{announce: true, mailbox: true, people: true}, "announce"],
      [{mailbox: true, people: true}, "mailbox"],
      [{people: true, stand: true, chart: true}, "people"],
      [{stand: true, chart: true}, "stand"],
      [{stand: true}, null],
      [{}, null],
    ];
    for (const [which, expected] of steps) {
      Object.assign(open, {gift: false, announce: false, mailbox: false, people: false, stand: false, chart: false}, which);
      took.length = 0;
      const reached = escape();
      expect([took, reached]).toEqual([expected === null ? [] : [expected], expected === null]);
    }
    // A dialog takes its keys before the chain; an arrow it leaves still stops here.
    Object.assign(open, {mailbox: true});
    t.dialogState.dialog = "join";
    took.length = 0;
    expect([key({key: "Enter", code: "Enter"}), key({key: "Escape", code: "Escape"}), key({key: "ArrowUp", code: "ArrowUp"})]).toEqual([false, true, false]);
    expect([t.dialogKeys, took]).toEqual([["Enter", "Escape", "ArrowUp"], []]);
    t.dialogState.dialog = null;
    pickerTakes = true;
    expect(key({key: "x", code: "KeyX"})).toBe(false);
  });
});

describe("outside text", () => {
  it("shows markup in room names, owner names and announcements as text", async () => {
    const t = await hallPage();
    const markup = '<img src=x onerror="window.__owned=1"><b>粗</b>';
    await t.rooms(
      [
        {id: 1, name: markup, owner_name: "<script>x()</script>", capacity: 4, public: true, code: "AAAAAA", state: "running"},
        {id: 2, owner_name: "<i>斜</i>", capacity: 4, public: false, state: "running"},
      ],
      [{id: "m", text: markup}],
    );
    // The announcements show only in native mode from the state; here the bridge is native.
    expect(t.q('.hall-card[data-id="1"] .hall-card-title').textContent).toBe(markup);
    expect(t.q('.hall-card[data-id="1"] .hall-card-title').title).toBe(markup);
    expect(t.q('.hall-card[data-id="1"] .hall-card-owner').textContent).toBe("房主 <script>x()</script>");
    expect(t.q('.hall-card[data-id="2"] .hall-card-title').textContent).toBe("<i>斜</i>的空間");
    expect(t.q(".announce-text").textContent).toBe(markup);
    expect(t.root().querySelectorAll("img, b, script, i").length).toBe(0);
    expect((window as {__owned?: number}).__owned).toBeUndefined();
  });
});

describe("community links", () => {
  it("shows only the communities with an https address, reports a click and opens it outside", async () => {
    const t = await hallPage({links: {discord: "https://tovalune.example/go/discord", threads: "http://tovalune.example/go/threads"}});
    await t.frame();
    await settle();
    const links = Array.from(t.root().querySelectorAll<HTMLAnchorElement>(".hall-link"));
    expect(links.map((a) => [a.dataset.site, a.dataset.from, a.title, a.querySelector("path")!.getAttribute("fill")])).toEqual([["discord", "top", "Discord 社群", "#5865F2"]]);
    expect(t.q(".hall-links").hidden).toBe(false);
    const opened = vi.spyOn(window, "open").mockImplementation(() => null);
    links[0]!.click();
    await settle();
    expect(opened).toHaveBeenCalledWith("https://tovalune.example/go/discord", "_blank", "noopener");
    expect(t.fake.analytics).toContainEqual({name: "social_click", params: {site: "discord", from: "top"}});
    opened.mockRestore();
  });

  it("shows no community group without addresses", async () => {
    const t = await hallPage();
    await t.frame();
    await settle();
    expect([t.q(".hall-links").hidden, t.root().querySelectorAll(".hall-link").length]).toEqual([true, 0]);
  });
});
