// @vitest-environment jsdom
// The hall's dialog frame with the page's real store and bridge on the fake
// host: the open form's choices and request, the wait and its cancel, closing
// a room, the notice line, the paste of a code, and the invitation to the
// communities. The hall page, its notice and the boot area are small stand-ins
// that record what the dialogs asked of them.
import {beforeEach, describe, expect, it} from "vitest";
import {AREAS, type AreaFactories, type Deps, type Hall, type HallNotice, type Scenes} from "../../src/areas";
import type {BootArea} from "../../src/screens/boot_area";
import {createBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import type {HallDialogArea} from "../../src/hall/dialogs";
import {spatialNext} from "../../src/hall/dialogs";
import {extractRoomCode} from "../../src/hall/room_code";
import {assemblePage} from "../../src/page";
import {createFakeHost, FakeError, type FakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

// jsdom draws nothing; the seat figures and thumbnails are the browser suite's to see.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;

beforeEach(() => {
  document.body = document.createElement("body");
  localStorage.clear();
});

interface Rig {
  deps: Deps;
  dialogs: HallDialogArea;
  fake: FakeHost;
  clock: FakeClock;
  root: HTMLElement;
  forgotten: number[];
  signOuts: number;
  notice: {text: string | null; dismissed: number};
  /** Runs the state loop once: the store reads what the engine says now. */
  poll(): Promise<void>;
  click(selector: string): Promise<void>;
  key(key: string, init?: KeyboardEventInit, target?: Element): boolean;
  sent(cmd: string): Array<Record<string, unknown> | null>;
  error(kind: string): string | null;
}

async function rig(options: {links?: Record<string, string>; setup?: (fake: FakeHost) => void} = {}): Promise<Rig> {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock, links: options.links ?? null});
  fake.preset.signedIn("阿明");
  options.setup?.(fake);
  const bridge = createBridge({host: fake.host, clock});
  const forgotten: number[] = [];
  const notice = {text: null as string | null, dismissed: 0};
  let signOuts = 0;
  const factories: AreaFactories = {
    ...AREAS,
    hall: () => ({forgetClosedRoom: (id: number) => void forgotten.push(id)}) as unknown as Hall,
    hallNotice: () => ({show: (t: string) => void (notice.text = t), current: () => notice.text, closeDialogs: () => undefined}) as HallNotice,
    scenes: () => ({dismissNotice: () => {
      notice.text = null;
      notice.dismissed += 1;
    }}) as unknown as Scenes,
    boot: () => ({signOut: async () => void (signOuts += 1), poll: {checked: true, state: null}}) as unknown as BootArea,
  };
  const deps = assemblePage({bridge, clock, storage: createStorage(() => localStorage), win: window}, factories);
  const connected = deps.store.connectEngine();
  await settle();
  await connected;
  await settle();
  const dialogs = deps.area("hallDialogs") as HallDialogArea;
  const root = document.body.appendChild(document.createElement("div"));
  root.id = "hall";
  dialogs.state.el = root;
  dialogs.state.on = true;
  await settle();
  const r: Rig = {
    deps,
    dialogs,
    fake,
    clock,
    root,
    forgotten,
    get signOuts() {
      return signOuts;
    },
    notice,
    async poll() {
      await settle();
      clock.advance(300);
      await settle();
      await settle();
    },
    async click(selector) {
      const el = root.querySelector<HTMLElement>(`.hall-dialog-layer:not([hidden]) ${selector}`);
      if (!el) throw new Error(`nothing at ${selector}`);
      el.click();
      await settle();
      await settle();
    },
    key(key, init = {}, target) {
      const event = new KeyboardEvent("keydown", {key, bubbles: true, cancelable: true, ...init});
      (target ?? document.body).dispatchEvent(event);
      return dialogs.hallDialogKey(event);
    },
    sent: (cmd) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args),
    error(kind) {
      const line = dialogs.box(kind as never)?.querySelector<HTMLElement>(".hall-dialog-error");
      return line && !line.hidden ? line.textContent : null;
    },
  };
  return r;
}

function typeName(r: Rig, text: string): HTMLInputElement {
  const input = r.root.querySelector<HTMLInputElement>("input.hall-open-name")!;
  input.value = text;
  input.dispatchEvent(new Event("input", {bubbles: true}));
  return input;
}

describe("extractRoomCode", () => {
  it.each([
    ["邀請碼 KQ7RTB 快來", "KQ7RTB"],
    ["kq7rtb", "KQ7RTB"],
    ["AB0CDEFGH", "CDEFGH"],
    ["ABCO1DEFGHJ", "DEFGHJ"],
    ["IABCDEFG", "ABCDEF"],
    ["ABCD 2345678", "234567"],
    ["ABC DEFG", "ABC"],
    ["碼是 xy", "XY"],
    ["0101 OI 零", ""],
    ["", ""],
  ])("%j → %j", (text, code) => {
    expect(extractRoomCode(text)).toBe(code);
  });
});

describe("the dialog frame", () => {
  it("refuses a kind it never registered, by name", async () => {
    const r = await rig();
    expect(() => r.dialogs.openHallDialog("lounge" as never)).toThrow("沒登記的視窗:lounge");
  });

  it("a paste fills in the code a dialog takes, and only there", async () => {
    const r = await rig();
    const paste = (text: string): Event => {
      const event = new Event("paste", {bubbles: true, cancelable: true});
      Object.defineProperty(event, "clipboardData", {value: {getData: () => text}});
      document.body.dispatchEvent(event);
      return event;
    };
    r.dialogs.openHallDialog("open");
    r.dialogs.form.code = "";
    expect(paste("邀請碼 KQ7RTB 快來").defaultPrevented).toBe(false);
    expect(r.dialogs.form.code).toBe("");

    r.dialogs.openHallDialog("join");
    r.dialogs.enterCodeKey("A");
    r.dialogs.enterCodeKey("B");
    r.dialogs.form.error = "邀請碼不對";
    expect(paste("邀請碼 KQ7RTB 快來").defaultPrevented).toBe(true);
    expect(r.dialogs.form.code).toBe("KQ7RTB");
    expect(r.dialogs.form.error).toBe("");
    // Typed keys go through the same alphabet: no O, 0, I or 1, six at most.
    r.dialogs.form.code = "";
    for (const key of ["k", "O", "0", "q", "1", "I", "7", "r", "t", "b", "z"]) r.key(key);
    expect(r.dialogs.form.code).toBe("KQ7RTB");
    r.key("Backspace");
    expect(r.dialogs.form.code).toBe("KQ7RT");
    r.key("z", {ctrlKey: true});
    expect(r.dialogs.form.code).toBe("KQ7RT");
  });

  it("a notice raised elsewhere moves into the error line once", async () => {
    const r = await rig();
    r.dialogs.openHallDialog("open");
    expect(r.error("open")).toBeNull();
    r.notice.text = "麥克風被別的程式拿走了";
    r.dialogs.frameStep(0);
    expect(r.error("open")).toBe("麥克風被別的程式拿走了");
    expect(r.notice).toEqual({text: null, dismissed: 1});
    r.dialogs.frameStep(16);
    r.dialogs.renderHallDialog();
    expect(r.notice.dismissed).toBe(1);
    // While the line shows an error, a new notice waits its turn.
    r.notice.text = "第二則";
    r.dialogs.frameStep(32);
    expect(r.error("open")).toBe("麥克風被別的程式拿走了");
    expect(r.notice.text).toBe("第二則");
  });

  it("spatial focus: the nearest along the arrow, twice the distance across, none behind", () => {
    const rect = (x: number, y: number) => ({left: x, top: y, width: 10, height: 10}) as DOMRect;
    const el = (name: string) => ({name}) as unknown as HTMLElement;
    const [a, b, c] = [el("a"), el("b"), el("c")];
    const others = [
      {el: a, rect: rect(100, 0)},
      {el: b, rect: rect(40, 40)},
      {el: c, rect: rect(0.5, 100)},
    ];
    // Right: a is 100 along, 0 across; b is 40 along, 40 across (120).
    expect(spatialNext(rect(0, 0), others, [1, 0])).toBe(a);
    // Down: c at 100 along, 0.5 across beats b at 40 along, 40 across.
    expect(spatialNext(rect(0, 0), others, [0, 1])).toBe(c);
    expect(spatialNext(rect(0, 0), others, [-1, 0])).toBeNull();
  });
});

describe("the open form", () => {
  it("capacity 1 is shown but never chosen", async () => {
    const r = await rig();
    r.dialogs.openHallDialog("open");
    const one = r.root.querySelector<HTMLButtonElement>('[data-group="capacity"] [data-pick="1"]')!;
    expect(one.disabled).toBe(true);
    expect(one.getAttribute("aria-label")).toBe("你");
    one.removeAttribute("disabled");
    await r.click('[data-group="capacity"] [data-pick="1"]');
    expect(r.dialogs.form.capacity).toBe(5);
    await r.click('[data-group="capacity"] [data-pick="3"]');
    expect(r.dialogs.form.capacity).toBe(3);
    const lit = Array.from(r.root.querySelectorAll('[data-group="capacity"] .lit')).map((b) => (b as HTMLElement).dataset.pick);
    expect(lit).toEqual(["1", "2", "3"]);
    expect(r.root.querySelector('[data-group="capacity"] .hall-choice-value')!.textContent).toBe("3 人房");
  });

  it("Enter or Escape while an input method composes is the method's; plain Enter opens", async () => {
    const r = await rig();
    r.dialogs.openHallDialog("open");
    const input = typeName(r, "週五");
    input.dispatchEvent(new CompositionEvent("compositionstart"));
    expect(r.key("Enter", {isComposing: true}, input)).toBe(false);
    expect(r.key("Enter", {keyCode: 229}, input)).toBe(false);
    // Escape takes back the input method's candidates, not the dialog.
    expect(r.key("Escape", {isComposing: true}, input)).toBe(false);
    expect(r.dialogs.state.dialog).toBe("open");
    input.dispatchEvent(new CompositionEvent("compositionend"));
    await settle();
    expect(r.sent("room.open")).toEqual([]);
    expect(r.key("Enter", {}, input)).toBe(true);
    await settle();
    expect(r.sent("room.open")).toHaveLength(1);
  });

  it.each([
    [
      "with the engine: the name, private, Tokyo, the theme",
      true,
      "週五爵士即興",
      "6 / 15",
      {capacity: 3, minutes: 180, public: false, theme_id: "theme.oat-sage", region: "tokyo", name: "週五爵士即興"},
    ],
    [
      "a name is sent trimmed",
      true,
      "  週五爵士即興 ",
      "9 / 15",
      {capacity: 3, minutes: 180, public: false, theme_id: "theme.oat-sage", region: "tokyo", name: "週五爵士即興"},
    ],
    [
      "a long name cut at 15 characters, never inside one",
      true,
      "🎸🎸🎸🎸🎸一二三四五六七八九十十一",
      "15 / 15",
      {capacity: 3, minutes: 180, public: false, theme_id: "theme.oat-sage", region: "tokyo", name: "🎸🎸🎸🎸🎸一二三四五六七八九十"},
    ],
    ["without the engine: no name, theme or region, never public", false, "週五爵士即興", "6 / 15", {capacity: 3, minutes: 180, public: false}],
  ])("%s", async (_, engine, name, counted, args) => {
    const r = await rig({setup: (fake) => void (engine || delete fake.snapshot.mode)});
    r.fake.service.openingState = "open";
    r.dialogs.openHallDialog("open");
    const form = r.dialogs.box("open")!;
    expect(form.querySelector<HTMLElement>(".hall-open-name-group")!.hidden).toBe(!engine);
    expect(form.querySelector<HTMLElement>('[data-group="region"]')!.hidden).toBe(!engine);
    typeName(r, name);
    expect(form.querySelector(".hall-open-count")!.textContent).toBe(counted);
    await r.click('[data-group="capacity"] [data-pick="3"]');
    await r.click('[data-group="hours"] [data-pick="3"]');
    if (engine) {
      await r.click('[data-group="public"] [data-pick="0"]');
      await r.click('[data-group="region"] [data-pick="2"]');
      expect(form.querySelector(".hall-open-summary")!.textContent).toBe("3 人 · 3 小時 · 私人 · 東京");
      expect(form.querySelector(".hall-open-tip")!.textContent).toBe("開好後，把邀請碼傳給團員就能加入");
    } else {
      expect(form.querySelector(".hall-open-summary")!.textContent).toBe("3 人 · 3 小時");
    }
    await r.click('[data-hall="do-open"]');
    expect(r.sent("room.open")).toEqual([args]);
    expect(localStorage.getItem("tv-open-region-v1")).toBe(engine ? "tokyo" : null);
  });

  it("the region comes back from the last opening; an unknown one is the first", async () => {
    localStorage.setItem("tv-open-region-v1", "osaka");
    const r = await rig();
    r.dialogs.openHallDialog("open");
    expect(r.dialogs.form.region).toBe(3);
    localStorage.setItem("tv-open-region-v1", "mars");
    r.dialogs.openHallDialog("open");
    expect(r.dialogs.form.region).toBe(0);
  });

  it("turns into the preparation scene at the engine's first word of the opening; Escape cancels once and keeps the dialog open without an error", async () => {
    const r = await rig();
    r.dialogs.openHallDialog("open");
    await r.click('[data-hall="do-open"]');
    expect(r.dialogs.form.busy).toBe(true);
    await r.poll();
    const wait = r.dialogs.box("open")!.querySelector<HTMLElement>(".hall-open-wait")!;
    expect(r.fake.snapshot.opening).toMatchObject({seconds: 0});
    // Before the frame takes the report, the wait line counts the engine's seconds.
    r.clock.advance(2700);
    await r.poll();
    r.dialogs.renderHallDialog();
    expect(wait.hidden).toBe(false);
    expect(wait.textContent).toContain("練團室準備中… 3 秒");
    r.dialogs.frameStep(r.clock.now());
    const box = r.dialogs.box("open")!;
    expect(box.dataset.mode).toBe("scene");
    expect(box.querySelector(".hall-dialog-title")!.textContent).toBe("正在布置練團室");
    // A public room: findable on the street, no code to pass on.
    expect([box.querySelector(".prep-invite-label")!.textContent, box.querySelector(".prep-invite-name")!.textContent, box.querySelector(".prep-copy")]).toEqual(["公開房", "我的空間", null]);
    expect(box.querySelector(".hall-open-go")!.closest<HTMLElement>("[hidden]") !== null || box.querySelector<HTMLButtonElement>(".hall-open-go")!.disabled).toBe(true);
    r.dialogs.renderHallDialog();
    expect(wait.hidden).toBe(true);

    expect(r.key("Escape")).toBe(true);
    expect(r.key("Escape")).toBe(true);
    await settle();
    expect(r.sent("room.open.cancel")).toEqual([]);
    expect(r.sent("room.cancel_open")).toEqual([{}]);
    expect(r.fake.analytics.filter((a) => a.name === "room_open_cancel")).toHaveLength(1);
    r.clock.advance(200);
    await settle();
    await settle();
    expect(r.dialogs.state.dialog).toBe("open");
    expect(r.dialogs.form.busy).toBe(false);
    expect(r.error("open")).toBeNull();
    // The opening's end ends the scene: back to the form.
    r.dialogs.frameStep(r.clock.now());
    expect([box.dataset.mode, box.querySelector(".hall-open-scene")!.childElementCount]).toEqual(["form", 0]);
    expect(box.querySelector(".hall-dialog-title")!.textContent).toBe("開房");
    // The engine closed the waiting room at the service.
    expect([...r.fake.service.rooms.values()].every((room) => room.closed)).toBe(true);
    expect(r.fake.snapshot.opening).toBeNull();
  });

  it("a failed opening shows the engine's words and the form stays usable", async () => {
    const r = await rig();
    r.fake.service.on("POST", "/v1/rooms", () => {
      throw new FakeError("no_studio_free", "busy", {status: 409});
    });
    r.dialogs.openHallDialog("open");
    await r.click('[data-hall="do-open"]');
    expect(r.error("open")).toBe("練團室都有人用了,等一下再試。");
    expect(r.dialogs.form.busy).toBe(false);
    expect(r.dialogs.box("open")!.querySelector<HTMLButtonElement>(".hall-open-go")!.disabled).toBe(false);
  });

  it("the scene follows the engine's seconds; re-entering the own starting room shows it late, silent, and closes the dialog at its end", async () => {
    const r = await rig();
    r.dialogs.openHallDialog("open");
    r.dialogs.form.public = 0;
    await r.click('[data-hall="do-open"]');
    // The member closes the dialog; the engine goes on preparing the room.
    r.dialogs.closeHallDialog(true);
    r.clock.advance(12_000);
    await r.poll();
    r.dialogs.frameStep(r.clock.now());
    expect(r.dialogs.state.dialog).toBeNull();
    const opening = r.fake.snapshot.opening as {code: string; seconds: number};
    expect(opening.seconds).toBeGreaterThanOrEqual(12);

    // The hall hands the card's scene over, then joins with its banner (busy meanwhile).
    r.deps.area("prepScene").setPrepScene({theme: "retro-wood", layout: [], public: false, name: "我的空間"});
    r.dialogs.form.busy = true;
    r.dialogs.frameStep(r.clock.now());
    const box = r.dialogs.box("open")!;
    expect([r.dialogs.state.dialog, box.dataset.mode, box.querySelector(".prep-invite-code")!.textContent]).toEqual(["open", "scene", opening.code]);
    const eta = box.querySelector(".prep-eta")!;
    expect(eta.textContent).toBe(`大約還要 ${45 - opening.seconds} 秒`);
    // Between the engine's reports the scene runs on by the frame's own time.
    r.dialogs.frameStep(r.clock.now() + 1500);
    expect(eta.textContent).toBe(`大約還要 ${45 - opening.seconds - 1} 秒`);
    expect(box.querySelector(".prep-step.now")!.textContent).toBe("開燈");

    r.dialogs.form.busy = false;
    r.dialogs.frameStep(r.clock.now() + 1600);
    expect([r.dialogs.state.dialog, box.dataset.mode, box.querySelector(".hall-open-scene")!.childElementCount]).toEqual([null, "form", 0]);
  });

  it("markup in names stays text", async () => {
    const r = await rig({setup: (fake) => fake.setState({name: '<img src=x id="own">', account: {account_id: "acct-1", display_name: "<b id=bold>阿明</b>", gm: false, character: null, skin: []}})});
    r.dialogs.openHallDialog("open");
    typeName(r, "<script>x</script>");
    r.dialogs.openHallDialog("logout");
    r.dialogs.openHallDialog("open");
    expect(r.root.querySelector("img, b, script")).toBeNull();
    expect(r.root.querySelector(".hall-open-name-hint")!.textContent).toBe('沒填就顯示「<img src=x id="own">的空間」');
    r.dialogs.openHallDialog("logout");
    expect(r.root.querySelector(".hall-dialog-logout .hall-dialog-text")!.textContent).toBe(
      "登出後，這台電腦不會再記住你的 Google 帳號(<b id=bold>阿明</b>),下次打開 Tova Lune 要重新用 Google 登入。",
    );
  });
});

describe("closing a room and signing out", () => {
  it("a refused close keeps the dialog with the service's words; a close that goes through drops the card", async () => {
    const r = await rig();
    r.fake.service.openRoom(7, "ABC234", "acct-9");
    r.fake.service.openRoom(8, "ABC235", "acct-1");
    r.dialogs.openCloseRoomDialog(7, false);
    expect(document.activeElement?.textContent).toBe("取消");
    await r.click('[data-hall="do-close"]');
    expect(r.dialogs.state.dialog).toBe("close");
    expect(r.error("close")).toBe("只有開房的人能關房");
    expect(r.forgotten).toEqual([]);
    expect(r.dialogs.box("close")!.querySelector<HTMLButtonElement>('[data-hall="do-close"]')!.disabled).toBe(false);

    r.dialogs.openCloseRoomDialog(7, true);
    await r.click('[data-hall="do-close"]');
    expect(r.error("close")).toBe("只有 GM 能關別人的練團室");

    r.dialogs.openCloseRoomDialog(8, false);
    expect(r.error("close")).toBeNull();
    r.fake.replies = "held";
    await r.click('[data-hall="do-close"]');
    // While it runs nothing closes the dialog or presses again.
    expect(r.dialogs.box("close")!.querySelector<HTMLButtonElement>('[data-hall="do-close"]')!.disabled).toBe(true);
    r.key("Escape");
    expect(r.dialogs.state.dialog).toBe("close");
    r.fake.replies = "now";
    r.fake.engine.release();
    await settle();
    await settle();
    expect(r.fake.service.rooms.get(8)!.closed).toBe(true);
    expect(r.forgotten).toEqual([8]);
    expect(r.dialogs.state.dialog).toBeNull();
    expect(r.dialogs.box("close")!.closest<HTMLElement>(".hall-dialog-layer")!.hidden).toBe(true);
  });

  it("signing out closes the dialog and runs the one sign-out", async () => {
    const r = await rig();
    r.dialogs.openHallDialog("logout");
    expect(document.activeElement?.textContent).toBe("取消");
    await r.click('[data-hall="do-logout"]');
    expect(r.dialogs.state.dialog).toBeNull();
    expect(r.signOuts).toBe(1);
  });
});

describe("the community invitation", () => {
  // Not offered on a first visit: these members have been in the hall before.
  beforeEach(() => localStorage.setItem("tv-lobby-visited", "1"));
  const LINKS = {discord: "https://example.org/discord", threads: "http://example.org/threads", instagram: "https://example.org/ig"};

  it("offered once, with the configured https sites only; a close by the user reports and keeps the choice", async () => {
    const r = await rig({links: LINKS});
    r.dialogs.checkCommunity();
    expect(r.dialogs.state.dialog).toBe("community");
    const sites = Array.from(r.root.querySelectorAll<HTMLAnchorElement>(".hall-community-link")).map((a) => [a.dataset.site, a.dataset.from, a.getAttribute("href")]);
    expect(sites).toEqual([
      ["discord", "popup", "https://example.org/discord"],
      ["instagram", "popup", "https://example.org/ig"],
    ]);
    r.root.querySelector<HTMLInputElement>(".hall-community-hide")!.checked = true;
    expect(r.key("Escape")).toBe(true);
    await settle();
    expect(r.fake.analytics).toContainEqual({name: "social_popup_close", params: {hide: true}});
    expect(localStorage.getItem("tv-community-hide")).toBe("1");
    r.dialogs.checkCommunity();
    expect(r.dialogs.state.dialog).toBeNull();
  });

  it.each([
    ["no address configured", {}, () => undefined],
    ["asked not to show again", LINKS, () => localStorage.setItem("tv-community-hide", "1")],
    ["another dialog is open", LINKS, (r: Rig) => r.dialogs.openHallDialog("open")],
    ["signed out", LINKS, (r: Rig) => void (r.deps.store.state!.signed_in = false)],
    ["this is the first visit", LINKS, () => localStorage.removeItem("tv-lobby-visited")],
  ])("not offered when %s", async (_, links, before) => {
    const r = await rig({links});
    before(r);
    r.dialogs.checkCommunity();
    expect(r.dialogs.state.dialog === "community").toBe(false);
  });
});
