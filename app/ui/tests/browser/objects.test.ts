// The gallery's objects in chromium: the section for a person to judge (a
// screenshot), the registry's canvases and their cached tiles dot for dot
// equal to the rasters they were painted on, and every decor picture decoded
// by the browser at its record's size with only clear or opaque dots.
import {mkdirSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {ARTIFACTS, galleryHarness} from "./harness";

interface Objects {
  canvasesMatchRasters(): string[];
  decoded(): Promise<{key: string; size: [number, number]; want: [number, number]; alphas: number[]}[]>;
}
type Scope = {__gallery: {state: {drawn: number; failed: string[]}; objects: Objects}};

const served = galleryHarness();

async function gallery(page: Page): Promise<void> {
  await page.goto(`${served.origin}/app/gallery.html`);
  await page.waitForFunction(() => (window as unknown as Scope).__gallery?.state.drawn > 0);
}

describe("the gallery's objects in chromium", () => {
  it("shows every object, its frames and the state sprites, every picture decoded", async () => {
    const run = await served.open({width: 1300, height: 900});
    await gallery(run.page);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__gallery.state.failed)).toEqual([]);
    mkdirSync(ARTIFACTS, {recursive: true});
    await run.page.locator("#objects").screenshot({path: join(ARTIFACTS, "gallery_objects.png")});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("puts a sprite on a canvas, and its tiles, dot for dot as its raster", async () => {
    const run = await served.open();
    await gallery(run.page);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__gallery.objects.canvasesMatchRasters())).toEqual([]);
    await run.context.close();
  });

  it("decodes every decor picture at its record's size, clear or opaque", async () => {
    const run = await served.open();
    await gallery(run.page);
    const pictures = await run.page.evaluate(() => (window as unknown as Scope).__gallery.objects.decoded());
    // 25 pictures, 5 unlit, 2 flame sheets and a rock strip.
    expect(pictures).toHaveLength(33);
    for (const p of pictures) {
      expect.soft(p.size, p.key).toEqual(p.want);
      expect.soft(p.alphas.filter((a) => a !== 0 && a !== 255), p.key).toEqual([]);
    }
    await run.context.close();
  });
});
