// The strip's modes in chromium with the fake host: the strip per role (a
// player, the picked front of house on both mixes, the host, the
// front-of-house seat, a listener, a game master previewing the audience),
// the host's front-of-house menu with a name in markup staying text, and the
// live confirmation.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, type PageRun} from "./harness";
import type {Role} from "./modes/entry";

const served = browserHarness(entryFiles(join(__dirname, "modes/entry.ts")));

type Scope = {
  __modes: {
    enter(role: Role): void;
    scene(): string;
    role(): string;
    preview(): boolean;
    askLive(): void;
    viewAsAudience(): void;
    chooseMix(kind: "live" | "monitor"): void;
  };
};

async function enter(role: Role, expected: string): Promise<PageRun> {
  const run = await served.open({fakeHost: {links: {listen_page: "https://listen.example.test"}}, width: 1280, height: 820, scale: 1});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate((r) => (window as unknown as Scope).__modes.enter(r), role);
  await run.page.waitForFunction(() => (window as unknown as Scope).__modes.scene() === "room");
  await run.page.waitForFunction((want) => (window as unknown as Scope).__modes.role() === want, expected);
  await run.page.locator("#mixer-strip").waitFor({state: "visible"});
  return run;
}

const head = (run: PageRun) => run.page.locator("#mixer-strip .mx-controls").evaluate((el) => [...el.children].map((c) => c.textContent));
const masters = (run: PageRun) => run.page.locator("#mixer-strip .mx-masters .mx-name").evaluateAll((els) => els.map((e) => e.textContent));

describe("the strip's modes in chromium", () => {
  it.each([
    ["player", "player", [], ["總音量"]],
    ["foh_pick", "foh_pick", ["音控:你"], ["監聽", "外場"]],
    ["host", "host", ["音控:<img src=x onerror=alert(1)>貝斯 ▾"], ["監聽", "外場"]],
    ["foh", "foh", ["音控:你", "離開音控席"], ["外場"]],
  ] as const)("shows the %s's head and masters", async (role, expected, controls, names) => {
    const run = await enter(role, expected);
    await run.page.waitForFunction((n) => document.querySelectorAll("#mixer-strip .mx-masters .mx-name").length === n, names.length);
    expect((await head(run)).filter((t) => !t!.startsWith("Solo"))).toEqual(controls);
    expect(await masters(run)).toEqual(names);
    await run.screenshot(`modes_${role}`);
    if (role === "foh_pick") {
      await run.page.evaluate(() => (window as unknown as Scope).__modes.chooseMix("live"));
      await run.page.waitForFunction(() => document.querySelector("#mixer-strip .mx-help")?.textContent === "現在調的是外場，耳機也改聽外場");
      await run.screenshot("modes_foh_pick_live");
    }
    if (role === "host") {
      await run.page.click('[data-mix="mixer-menu"]');
      const menu = run.page.getByRole("menu", {name: "換音控"});
      await menu.waitFor({state: "visible"});
      expect(await menu.locator("button").allTextContents()).toEqual(["沒有人(照現在的推桿)", "鼓手", "阿明(你)", "✓ <img src=x onerror=alert(1)>貝斯", "小美"]);
      expect(await run.page.locator("#mixer-strip img").count()).toBe(0);
      await run.screenshot("modes_host_menu");
    }
    expect(run.errors).toEqual([]);
    await run.context.close();
  }, 60_000);

  it("gives a listener faces, the volume, 上台 and the emotes", async () => {
    const run = await enter("audience", "audience");
    await run.page.locator("#mixer-strip .mx-listen").waitFor({state: "visible"});
    expect(await run.page.locator("#mixer-strip .mx-stage").textContent()).toBe("上台");
    expect(await run.page.locator("#mixer-strip .mx-emote").evaluateAll((bs) => bs.map((b) => b.getAttribute("aria-label")))).toEqual(["螢光棒(快捷鍵 1)", "拍手(快捷鍵 2)", "口哨(快捷鍵 3)"]);
    await run.screenshot("modes_audience");
    expect(run.errors).toEqual([]);
    await run.context.close();
  }, 60_000);

  it("shows a game master previewing the audience 回到台上", async () => {
    const run = await enter("gm_preview", "host");
    await run.page.evaluate(() => (window as unknown as Scope).__modes.viewAsAudience());
    await run.page.waitForFunction(() => (window as unknown as Scope).__modes.role() === "audience");
    await run.page.waitForFunction(() => document.querySelector("#mixer-strip .mx-stage")?.textContent === "回到台上");
    await run.screenshot("modes_gm_preview_audience");
    expect(run.errors).toEqual([]);
    await run.context.close();
  }, 60_000);

  it("asks before opening the broadcast", async () => {
    const run = await enter("gm_open", "host");
    await run.page.waitForFunction(() => document.querySelector<HTMLButtonElement>('[data-sb="live"]')?.hidden === false);
    await run.page.evaluate(() => (window as unknown as Scope).__modes.askLive());
    const box = run.page.locator("#live-ask");
    await box.waitFor({state: "visible"});
    await run.screenshot("modes_live_confirm");
    expect(await box.locator("#live-ask-text").textContent()).toBe("開放觀眾?直播是公開的，任何人都能進來聽。");
    await run.page.keyboard.press("Escape");
    await box.waitFor({state: "hidden"});
    expect(run.errors).toEqual([]);
    await run.context.close();
  }, 60_000);
});
