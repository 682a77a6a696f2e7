// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Scenes} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {createAppInfoCache} from "../../src/host/app_info";
import type {AppInfo} from "../../src/host/contract";
import type {RoomSidebarArea} from "../../src/room/sidebar_area";
import {buildSidebar} from "../../src/room/sidebar_view";
import {createFakeHost, FakeError} from "../fake-host/fake_host";
import {liveListeners, liveRole, type LiveRole} from "../fake-host/live_commands";
import type {Json} from "../fake-host/snapshot";
import {FakeClock, settle} from "../support/fake_clock";

// The live controls on jsdom over the fake host: the live button and its
// confirmation, the status line, the listen link, and the front of house the
// host picks (remembered only once the service took it).

beforeEach(() => {
  document.body.innerHTML = "";
});
afterEach(() => {
  document.body.innerHTML = "";
});

const PAGE = "https://listen.example.test";

async function page(options: {role?: LiveRole; live?: boolean; paused?: boolean; listenPage?: string | null; guest?: boolean} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(4, options.guest ? "guest" : "host");
  liveRole(fake, options.role ?? "host", {live: options.live ?? false, paused: options.paused});
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const storage = createStorage(() => ({getItem: () => null, setItem: () => undefined, removeItem: () => undefined}));
  const notices: string[] = [];
  const links = options.listenPage === null ? {} : {listen_page: options.listenPage ?? PAGE};
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {mode: "room"}, roomLayout: () => null, dismissNotice: () => undefined}) as unknown as Scenes,
    roomSidebar: () => ({roomPublic: () => null}) as unknown as RoomSidebarArea,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
  };
  const deps = createRegistry(
    {bridge, clock, storage, win: window, store, appInfo: createAppInfoCache(() => Promise.resolve({links} as unknown as AppInfo)), version: {} as never},
    factories,
  );
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const sidebar = buildSidebar(document);
  document.body.append(sidebar.root);
  const live = deps.area("liveControls");
  const frame = async (ms = 300): Promise<void> => {
    clock.advance(ms);
    await settle();
    live.renderLiveControls(sidebar.root, deps.area("roomRoles").view());
  };
  await frame();
  const button = sidebar.buttons.live;
  const copy = sidebar.buttons["live-copy"];
  const status = () => document.getElementById("sb-live")!;
  const ask = () => document.getElementById("live-ask");
  const room = () => fake.snapshot.room_state as Record<string, Json>;
  return {clock, fake, store, live, deps, frame, button, copy, status, ask, notices, room};
}

describe("the live button and its confirmation", () => {
  it("opens the broadcast after the confirmation, shows it under way until the state does, and reads live then", async () => {
    // A game master in a room he does not host has the live features (a host needs the account's flag).
    const p = await page({role: "gm", guest: true});
    expect([p.button.hidden, p.button.textContent]).toEqual([false, "開放觀眾"]);
    p.live.askLive();
    await p.frame();
    const box = p.ask()!;
    expect([box.hidden, box.querySelector("#live-ask-text")!.textContent, box.querySelector('[data-live="go"]')!.textContent]).toEqual([false, "開放觀眾?直播是公開的，任何人都能進來聽。", "開放觀眾"]);
    expect(document.activeElement).toBe(box.querySelector('[data-live="cancel"]'));
    // The service answers, but the engine's state says nothing yet.
    const held = p.room().live;
    (box.querySelector('[data-live="go"]') as HTMLButtonElement).click();
    await settle();
    p.fake.setState({room_state: {...p.room(), live: held ?? null}});
    await p.frame();
    expect([box.hidden, p.fake.live.asked]).toEqual([true, ["PUT live"]]);
    expect(p.button.textContent).toBe("開始直播中…");
    await p.frame(15_000);
    expect(p.button.textContent).toBe("開放觀眾");
    p.fake.setState({room_state: {...p.room(), live: {stream: "live-42", audience: 0}}});
    await p.frame();
    expect([p.button.textContent, p.button.getAttribute("aria-pressed"), p.button.classList.contains("on")]).toEqual(["● 直播中", "true", true]);
  });

  it("keeps a refused confirmation open with the message, its buttons off while busy, and closes on Escape", async () => {
    const p = await page({live: true});
    p.fake.live.refusal = new FakeError("forbidden", "只有房主能開放觀眾", {status: 403});
    p.fake.replies = "held";
    p.live.askLive();
    const box = p.ask()!;
    expect(box.querySelector("#live-ask-text")!.textContent).toBe("停止開放觀眾?觀眾會回到大廳，音控席留在房裡。");
    (box.querySelector('[data-live="go"]') as HTMLButtonElement).click();
    await settle();
    expect([...box.querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
    // Escape while busy does nothing.
    box.querySelector(".sb-confirm-box")!.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    expect(box.hidden).toBe(false);
    p.fake.replies = "now";
    p.fake.engine.release();
    await settle();
    expect([box.hidden, box.querySelector(".sb-confirm-error")!.textContent]).toEqual([false, "只有房主能開放觀眾"]);
    expect(p.room().live).not.toBeUndefined();
    box.querySelector(".sb-confirm-box")!.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    expect(box.hidden).toBe(true);
  });

  it("is locked for a hidden game master, and not there for a player", async () => {
    const hidden = await page({role: "gm_hidden", guest: true, live: true});
    expect([hidden.button.hidden, hidden.button.disabled, hidden.button.getAttribute("data-tip")]).toEqual([false, true, "先現身才能停止直播"]);
    hidden.live.askLive();
    expect(hidden.ask()).toBeNull();
    const player = await page({role: "player", guest: true, live: true});
    expect(player.button.hidden).toBe(true);
  });
});

describe("the status line and the listen link", () => {
  it("counts players, audience and web listeners, and names the front of house", async () => {
    const p = await page({live: true});
    liveListeners(p.fake, 9);
    await p.frame();
    expect(p.status().hidden).toBe(false);
    expect(p.status().textContent).toBe("● 直播中 · 樂手 4 · 觀眾 5 · 從網頁觀看 9音控 member3");
    expect(p.status().querySelector("br")).not.toBeNull();
  });

  it("copies the encoded link, says so for 1500 ms and reports the seat", async () => {
    const p = await page({live: true});
    p.fake.setState({room_state: {...p.room(), live: {stream: "a/b&c", audience: 0}}});
    await p.frame();
    expect([p.copy.hidden, p.copy.textContent]).toEqual([false, "複製收聽連結"]);
    await p.live.copyListenLink();
    await p.frame(0);
    expect(p.fake.clipboard).toEqual([`${PAGE}/live/?s=a%2Fb%26c`]);
    expect(p.copy.textContent).toBe("已複製收聽連結");
    expect(p.fake.analytics.filter((a) => a.name === "live_link_copy").map((a) => a.params)).toEqual([{seat: "host"}]);
    await p.frame(1499);
    expect(p.copy.textContent).toBe("已複製收聽連結");
    await p.frame(1);
    expect(p.copy.textContent).toBe("複製收聽連結");
  });

  it("logs and tells a clipboard failure, and hides the button without a configured page", async () => {
    const p = await page({live: true});
    p.fake.host.writeClipboard = () => Promise.reject(new Error("denied"));
    await p.live.copyListenLink();
    expect(p.notices).toEqual(["複製不了收聽連結"]);
    expect(p.fake.pageLog.some((l) => l.startsWith("複製收聽連結"))).toBe(true);
    const none = await page({live: true, listenPage: null});
    expect(none.copy.hidden).toBe(true);
  });
});

describe("the front of house", () => {
  it("remembers a choice and tells it only once the service took it", async () => {
    const p = await page({live: true});
    await p.live.chooseFoh("acct-2");
    await p.frame();
    expect(p.notices).toEqual(["請 member2 當音控了"]);
    expect(p.room().foh).toBe(2);
    p.fake.live.refusal = new FakeError("forbidden", "只有房主能選音控", {status: 403});
    await p.live.chooseFoh(null);
    expect(p.notices).toEqual(["請 member2 當音控了", "只有房主能選音控"]);
    expect(p.room().foh).toBe(2);
    p.fake.live.refusal = null;
    await p.live.chooseFoh(null);
    expect(p.notices.at(-1)).toBe("音控收回了，現在沒有人");
  });

  it("says where the one asked is when he left, after reading the room again", async () => {
    const p = await page({live: true});
    await p.live.chooseFoh("acct-3");
    await p.frame();
    // Member 3 leaves: the relay drops him and the front of house.
    const room = p.room();
    p.fake.setState({room_state: {...room, foh: null, members: (room.members as Array<Record<string, Json>>).filter((m) => m.id !== 3)}});
    await p.frame();
    await p.frame();
    expect(p.fake.sent.filter((s) => s.cmd === "api.call").map((s) => (s.args as {path: string}).path)).toContain("/v1/rooms/42");
    expect(p.live.fohLabel()).toBe("member3(不在房裡)");
  });

  it("asks from the user card with the notice for where the member sits", async () => {
    const host = await page({live: true});
    expect(host.live.canAskToMix("acct-2", {id: 2, name: "member2", account: "acct-2"}, "studio")).toBe("none");
    const p = await page({role: "gm", guest: true, live: true});
    expect(p.live.canAskToMix("acct-2", {id: 2, name: "member2", account: "acct-2"}, "studio")).toBe("offered");
    await p.live.askToMix("acct-2", "member2", {id: 2, name: "member2", account: "acct-2"}, "studio");
    expect(p.notices).toEqual(["請 member2 當音控了，他照樣當樂手、由他推流"]);
    expect(p.live.canAskToMix("acct-2", {id: 2, name: "member2", account: "acct-2"}, "studio")).toBe("none");
  });
});
