// The lobby chat's section in the hall, in chromium with the fake host: its
// lines, replies and mentions at a usual window (screenshots for a person to
// judge), a line typed and refused and sent again, older pages on scrolling
// up, and the collapsed section of a low window with its @ button.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {browserHarness, entryFiles, type PageRun} from "./harness";

type HallApi = {
  ready: Promise<boolean>;
  lobby(rooms: number, announcements?: boolean): Promise<void>;
  settle(): Promise<void>;
  chat(count: number, mentionEvery?: number): Promise<void>;
  say(account: string, name: string, text: string, extra?: Record<string, unknown>): Promise<void>;
  refuseChat(on: boolean): void;
  chatAsked(): string[];
  chatPosted(): unknown[];
};
type Scope = {__hall: HallApi};

const served = browserHarness(entryFiles(join(__dirname, "hall/entry.ts")));

async function hall(options: {width: number; height: number; scale: number}): Promise<PageRun> {
  const run = await served.open({fakeHost: true, ...options});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.waitForFunction(() => (window as unknown as Scope).__hall !== undefined);
  await run.page.evaluate(() => (window as unknown as Scope).__hall.ready);
  return run;
}

async function frames(page: Page, ms = 100): Promise<void> {
  await page.clock.runFor(ms);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

const api = <T,>(page: Page, fn: (h: HallApi) => T | Promise<T>): Promise<T> => page.evaluate(`(${fn.toString()})(window.__hall)`) as Promise<T>;

describe("the lobby chat in the hall", () => {
  it("shows its lines with a reply and a mention, sends a typed line, and marks a refused one for a click", async () => {
    const run = await hall({width: 1280, height: 800, scale: 1});
    const {page} = run;
    await api(page, (h) => h.lobby(8));
    await api(page, (h) => h.chat(60, 25));
    await api(page, (h) => h.say("acct-3", "小芬", "@member1 今晚九點要不要來 jam?", {mentions: [{account_id: "acct-1", name: "member1"}]}));
    await api(page, (h) => h.say("acct-4", "阿傑", "我也要,貝斯手報到", {reply_to: {seq: 61, account_id: "acct-3", name: "小芬", text: "@member1 今晚九點要不要來 jam?"}}));
    await frames(page, 300);
    const section = page.locator(".lobby-chat");
    expect(await section.isVisible()).toBe(true);
    expect(await page.locator(".lc-line").count()).toBe(52);
    expect(await page.locator('.lc-line[data-key="s62"] .lc-quote').innerText()).toBe("小芬：@member1 今晚九點要不要來 jam?");
    // Stuck to the bottom: the newest line is in view.
    expect(await page.locator('.lc-line[data-key="s62"]').isVisible()).toBe(true);
    const lines = page.locator(".lc-lines");
    expect(await lines.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)).toBeLessThanOrEqual(8);
    await run.screenshot("lobby_chat_hall_1280x800");

    // A reply picked from a line, typed and sent with Enter.
    await page.locator('.lc-line[data-key="s61"]').hover();
    await page.locator('.lc-line[data-key="s61"] .lc-reply').click();
    expect(await page.locator(".lc-reply-text").innerText()).toBe("回覆 小芬:@member1 今晚九點要不要來 jam?");
    await page.keyboard.type("好啊,我帶吉他");
    await page.keyboard.press("Enter");
    await frames(page);
    expect(await page.locator('.lc-line.me[data-key="s63"] .lc-text').innerText()).toBe("好啊,我帶吉他");
    expect(await page.locator(".lc-input").inputValue()).toBe("");

    // Refused: the line stays with its reason, a click sends it again.
    await api(page, (h) => h.refuseChat(true));
    await page.locator(".lc-input").focus();
    await page.keyboard.type("太快了嗎");
    await page.keyboard.press("Enter");
    await frames(page);
    expect(await page.locator(".lc-line.failed .lc-note").innerText()).toBe("沒送出:說太快了(點一下重送)");
    await run.screenshot("lobby_chat_hall_failed_1280x800");
    await api(page, (h) => h.refuseChat(false));
    await page.locator(".lc-line.failed").click();
    await frames(page);
    expect(await page.locator(".lc-line.failed").count()).toBe(0);
    const posted = (await api(page, (h) => h.chatPosted())) as Array<{nonce: number; reply_to?: number}>;
    expect(posted.map((p) => p.reply_to ?? null)).toEqual([61, null, null]);
    expect(posted[1]!.nonce).toBe(posted[2]!.nonce);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("loads the page before the oldest line when scrolled to the top and keeps the view steady", async () => {
    const run = await hall({width: 1280, height: 800, scale: 1});
    const {page} = run;
    await api(page, (h) => h.lobby(4));
    await api(page, (h) => h.chat(120));
    await frames(page, 300);
    const lines = page.locator(".lc-lines");
    expect(await page.locator(".lc-status").innerText()).toBe("往上捲看更早的");
    await lines.evaluate((el) => void (el.scrollTop = 0));
    await frames(page, 300);
    expect(await api(page, (h) => h.chatAsked())).toEqual(["71"]);
    expect(await page.locator(".lc-line").count()).toBe(100);
    // The line that was on top stays where it was.
    expect(await page.locator('.lc-line[data-key="s71"]').evaluate((el) => (el as HTMLElement).offsetTop - el.parentElement!.scrollTop)).toBeLessThan(40);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("collapses in a low window to one line, and @ opens it on the earliest unseen mention", async () => {
    const run = await hall({width: 1024, height: 600, scale: 2});
    const {page} = run;
    await api(page, (h) => h.lobby(5));
    await api(page, (h) => h.chat(40, 10));
    await frames(page, 300);
    const at = page.locator(".lc-at");
    expect(await page.locator(".lobby-chat").evaluate((el) => el.classList.contains("collapsed"))).toBe(true);
    expect(await at.isVisible()).toBe(false);
    await api(page, (h) => h.chat(12, 3));
    await frames(page, 300);
    expect(await at.getAttribute("aria-label")).toBe("4 則提到你的訊息,點了跳到最早沒看過的");
    expect(await page.locator(".lc-last").innerText()).toBe("member3 第 52 句");
    await run.screenshot("lobby_chat_hall_collapsed_1024x600_dpr2");
    await at.click();
    await frames(page, 100);
    expect(await page.locator(".lobby-chat").evaluate((el) => el.classList.contains("collapsed"))).toBe(false);
    expect(await page.locator('.lc-line[data-key="s42"]').evaluate((el) => el.classList.contains("flash"))).toBe(true);
    await run.screenshot("lobby_chat_hall_jumped_1024x600_dpr2");
    await frames(page, 1600);
    expect(await page.locator('.lc-line[data-key="s42"]').evaluate((el) => el.classList.contains("flash"))).toBe(false);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
