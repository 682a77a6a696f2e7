// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {createRegistry} from "../../src/areas";
import {createBridge, type EngineState, type NativeBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createAppInfoCache} from "../../src/host/app_info";
import {createStorage} from "../../src/core/storage";
import {COLLAPSED_KEY, LobbyChat} from "../../src/social/lobby_model";
import {FLASH_MS, fontClass, HallLobbyChat, LobbyTabBody} from "../../src/social/lobby_view";
import {createFakeHost} from "../fake-host/fake_host";
import type {Json} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";

// The hall's lobby chat section and the sidebar tab's body on jsdom, over
// the fake engine and service.

beforeEach(() => {
  document.body.innerHTML = "";
});
afterEach(() => {
  document.body.innerHTML = "";
});

interface Options {
  height?: number;
  live?: boolean;
  stored?: Map<string, string>;
}

function hall(options: Options = {}) {
  const clock = new FakeClock(Date.UTC(2026, 0, 1, 20));
  const fake = createFakeHost({timers: clock});
  fake.preset.signedIn();
  const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
  const stored = options.stored ?? new Map<string, string>();
  const storage = createStorage(() => ({getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v), removeItem: (k) => void stored.delete(k)}));
  const live = options.live ?? true;
  const chat = new LobbyChat({
    state: () => fake.snapshot as EngineState,
    live: () => live,
    canCall: () => live,
    api: (method, path, o) => bridge.apiCall(method, path, o),
    now: () => clock.now(),
    wall: () => clock.wall(),
    storage,
    report: (name, params) => bridge.report(name, params),
    ownName: () => "member1",
    random: () => 0,
  });
  let dialog = false;
  const cards: string[] = [];
  const section = new HallLobbyChat(chat, {
    doc: document,
    win: {innerWidth: 1280, innerHeight: options.height ?? 800},
    clock,
    live: () => live,
    dialogOpen: () => dialog,
    card: (account) => void cards.push(account),
  });
  const host = document.createElement("div");
  document.body.append(host);
  section.build(host);
  const q = <T extends HTMLElement = HTMLElement>(selector: string): T => host.querySelector<T>(selector)!;
  const input = q<HTMLInputElement>(".lc-input");
  const type = (text: string, init: KeyboardEventInit = {}): void => {
    input.value = text;
    input.dispatchEvent(new KeyboardEvent("keydown", {key: "Enter", bubbles: true, cancelable: true, ...init}));
  };
  return {clock, fake, chat, section, host, q, input, type, stored, cards, service: fake.service.lobbyChat, dialog: (on: boolean) => (dialog = on)};
}

const mentionMe: Record<string, Json> = {mentions: [{account_id: "acct-1", name: "member1"}]};

describe("the hall section", () => {
  it("starts collapsed in a low window with the newest line, and the toggle keeps the choice", () => {
    const p = hall({height: 600});
    p.section.refresh();
    expect([p.q(".lobby-chat").classList.contains("collapsed"), p.q(".lc-last").textContent, p.q(".lc-toggle").textContent]).toEqual([true, "載入中…", "展開"]);
    p.fake.service.publish("lobby_chat", {messages: []});
    p.section.refresh();
    expect(p.q(".lc-last").textContent).toBe("還沒有人說話");
    p.service.fill(3);
    p.section.refresh();
    expect(p.q(".lc-last").textContent).toBe("member2 第 3 句");
    p.q(".lc-toggle").click();
    expect([p.stored.get(COLLAPSED_KEY), p.q(".lc-toggle").textContent, p.q(".lc-toggle").getAttribute("aria-expanded"), p.q(".lc-body").hidden]).toEqual(["0", "收起", "true", false]);
    expect(Array.from(p.host.querySelectorAll(".lc-line")).map((l) => l.getAttribute("data-key"))).toEqual(["s1", "s2", "s3"]);
    // A tall window still follows the stored choice.
    const tall = hall({height: 900, stored: new Map([[COLLAPSED_KEY, "1"]])});
    tall.section.refresh();
    expect(tall.q(".lobby-chat").classList.contains("collapsed")).toBe(true);
  });

  it.each([
    [1920, 1000, "l"],
    [1919, 1200, "m"],
    [1600, 800, "m"],
    [1600, 799, "s"],
    [1280, 720, "s"],
  ] as const)("gives a %i × %i window the font class %s", (w, hgt, size) => {
    expect(fontClass(w, hgt)).toBe(size);
  });

  it("keeps @ hidden for mentions older than the first run, shows a new one, and its click expands and flashes the line", async () => {
    const p = hall({height: 600});
    p.service.fill(12, (seq) => (seq % 4 === 0 ? mentionMe : {}));
    p.section.refresh();
    expect(p.q(".lc-at").hidden).toBe(true);
    p.service.fill(1, () => mentionMe);
    p.section.refresh();
    const at = p.q(".lc-at");
    expect([at.hidden, at.title, at.getAttribute("aria-label")]).toEqual([false, "1 則提到你的訊息,點了跳到最早沒看過的", "1 則提到你的訊息,點了跳到最早沒看過的"]);
    at.click();
    const line = p.host.querySelector('[data-key="s13"]')!;
    expect([p.q(".lobby-chat").classList.contains("collapsed"), line.classList.contains("flash"), line.classList.contains("mention")]).toEqual([false, true, true]);
    p.clock.advance(FLASH_MS);
    expect(line.classList.contains("flash")).toBe(false);
    // The expanded list is at its bottom: the mention counts as seen.
    p.section.refresh();
    expect(p.q(".lc-at").hidden).toBe(true);
  });

  it("sends on Enter (not while composing), shows a refused line, and resends it with its nonce on a click", async () => {
    const p = hall();
    p.service.fill(2);
    p.section.refresh();
    p.type("等等", {isComposing: true});
    expect(p.service.posted).toEqual([]);
    p.service.refuse = {status: 429};
    p.type(" 嗨 ");
    expect(p.input.value).toBe("");
    p.section.refresh();
    expect(p.host.querySelector(".lc-line.pending .lc-note")?.textContent).toBe("傳送中…");
    await settle();
    p.section.refresh();
    const failed = p.q(".lc-line.failed");
    expect(failed.querySelector(".lc-note")?.textContent).toBe("沒送出:說太快了(點一下重送)");
    p.service.refuse = null;
    failed.click();
    await settle();
    p.section.refresh();
    expect(p.service.posted.map((b) => (b as {nonce: number}).nonce)).toEqual([1, 1]);
    expect(p.host.querySelector('[data-key="s3"]')?.classList.contains("me")).toBe(true);
    expect(p.fake.analytics).toEqual([{name: "lobby_chat_send", params: {from: "lobby"}}]);
  });

  it("replies to a picked line with its quote in the bar, and a cancelled reply sends none", async () => {
    const p = hall();
    p.service.fill(3);
    p.section.refresh();
    (p.host.querySelector('[data-key="s2"] .lc-reply') as HTMLElement).click();
    expect([p.q(".lc-replybar").hidden, p.q(".lc-reply-text").textContent, document.activeElement]).toEqual([false, "回覆 member4:第 2 句", p.input]);
    p.type("收到");
    await settle();
    p.section.refresh();
    expect(p.q(".lc-replybar").hidden).toBe(true);
    expect(p.host.querySelector('[data-key="s4"] .lc-quote')?.textContent).toBe("member4：第 2 句");
    (p.host.querySelector('[data-key="s1"] .lc-reply') as HTMLElement).click();
    p.q(".lc-reply-cancel").click();
    p.type("不回了");
    await settle();
    expect(p.service.posted).toEqual([{text: "收到", nonce: 1, reply_to: 2}, {text: "不回了", nonce: 2}]);
  });

  it("keeps names, texts, quotes and mentions from others as text", async () => {
    const hostile = '<img src=x onerror="window.__hooked=1">';
    const p = hall();
    p.service.add("acct-1", "member1", "mine");
    p.service.add("acct-3", hostile, `@${hostile} ${hostile}`, {
      mentions: [{account_id: "acct-1", name: hostile}],
      reply_to: {seq: 1, account_id: "acct-1", name: hostile, text: hostile},
    });
    p.service.publish();
    p.section.refresh();
    const line = p.q('[data-key="s2"]');
    expect(line.querySelector("img")).toBeNull();
    expect([line.querySelector(".lc-name")?.textContent, line.querySelector(".lc-at")?.textContent, line.querySelector(".lc-quote")?.textContent]).toEqual([hostile, `@${hostile}`, `${hostile}：${hostile.slice(0, 30)}…`]);
    (line.querySelector(".lc-name") as HTMLElement).click();
    expect(p.cards).toEqual(["acct-3"]);
    expect((window as {__hooked?: number}).__hooked).toBeUndefined();
  });

  it("steps aside under a hall dialog, and in the prototype shows its sample lines without sending", () => {
    const p = hall();
    p.section.refresh();
    p.input.focus();
    p.dialog(true);
    p.section.refresh();
    expect([p.q(".lobby-chat").hasAttribute("inert"), document.activeElement === p.input]).toEqual([true, false]);
    p.dialog(false);
    p.section.refresh();
    expect(p.q(".lobby-chat").hasAttribute("inert")).toBe(false);

    const proto = hall({live: false});
    proto.section.refresh();
    expect([proto.q(".lc-title").textContent, proto.input.disabled, proto.input.placeholder]).toEqual(["大廳聊天(假的)", true, "原型模式:不能送出"]);
    expect(proto.host.querySelectorAll(".lc-line")).toHaveLength(6);
    expect(proto.host.querySelector('[data-key="s1"] .lc-note')?.textContent).toBe("假的");
  });
});

describe("the sidebar's lobby tab", () => {
  it("shows only the summary while minimised, its own placeholder, and names the earliest unread mention", () => {
    const p = hall();
    const tab = new LobbyTabBody(p.chat, {doc: document, clock: p.clock, live: () => true});
    const aside = document.createElement("aside");
    aside.id = "sidebar";
    const pane = document.createElement("div");
    aside.append(pane);
    document.body.append(aside);
    tab.build(pane);
    p.service.fill(5);
    p.chat.unseenMentions();
    p.service.fill(2, () => mentionMe);
    tab.draw(true);
    const input = pane.querySelector<HTMLInputElement>(".lc-input")!;
    expect([pane.querySelector(".sb-lobby-last")?.textContent, pane.querySelector<HTMLElement>(".lc-lines")!.hidden, input.placeholder]).toEqual(["member3 第 7 句", true, "對大廳說… Enter 送出"]);
    expect(tab.earliestUnreadMention()).toBe("s6");
    tab.draw(false);
    // The first frame back leaves the mentions for the sidebar to place.
    expect([tab.earliestUnreadMention(), pane.querySelectorAll(".lc-line").length]).toEqual(["s6", 7]);
    tab.focus();
    expect(aside.classList.contains("lobby-typing")).toBe(true);
    tab.leave();
    expect(aside.classList.contains("lobby-typing")).toBe(false);
  });
});

describe("the lobby chat's area", () => {
  it("rings the engine's chime once per rising mention, never for those there on the first state", async () => {
    const clock = new FakeClock();
    const fake = createFakeHost({timers: clock});
    fake.preset.signedIn();
    const bridge = createBridge({host: fake.host, clock});
    const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
    const storage = createStorage(() => null);
    const deps = createRegistry({bridge, clock, storage, win: window, store, appInfo: createAppInfoCache(() => Promise.reject(new Error())), version: {} as never});
    fake.service.lobbyChat.fill(10, (seq) => (seq % 5 === 0 ? mentionMe : {}));
    const connecting = store.connectEngine();
    await settle();
    await connecting;
    const lobby = deps.area("lobbyChat");
    const step = async (): Promise<void> => {
      await store.pollState();
      await settle();
    };
    await step();
    expect([fake.chimes, lobby.unseenMentions()]).toEqual([0, 0]);
    fake.service.lobbyChat.fill(1, () => mentionMe);
    await step();
    await step();
    expect([fake.chimes, lobby.unseenMentions(), lobby.unseenMentionSeqs()]).toEqual([1, 1, [11]]);
    fake.service.lobbyChat.fill(2);
    await step();
    expect(fake.chimes).toBe(1);
    expect(fake.failures).toEqual([]);
  });
});
