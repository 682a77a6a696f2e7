// The room chat in chromium with the fake host: the sidebar's list with a
// line on its way, a line the service refused and its re-send by a click,
// the lobby tab's badge, the minimised list; the speech bubbles over the
// speakers on the map. Names and texts with markup stay text.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, pixel, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "room_chat/entry.ts")));

interface Chat {
  enter(others: Array<{id: number; name: string}>): void;
  scene(): string;
  hear(from: number, name: string, text: string): void;
  pace(ms: number): void;
  refuse(flag: boolean): void;
  lobby(mentions: number, news: boolean): void;
  bubbles(): Array<{x: number; y: number; w: number; h: number}>;
  notice(): string | null;
  sent(cmd: string): unknown[];
}
type Scope = {__chat: Chat};

const DRUMMER = "<b>鼓手</b>";
const OTHERS = [
  {id: 2, name: DRUMMER},
  {id: 3, name: "貝斯"},
];

async function inRoom(width: number, height: number, scale = 1): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width, height, scale});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate((others) => (window as unknown as Scope).__chat.enter(others), OTHERS);
  await run.page.waitForFunction(() => (window as unknown as Scope).__chat.scene() === "room");
  await run.page.locator(".sb-chat-input").waitFor({state: "visible"});
  return run;
}

/** Calls one of window.__chat's hooks with its arguments. */
const chat = <K extends keyof Chat>(run: PageRun, hook: K, ...args: Parameters<Chat[K]>): Promise<ReturnType<Chat[K]>> =>
  run.page.evaluate(([k, a]) => ((window as unknown as Scope).__chat[k] as (...x: unknown[]) => unknown)(...a), [hook, args] as const) as Promise<ReturnType<Chat[K]>>;

const rows = (run: PageRun): Promise<string[]> =>
  run.page.evaluate(() => Array.from(document.querySelectorAll("#sb-chat-lines .lc-line")).map((e) => `${e.className}|${e.querySelector(".lc-name")?.textContent ?? ""}|${e.querySelector(".lc-text")?.textContent ?? ""}`));

describe("the room chat in chromium", () => {
  it.each([
    ["1100", 1100, 820, 1],
    ["1920_dpr2", 1920, 1080, 2],
  ])("shows lines on their way and refused, re-sends a refused one by a click, and shows the badge and the minimised list (%s)", async (name, width, height, scale) => {
    const run = await inRoom(width, height, scale);
    await chat(run, "hear", 2, DRUMMER, "今天先跑第二首?");
    await chat(run, "hear", 3, "貝斯", "好，我調一下音");
    await chat(run, "pace", 600_000);
    await run.page.keyboard.press("Enter");
    expect(await run.page.evaluate(() => document.activeElement?.className)).toBe("sb-chat-input");
    await run.page.keyboard.type("OK，等我一下");
    await run.page.keyboard.press("Enter");
    await run.page.locator("#sb-chat-lines .lc-line.pending").waitFor();
    expect(await rows(run)).toEqual(["lc-line them|<b>鼓手</b>|今天先跑第二首?", "lc-line them|貝斯|好，我調一下音", "lc-line me pending|阿明|OK，等我一下"]);
    expect(await run.page.locator("#sb-chat-lines b").count()).toBe(0);
    await run.screenshot(`chat_sidebar_pending_${name}`);

    await chat(run, "refuse", true);
    await chat(run, "pace", 100);
    await run.page.keyboard.type("鼓再小聲一點");
    await run.page.keyboard.press("Enter");
    const failed = run.page.locator("#sb-chat-lines .lc-line.failed");
    await failed.waitFor();
    expect(await failed.locator(".lc-note").textContent()).toBe("沒送出(點一下重送)");
    await run.screenshot(`chat_sidebar_failed_${name}`);
    await chat(run, "refuse", false);
    await failed.click();
    await run.page.waitForFunction(() => Array.from(document.querySelectorAll("#sb-chat-lines .lc-line.me:not(.pending):not(.failed)")).some((e) => e.textContent?.includes("鼓再小聲一點")));
    expect(await chat(run, "sent", "chat.retry")).toEqual([{nonce: 1}]);

    await chat(run, "lobby", 150, false);
    await run.page.waitForFunction(() => document.getElementById("sb-tab-num")?.textContent === "99+");
    expect(await run.page.locator("#sb-tab-lobby").getAttribute("aria-label")).toBe("大廳,150 則提到你的訊息");
    await run.screenshot(`chat_sidebar_badge_${name}`);

    await run.page.click("#sb-chat-min");
    await run.page.waitForFunction(() => document.querySelectorAll("#sb-chat-lines .lc-line").length === 1);
    expect(await run.page.locator("#sb-chat-min").textContent()).toBe("+");
    await run.screenshot(`chat_sidebar_min_${name}`);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it.each([
    ["1100", 1100, 820, 1],
    ["1920_dpr2", 1920, 1080, 2],
  ])("puts a bubble over each speaker after the room's first seconds (%s)", async (name, width, height, scale) => {
    const run = await inRoom(width, height, scale);
    await chat(run, "pace", 50);
    // Lines in the room's first 3 s are its backlog: no bubble.
    await chat(run, "hear", 3, "貝斯", "早就在這了");
    await run.page.waitForTimeout(3300);
    expect(await chat(run, "bubbles")).toEqual([]);
    await chat(run, "hear", 2, DRUMMER, "嗨，大家好，今天練哪幾首歌?");
    await run.page.keyboard.press("Enter");
    await run.page.keyboard.type("先跑第二首,前奏慢一點");
    await run.page.keyboard.press("Enter");
    await run.page.keyboard.press("Escape");
    await run.page.waitForFunction(() => (window as unknown as Scope).__chat.bubbles().length === 2, null, {timeout: 5000});
    await run.page.waitForTimeout(100);
    // Sampled first: a bubble lives some 5 s, a large screenshot on a busy machine takes a while.
    const boxes = await chat(run, "bubbles");
    for (const b of boxes) {
      // Inside the body, left of the centred text: the bubble's fill.
      expect(await pixel(run.page, Math.round(b.x + 3), Math.round(b.y + b.h / 2))).toEqual([255, 253, 245]);
    }
    await run.screenshot(`chat_bubbles_${name}`);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
