// The lobby chat in the room sidebar's "大廳" tab, in chromium with the fake
// host and the product's own areas: the badge for a new mention, the tab's
// list opened on that mention, a line sent from the room, and the tab
// minimised to its one-line summary (screenshots for a person to judge).
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "lobby_chat/entry.ts")));

interface Lobby {
  enter(others: Array<{id: number; name: string}>): void;
  scene(): string;
  chat(count: number, mentionEvery?: number): void;
  posted(): unknown[];
  analytics(): unknown[];
}
type Scope = {__lobby: Lobby};

const call = <K extends keyof Lobby>(run: PageRun, hook: K, ...args: Parameters<Lobby[K]>): Promise<ReturnType<Lobby[K]>> =>
  run.page.evaluate(([k, a]) => ((window as unknown as Scope).__lobby[k] as (...x: unknown[]) => unknown)(...a), [hook, args] as const) as Promise<ReturnType<Lobby[K]>>;

describe("the lobby tab of the room sidebar", () => {
  it("shows a new mention on the tab, opens on it, sends from the room, and minimises to one line", async () => {
    const run = await served.open({fakeHost: true, width: 1100, height: 820, scale: 1});
    const {page} = run;
    await page.goto(`${served.origin}/app/index.html`);
    await page.locator("#boot-screen").waitFor({state: "hidden"});
    await call(run, "chat", 40, 9);
    await page.clock.runFor(1000);
    await call(run, "enter", [{id: 2, name: "小芬"}]);
    await page.waitForFunction(() => (window as unknown as Scope).__lobby.scene() === "room");
    await page.locator(".sb-chat-input").waitFor({state: "visible"});
    await page.clock.runFor(1000);
    expect(await page.locator("#sb-tab-num").isVisible()).toBe(false);
    await call(run, "chat", 3, 2);
    await page.waitForFunction(() => document.getElementById("sb-tab-num")?.textContent === "1");
    expect(await page.locator("#sb-tab-lobby").getAttribute("aria-label")).toBe("大廳,1 則提到你的訊息");

    await page.click("#sb-tab-lobby");
    await page.locator('#sb-lobby-pane .lc-line[data-key="s42"]').waitFor({state: "visible"});
    await page.clock.runFor(500);
    expect(await page.locator("#sb-lobby-pane .lc-line").count()).toBe(43);
    expect(await page.locator("#sb-lobby-pane .lc-input").getAttribute("placeholder")).toBe("對大廳說… Enter 送出");
    await run.screenshot("lobby_chat_sidebar_tab_1100x820");

    await page.locator("#sb-lobby-pane .lc-input").click();
    await page.keyboard.type("我在房間裡,等等過去");
    await page.keyboard.press("Enter");
    await page.locator('#sb-lobby-pane .lc-line.me[data-key="s44"]').waitFor();
    expect(await call(run, "analytics")).toContainEqual({name: "lobby_chat_send", params: {from: "room"}});

    await page.click("#sb-chat-min");
    await page.clock.runFor(200);
    expect(await page.locator("#sb-lobby-pane .lc-lines").isVisible()).toBe(false);
    expect(await page.locator("#sb-lobby-pane .sb-lobby-last").innerText()).toBe("阿明 我在房間裡,等等過去");
    await run.screenshot("lobby_chat_sidebar_tab_min_1100x820");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
