// The world frame in chromium with the fake host: the room with its npcs,
// the personal space and a full room at two window sizes and dot ratios
// (screenshots for a person to judge), the lobby's fill behind the hall, and
// the page-wide guards on real events.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {browserHarness, entryFiles, pixel, type PageRun} from "./harness";

type World = {
  ready: Promise<boolean>;
  show(scene: string, options?: {live?: boolean; sidebar?: boolean; notice?: string; lit?: boolean}): void;
  fade(): number;
  notice(): string | null;
  key(): string;
  held(): number;
  player(): {x: number; y: number} | null;
  canvasSize(): [number, number, string, string];
  bench(n: number): {p50: number; p99: number};
};
type Scope = {__world: World};

const served = browserHarness(entryFiles(join(__dirname, "world/entry.ts")));

async function world(options: {width: number; height: number; scale: number}): Promise<PageRun> {
  const run = await served.open({fakeHost: true, ...options});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.waitForFunction(() => (window as unknown as Scope).__world !== undefined);
  await run.page.evaluate(() => (window as unknown as Scope).__world.ready);
  await run.page.evaluate(() => (window as unknown as {__world: {packsReady: Promise<unknown>}}).__world.packsReady);
  return run;
}

async function show(page: Page, scene: string, options: {live?: boolean; sidebar?: boolean; notice?: string; lit?: boolean; mixer?: boolean} = {}): Promise<void> {
  await page.evaluate(([s, o]) => (window as unknown as Scope).__world.show(s, o), [scene, options] as const);
  // Two frames: the switch's fit and a full draw.
  await page.clock.runFor(100);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

describe("the world frame in chromium", () => {
  it.each([
    [800, 600, 1],
    [1920, 1080, 2],
  ])("draws the room with its npcs, the space and ten members at %i × %i, dpr %i", async (width, height, scale) => {
    const run = await world({width, height, scale});
    const {page} = run;
    await show(page, "room");
    const size = await page.evaluate(() => (window as unknown as Scope).__world.canvasSize());
    expect([size[0], size[1]]).toEqual([Math.round(parseFloat(size[2]) * scale), Math.round(parseFloat(size[3]) * scale)]);
    await run.screenshot(`world_room_npcs_${width}x${height}_dpr${scale}`);
    await show(page, "space");
    await run.screenshot(`world_space_${width}x${height}_dpr${scale}`);
    await show(page, "members", {live: true, sidebar: true});
    expect(await page.evaluate(() => (window as unknown as {__world: {packState(id: string): string}}).__world.packState("tophat-guitarist"))).toBe("ready ");
    await run.screenshot(`world_members_${width}x${height}_dpr${scale}`);
    await show(page, "space", {lit: true});
    await run.screenshot(`world_lit_${width}x${height}_dpr${scale}`);
    // On an even second the twinkling pieces show their dimmed copies, each made once.
    const wall = await page.evaluate(() => Date.now());
    await page.clock.runFor(2000 - (wall % 2000) + 100);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const dimmed = () => page.evaluate(() => (window as unknown as {__world: {dimmed(): string[]}}).__world.dimmed());
    const copies = await dimmed();
    expect(copies.sort()).toEqual(["furniture-christmas-tree-set-dim true", "furniture-warm-gold-string-lights-dim true"]);
    await page.clock.runFor(200);
    expect((await dimmed()).sort()).toEqual(copies);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it.each([
    [1100, 820, 1],
    [1920, 1080, 2],
  ])("shows the audience a level bar under each other player's name, and the mixer's strips, at %i × %i, dpr %i", async (width, height, scale) => {
    type Audience = {__world: {audience(levels: Array<[number, number]>): Promise<void>; dotsOf(hex: string): number}};
    const run = await world({width, height, scale});
    const {page} = run;
    await show(page, "members", {live: true, sidebar: true, mixer: true});
    const colours = ["#86ae70", "#ee9a3a", "#dd473b", "#5a564c", "#f2b22b"];
    const count = () => page.evaluate((list) => list.map((hex) => (window as unknown as Audience).__world.dotsOf(hex)), colours);
    const before = await count();
    // Member 7 clips; member 8 is quiet; the mix solos member 7.
    const levels: Array<[number, number]> = [[2, -40], [3, -24], [4, -12], [5, -6], [6, -3], [7, -0.5], [8, -60], [9, -20], [10, -9]];
    await page.evaluate((l) => (window as unknown as Audience).__world.audience(l), levels);
    await page.clock.runFor(150);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await run.screenshot(`world_audience_bars_${width}x${height}_dpr${scale}`);
    const after = await count();
    // Green, orange and red segments, the unlit track, and the solo lamp on the mixer.
    expect(after.map((n, i) => n > before[i]!)).toEqual([true, true, true, true, true]);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("draws an open panel over the room and the notice box over it, and over the hall a panel on a clear canvas", async () => {
    type Panels = {__world: {openPanel(overHall: boolean): boolean; closePanel(): void; switchScene(k: string): void; canvasDot(x: number, y: number): number[]; dotsOf(hex: string): number}};
    const run = await world({width: 1100, height: 820, scale: 1});
    const {page} = run;
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await show(page, "room", {notice: "阿明:嗨!要一起練團嗎?"});
    const dotsOf = (hex: string) => page.evaluate((h) => (window as unknown as Panels).__world.dotsOf(h), hex);
    expect(await dotsOf("#e9e3d4")).toBeGreaterThan(0);
    expect(await dotsOf("#2c2f38")).toBe(0);
    expect(await page.evaluate(() => (window as unknown as Panels).__world.openPanel(false))).toBe(true);
    await frames();
    // The plate's face, the notice box's frame above it, the room shaded under both.
    expect(await dotsOf("#2c2f38")).toBeGreaterThan(10000);
    // The notice box whole, on the canvas's own dots: its white body too.
    expect(await dotsOf("#304060")).toBeGreaterThan(1000);
    expect(await dotsOf("#ffffff")).toBeGreaterThan(20000);
    expect(await dotsOf("#e9e3d4")).toBe(0);
    await run.screenshot("world_panel_over_room");
    // Over the hall page the canvas holds only the panel: its corner is the bare shade.
    await page.evaluate(() => (window as unknown as Panels).__world.switchScene("hall"));
    await page.evaluate(() => (window as unknown as Panels).__world.openPanel(true));
    await frames();
    expect(await page.evaluate(() => (window as unknown as Panels).__world.canvasDot(2, 2))).toEqual([0, 0, 0, 0xb0]);
    expect(await dotsOf("#2c2f38")).toBeGreaterThan(10000);
    await run.screenshot("world_panel_over_hall");
    await page.evaluate(() => (window as unknown as Panels).__world.closePanel());
    await frames();
    expect(await dotsOf("#2c2f38")).toBe(0);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("fills the lobby behind the hall with #1b1b22, and fades a switched-in scene out of black", async () => {
    const run = await world({width: 800, height: 600, scale: 1});
    await show(run.page, "room");
    // The hall: the lobby behind it, nobody in it.
    await run.page.evaluate(() => (window as unknown as Scope & {__world: {switchScene(k: string): void}}).__world.switchScene("hall"));
    await run.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect([await run.page.evaluate(() => (window as unknown as Scope).__world.key()), await run.page.evaluate(() => (window as unknown as Scope).__world.player())]).toEqual(["lobby", null]);
    expect(await pixel(run.page, 400, 400)).toEqual([0x1b, 0x1b, 0x22]);
    await run.page.evaluate(() => (window as unknown as Scope & {__world: {switchScene(k: string): void}}).__world.switchScene("room"));
    expect(await run.page.evaluate(() => (window as unknown as Scope).__world.fade())).toBeGreaterThan(0.5);
    // 0.06 a frame: black is gone after 17 frames.
    await run.page.evaluate(() => new Promise<void>((done) => {
      let n = 0;
      const tick = () => (++n >= 18 ? done() : requestAnimationFrame(tick));
      requestAnimationFrame(tick);
    }));
    expect(await run.page.evaluate(() => (window as unknown as Scope).__world.fade())).toBe(0);
    expect(await pixel(run.page, 400, 400)).not.toEqual([0, 0, 0]);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("refits on a window resize: the backing store follows in device dots, the variables with it", async () => {
    const run = await world({width: 800, height: 600, scale: 2});
    const {page} = run;
    await show(page, "room", {sidebar: true});
    const before = await page.evaluate(() => (window as unknown as Scope).__world.canvasSize());
    await page.setViewportSize({width: 1400, height: 900});
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const after = await page.evaluate(() => (window as unknown as Scope).__world.canvasSize());
    expect(after).not.toEqual(before);
    expect([after[0], after[1]]).toEqual([Math.round(parseFloat(after[2]) * 2), Math.round(parseFloat(after[3]) * 2)]);
    const vars = await page.evaluate(() => ["--sb-w", "--map-w", "--game-w"].map((v) => document.documentElement.style.getPropertyValue(v)));
    expect(vars[1]).toBe(after[2]);
    expect(vars.every((v) => v.endsWith("px"))).toBe(true);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("guards: a press dismisses the notice and swallows its click, Backspace is cancelled outside fields, blur releases keys, Space dismisses a notice, a drop does not navigate", async () => {
    const run = await world({width: 800, height: 600, scale: 1});
    const {page} = run;
    await show(page, "room", {notice: "先看這個"});
    const clicks = await page.evaluate(() => {
      const counted = {n: 0};
      document.getElementById("game")!.addEventListener("click", () => counted.n++);
      (window as unknown as {__clicks: {n: number}}).__clicks = counted;
      return counted.n;
    });
    await page.mouse.click(300, 300);
    expect(await page.evaluate(() => (window as unknown as Scope).__world.notice())).toBeNull();
    expect(await page.evaluate(() => (window as unknown as {__clicks: {n: number}}).__clicks.n)).toBe(clicks);
    await page.mouse.click(300, 300);
    expect(await page.evaluate(() => (window as unknown as {__clicks: {n: number}}).__clicks.n)).toBe(clicks + 1);
    const backspace = () =>
      page.evaluate(() => {
        const e = new KeyboardEvent("keydown", {key: "Backspace", code: "Backspace", bubbles: true, cancelable: true});
        (document.activeElement ?? document.body).dispatchEvent(e);
        return e.defaultPrevented;
      });
    expect(await backspace()).toBe(true);
    await page.evaluate(() => {
      const input = document.createElement("input");
      document.body.append(input);
      input.focus();
    });
    expect(await backspace()).toBe(false);
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.keyboard.down("ArrowLeft");
    expect(await page.evaluate(() => (window as unknown as Scope).__world.held())).toBe(1);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    expect(await page.evaluate(() => (window as unknown as Scope).__world.held())).toBe(0);
    await page.keyboard.up("ArrowLeft");
    await page.evaluate(() => (window as unknown as {__world: {showNotice(t: string): void}}).__world.showNotice("再看一次"));
    const spaced = await page.evaluate(() => {
      const e = new KeyboardEvent("keydown", {key: " ", code: "Space", bubbles: true, cancelable: true});
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect([spaced, await page.evaluate(() => (window as unknown as Scope).__world.notice())]).toEqual([true, null]);
    const url = page.url();
    const dropped = await page.evaluate(() => {
      const e = new DragEvent("drop", {bubbles: true, cancelable: true});
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect([dropped, page.url()]).toEqual([true, url]);
    // The shell hands the dropped files over; the first path goes to the loader.
    await page.evaluate(() => (window as unknown as {__TOVALUNE_FAKE__: {fake: {send: {drop(p: string[]): void}}}}).__TOVALUNE_FAKE__.fake.send.drop(["/tmp/伴奏.wav", "/tmp/other.wav"]));
    expect(await page.evaluate(() => (window as unknown as {__world: {dropped(): string[]}}).__world.dropped())).toEqual(["/tmp/伴奏.wav"]);
    expect(page.url()).toBe(url);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  // A benchmark, not a test: opt in with TOVALUNE_PAGE_BENCH=1 (see the README).
  // Three windows, since chromium's software canvas makes the cost follow the
  // backing store's dots: the lobby's one fill and read-back show that floor.
  it.skipIf(!process.env.TOVALUNE_PAGE_BENCH).each([
    [1100, 820, 1],
    [1920, 1080, 1],
    [1920, 1080, 2],
  ])("times a full room frame at %i × %i, dpr %i", async (width, height, scale) => {
    // The page's own clock, not the tests' installed one: these are real times.
    const {context, page} = await served.open({fakeHost: true, width, height, scale, realClock: true});
    await page.goto(`${served.origin}/app/index.html`);
    await page.waitForFunction(() => (window as unknown as Scope).__world !== undefined);
    await page.evaluate(() => (window as unknown as Scope).__world.ready);
    await page.evaluate(() => (window as unknown as {__world: {packsReady: Promise<unknown>}}).__world.packsReady);
    await page.evaluate(() => (window as unknown as Scope).__world.show("members", {live: true, sidebar: true, lit: true}));
    await page.evaluate(() => (window as unknown as Scope).__world.bench(60));
    const figures = await page.evaluate(() => (window as unknown as Scope).__world.bench(600));
    await page.evaluate(() => (window as unknown as Scope).__world.show("lobby"));
    const base = await page.evaluate(() => (window as unknown as Scope).__world.bench(600));
    console.log(
      `world frame, 10 members, ${width} × ${height} at dpr ${scale}: p50 ${figures.p50.toFixed(1)} ms, p99 ${figures.p99.toFixed(1)} ms (target 4); ` +
        `the lobby's fill and read-back alone p50 ${base.p50.toFixed(1)} ms, p99 ${base.p99.toFixed(1)} ms`,
    );
    expect(figures.p50).toBeGreaterThan(0);
    await context.close();
  });
});
