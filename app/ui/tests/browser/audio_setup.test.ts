// The audio set-up dialog and its details page in chromium on the fake host:
// screenshots for a person to judge (2 and 20 channels, a menu open with the
// DAW link, the details, an error), the lit input, echo and loud frames
// probed where they must show, real clicks through the canvas's pointer.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {browserHarness, entryFiles, pixel, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "audio_setup/entry.ts")));

type Scope = {
  __setup: {ready: Promise<boolean>; drawn(): number; open(kind: string): boolean; notices: string[]};
};

/** The fake engine running `device` of the named list, then `extra` (a script over `fake`). */
async function open(device: string, list: string, extra = ""): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width: 800, height: 600});
  await run.context.addInitScript({
    content: `(() => { const {fake} = window.__TOVALUNE_FAKE__; fake.preset.signedIn("阿凱");
      fake.devices.use(${JSON.stringify(device)}, fake.devices.lists[${JSON.stringify(list)}]); ${extra} })();`,
  });
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.waitForFunction(() => (window as unknown as Scope).__setup !== undefined);
  await run.page.evaluate(() => (window as unknown as Scope).__setup.ready);
  return run;
}

/** Opens the panel and waits for frames drawn after the device list came. */
async function show(page: Page, kind = "setup"): Promise<void> {
  await page.evaluate((k) => (window as unknown as Scope).__setup.open(k), kind);
  await page.waitForFunction(() => (window as unknown as Scope).__setup.drawn() > 5);
  await page.waitForTimeout(400);
}

// The 800 × 600 canvas puts the 768 × 528 panel at (15, 36): unit (u, v) is (15 + 3u, 36 + 3v).
const at = (u: number, v: number): [number, number] => [15 + 3 * u + 1, 36 + 3 * v + 1];
const hex = (rgb: number[]): string => `#${rgb.map((c) => c.toString(16).padStart(2, "0")).join("")}`;
const colourAt = async (page: Page, u: number, v: number): Promise<string> => hex(await pixel(page, ...at(u, v)));

describe("the audio set-up dialog in chromium", () => {
  it("2 channels: input 1 lit, an echo channel framed in violet", async () => {
    const run = await open("Scarlett 2i2 USB", "jack", `fake.snapshot.input_levels = [-12, -30]; fake.setState({returns: [2]});`);
    await show(run.page);
    await run.screenshot("setup_2_channels");
    // Input 1's button (14, 93, 26, 10), lit; input 2's violet frame one dot outside (43, 93).
    expect(await colourAt(run.page, 16, 101)).toBe("#2f9e5a");
    expect(await colourAt(run.page, 42, 97)).toBe("#a78bfa");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("20 channels: a loud unselected channel frames its button, and ▶ for one on a later page; clicks turn the page", async () => {
    const levels = Array.from({length: 20}, (_, i) => (i === 2 || i === 16 ? -8 : -55));
    const run = await open("UMC1820", "jack", `fake.snapshot.input_levels = ${JSON.stringify(levels)};`);
    await run.page.evaluate((l) => {
      const fake = (window as unknown as {__TOVALUNE_FAKE__: {fake: {meters(p: object): void}}}).__TOVALUNE_FAKE__.fake;
      fake.meters({input_levels: l});
    }, levels);
    await show(run.page);
    await run.screenshot("setup_20_channels");
    // Channel 3's button at x 24 + 2 × 26 = 76: its orange frame at x 75; ▶ (235, 65, 11, 38) framed at x 234.
    expect(await colourAt(run.page, 75, 97)).toBe("#ffb454");
    expect(await colourAt(run.page, 234, 80)).toBe("#ffb454");
    await run.page.mouse.click(...at(240, 84));
    await run.page.mouse.click(...at(240, 84));
    await run.page.waitForTimeout(200);
    await run.screenshot("setup_20_channels_page_3");
    // Channel 17 is now the first button, framed itself.
    expect(await colourAt(run.page, 23, 97)).toBe("#ffb454");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("the input menu with the DAW link, opened and chosen with the pointer", async () => {
    const run = await open("Scarlett 2i2 USB", "daw");
    await show(run.page);
    await run.page.mouse.click(...at(140, 120));
    await run.page.waitForTimeout(200);
    await run.screenshot("setup_menu_daw");
    // The current row (the lower of two, just above the row at 114) is green.
    expect(await colourAt(run.page, 200, 96)).toBe("#2f9e5a");
    await run.page.mouse.click(...at(200, 107));
    await run.page.waitForTimeout(200);
    await run.screenshot("setup_daw_chosen");
    // The output row cannot open for the DAW link.
    expect(await colourAt(run.page, 60, 136)).toBe("#7d9479");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("the details page, and an audio error whose markup stays text", async () => {
    const run = await open("UMC1820", "jack", `fake.setState({audio_error: "<b>JACK</b> 的伺服器停了:jackd -d alsa 沒有回應,重開 JACK 再試一次,或到錄音介面設定改用 PulseAudio。", callback_frames: [64, 64]});
      fake.snapshot.device_latency_ms = [2.9, 4.1];`);
    await show(run.page);
    await run.screenshot("setup_error");
    expect(await run.page.evaluate(() => document.querySelectorAll("b").length)).toBe(0);
    // 詳細資訊 (199, 10, 28, 10).
    await run.page.mouse.click(...at(213, 15));
    await run.page.waitForTimeout(200);
    await run.screenshot("setup_details");
    // Esc goes back to the dialog.
    await run.page.keyboard.press("Escape");
    await run.page.waitForTimeout(200);
    // Several pages: input 1's button is (24, 93, 24, 10).
    expect(await colourAt(run.page, 27, 101)).toBe("#2f9e5a");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
