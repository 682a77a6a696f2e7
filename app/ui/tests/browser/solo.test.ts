// The solo queue in chromium with the fake host: a soloist in the spotlight
// with the turn labels under the names, the pop-up opened from the strip's
// entry over the strip's top, a turn sent and the list following the relay,
// and markup in a name staying text.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, pixel, type PageRun} from "./harness";
import type {Player} from "./solo/entry";

const served = browserHarness(entryFiles(join(__dirname, "solo/entry.ts")));

type Queue = {v: number; current: number | null; queue: number[]};
type Scope = {
  __solo: {
    enter(others: Player[], queue: Queue): void;
    scene(): string;
    addEntry(): void;
    setQueue(queue: Queue): void;
    asked(): Array<{action: string; of?: number}>;
    popupName(): string;
    seen(): number | null;
    feet(id: number): {x: number; y: number} | null;
  };
};

const MARKUP = "<img src=x onerror=alert(1)>貝斯";
const OTHERS: Player[] = [
  {id: 1, name: "鼓手", x: 11, y: 8},
  {id: 3, name: MARKUP, x: 12, y: 6},
  {id: 4, name: "鍵盤", x: 6, y: 8},
];
const SOLOING: Queue = {v: 4, current: 1, queue: [3, 2]};

async function inRoom(width: number, height: number, scale: number): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width, height, scale});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate(([others, queue]) => (window as unknown as Scope).__solo.enter(others as Player[], queue as Queue), [OTHERS, SOLOING] as const);
  await run.page.waitForFunction(() => (window as unknown as Scope).__solo.scene() === "room");
  await run.page.locator("#mixer-strip").waitFor({state: "visible"});
  await run.page.waitForFunction(() => (window as unknown as Scope).__solo.feet(1) !== null && (window as unknown as Scope).__solo.feet(3) !== null);
  return run;
}

const brightness = ([r, g, b]: [number, number, number]): number => r + g + b;

describe("the solo queue in chromium", () => {
  it.each([
    ["1100", 1100, 820, 1],
    ["1600_dpr2", 1600, 900, 2],
  ])("lights the soloist, labels the queue and opens the pop-up over the strip (%s)", async (name, width, height, scale) => {
    const run = await inRoom(width, height, scale);
    // Beside the soloist's feet, inside the pool and the beam: lit, and darker once nobody solos.
    const feet = (await run.page.evaluate(() => (window as unknown as Scope).__solo.feet(1)))!;
    const tile = 48 / scale;
    const at = {x: Math.round(feet.x + 0.7 * tile), y: Math.round(feet.y - 0.1 * tile)};
    await run.page.waitForFunction(() => (window as unknown as Scope).__solo.seen() === 4);
    await run.page.waitForTimeout(200);
    const lit = await pixel(run.page, at.x, at.y);
    await run.screenshot(`solo_spotlight_${name}`);
    await run.page.evaluate(() => (window as unknown as Scope).__solo.setQueue({v: 5, current: null, queue: [3, 2]}));
    await run.page.waitForFunction(() => (window as unknown as Scope).__solo.seen() === 5);
    await run.page.waitForTimeout(100);
    const dark = await pixel(run.page, at.x, at.y);
    expect(brightness(lit)).toBeGreaterThan(brightness(dark) + 20);
    await run.page.evaluate(() => (window as unknown as Scope).__solo.setQueue({v: 6, current: 1, queue: [3, 2]}));
    await run.page.waitForFunction(() => (window as unknown as Scope).__solo.seen() === 6);

    await run.page.evaluate(() => (window as unknown as Scope).__solo.addEntry());
    const entry = run.page.locator(".mix-strip-solo");
    await run.page.waitForFunction(() => document.querySelector(".mix-strip-solo")?.textContent === "Solo 棒次 ▴");
    await entry.click();
    const pop = run.page.getByRole("dialog", {name: "Solo 棒次"});
    await pop.waitFor({state: "visible"});
    expect(await run.page.evaluate(() => (window as unknown as Scope).__solo.popupName())).toBe("solo");
    expect(await entry.getAttribute("aria-expanded")).toBe("true");
    expect(await pop.locator("li").allTextContents()).toEqual(["solo中鼓手", `下一位${MARKUP}`, "之後你"]);
    expect(await pop.locator("img").count()).toBe(0);
    expect(await run.page.evaluate(() => document.activeElement?.textContent)).toBe("取消排隊");
    // On the strip's top, inside the window by 8 px, at least 120 px high to grow into.
    const box = await run.page.evaluate(() => {
      const p = document.querySelector(".solo-pop")!.getBoundingClientRect();
      const strip = document.getElementById("mixer-strip")!.getBoundingClientRect();
      return {bottom: p.bottom, top: strip.top, right: p.right, left: p.left, max: parseFloat(getComputedStyle(document.querySelector(".solo-pop")!).maxHeight)};
    });
    expect(Math.abs(box.bottom - box.top)).toBeLessThan(1);
    expect(box.left).toBeGreaterThanOrEqual(8);
    expect(box.right).toBeLessThanOrEqual(width - 8);
    expect(box.max).toBeGreaterThanOrEqual(120);
    await run.screenshot(`solo_popup_${name}`);

    await pop.getByRole("button", {name: "取消排隊"}).click();
    await run.page.waitForFunction(() => document.querySelectorAll(".solo-pop li").length === 2);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__solo.asked())).toEqual([{action: "cancel"}]);
    expect(await pop.getByRole("button").allTextContents()).toEqual(["×", "我要排隊"]);
    await pop.getByRole("button", {name: "收合 Solo 棒次"}).click();
    await pop.waitFor({state: "hidden"});
    expect(await run.page.evaluate(() => document.activeElement?.classList.contains("mix-strip-solo"))).toBe(true);
    expect(run.errors).toEqual([]);
    await run.context.close();
  }, 60_000);
});
