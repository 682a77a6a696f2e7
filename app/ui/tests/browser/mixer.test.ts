// The mixer strip in chromium on the fake host: a room of 4 at 1100 × 820 and
// of 7 at 1920 × 1080 on a display of two dots per px, the EQ pop-up open,
// the knob's and the fader's dots where the values put them, and the names
// that carry markup staying text.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {ARTIFACTS, browserHarness, entryFiles, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "mixer/entry.ts")));

interface MixerScope {
  enter(size: number, backing?: boolean): void;
  scene(): string;
  member(id: number, patch: Record<string, unknown>): void;
  channel(id: number, settings: Record<string, unknown>): void;
  meters(levels: Array<[number, number | null]>, monitor?: number | null): void;
  popup(): string;
  faderDrawn(): boolean;
}
type Scope = {__mixer: MixerScope};

async function inRoom(size: number, width: number, height: number, scale: number, backing = false): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width, height, scale});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate(([n, b]) => (window as unknown as Scope).__mixer.enter(n as number, b as boolean), [size, backing]);
  await run.page.waitForFunction(() => (window as unknown as Scope).__mixer.scene() === "room");
  // The members, the metronome (and backing track), the master.
  await run.page.waitForFunction((n) => document.querySelectorAll("#mixer-strip article").length === n, size + 2 + (backing ? 1 : 0));
  return run;
}

/** The colour of dot (x, y) of the canvas as drawn. */
async function dotColour(page: Page, selector: string, x: number, y: number): Promise<string> {
  return page.locator(selector).evaluate((c, [px, py]) => {
    const [r, g, b] = (c as HTMLCanvasElement).getContext("2d")!.getImageData(px!, py!, 1, 1).data;
    return `#${[r!, g!, b!].map((v) => v.toString(16).padStart(2, "0")).join("")}`;
  }, [x, y]);
}

/** Where the knob's ring puts the dot of value v (−1 … +1). */
function ringDot(v: number): [number, number] {
  const angle = ((v * 135 - 90) * Math.PI) / 180;
  return [Math.round(8 + Math.cos(angle) * 8), Math.round(8 + Math.sin(angle) * 8)];
}

describe("the mixer strip in chromium", () => {
  // Screenshots and scrolling at two dots per px outlast the default time on a loaded machine.
  it.each([
    [4, 1100, 820, 1, false],
    [7, 1920, 1080, 2, true],
  ])("shows a room of %d at %d × %d, scale %d, with every name as text", async (size, width, height, scale, backing) => {
    const run = await inRoom(size, width, height, scale, backing);
    const {page} = run;
    const strip = page.locator("#mixer-strip");
    expect(await strip.getAttribute("aria-label")).toBe("耳機混音器");
    expect(await page.locator(".mx-count").textContent()).toBe(`團員 ${size}/8`);
    // Inside the window, under the map, every track laid out in it.
    const box = (await strip.boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(height + 1);
    expect(box.x + box.width).toBeLessThanOrEqual(width + 1);
    const overflow = await strip.evaluate((el) => [...el.querySelectorAll("article")].some((a) => a.scrollHeight > a.clientHeight + 1 || a.getBoundingClientRect().bottom > el.getBoundingClientRect().bottom + 1));
    expect(overflow).toBe(false);
    const names = await page.locator("#mixer-strip .mx-name").allTextContents();
    expect(names).toContain("<b>貝斯</b>阿三");
    expect(await page.locator("#mixer-strip b").count()).toBe(0);

    // One member soloed, one muted with his hi-cut on, one lost; a member loud enough to clip.
    await page.evaluate(() => {
      const m = (window as unknown as Scope).__mixer;
      m.channel(3, {solo: true, pan: 0.5});
      m.channel(4, {mute: true, hicut: 50, db: -30});
      m.member(2, {lost: true});
      m.meters([[3, -2], [4, -20], [2, null]], -0.5);
    });
    await page.waitForFunction(() => document.querySelector('#mixer-strip article[data-key="2"] .mx-ms')?.textContent === "—");
    expect(await page.locator('#mixer-strip article[data-key="4"] .mx-level').textContent()).toBe("-∞");
    expect(await page.locator("#mixer-strip article.silent").evaluateAll((a) => a.map((e) => e.getAttribute("data-key")))).not.toContain("3");
    await strip.screenshot({path: join(ARTIFACTS, `mixer_strip_${size}_${width}x${height}_dpr${scale}.png`)});

    // The pan knob's ring: lit from the centre to 0.5, the rest unlit.
    const knob = '#mixer-strip article[data-key="3"] .mx-pan canvas';
    expect(await dotColour(page, knob, ...ringDot(0.4))).toBe("#d99a2b");
    expect(await dotColour(page, knob, ...ringDot(1))).toBe("#a8977a");
    expect(await dotColour(page, knob, ...ringDot(-0.4))).toBe("#a8977a");

    if (size === 7) {
      // Wider than the strip: the right arrow shows, and the right edge is
      // marked for the backing track out of sight there, whose latency is red;
      // scrolled to the end, the left arrow shows and neither mark.
      const shown = (selector: string) => page.locator(selector).evaluate((el) => !(el as HTMLElement).hidden);
      expect(await page.locator('#mixer-strip article[data-key="41"] .mx-link').getAttribute("class")).toBe("mx-link bad");
      expect([await shown(".mx-arrow-left"), await shown(".mx-arrow-right"), await shown(".mx-edge-left"), await shown(".mx-edge-right")]).toEqual([false, true, false, true]);
      await page.locator(".mx-tracks").evaluate((el) => void (el.scrollLeft = el.scrollWidth));
      await page.waitForFunction(() => !(document.querySelector(".mx-arrow-left") as HTMLElement).hidden);
      expect([await shown(".mx-arrow-right"), await shown(".mx-edge-left"), await shown(".mx-edge-right")]).toEqual([false, false, false]);
      await strip.screenshot({path: join(ARTIFACTS, "mixer_strip_7_scrolled.png")});
    }
    expect(run.errors).toEqual([]);
    await run.context.close();
  }, 60_000);

  it("opens a member's EQ above its button, inside the window", async () => {
    const run = await inRoom(4, 1100, 820, 1);
    const {page} = run;
    await page.click('#mixer-strip article[data-key="4"] .mx-fx');
    const pop = page.locator(".mx-fx-pop");
    await pop.waitFor({state: "visible"});
    expect(await page.evaluate(() => (window as unknown as Scope).__mixer.popup())).toBe("eq");
    expect(await pop.getAttribute("aria-label")).toBe("EQ");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Hi-Cut");
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction(() => document.querySelector(".mx-fx-value")?.textContent === "16k");
    const button = (await page.locator('#mixer-strip article[data-key="4"] .mx-fx').boundingBox())!;
    const p = (await pop.boundingBox())!;
    expect(Math.abs(p.y + p.height + 4 - button.y)).toBeLessThanOrEqual(1);
    expect(p.x).toBeGreaterThanOrEqual(4);
    await run.screenshot("mixer_strip_eq_open");
    await page.keyboard.press("Escape");
    await pop.waitFor({state: "hidden"});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("draws the fader's cap where its level puts it", async (context) => {
    const run = await inRoom(4, 1100, 820, 1);
    const {page} = run;
    if (!(await page.evaluate(() => (window as unknown as Scope).__mixer.faderDrawn()))) {
      await run.context.close();
      context.skip("the fader drawing is the mixer model's, not on this branch yet");
    }
    await page.evaluate(() => (window as unknown as Scope).__mixer.channel(3, {db: 24}));
    await page.waitForFunction(() => document.querySelector('#mixer-strip article[data-key="3"] .mx-level')?.textContent === "+24 dB");
    const fader = '#mixer-strip article[data-key="3"] .mx-fader canvas';
    const h = await page.locator(fader).evaluate((c) => (c as HTMLCanvasElement).height);
    // The cap's body at the top of the travel; its middle row lower down stays the slot.
    expect(await dotColour(page, fader, 16, 5 - 2)).toBe("#bfc3cc");
    expect(await dotColour(page, fader, 16, h - 5)).not.toBe("#bfc3cc");
    await run.context.close();
  });
});
