// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Scenes} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {createAppInfoCache} from "../../src/host/app_info";
import {buildSidebar} from "../../src/room/sidebar_view";
import {createRoomChat, type LobbyTab} from "../../src/social/room_chat_area";
import {CHAT_WORDS, SEND_MS} from "../fake-host/chat_commands";
import {EngineRefusal} from "../fake-host/engine_words";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

// The room chat on jsdom over the fake engine: the sidebar's chat panel as
// the sidebar builds it, a scene stand-in that records walking, the lobby
// tab as a stand-in whose counts the test sets.

beforeEach(() => {
  document.body.innerHTML = "";
});
afterEach(() => {
  document.body.innerHTML = "";
});

const HOSTILE = `<img src=x onerror="window.__hit=1">`;
/** A run of the page's state loop: what the fake engine changed reaches the page. */
const STATE = 350;

async function page(options: {stored?: Map<string, string>; prototype?: boolean} = {}) {
  const clock = new FakeClock(Date.parse("2026-12-18T20:00:00Z"));
  const fake: FakeHost = createFakeHost({timers: clock});
  fake.preset.inRoom(3, "guest");
  const bridge = createBridge({host: options.prototype ? null : fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const stored = options.stored ?? new Map<string, string>();
  const storage = createStorage(() => ({getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v), removeItem: (k) => void stored.delete(k)}));
  let mode = "room";
  const walked: string[] = [];
  const notices: string[] = [];
  let released = 0;
  const lobbyCalls: string[] = [];
  const lobbyState = {mentions: 0, news: false, anchor: null as string | null};
  const lobby: LobbyTab = {
    buildLobbyTab: (pane) => void lobbyCalls.push(`build ${pane.id}`),
    drawLobbyTab: (min) => void lobbyCalls.push(`draw ${min}`),
    lobbyList: () => null,
    earliestUnreadMention: () => lobbyState.anchor,
    unseenMentions: () => lobbyState.mentions,
    lobbyNews: () => lobbyState.news,
    focusLobbyInput: () => void lobbyCalls.push("focus"),
    leaveLobbyInput: () => void lobbyCalls.push("leave"),
  };
  const world = {
    get mode() {
      return mode;
    },
    notice: null as string | null,
    keyDown: (event: KeyboardEvent) => void walked.push(event.code),
  };
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world, releaseWalkKeys: () => void (released += 1)}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
    roomChat: (deps) => createRoomChat(deps, {lobby}),
  };
  const deps = createRegistry(
    {bridge, clock, storage, win: window, store, appInfo: createAppInfoCache(() => Promise.reject(new Error())), version: {} as never},
    factories,
  );
  if (!options.prototype) {
    const connecting = store.connectEngine();
    await settle();
    await connecting;
  }
  const el = buildSidebar(document);
  document.body.append(el.root);
  const chat = deps.area("roomChat");
  const frame = (): void => {
    chat.refreshChatInput();
    chat.drawRoomChat();
  };
  frame();
  const input = document.querySelector<HTMLInputElement>(".sb-chat-input")!;
  const run = async (ms: number): Promise<void> => {
    for (let t = 0; t < ms; t += 50) {
      clock.advance(50);
      await settle();
    }
    frame();
  };
  const key = (target: EventTarget, k: string, extra: KeyboardEventInit = {}): KeyboardEvent => {
    const event = new KeyboardEvent("keydown", {key: k, code: k, bubbles: true, cancelable: true, ...extra});
    target.dispatchEvent(event);
    return event;
  };
  const rows = (): string[] => Array.from(document.querySelectorAll<HTMLElement>("#sb-chat-lines .lc-line")).map((e) => `${e.className}|${e.querySelector(".lc-name")?.textContent ?? ""}|${e.querySelector(".lc-text")?.textContent}`);
  return {clock, fake, store, chat, input, frame, run, key, rows, walked, notices, lobbyCalls, lobbyState, stored, el, released: () => released, scene: (name: string) => (mode = name), world, bridge};
}

describe("the room chat's input", () => {
  it("opens on the page's Enter, sends with Enter and stays open, closes on Enter when empty", async () => {
    const p = await page();
    expect(p.input.placeholder).toBe("對房間說… 按 Enter");
    expect([p.input.maxLength, p.input.spellcheck]).toEqual([120, false]);
    const enter = p.key(document.body, "Enter");
    expect(enter.defaultPrevented).toBe(true);
    expect([p.chat.chatOpen(), document.activeElement, p.input.placeholder, p.released()]).toEqual([true, p.input, "對房間說… Enter 送出 · Esc 關閉", 1]);
    expect(p.el.root.classList.contains("chat-typing")).toBe(true);
    p.fake.chat.sendMs = 1000;
    p.input.value = "  hello band  ";
    p.key(p.input, "Enter");
    expect([p.input.value, p.chat.chatOpen()]).toEqual(["", true]);
    await p.run(STATE);
    expect(p.rows()).toEqual(["lc-line me pending|member1|hello band"]);
    await p.run(1000);
    expect(p.rows()).toEqual(["lc-line me|member1|hello band"]);
    expect(p.fake.snapshot.chat).toMatchObject({lines: [{mine: true, from: 2, name: "member1"}]});
    p.key(p.input, "Enter");
    expect([p.chat.chatOpen(), p.el.root.classList.contains("chat-typing")]).toEqual([false, false]);
    expect(p.fake.sent.filter((s) => s.cmd === "chat.say")).toHaveLength(1);
  });

  it.each<[string, KeyboardEventInit]>([
    ["a repeated Enter", {repeat: true}],
    ["an Enter while composing", {isComposing: true}],
  ])("does not open on %s", async (_name, init) => {
    const p = await page();
    p.key(document.body, "Enter", init);
    expect(p.chat.chatOpen()).toBe(false);
  });

  it("does not open on an Enter typed into a button, with a notice up, or outside the room", async () => {
    const p = await page();
    const button = document.createElement("button");
    document.body.append(button);
    p.key(button, "Enter");
    p.world.notice = "有話說";
    p.key(document.body, "Enter");
    p.world.notice = null;
    p.scene("lobby");
    p.key(document.body, "Enter");
    expect(p.chat.chatOpen()).toBe(false);
  });

  it("ignores keys of a composition, closes on Esc, and an arrow on an empty input closes it and walks", async () => {
    const p = await page();
    p.chat.openChatInput();
    p.input.value = "字";
    p.key(p.input, "Enter", {isComposing: true});
    expect([p.chat.chatOpen(), p.fake.sent.filter((s) => s.cmd === "chat.say")]).toEqual([true, []]);
    p.key(p.input, "ArrowLeft");
    expect([p.chat.chatOpen(), p.walked]).toEqual([true, []]);
    p.input.value = "";
    p.key(p.input, "ArrowLeft");
    expect([p.chat.chatOpen(), p.walked]).toEqual([false, ["ArrowLeft"]]);
    p.chat.openChatInput();
    p.key(p.input, "Escape");
    expect(p.chat.chatOpen()).toBe(false);
  });

  it("closes an open input once the scene is not the room", async () => {
    const p = await page();
    p.chat.openChatInput();
    p.scene("lobby");
    p.frame();
    expect(p.chat.chatOpen()).toBe(false);
  });

  it("is disabled with its own placeholder in a hidden room", async () => {
    const p = await page();
    p.fake.setState({room_state: {...(p.fake.snapshot.room_state as object), hidden: true}});
    await p.run(STATE);
    expect([p.input.disabled, p.input.placeholder]).toEqual([true, "先現身才能說話"]);
    p.chat.openChatInput();
    expect(p.chat.chatOpen()).toBe(false);
  });
});

describe("sending", () => {
  it.each([
    ["blank after the engine's cleaning", "\u0007\u0007", CHAT_WORDS.empty],
  ])("shows the engine's refusal of a line %s and puts the text back", async (_name, text, word) => {
    const p = await page();
    p.chat.openChatInput();
    p.input.value = text;
    await p.chat.sendRoomLine();
    expect(p.notices).toEqual([`訊息送不出去:${word}`]);
    expect(p.input.value).toBe(text.trim());
  });

  it("keeps what the user typed meanwhile rather than putting the refused line back", async () => {
    const p = await page();
    p.chat.openChatInput();
    p.input.value = "\u0007";
    const sending = p.chat.sendRoomLine();
    p.input.value = "typed on";
    await sending;
    expect([p.notices.length, p.input.value]).toEqual([1, "typed on"]);
  });

  it("marks a line the service refused, and a click on its row sends it again with its nonce", async () => {
    const p = await page();
    p.fake.chat.refuse = true;
    p.chat.openChatInput();
    p.input.value = "lost line";
    await p.chat.sendRoomLine();
    await p.run(SEND_MS + STATE);
    expect(p.rows()).toEqual(["lc-line me failed|member1|lost line"]);
    expect(document.querySelector("#sb-chat-lines .lc-note")?.textContent).toBe("沒送出(點一下重送)");
    p.fake.chat.refuse = false;
    document.querySelector<HTMLElement>("#sb-chat-lines .lc-line.failed")!.click();
    await p.run(STATE);
    const retry = p.fake.sent.filter((s) => s.cmd === "chat.retry");
    // The fake engine's first nonce is 0.
    expect(retry.map((s) => s.args)).toEqual([{nonce: 0}]);
    await p.run(SEND_MS + STATE);
    expect(p.rows()).toEqual(["lc-line me|member1|lost line"]);
  });

  it("shows a failed retry's refusal", async () => {
    const p = await page();
    await p.chat.retryRoomLine("ABC123:p9");
    expect(p.fake.sent.filter((s) => s.cmd === "chat.retry")).toHaveLength(0);
    p.fake.setState({chat: {lines: [], pending: [{nonce: 9, text: "x", failed: true}]}});
    await p.run(STATE);
    // The engine no longer holds it by the time the retry arrives.
    p.fake.engine.on("chat.retry", () => {
      throw new EngineRefusal("failed", CHAT_WORDS.missing);
    });
    await p.chat.retryRoomLine("ABC123:p9");
    expect(p.notices.at(-1)).toBe(`訊息送不出去:${CHAT_WORDS.missing}`);
  });

  it("keeps lines in the prototype without the engine", async () => {
    const p = await page({prototype: true});
    p.chat.openChatInput();
    p.input.value = "sample";
    await p.chat.sendRoomLine();
    p.frame();
    expect(p.rows()).toEqual(["lc-line me|你|sample"]);
  });
});

describe("the list", () => {
  it("shows names and texts from peers as text", async () => {
    const p = await page();
    p.fake.chat.hear({from: 3, name: HOSTILE, text: HOSTILE, account: "acct-3"});
    await p.run(STATE);
    expect(document.querySelector("#sb-chat-lines img")).toBeNull();
    expect(p.rows()).toEqual([`lc-line them|${HOSTILE}|${HOSTILE}`]);
    expect((window as unknown as {__hit?: number}).__hit).toBeUndefined();
  });

  it("minimised shows the last row only, remembers it, and the button reads +", async () => {
    const stored = new Map<string, string>();
    const p = await page({stored});
    for (const text of ["one", "two", "three"]) p.fake.chat.hear({from: 3, name: "member3", text, account: "acct-3"});
    await p.run(STATE);
    expect(p.rows()).toHaveLength(3);
    p.chat.toggleChatMin();
    p.frame();
    expect(p.rows()).toEqual(["lc-line them|member3|three"]);
    expect([stored.get("tv-chat-min"), document.getElementById("sb-chat-min")?.textContent, p.el.root.classList.contains("chat-min")]).toEqual(["1", "+", true]);
    const again = await page({stored});
    for (const text of ["a", "b"]) again.fake.chat.hear({from: 3, name: "member3", text, account: "acct-3"});
    await again.run(STATE);
    expect(again.rows()).toEqual(["lc-line them|member3|b"]);
  });

  it("tells the page's guards when a selection lies in its lines", async () => {
    const p = await page();
    p.fake.chat.hear({from: 3, name: "member3", text: "copy me", account: "acct-3"});
    await p.run(STATE);
    const selection = window.getSelection()!;
    selection.selectAllChildren(document.querySelector("#sb-chat-lines .lc-text")!);
    expect(p.chat.chatSelection()).toBe(true);
    selection.selectAllChildren(document.getElementById("sb-tab-room")!);
    expect(p.chat.chatSelection()).toBe(false);
    selection.removeAllRanges();
    expect(p.chat.chatSelection()).toBe(false);
  });

  it("shows the empty text with no lines", async () => {
    await page();
    expect(document.querySelector("#sb-chat-lines .lc-status")?.textContent).toBe("還沒有人說話");
  });
});

describe("the chat tabs", () => {
  it("shows 99+ for 150 mentions, a dot for news in the room tab, and labels the lobby tab", async () => {
    const p = await page();
    const num = document.getElementById("sb-tab-num")!;
    const dot = document.getElementById("sb-tab-dot")!;
    const lobbyTab = document.getElementById("sb-tab-lobby")!;
    p.lobbyState.mentions = 150;
    p.frame();
    expect([num.textContent, num.hidden, dot.hidden, lobbyTab.getAttribute("aria-label")]).toEqual(["99+", false, true, "大廳,150 則提到你的訊息"]);
    p.lobbyState.mentions = 0;
    p.lobbyState.news = true;
    p.frame();
    expect([num.hidden, dot.hidden, lobbyTab.getAttribute("aria-label")]).toEqual([true, false, "大廳,有新訊息"]);
  });

  it("switching to the lobby closes the input, reports once, un-minimises and builds the pane; back to the room leaves the lobby input", async () => {
    const p = await page();
    p.chat.setChatMinimised(true);
    p.chat.openChatInput();
    p.el.root.querySelector<HTMLElement>("#sb-tab-lobby")!.click();
    p.chat.switchChatTab("lobby");
    p.chat.switchChatTab("lobby");
    p.frame();
    p.frame();
    await settle();
    expect(p.chat.chatOpen()).toBe(false);
    expect(p.fake.analytics.filter((a) => a.name === "room_lobby_tab")).toHaveLength(1);
    expect([p.chat.chatTab(), p.el.root.classList.contains("chat-min"), p.el.root.classList.contains("chat-tab-lobby")]).toEqual(["lobby", false, true]);
    expect(p.lobbyCalls).toEqual(["build sb-lobby-pane", "draw false", "draw false"]);
    expect([document.getElementById("sb-lobby-pane")!.hidden, document.getElementById("sb-chat-lines")!.hidden]).toEqual([false, true]);
    // Enter in the lobby tab goes to the lobby's input.
    p.chat.openChatInput();
    expect(p.lobbyCalls.at(-1)).toBe("focus");
    p.chat.resetChatTab();
    expect([p.chat.chatTab(), p.lobbyCalls.at(-1), document.getElementById("sb-chat-lines")!.hidden]).toEqual(["room", "leave", false]);
  });
});
