// The hall page in chromium with the fake host: the lobby's fixture with 0, 5
// and 25 rooms at two window sizes (screenshots for a person to judge), the
// pages of the street, the announcement moving, the community links.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {browserHarness, entryFiles, type PageRun} from "./harness";

type HallApi = {
  ready: Promise<boolean>;
  lobby(rooms: number, announcements?: boolean): Promise<void>;
  gm(): Promise<void>;
  settle(): Promise<void>;
  people(id: number, people: number): Promise<void>;
};
type Scope = {__hall: HallApi};

const LINKS = {
  site: "https://tovalune.example",
  discord: "https://tovalune.example/go/discord",
  threads: "https://tovalune.example/go/threads",
  instagram: "https://tovalune.example/go/instagram",
};

const served = browserHarness(entryFiles(join(__dirname, "hall/entry.ts")));

async function hall(options: {width: number; height: number; scale: number}): Promise<PageRun> {
  const run = await served.open({fakeHost: {links: LINKS}, ...options});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.waitForFunction(() => (window as unknown as Scope).__hall !== undefined);
  await run.page.evaluate(() => (window as unknown as Scope).__hall.ready);
  return run;
}

async function frames(page: Page, ms = 100): Promise<void> {
  await page.clock.runFor(ms);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

const SIZES = [
  {width: 1280, height: 800, scale: 1},
  {width: 1024, height: 640, scale: 2},
];

describe("the hall page in chromium", () => {
  it.each(SIZES)("draws the street with 0, 5 and 25 rooms at $width × $height, dpr $scale", async (size) => {
    const run = await hall(size);
    const {page} = run;
    const name = `${size.width}x${size.height}_dpr${size.scale}`;
    for (const count of [0, 5, 25]) {
      await page.evaluate((n) => (window as unknown as Scope).__hall.lobby(n), count);
      await frames(page, 2000);
      expect(await page.locator(".hall-card").count()).toBe(Math.min(12, count));
      expect(await page.locator(".hall-total").innerText()).toBe(`共 ${count} 間`);
      expect(await page.locator(".hall-empty").isVisible()).toBe(count === 0);
      await run.screenshot(`hall_${count}_rooms_${name}`);
    }
    // A card that changes is drawn again where the member scrolled to.
    await page.locator(".hall-scroll").evaluate((el) => void (el.scrollTop = 300));
    await page.evaluate(() => (window as unknown as Scope).__hall.people(106, 3));
    await frames(page);
    expect(await page.locator('.hall-card[data-id="106"] .hall-card-cap').innerText()).toBe("3/4");
    expect(await page.locator(".hall-scroll").evaluate((el) => el.scrollTop)).toBe(300);
    // The cards sit in 4 columns at 1280 px, in 3 at 1024.
    const columns = await page.evaluate(() => getComputedStyle(document.querySelector(".hall-list")!).gridTemplateColumns.split(" ").length);
    expect(columns).toBe(size.width > 1200 ? 4 : 3);
    await page.getByRole("button", {name: "下一頁"}).click();
    await page.getByRole("button", {name: "下一頁"}).click();
    await frames(page);
    expect(await page.locator(".hall-card").count()).toBe(1);
    expect(await page.getByRole("button", {name: "下一頁"}).isDisabled()).toBe(true);
    await run.screenshot(`hall_25_rooms_page3_${name}`);
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue("--hall-m"))).toBe(size.scale >= 2 ? "18px" : "24px");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("moves the announcement from the right edge and shows the three communities", async () => {
    const run = await hall(SIZES[0]!);
    const {page} = run;
    await page.evaluate(() => (window as unknown as Scope).__hall.lobby(5));
    await frames(page);
    const text = page.locator(".announce-text");
    expect(await text.innerText()).toBe("3/6 (五) 晚上 10 點起伺服器升級,約 30 分鐘,期間可能進不了練團室");
    const at = () => text.evaluate((el) => [el.getBoundingClientRect().left, performance.now()]);
    const [x0, t0] = await at();
    for (let i = 0; i < 20; i++) await frames(page, 50);
    const [x1, t1] = await at();
    // 60 units a second to the left, give or take a frame.
    expect(Math.abs(x0! - x1! - ((t1! - t0!) * 60) / 1000)).toBeLessThan(3);
    expect(await page.locator(".hall-links .hall-link").evaluateAll((links) => links.map((a) => (a as HTMLElement).dataset.site))).toEqual(["discord", "threads", "instagram"]);
    await page.evaluate(() => (window as unknown as Scope).__hall.gm());
    await frames(page);
    expect(await page.locator(".hall-close-room").count()).toBe(5);
    await run.screenshot("hall_5_rooms_gm_1280x800_dpr1");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
