// The device panel and the role icons in chromium: a test panel over a plain
// canvas (a screenshot for a person, and the plate's colours probed where
// they must show), and the role icons as the browser decodes the built PNGs.
import {mkdirSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {ARTIFACTS, galleryHarness} from "./harness";

interface PanelState {
  device: {grabbed: boolean; focus: string | null; hover: string | null};
  values: Record<string, number>;
  kind(): string | null;
}
type Scope = {__gallery: {state: {drawn: number; failed: string[]; panel: PanelState}}};

const served = galleryHarness();

async function gallery(page: Page): Promise<void> {
  await page.goto(`${served.origin}/app/gallery.html`);
  await page.waitForFunction(() => (window as unknown as Scope).__gallery?.state.drawn > 0);
}

/** [r, g, b, a] of dots on a canvas of the page. */
function dotsOf(page: Page, id: string, points: Array<[number, number]>): Promise<number[][]> {
  return page.evaluate(
    ([id, points]) => {
      const ctx = (document.getElementById(id) as HTMLCanvasElement).getContext("2d")!;
      return points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data));
    },
    [id, points] as const,
  );
}

function hex(rgba: number[]): string {
  return `#${rgba
    .slice(0, 3)
    .map((v) => v.toString(16).padStart(2, "0"))
    .join("")}`;
}

describe("device panels in chromium", () => {
  it.each([1, 2])("draws the plate over a darkened world, with the grabbed focus ring, at %i dots per pixel", async (scale) => {
    const run = await served.open({width: 1300, height: 1600, scale});
    await gallery(run.page);
    mkdirSync(ARTIFACTS, {recursive: true});
    await run.page.locator("#panels").screenshot({path: join(ARTIFACTS, scale === 1 ? "panel_test.png" : `panel_test_dpr${scale}.png`)});
    // The 800 × 600 canvas puts the 768 × 528 surface at (15, 36): a unit at (u, v) is (15 + 3u, 36 + 3v), times the dots per pixel.
    const at = (u: number, v: number): [number, number] => [(15 + 3 * u + 1) * scale, (36 + 3 * v + 1) * scale];
    const [outside, face, ring, screw] = await dotsOf(run.page, "panel-canvas", [[3, 3], at(150, 150), [84 * scale, (36 + 3 * 60) * scale], at(9, 9)]);
    // #e9e3d4 under #000000b0.
    const floor = [0xe9, 0xe3, 0xd4].map((c) => Math.round((c * (255 - 0xb0)) / 255));
    outside!.slice(0, 3).forEach((v, i) => expect(Math.abs(v - floor[i]!)).toBeLessThanOrEqual(1));
    expect(hex(face!)).toBe("#2c2f38");
    expect(hex(ring!)).toBe("#ffcc33");
    expect(hex(screw!)).toBe("#7d8290");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("decodes every role and network icon at 12 × 12 and draws it unsmoothed", async () => {
    const run = await served.open({width: 1300, height: 1600});
    await gallery(run.page);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__gallery.state.failed)).toEqual([]);
    await run.page.locator("#role-icons").screenshot({path: join(ARTIFACTS, "role_icons.png")});
    const alphas = await run.page.evaluate(() => {
      const c = document.getElementById("role-icons-x3") as HTMLCanvasElement;
      const data = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
      const seen = new Set<number>();
      for (let i = 3; i < data.length; i += 4) seen.add(data[i]!);
      return [...seen].sort((a, b) => a - b);
    });
    // Only clear or solid dots: no smoothing at ×3.
    expect(alphas).toEqual([0, 255]);
    const sizes = await run.page.evaluate(() =>
      Array.from(document.querySelectorAll("#role-icons canvas[title]"), (c) => {
        const canvas = c as HTMLCanvasElement;
        const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
        let inked = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] === 255) inked++;
        return [canvas.title, canvas.width, canvas.height, inked] as const;
      }),
    );
    const roles = ["audience", "d", "b", "eg", "ag", "k", "v", "w", "s", "o", "unknown"];
    expect(sizes.map(([key]) => key)).toEqual([...roles, "net-wired", "net-wifi", "net-mobile", "net-hotspot"]);
    for (const [key, w, h, inked] of sizes) {
      expect([w, h], key).toEqual([12, 12]);
      expect(inked, key).toBeGreaterThan(12);
    }
    await run.context.close();
  });

  it("takes the real pointer and keys: hover, wheel without scrolling, fader jump, Escape twice", async () => {
    const run = await served.open({width: 1300, height: 700});
    await gallery(run.page);
    const canvas = run.page.locator("#panel-canvas");
    await canvas.scrollIntoViewIfNeeded();
    const box = (await canvas.boundingBox())!;
    // Panel unit (u, v) in the window.
    const at = (u: number, v: number): [number, number] => [box.x + 15 + 3 * u + 1, box.y + 36 + 3 * v + 1];
    const read = (): Promise<{values: Record<string, number>; grabbed: boolean; focus: string | null; hover: string | null; kind: string | null; cursor: string; scrollY: number}> =>
      run.page.evaluate(() => {
        const p = (window as unknown as Scope).__gallery.state.panel;
        const canvas = document.getElementById("panel-canvas") as HTMLCanvasElement;
        return {values: {...p.values}, grabbed: p.device.grabbed, focus: p.device.focus, hover: p.device.hover, kind: p.kind(), cursor: canvas.style.cursor, scrollY: window.scrollY};
      });

    await run.page.mouse.move(...at(44, 60));
    let now = await read();
    expect([now.hover, now.cursor]).toEqual(["tempo", "ns-resize"]);
    const scrolled = now.scrollY;
    expect(scrolled).toBeGreaterThan(0); // so a wheel up that reached the page would scroll it
    await run.page.mouse.wheel(0, -100);
    // Lazy: the knob shows 121 at once and sends it after its pause.
    await run.page.waitForFunction(() => (window as unknown as Scope).__gallery.state.panel.values.tempo === 121);
    now = await read();
    expect(now.scrollY).toBe(scrolled);

    // The fader jumps to the press: a quarter of the way along is 25.
    await run.page.mouse.click(...at(80 + 150 / 4, 84));
    now = await read();
    expect([now.values.level, now.focus, now.cursor]).toEqual([25, "level", "ew-resize"]);

    await run.page.keyboard.press("Space");
    expect((await read()).grabbed).toBe(true);
    await run.page.keyboard.press("ArrowRight");
    await run.page.keyboard.press("Escape");
    now = await read();
    expect([now.values.level, now.grabbed, now.kind]).toEqual([26, false, "gallery-test"]);
    await run.page.keyboard.press("Escape");
    expect((await read()).kind).toBeNull();
    await canvas.screenshot({path: join(ARTIFACTS, "panel_closed.png")});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
