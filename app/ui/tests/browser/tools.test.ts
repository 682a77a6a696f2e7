// The band tools in chromium with the fake host: a room entered as the join
// flow does; each tab with its status (the recording bar in its own), the
// metronome started and its tempo typed through the real keyboard, and the
// metronome's canvas panel opened from the bar, probed where it must show.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {ARTIFACTS, browserHarness, entryFiles, pixel, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "tools/entry.ts")));

interface Tools {
  enter(others: Array<{id: number; name: string}>): void;
  scene(): string;
  setMetronome(patch: object): void;
  meters(patch: object): void;
  recording(recording: object | null): void;
  sent(): string;
  panel(): string | null;
  bpm(): number;
  panelAt(u: number, v: number): [number, number];
  press(id: string): void;
  faceMetronome(): boolean;
  seat(seat: string): void;
}
type Scope = {__tools: Tools};

const OTHERS = [
  {id: 2, name: "阿凱"},
  {id: 3, name: "<b>小芸</b>"},
];

async function inRoom(width = 1280, height = 800): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width, height});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate((others) => (window as unknown as Scope).__tools.enter(others), OTHERS);
  await run.page.waitForFunction(() => (window as unknown as Scope).__tools.scene() === "room");
  await run.page.locator("#sb-tools").waitFor({state: "visible"});
  return run;
}

const states = (page: Page): Promise<string[]> => page.locator(".sb-tool-state").allTextContents();
const hex = (rgb: number[]): string => `#${rgb.map((c) => c.toString(16).padStart(2, "0")).join("")}`;
async function colourAt(page: Page, u: number, v: number): Promise<string> {
  const [x, y] = await page.evaluate(([a, b]) => (window as unknown as Scope).__tools.panelAt(a!, b!), [u, v]);
  return hex(await pixel(page, Math.round(x), Math.round(y)));
}

describe("the band tools in chromium", () => {
  it("shows each tab with its status, the recording bar in its own, and keys move between them", async () => {
    const run = await inRoom();
    const panel = run.page.locator("#sb-tools");
    expect(await states(run.page)).toEqual(["未選歌", "關 · 120 BPM", "未開始"]);
    // The chat still follows the tools.
    expect(await panel.evaluate((el) => el.nextElementSibling?.id)).toBe("sb-chat");
    await panel.screenshot({path: join(ARTIFACTS, "tools_backing.png")});

    await run.page.click("#sb-tab-metro");
    await run.page.locator(".metro-bar").waitFor({state: "visible"});
    await run.page.click(".metro-bar [data-metro='start']");
    await run.page.waitForFunction(() => document.querySelector(".mb-status")?.textContent === "你 · 播放中");
    await run.page.waitForFunction(() => document.querySelector(".mb-light.accent, .mb-light.beat") !== null);
    expect((await states(run.page))[1]).toBe("● 120 BPM");
    await panel.screenshot({path: join(ARTIFACTS, "tools_metro_running.png")});

    // The mouse leaves no focus on a tab; the keys move from the one focused.
    expect(await run.page.evaluate(() => document.activeElement?.tagName)).toBe("BODY");
    await run.page.focus("#sb-tab-metro");
    await run.page.keyboard.press("ArrowRight");
    expect(await run.page.evaluate(() => document.activeElement?.id)).toBe("sb-tab-record");
    await run.page.evaluate(() => (window as unknown as Scope).__tools.recording({phase: "recording", seconds: 3725, bytes: 1, folder: "/home/member/錄音", tracks: 3, dropped: 0, own_glitches: 0, error: null}));
    await run.page.waitForFunction(() => document.querySelector("#sb-tool-record .rec-label")?.textContent === "錄音中");
    expect(await run.page.locator("#sb-tool-record .record-bar").count()).toBe(1);
    expect((await states(run.page))[2]).toBe("● 1:02:05");
    await panel.screenshot({path: join(ARTIFACTS, "tools_record.png")});
    await run.page.keyboard.press("Home");
    expect(await run.page.evaluate(() => document.activeElement?.id)).toBe("sb-tab-backing");
    await run.screenshot("tools_in_room");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("types the tempo with the keyboard: 999 is 300, Escape keeps the old tempo and closes nothing", async () => {
    const run = await inRoom();
    await run.page.click("#sb-tab-metro");
    await run.page.click(".mb-tempo");
    const input = run.page.locator(".mb-tempo-input");
    await input.waitFor({state: "visible"});
    await input.fill("999");
    await run.page.keyboard.press("Enter");
    await run.page.waitForFunction(() => document.querySelector(".mb-tempo")?.textContent === "300 BPM");
    await run.page.click("[data-metro='settings']");
    await run.page.waitForFunction(() => (window as unknown as Scope).__tools.panel() === "metronome");
    // Escape in the tempo input is the input's: the panel stays open.
    await run.page.click(".mb-tempo");
    await input.fill("80");
    await run.page.keyboard.press("Escape");
    await input.waitFor({state: "hidden"});
    expect(await run.page.locator(".mb-tempo").textContent()).toBe("300 BPM");
    expect(await run.page.evaluate(() => (window as unknown as Scope).__tools.panel())).toBe("metronome");
    expect(JSON.parse(await run.page.evaluate(() => (window as unknown as Scope).__tools.sent()))).toEqual([{own: false, bpm: 300}]);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("the room's metronome opens its panel on Space, but not for the front of house", async () => {
    const run = await inRoom();
    expect(await run.page.evaluate(() => (window as unknown as Scope).__tools.faceMetronome())).toBe(true);
    await run.page.keyboard.press("Space");
    await run.page.waitForFunction(() => (window as unknown as Scope).__tools.panel() === "metronome");
    await run.page.keyboard.press("Escape");
    await run.page.waitForFunction(() => (window as unknown as Scope).__tools.panel() === null);
    await run.page.evaluate(() => (window as unknown as Scope).__tools.seat("foh"));
    await run.page.waitForTimeout(700);
    await run.page.keyboard.press("Space");
    await run.page.waitForTimeout(300);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__tools.panel())).toBeNull();
    // Back in a player's seat, the same press opens it.
    await run.page.evaluate(() => (window as unknown as Scope).__tools.seat("player"));
    await run.page.waitForTimeout(700);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__tools.faceMetronome())).toBe(true);
    await run.page.keyboard.press("Space");
    await run.page.waitForFunction(() => (window as unknown as Scope).__tools.panel() === "metronome");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("draws the panel: power, tap, the tempo's LCD and the accents, lit while it runs", async () => {
    const run = await inRoom(1920, 1080);
    await run.page.click("#sb-tab-metro");
    await run.page.click("[data-metro='settings']");
    await run.page.waitForFunction(() => (window as unknown as Scope).__tools.panel() === "metronome");
    await run.page.waitForTimeout(200);
    await run.screenshot("metronome_panel_stopped");
    // Power (14, 30) grey, its lamp dark; the LCD dim; the room's bar has no accent.
    expect(await colourAt(run.page, 40, 33)).toBe("#3a3f4b");
    expect(await colourAt(run.page, 19, 36)).toBe("#15161b");
    expect(await colourAt(run.page, 20, 65)).toBe("#7f9a7b");
    expect(await colourAt(run.page, 93, 150)).toBe("#3a3f4b");

    await run.page.evaluate(() => (window as unknown as Scope).__tools.press("power"));
    await run.page.evaluate(() => (window as unknown as Scope).__tools.press("sub2"));
    await run.page.evaluate(() => (window as unknown as Scope).__tools.press("accent2"));
    await run.page.waitForFunction(() => document.querySelector(".mb-status")?.textContent === "你 · 播放中");
    await run.page.waitForTimeout(300);
    await run.screenshot("metronome_panel_running");
    expect(await colourAt(run.page, 40, 33)).toBe("#2f9e5a");
    expect(await colourAt(run.page, 19, 36)).toBe("#b6ffcf");
    expect(await colourAt(run.page, 20, 65)).toBe("#9fc29a");
    // Four beats: accent buttons 17 wide from x 91, the third now accented; "八分" yellow.
    expect(await colourAt(run.page, 91 + 2 * 19 + 3, 150)).toBe("#f59e0b");
    expect(await colourAt(run.page, 194, 45)).toBe("#facc15");
    expect(JSON.parse(await run.page.evaluate(() => (window as unknown as Scope).__tools.sent()))).toEqual([
      {own: true, on: true},
      {own: false, subdivision: 2},
      {own: false, accents: 4},
    ]);
    await run.page.keyboard.press("Escape");
    await run.page.waitForFunction(() => (window as unknown as Scope).__tools.panel() === null);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
