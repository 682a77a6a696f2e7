// The hall's presence pieces in chromium with the fake host, in a small hall
// of the hall's classes: the tips where they stand and the picker as it
// opens (screenshots for a person to judge), the real keys and a choice
// reaching the engine, and every line icon inside its 24 × 24 box.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {browserHarness, entryFiles, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "hall_presence/entry.ts")));

type Scope = {
  __presence: {ready: Promise<boolean>; draw(): void; notices: string[]; iconBoxes(): Array<{name: string; x: number; y: number; right: number; bottom: number; paths: number}>};
  __TOVALUNE_FAKE__: {fake: {sent: Array<{cmd: string; args: unknown}>; snapshot: Record<string, unknown>}};
};

const DEVICE = `fake.preset.signedIn("阿凱");
  fake.setState({device: "Scarlett 2i2 USB", audio: {backend: "JACK"}, input: 1, inputs: [1, 2], input_levels: [-6, -40], device_latency_ms: [2.9, 3.1], look: "i=eg"});`;

async function open(options: {width?: number; height?: number; scale?: number; setup?: string} = {}): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width: options.width ?? 1280, height: options.height ?? 720, scale: options.scale});
  await run.context.addInitScript({content: `(() => { const {fake} = window.__TOVALUNE_FAKE__; ${options.setup ?? DEVICE} })();`});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.waitForFunction(() => (window as unknown as Scope).__presence !== undefined);
  await run.page.evaluate(() => (window as unknown as Scope).__presence.ready);
  return run;
}

const rect = (page: Page, selector: string) =>
  page.locator(selector).first().evaluate((e) => {
    const r = e.getBoundingClientRect();
    return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width};
  });

describe("the hall's presence in chromium", () => {
  it("a first visit: the help tip under its tab, then the wardrobe tip; the audio line and meter", async () => {
    const run = await open();
    const {page} = run;
    const tip = page.locator("#help-tip");
    await tip.waitFor();
    const help = await rect(page, '.hall-tabs [data-hall="help"]');
    const box = await rect(page, "#help-tip");
    const arrow = await tip.evaluate((e) => parseFloat((e as HTMLElement).style.getPropertyValue("--ht-arrow")));
    expect(box.top).toBeCloseTo(help.bottom + 12, 0);
    expect(box.left + arrow + 8).toBeCloseTo((help.left + help.right) / 2, 0);
    expect(await page.locator(".hall-device").innerText()).toBe("JACK · Scarlett 2i2 USB · 第 1 軌");
    expect(await page.locator(".hall-latency").innerText()).toBe("6.0 ms");
    expect(await page.locator(".hall-meter").getAttribute("aria-valuetext")).toBe("22 / 24 格");
    await run.screenshot("hall_presence_help_tip");
    await page.locator("#help-tip .hall-tip-close").click();
    await page.locator("#wardrobe-tip").waitFor();
    expect(await page.locator(".hall-tip").count()).toBe(1);
    await run.screenshot("hall_presence_wardrobe_tip");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("a tip under an anchor at the window's edge stays 8 px inside, its arrow on the anchor", async () => {
    const run = await open({width: 700, height: 500});
    const {page} = run;
    await page.evaluate(() => {
      const help = document.querySelector<HTMLElement>('.hall-tabs [data-hall="help"]')!;
      help.style.cssText += "position: fixed; right: 2px; top: 10px; padding: 6px 12px;";
      (window as unknown as Scope).__presence.draw();
    });
    const help = await rect(page, '.hall-tabs [data-hall="help"]');
    const box = await rect(page, "#help-tip");
    const arrow = await page.locator("#help-tip").evaluate((e) => parseFloat((e as HTMLElement).style.getPropertyValue("--ht-arrow")));
    expect(box.right).toBeCloseTo(700 - 8, 0);
    expect(box.left + arrow + 8).toBeCloseTo((help.left + help.right) / 2, 0);
    await run.screenshot("hall_presence_tip_at_edge");
    await run.context.close();
  });

  it("the picker: rows of five under the button, the keys, a choice sent to the engine and shown", async () => {
    const run = await open({setup: `${DEVICE}\n  window.localStorage.setItem("tv-help-tip-seen", "1"); window.localStorage.setItem("tv-wardrobe-tip-seen", "1");`});
    const {page} = run;
    await page.locator('[data-hall="instrument"]').click();
    const items = page.locator(".hall-picker-item");
    await items.first().waitFor();
    expect(await items.count()).toBe(10);
    const first = await rect(page, ".hall-picker-item >> nth=0");
    const sixth = await rect(page, ".hall-picker-item >> nth=5");
    const button = await rect(page, '[data-hall="instrument"]');
    const menu = await rect(page, ".hall-picker");
    expect([sixth.left, sixth.top > first.bottom]).toEqual([first.left, true]);
    expect([menu.left, menu.top >= button.bottom]).toEqual([button.left, true]);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("電吉他");
    await run.screenshot("hall_presence_picker");
    await page.keyboard.press("ArrowDown");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("弦樂");
    await page.keyboard.press("ArrowDown");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("弦樂");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.snapshot.look === "i=w");
    expect(await page.locator(".hall-picker").isVisible()).toBe(false);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-hall"))).toBe("instrument");
    await page.clock.runFor(400);
    await page.waitForFunction(() => document.querySelector(".hall-instrument-name")?.textContent === "管樂");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("the picker under a button at the right edge moves left to stay 8 px inside", async () => {
    const run = await open({width: 640, height: 480, scale: 2});
    const {page} = run;
    await page.evaluate(() => {
      const anchor = document.querySelector<HTMLElement>(".hall-inst-anchor")!;
      anchor.style.cssText = "position: fixed; right: 4px; top: 200px;";
    });
    await page.locator('[data-hall="instrument"]').click();
    await page.locator(".hall-picker-item").first().waitFor();
    const menu = await rect(page, ".hall-picker");
    expect(menu.right).toBeCloseTo(640 - 8, 0);
    await run.screenshot("hall_presence_picker_at_edge_dpr2");
    await page.mouse.click(20, 460);
    expect(await page.locator(".hall-picker").isVisible()).toBe(false);
    await run.context.close();
  });

  it("every line icon is one path inside its 24 × 24 box", async () => {
    const run = await open();
    const boxes = await run.page.evaluate(() => (window as unknown as Scope).__presence.iconBoxes());
    expect(boxes.length).toBe(10);
    for (const box of boxes) {
      expect([box.name, box.paths]).toEqual([box.name, 1]);
      expect([box.name, box.x >= 1, box.y >= 1, box.right <= 23, box.bottom <= 23, box.right - box.x > 8, box.bottom - box.y > 8]).toEqual([box.name, true, true, true, true, true, true]);
    }
    await run.context.close();
  });
});
