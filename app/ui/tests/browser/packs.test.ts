// The character packs in chromium: the four load from the page's files, the
// gallery's packs section shows every action in every direction, and a pack
// figure stands on the paper doll's foot line.
import {mkdirSync} from "node:fs";
import {join} from "node:path";
import {afterAll, beforeAll, describe, expect, it} from "vitest";
import type {Browser} from "playwright-core";
import {ARTIFACTS, connect, galleryFiles, openPage, serve, type Served} from "./harness";

type Scope = {
  __gallery: {
    state: {drawn: number};
    packs: {
      readyPacks(): Promise<Record<string, string>>;
      footRows(foot: number, scale: number): Record<string, number[]>;
    };
  };
};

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

describe("the character packs in chromium", () => {
  it("loads the four packs from the page's files and shows every action in every direction", async () => {
    const run = await openPage(browser, served, {width: 1600, height: 1000});
    await run.page.goto(`${served.origin}/app/gallery.html`);
    await run.page.waitForFunction(() => (window as unknown as Scope).__gallery?.state.drawn > 0);
    const states = await run.page.evaluate(() => (window as unknown as Scope).__gallery.packs.readyPacks());
    expect(states).toEqual({shadow: "ready", "tophat-guitarist": "ready", "blues-guitarist": "ready", "beanie-bassist": "ready"});
    mkdirSync(ARTIFACTS, {recursive: true});
    const groups = run.page.locator("#packs .objects-group");
    expect(await groups.count()).toBe(5);
    const names = ["beside_dolls", "shadow", "tophat", "blues", "beanie"];
    for (let i = 0; i < 5; i++) await groups.nth(i).screenshot({path: join(ARTIFACTS, `gallery_packs_${names[i]}.png`)});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it.each([1, 2, 3])("puts every pack's lowest dots on the paper doll's lowest row at ×%i", async (scale) => {
    const run = await openPage(browser, served);
    await run.page.goto(`${served.origin}/app/gallery.html`);
    await run.page.waitForFunction(() => (window as unknown as Scope).__gallery?.state.drawn > 0);
    await run.page.evaluate(() => (window as unknown as Scope).__gallery.packs.readyPacks());
    const rows = await run.page.evaluate((s) => (window as unknown as Scope).__gallery.packs.footRows(150, s), scale);
    const doll = rows.doll!;
    expect(doll.every((r) => r === doll[0])).toBe(true);
    for (const [id, lows] of Object.entries(rows)) expect(lows, id).toEqual(doll);
    await run.context.close();
  });
});
