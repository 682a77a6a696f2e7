// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Scenes} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {createAppInfoCache} from "../../src/host/app_info";
import type {Level} from "../../src/audio-ui/mixer_types";
import {AIRDROP_NEVER_KEY, EXIT_TEXTS, RoomExitModel, echoTexts, type ExitDeps} from "../../src/room/exit";
import {MIC_ROWS, drawMicIcon} from "../../src/room/exit_view";
import {createFakeHost, FakeError, type FakeHost} from "../fake-host/fake_host";
import {LEAVE_MS} from "../fake-host/exit_commands";
import {FakeClock, settle} from "../support/fake_clock";

// Leaving and closing the room, the echo and AirDrop cards and the send mute
// on jsdom over the fake engine and service, with a scene that only records
// where the page went.

beforeEach(() => {
  document.body.innerHTML = "";
});
afterEach(() => {
  document.body.innerHTML = "";
});

interface PageOptions {
  role?: "host" | "guest";
  gm?: {hidden?: boolean};
  /** The shell runs on a Mac whose AirDrop reads this. */
  mac?: unknown;
  stored?: Map<string, string>;
  fake?: FakeHost;
  clock?: FakeClock;
}

async function page(options: PageOptions = {}) {
  const clock = options.clock ?? new FakeClock();
  const fake = options.fake ?? createFakeHost({timers: clock});
  fake.preset.inRoom(3, options.role ?? "guest");
  if (options.gm) fake.preset.gm(options.gm);
  if (options.mac !== undefined) fake.exit.mac(options.mac);
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const stored = options.stored ?? new Map<string, string>();
  const storage = createStorage(() => ({getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v), removeItem: (k) => void stored.delete(k)}));
  let mode = "room";
  const went: string[] = [];
  const notices: string[] = [];
  let dismissed = 0;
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
        dismissNotice: () => void (dismissed += 1),
      }) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
  };
  const deps = createRegistry(
    {bridge, clock, storage, win: window, store, appInfo: createAppInfoCache(() => bridge.native ? bridge.appInfo() : Promise.reject(new Error())), version: {} as never},
    factories,
  );
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const exit = deps.area("roomExit");
  const roles = deps.area("roomRoles");
  await settle();
  const run = async (ms: number): Promise<void> => {
    for (let t = 0; t < ms; t += 100) {
      clock.advance(100);
      await settle();
    }
  };
  const sent = (cmd: string) => fake.sent.filter((s) => s.cmd === cmd);
  return {clock, fake, store, exit, roles, run, sent, went, notices, stored, dismissed: () => dismissed, scene: (name: string) => (mode = name)};
}

const shown = (id: string): boolean => !(document.getElementById(id)?.hidden ?? true);

describe("leaving the room", () => {
  it("sends one room.leave for two quick clicks, reads 離開中… meanwhile, then goes to the hall out of the room", async () => {
    const p = await page();
    const button = document.createElement("button");
    p.exit.refreshLeaveButton(button);
    expect([button.textContent, button.disabled]).toEqual(["離開練團室", false]);
    const first = p.exit.leaveRoom();
    const second = p.exit.leaveRoom();
    p.exit.action("leave");
    expect(await second).toBe(false);
    p.exit.refreshLeaveButton(button);
    expect([button.textContent, button.disabled, p.exit.leaving()]).toEqual(["離開中…", true, true]);
    await p.run(LEAVE_MS + 100);
    expect(await first).toBe(true);
    expect(p.sent("room.leave")).toHaveLength(1);
    expect([p.went, p.dismissed(), p.fake.snapshot.in_room, p.fake.snapshot.joined]).toEqual([["hall"], 1, false, false]);
    p.exit.refreshLeaveButton(button);
    expect([button.textContent, button.disabled]).toEqual(["離開練團室", false]);
    // A guest's leave leaves the room open for the others.
    expect(p.fake.service.rooms.get(42)!.closed).toBe(false);
  });

  it.each<[string, FakeError, string]>([
    ["the service is down", new FakeError("server_error", "boom", {status: 503}), "伺服器異常:連不上伺服器,請檢查網路後再試"],
    ["the service refuses in words", new FakeError("forbidden", "現在不能離開", {status: 403}), "伺服器異常:現在不能離開"],
  ])("keeps the member in the room with the engine's words when %s, and a later leave goes", async (_name, refusal, text) => {
    const p = await page();
    p.fake.exit.leaveFailure = refusal;
    const leaving = p.exit.leaveRoom();
    await p.run(LEAVE_MS + 100);
    expect(await leaving).toBe(false);
    expect([p.notices, p.went, p.exit.leaving(), p.fake.snapshot.in_room]).toEqual([[text], [], false, true]);
    p.fake.exit.leaveFailure = null;
    const again = p.exit.leaveRoom();
    await p.run(LEAVE_MS + 100);
    expect([await again, p.went]).toEqual([true, ["hall"]]);
  });

  it("closes the room for everyone, unasked, when the host leaves", async () => {
    const clock = new FakeClock();
    const host = createFakeHost({timers: clock});
    const guest = createFakeHost({timers: clock, service: host.service});
    guest.preset.inRoom(3, "guest");
    const p = await page({role: "host", fake: host, clock});
    const leaving = p.exit.leaveRoom();
    await p.run(LEAVE_MS + 100);
    expect(await leaving).toBe(true);
    expect([host.service.rooms.get(42)!.closed, guest.snapshot.room_closed, document.getElementById("sb-confirm")!.hidden]).toEqual([true, true, true]);
  });
});

describe("closing the room", () => {
  it.each<[string, PageOptions, string]>([
    ["the host, on the room's own path", {role: "host"}, "/v1/rooms/42"],
    ["a game master who is not the host, on the game masters' path", {gm: {}}, "/v1/gm/rooms/42"],
  ])("closes as %s after the confirmation, to the hall with its notice", async (_name, options, path) => {
    const p = await page(options);
    const box = document.getElementById("sb-confirm")!;
    expect(box.hidden).toBe(true);
    p.exit.action("close-room");
    expect([box.hidden, document.activeElement?.getAttribute("data-sb"), box.querySelector(".sb-confirm-text")!.textContent]).toEqual([false, "close-cancel", EXIT_TEXTS.closeAsk]);
    (box.querySelector(".sb-confirm-go") as HTMLButtonElement).click();
    await p.run(100);
    expect(p.sent("api.call").map((s) => [s.args!.method, s.args!.path])).toEqual([["DELETE", path]]);
    expect([box.hidden, p.went, p.notices, p.store.closedByMe, p.fake.service.rooms.get(42)!.closed]).toEqual([true, ["hall"], ["練團室關掉了。"], true, true]);
  });

  it("keeps the box with the service's error, ignores cancelling while busy, and takes no click or Escape further than itself", async () => {
    const p = await page({role: "host"});
    p.fake.service.rooms.get(42)!.host = "acct-9";
    const beyond: string[] = [];
    document.body.addEventListener("click", () => beyond.push("click"));
    document.body.addEventListener("keydown", () => beyond.push("key"));
    const box = document.getElementById("sb-confirm")!;
    p.exit.action("close-room");
    p.fake.replies = "held";
    (box.querySelector(".sb-confirm-go") as HTMLButtonElement).click();
    await p.run(100);
    const buttons = [...box.querySelectorAll("button")];
    expect(buttons.map((b) => b.disabled)).toEqual([true, true]);
    p.exit.cancelCloseRoom();
    p.exit.action("close-go");
    box.querySelector(".sb-confirm-box")!.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true, cancelable: true}));
    expect(box.hidden).toBe(false);
    p.fake.engine.release();
    await p.run(100);
    const error = box.querySelector(".sb-confirm-error") as HTMLElement;
    expect([box.hidden, error.hidden, error.textContent, buttons.map((b) => b.disabled), p.went]).toEqual([false, false, "只有開房的人能關房", [false, false], []]);
    expect(p.sent("api.call")).toHaveLength(1);
    const escape = new KeyboardEvent("keydown", {key: "Escape", bubbles: true, cancelable: true});
    box.querySelector(".sb-confirm-go")!.dispatchEvent(escape);
    expect([box.hidden, escape.defaultPrevented, beyond]).toEqual([true, true, []]);
    p.exit.action("close-room");
    expect([box.hidden, error.hidden]).toEqual([false, true]);
  });

  it.each<[string, PageOptions, ((p: Awaited<ReturnType<typeof page>>) => void) | null, boolean, string]>([
    ["a player", {}, null, false, ""],
    ["the host", {role: "host"}, null, true, ""],
    ["a game master previewing a player", {gm: {}}, (p) => p.roles.switchView("player"), true, "切回自己才能用"],
    ["a hidden game master", {gm: {hidden: true}}, null, true, "先現身才能關房"],
  ])("shows the close button to %s as the rights say", async (_name, options, act, visible, refusal) => {
    const p = await page(options);
    act?.(p);
    const button = document.createElement("button");
    const view = p.roles.view();
    p.exit.refreshCloseButton(button, view);
    expect([!button.hidden, button.disabled, button.title]).toEqual([visible, refusal !== "", refusal]);
    p.exit.action("close-room");
    expect(shown("sb-confirm")).toBe(visible && refusal === "");
  });
});

describe("the echo card", () => {
  it.each<[string, Record<string, unknown>, string, string, string]>([
    ["an interface's inputs", {interface: true, returns: [3, 4]}, "團員會聽到回音，先幫你暫停送出", "Input 3、Input 4 收到的聲音裡有團員的聲音(常見是介面開了 LOOPBACK)。關掉後按「恢復」。", "恢復"],
    ["an interface without inputs named", {interface: true, returns: []}, "團員會聽到回音，先幫你暫停送出", "Input 收到的聲音裡有團員的聲音(常見是介面開了 LOOPBACK)。關掉後按「恢復」。", "恢復"],
    ["a microphone", {interface: false, returns: [1]}, "團員會聽到回音，先幫你暫停麥克風", "你的麥克風收到了喇叭播出的團員聲音。戴上耳機再按「恢復」。", "戴好了，恢復"],
  ])("words %s", (_name, state, title, body, go) => {
    expect(echoTexts(state)).toEqual({title, body, go});
  });

  it("opens once per pause with the focus on its go button, closes when the pause clears, and opens again on the next", async () => {
    const p = await page();
    const card = document.getElementById("echo-card")!;
    p.exit.followEcho();
    expect(card.hidden).toBe(true);
    p.fake.exit.echo([3, 4]);
    await p.run(300);
    p.exit.followEcho();
    expect([card.hidden, card.querySelector(".tv-card-body")!.textContent!.startsWith("Input 3、Input 4 "), document.activeElement?.getAttribute("data-sb")]).toEqual([false, true, "echo-restore"]);
    expect(card.getAttribute("aria-labelledby")).toBe(card.querySelector(".tv-card-title")!.id);
    card.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    expect(card.hidden).toBe(true);
    p.exit.followEcho();
    expect(card.hidden).toBe(true);
    p.exit.action("echo-open");
    expect(card.hidden).toBe(false);
    p.fake.exit.echoEnded();
    await p.run(300);
    p.exit.followEcho();
    expect(card.hidden).toBe(true);
    p.exit.action("echo-open");
    expect(card.hidden).toBe(true);
    p.fake.exit.echo(null);
    await p.run(300);
    p.exit.followEcho();
    expect([card.hidden, card.querySelector(".tv-card-go")!.textContent]).toEqual([false, "戴好了，恢復"]);
    // The sidebar hid: the card goes, and the same pause is seen afresh.
    p.exit.forgetEcho();
    expect(card.hidden).toBe(true);
    p.exit.followEcho();
    expect(card.hidden).toBe(false);
  });

  it("restores the sending once, reported once, and the card closes", async () => {
    const p = await page();
    p.fake.exit.echo([2]);
    await p.run(300);
    p.exit.followEcho();
    (document.querySelector("#echo-card .tv-card-go") as HTMLButtonElement).click();
    await p.run(300);
    p.exit.followEcho();
    expect([p.sent("input.restore").length, p.fake.analytics, shown("echo-card"), p.fake.snapshot.echo_paused]).toEqual([1, [{name: "echo_restore", params: {interface: "yes"}}], false, false]);
    p.exit.action("echo-restore");
    await p.run(100);
    expect(p.sent("input.restore")).toHaveLength(1);
  });
});

describe("the AirDrop card", () => {
  type Check = {net: unknown; up: Level | null; down: Level | null; unstable: boolean; room: number};
  const shaky: Check = {net: "wifi", up: "yellow", down: "green", unstable: false, room: 42};

  /** Two checks a second apart (the first asks the shell), as the sidebar's rows run them. */
  async function check(p: Awaited<ReturnType<typeof page>>, c: Check = shaky): Promise<boolean> {
    for (let i = 0; i < 2; i++) {
      p.exit.airDropCheck(c.net, c.up, c.down, c.unstable, c.room);
      await p.run(1000);
    }
    return shown("airdrop-card");
  }

  it.each<[string, PageOptions, Partial<Check>, boolean]>([
    ["a Mac on Wi-Fi with AirDrop open to everyone, uploading badly", {mac: "Everyone"}, {}, true],
    ["a hotspot, downloading badly", {mac: "Contacts Only"}, {net: "hotspot", up: "green", down: "red"}, true],
    ["AirDrop's setting missing", {mac: "missing"}, {net: "mobile"}, true],
    ["Linux", {}, {}, false],
    ["a wired Mac", {mac: "Everyone"}, {net: "wired"}, false],
    ["AirDrop off", {mac: "Off"}, {}, false],
    ["a mode that is no text", {mac: 7}, {}, false],
    ["a good link", {mac: "Everyone"}, {up: "green", down: null}, false],
    ["a room unstable as a whole", {mac: "Everyone"}, {unstable: true}, false],
    ["the reminder turned off for good", {mac: "Everyone", stored: new Map([[AIRDROP_NEVER_KEY, "1"]])}, {}, false],
  ])("on %s: %s", async (_name, options, change, opens) => {
    const p = await page(options);
    expect(await check(p, {...shaky, ...change})).toBe(opens);
    if (!opens) return;
    const card = document.getElementById("airdrop-card")!;
    expect([card.querySelector(".tv-card-title")!.textContent, document.activeElement?.getAttribute("data-sb")]).toEqual([
      "你的 AirDrop 開著，它會每 0.5 秒借用 Wi-Fi,聲音可能斷斷續續",
      "airdrop-ok",
    ]);
  });

  it("never reads the setting nor opens on Linux", async () => {
    const p = await page();
    p.fake.exit.airdrop = "Everyone";
    await check(p);
    expect([p.fake.exit.airdropReads, p.exit.airDropOn("wifi")]).toEqual([0, false]);
  });

  it("waits while the echo card is open and opens once it closes", async () => {
    const p = await page({mac: "Everyone"});
    p.fake.exit.echo([1]);
    await p.run(300);
    p.exit.followEcho();
    expect(await check(p)).toBe(false);
    p.exit.action("echo-later");
    expect(await check(p)).toBe(true);
  });

  it("reports each answer with the setting's category; 知道了 holds for the room until it is left, 不再提醒 for good", async () => {
    const stored = new Map<string, string>();
    const p = await page({mac: "Contacts Only", stored});
    expect(await check(p)).toBe(true);
    p.exit.action("airdrop-ok");
    expect([await check(p), await check(p, {...shaky, room: 43})]).toEqual([false, true]);
    document.querySelector("#airdrop-card")!.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape"}));
    expect(await check(p, {...shaky, room: 43})).toBe(false);
    p.exit.airDropAnswer("left");
    expect(await check(p, {...shaky, room: 43})).toBe(true);
    p.fake.exit.airdrop = "Weird";
    await p.run(1000);
    p.exit.action("airdrop-never");
    expect(stored.get(AIRDROP_NEVER_KEY)).toBe("1");
    expect(await check(p, {...shaky, room: 44})).toBe(false);
    expect(p.fake.analytics.map((a) => a.params)).toEqual([
      {action: "ok", airdrop: "contacts"},
      {action: "ok", airdrop: "contacts"},
      {action: "never", airdrop: "contacts"},
    ]);
    // After a restart too.
    const again = await page({mac: "Everyone", stored});
    expect(await check(again)).toBe(false);
  });

  it.each([["yes"], ["true"], ["\"1\""], ["0"]])("takes a stored %s as no choice made", async (value) => {
    const p = await page({mac: "Everyone", stored: new Map([[AIRDROP_NEVER_KEY, value]])});
    expect(await check(p)).toBe(true);
  });

  it("answers by itself when AirDrop is turned off, reading every second while open and every five seconds otherwise", async () => {
    const p = await page({mac: "Everyone"});
    for (let i = 0; i < 8; i++) {
      p.exit.airDropCheck("wifi", "green", "green", false, 42);
      await p.run(500);
    }
    expect(p.fake.exit.airdropReads).toBe(1);
    expect(await check(p)).toBe(true);
    const reads = p.fake.exit.airdropReads;
    const checks = async (n: number): Promise<void> => {
      for (let i = 0; i < n; i++) {
        p.exit.airDropCheck("wifi", "yellow", "green", false, 42);
        await p.run(500);
      }
    };
    await checks(6);
    expect(p.fake.exit.airdropReads - reads).toBe(3);
    p.fake.exit.airdrop = "Off";
    await checks(3);
    expect([shown("airdrop-card"), p.fake.analytics.at(-1)]).toEqual([false, {name: "airdrop_tip", params: {action: "fixed", airdrop: "everyone"}}]);
  });

  it("forgets the setting when a read fails", async () => {
    const p = await page({mac: "Everyone"});
    expect(await check(p, {...shaky, up: "green"})).toBe(false);
    expect(p.exit.airDropOn("wifi")).toBe(true);
    p.fake.shell.on("airdrop_mode", () => {
      throw "讀不到";
    });
    await p.run(5000);
    p.exit.airDropCheck("wifi", "green", "green", false, 42);
    await p.run(100);
    expect(p.exit.airDropOn("wifi")).toBe(false);
    expect(await check(p)).toBe(false);
  });
});

describe("the send mute", () => {
  it("sends the opposite of the engine's mute, shows a refusal, and does nothing in a hidden room", async () => {
    const p = await page();
    p.exit.toggleSendMute();
    await p.run(300);
    expect([p.sent("input.mute").map((s) => s.args), p.exit.sendMuted()]).toEqual([[{on: true}], true]);
    p.exit.toggleSendMute();
    await p.run(300);
    expect(p.sent("input.mute").map((s) => s.args)).toEqual([{on: true}, {on: false}]);
    p.fake.engine.on("input.mute", () => {
      throw new FakeError("failed", "現在不能靜音");
    });
    p.exit.toggleSendMute();
    await p.run(100);
    expect(p.notices).toEqual(["現在不能靜音"]);

    const hidden = await page({gm: {hidden: true}});
    hidden.exit.toggleSendMute();
    await hidden.run(300);
    expect(hidden.sent("input.mute")).toEqual([]);
  });
});

describe("the fall-back texts", () => {
  function model(overrides: Partial<ExitDeps>) {
    const notices: string[] = [];
    const store = {live: true, state: {room_id: 42, mode: "dev_account", host: true}, settings: null, entrySeat: null, pendingSeat: {to: null, at: 0}, closedByMe: false};
    const m = new RoomExitModel({
      clock: new FakeClock(),
      store,
      storage: createStorage(() => null),
      prototype: () => false,
      roomShown: () => true,
      leave: () => Promise.resolve(),
      closeRoom: () => Promise.resolve(),
      request: () => Promise.resolve(),
      airdropMode: () => Promise.resolve("missing"),
      platform: () => "linux",
      report: () => undefined,
      notice: (text) => void notices.push(text),
      dismissNotice: () => undefined,
      closeDevicePanel: () => undefined,
      closeChatInput: () => undefined,
      toHall: () => undefined,
      changed: () => undefined,
      ...overrides,
    });
    return {m, notices};
  }

  it("words a failure that carries no message", async () => {
    const leave = model({leave: () => Promise.reject(new Error(" "))});
    expect(await leave.m.leaveRoom()).toBe(false);
    expect(leave.notices).toEqual(["伺服器異常:離開練團室沒有成功,等一下再試。"]);
    const close = model({closeRoom: () => Promise.reject(null)});
    const view = {manage: true, manageLocked: false, preview: false} as never;
    expect(close.m.askCloseRoom(view)).toBe(true);
    await close.m.confirmCloseRoom();
    expect(close.m.confirm).toEqual({open: true, busy: false, error: "關房失敗,等一下再試。"});
  });
});

describe("the microphone", () => {
  /** The dots a drawing leaves, as "x,y colour", on a 2-dot scale at (4, 6). */
  function dots(muted: boolean): {cleared: number[]; painted: Map<string, string>} {
    const painted = new Map<string, string>();
    let cleared: number[] = [];
    const ctx = {
      fillStyle: "",
      clearRect: (...r: number[]) => void (cleared = r),
      fillRect(x: number, y: number, w: number, h: number) {
        expect([w, h]).toEqual([2, 2]);
        painted.set(`${(x - 4) / 2},${(y - 6) / 2}`, String(this.fillStyle));
      },
    };
    drawMicIcon(ctx as never, 4, 6, 2, muted);
    return {cleared, painted};
  }
  const pattern = MIC_ROWS.flatMap((row, y) => [...row].map((c, x) => (c !== "." ? `${x},${y}` : null)).filter((k): k is string => k !== null));

  it("clears its 16 × 12 dots and paints the pattern dark, or white with the cross of two 5-dot diagonals when muted", () => {
    const on = dots(false);
    expect(on.cleared).toEqual([4, 6, 32, 24]);
    expect([...on.painted.keys()].sort()).toEqual([...pattern].sort());
    expect(new Set(on.painted.values())).toEqual(new Set(["#48483e"]));
    const muted = dots(true);
    const cross = ["11,3", "12,4", "13,5", "14,6", "15,7", "15,3", "14,4", "12,6", "11,7"];
    expect([...muted.painted.keys()].sort()).toEqual([...new Set([...pattern, ...cross])].sort());
    expect(new Set(muted.painted.values())).toEqual(new Set(["#fff"]));
    // The cross stands clear of the microphone.
    expect(cross.filter((k) => pattern.includes(k))).toEqual([]);
  });
});
