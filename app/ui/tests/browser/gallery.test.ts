// The asset gallery in chromium with the built font: canvas text is one-bit
// and equal to the font builder's dots at every whole multiple, emoji keep
// their colours, and a font held past 3 s is reported once and replaced when
// it comes.
import {mkdirSync, readFileSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {ARTIFACTS, FONT_DOTS, galleryHarness} from "./harness";

interface Sample {
  text: string;
  width: number;
  rows: string[];
}
interface Dots {
  width: number;
  height: number;
  rows: string[];
  alphas: number[];
}
interface Bitmap {
  width: number;
  height: number;
  pad: number;
  ink: {l: number; r: number; t: number; b: number};
  rgba: number[];
}
interface Gallery {
  state: {drawn: number; slow: string[]};
  dots(text: string, scale: number, options?: {outline?: string; color?: string}): Dots;
  bitmap(text: string, color: string, outline: string | null): Bitmap;
  measure(text: string): number;
  font(): boolean;
  text: {runs(text: string): Array<{text: string; emoji: boolean; x: number; width: number}>};
}
type Scope = {__gallery: Gallery};

const samples: Sample[] = JSON.parse(readFileSync(FONT_DOTS, "utf8")).strings;
const served = galleryHarness();

/** Each dot of rows as a scale × scale block. */
function scaled(rows: string[], scale: number): string[] {
  return rows.flatMap((row) => Array(scale).fill(Array.from(row, (c) => c.repeat(scale)).join("")));
}

async function drawn(page: Page): Promise<void> {
  await page.waitForFunction(() => (window as unknown as Scope).__gallery?.state.drawn > 0);
}

describe("the gallery's text in chromium", () => {
  it("draws the builder's dots at ×1–×3, one-bit, and keeps a screenshot of the section", async () => {
    const run = await served.open({width: 1300, height: 900});
    await run.page.goto(`${served.origin}/app/gallery.html`);
    await drawn(run.page);
    const result = await run.page.evaluate((texts) => {
      const g = (window as unknown as Scope).__gallery;
      return {font: g.font(), slow: g.state.slow, lines: texts.map((t) => [1, 2, 3].map((s) => g.dots(t, s)))};
    }, samples.map((s) => s.text));
    expect(result.font).toBe(true);
    expect(result.slow).toEqual([]);
    samples.forEach((sample, i) => {
      [1, 2, 3].forEach((scale, j) => {
        const got = result.lines[i]![j]!;
        expect.soft(got.alphas.filter((a) => a !== 0 && a !== 255), `${sample.text} ×${scale}`).toEqual([]);
        expect.soft(got.rows, `${sample.text} ×${scale}`).toEqual(scaled(sample.rows, scale));
      });
    });
    mkdirSync(ARTIFACTS, {recursive: true});
    await run.page.locator("#text").screenshot({path: join(ARTIFACTS, "gallery_text.png")});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("measures 練團 as 24 dots and inks 國 on rows 0–10 and columns 1–10", async () => {
    const run = await served.open();
    await run.page.goto(`${served.origin}/app/gallery.html`);
    await drawn(run.page);
    const got = await run.page.evaluate(() => {
      const g = (window as unknown as Scope).__gallery;
      return {width: g.measure("練團"), ink: g.bitmap("國", "#fff", null).ink};
    });
    expect(got).toEqual({width: 24, ink: {l: 1, r: 10, t: 0, b: 10}});
    await run.context.close();
  });

  it("outlines with exactly the eight-neighbour ring of the dots", async () => {
    const run = await served.open();
    await run.page.goto(`${served.origin}/app/gallery.html`);
    await drawn(run.page);
    for (const sample of samples.slice(0, 3)) {
      const bmp = await run.page.evaluate((t) => (window as unknown as Scope).__gallery.bitmap(t, "#ffffff", "#000000"), sample.text);
      expect([bmp.width, bmp.height, bmp.pad]).toEqual([sample.width + 2, 16, 1]);
      const dot = (x: number, y: number): boolean => sample.rows[y - 1]?.[x - 1] === "#";
      const faults: string[] = [];
      for (let y = 0; y < bmp.height; y++) {
        for (let x = 0; x < bmp.width; x++) {
          const [r, g, b, a] = bmp.rgba.slice((y * bmp.width + x) * 4, (y * bmp.width + x) * 4 + 4);
          let ring = false;
          for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) ring ||= dot(x + dx, y + dy);
          const want = dot(x, y) ? [255, 255, 255, 255] : ring ? [0, 0, 0, 255] : [0, 0, 0, 0];
          const have = a === 0 ? [0, 0, 0, 0] : [r, g, b, a];
          if (have.join() !== want.join()) faults.push(`${x},${y}: ${have} not ${want}`);
        }
      }
      expect(faults.slice(0, 10), sample.text).toEqual([]);
    }
    await run.context.close();
  });

  it("keeps an emoji's colours beside white outlined text that stays two-level", async () => {
    const run = await served.open();
    await run.page.goto(`${served.origin}/app/gallery.html`);
    await drawn(run.page);
    const {bmp, runs} = await run.page.evaluate(() => {
      const g = (window as unknown as Scope).__gallery;
      return {bmp: g.bitmap("A👍B", "#ffffff", "#000000"), runs: g.text.runs("A👍B")};
    });
    expect(runs.map((r) => [r.text, r.emoji])).toEqual([["A", false], ["👍", true], ["B", false]]);
    const colours = new Map<string, number>();
    const emojiColours = new Set<string>();
    const emoji = [bmp.pad + runs[1]!.x, bmp.pad + runs[1]!.x + runs[1]!.width];
    const b = bmp.pad + runs[2]!.x;
    for (let y = 0; y < bmp.height; y++) {
      for (let x = 0; x < bmp.width; x++) {
        const [r, g, bl, al] = bmp.rgba.slice((y * bmp.width + x) * 4, (y * bmp.width + x) * 4 + 4) as [number, number, number, number];
        if (al !== 0 && al !== 255) colours.set(`alpha ${al}`, 0);
        if (x >= b && al === 255) colours.set(`${r},${g},${bl}`, 0);
        if (x >= emoji[0]! && x < emoji[1]! && al === 255 && Math.max(r, g, bl) - Math.min(r, g, bl) > 64) emojiColours.add(`${r},${g},${bl}`);
      }
    }
    expect([...colours.keys()].sort()).toEqual(["0,0,0", "255,255,255"]);
    expect(emojiColours.size).toBeGreaterThan(3);
    await run.context.close();
  });

  it("reports a font held past 3 s once under 字型載入, and draws one-bit dots once it comes", async () => {
    const run = await served.open({fakeHost: true});
    let release!: () => void;
    const released = new Promise<void>((resolve) => (release = resolve));
    await run.page.route("**/fonts/Cubic_11.woff2", async (route) => {
      await released;
      await route.continue();
    });
    // The context's clock runs from 12:00:00 until paused: a minute ahead is
    // still ahead on a loaded machine (pausing in its past throws).
    await run.page.clock.pauseAt(new Date("2026-03-04T12:01:00Z"));
    // The held font holds the load event back too.
    await run.page.goto(`${served.origin}/app/gallery.html`, {waitUntil: "domcontentloaded"});
    await run.page.waitForFunction(() => (window as unknown as Scope).__gallery !== undefined);
    await run.page.clock.runFor(2999);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__gallery.state.slow)).toEqual([]);
    await run.page.clock.runFor(1);
    await drawn(run.page);
    const pageLog = () =>
      run.page.evaluate(() => (window as unknown as {__TOVALUNE_FAKE__: {fake: {pageLog: string[]}}}).__TOVALUNE_FAKE__.fake.pageLog);
    expect(await pageLog()).toEqual(["字型載入:3 秒都沒載好,改用系統字型"]);
    // Drawn (and cached) in the fallback while the face is held.
    const sample = samples[1]!;
    const dotsOf = () => run.page.evaluate((t) => (window as unknown as Scope).__gallery.dots(t, 2), sample.text);
    expect((await dotsOf()).rows).not.toEqual(scaled(sample.rows, 2));
    release();
    await run.page.waitForFunction(() => (window as unknown as Scope).__gallery.font());
    await run.page.evaluate(() => document.fonts.ready);
    const dots = await dotsOf();
    expect(dots.alphas).toEqual([0, 255]);
    expect(dots.rows).toEqual(scaled(sample.rows, 2));
    expect(await pageLog()).toEqual(["字型載入:3 秒都沒載好,改用系統字型"]);
    await run.context.close();
  });
});
