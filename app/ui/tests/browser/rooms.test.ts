// The gallery's rooms in chromium: the section for a person to judge (a
// screenshot), the painted textures on a canvas dot for dot as their rasters,
// a lit fireplace glowing past its picture (canvas shadows and ellipses) and
// an unlit one not, and a room with everything that moves standing still
// under reduced motion.
import {mkdirSync} from "node:fs";
import {join} from "node:path";
import {afterAll, beforeAll, describe, expect, it} from "vitest";
import type {Browser, Page} from "playwright-core";
import {ARTIFACTS, connect, galleryFiles, openPage, serve, type Served} from "./harness";

interface Rooms {
  texturesMatchRasters(): string[];
  glowBeyond(lit: boolean): Promise<number>;
  roomAt(now: number): Promise<number[]>;
}
type Scope = {__gallery: {state: {drawn: number; failed: string[]}; rooms: Rooms}};

let browser: Browser;
let served: Served;

beforeAll(async () => {
  browser = await connect();
  served = await serve(galleryFiles());
});

afterAll(async () => {
  await browser?.close();
  await served?.close();
});

async function gallery(page: Page): Promise<void> {
  await page.goto(`${served.origin}/app/gallery.html`);
  await page.waitForFunction(() => (window as unknown as Scope).__gallery?.state.drawn > 0);
}

describe("the gallery's rooms in chromium", () => {
  it("shows every theme, the glow, the flow, the effects and their icons", async () => {
    // Moving pictures drawn at their moments, not stilled.
    const run = await openPage(browser, served, {width: 1300, height: 900, reducedMotion: "no-preference"});
    await gallery(run.page);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__gallery.state.failed)).toEqual([]);
    mkdirSync(ARTIFACTS, {recursive: true});
    await run.page.locator("#rooms").screenshot({path: join(ARTIFACTS, "gallery_rooms.png")});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("puts every painted texture on a canvas dot for dot as its raster", async () => {
    const run = await openPage(browser, served);
    await gallery(run.page);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__gallery.rooms.texturesMatchRasters())).toEqual([]);
    await run.context.close();
  });

  it("lets a lit fireplace glow past its picture, an unlit one not", async () => {
    const run = await openPage(browser, served);
    await gallery(run.page);
    const [lit, unlit] = await run.page.evaluate(async () => {
      const rooms = (window as unknown as Scope).__gallery.rooms;
      return [await rooms.glowBeyond(true), await rooms.glowBeyond(false)];
    });
    expect(lit).toBeGreaterThan(100);
    expect(unlit).toBe(0);
    await run.context.close();
  });

  it("stands a room with a flowing wall, lit furniture and snow still under reduced motion", async () => {
    for (const reducedMotion of ["reduce", "no-preference"] as const) {
      const run = await openPage(browser, served, {reducedMotion});
      await gallery(run.page);
      const same = await run.page.evaluate(async () => {
        const rooms = (window as unknown as Scope).__gallery.rooms;
        const [a, b] = [await rooms.roomAt(5000), await rooms.roomAt(6000)];
        return a.every((v, i) => v === b[i]);
      });
      expect(same, reducedMotion).toBe(reducedMotion === "reduce");
      await run.context.close();
    }
  });
});
