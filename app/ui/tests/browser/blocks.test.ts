// The block list over the hall and the DAW plug-in's offer, in chromium with
// the fake host: the list empty, on one page and on two, a row gone once
// unblocked, and the offer's banner at the top with its frame.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {browserHarness, entryFiles, pixel} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "blocks/entry.ts")));

interface Look {
  kind: string | null;
  controls: string[];
  blocked: string[] | null;
}
type Scope = {
  __blocks: {
    block(people: Array<[string, string | null]>): void;
    open(): boolean;
    look(): string;
    press(id: string): void;
    offer(on: boolean, switching?: string | null): void;
    sent(cmd: string): string;
  };
};

const look = async (page: Page): Promise<Look> => JSON.parse(await page.evaluate(() => (window as unknown as Scope).__blocks.look())) as Look;

/** The hall up, `people` blocked (the page's state loop has read them), the list open. */
async function openList(people: Array<[string, string | null]>) {
  const run = await served.open({fakeHost: true});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate((p) => (window as unknown as Scope).__blocks.block(p), people);
  await run.page.waitForFunction((n) => JSON.parse((window as unknown as Scope).__blocks.look()).blocked?.length === n, people.length);
  expect(await run.page.evaluate(() => (window as unknown as Scope).__blocks.open())).toBe(true);
  // The names come from the service through the engine.
  await run.page.waitForFunction(() => (window as unknown as Scope).__blocks.sent("api.call").includes("/v1/me/blocks"));
  await run.page.waitForTimeout(100);
  return run;
}

const people = (n: number): Array<[string, string | null]> =>
  Array.from({length: n}, (_, i) => [`acct-${i + 10}`, i === 2 ? null : ["阿凱", "小美", "", "鼓手阿哲", "<b>貝斯</b>", "主唱", "一個名字非常非常非常非常非常長的鍵盤手"][i] ?? `團員${i}`]);

describe("the block list in the product", () => {
  it("shows the empty box when nobody is blocked", async () => {
    const run = await openList([]);
    const now = await look(run.page);
    expect(now.kind).toBe("blocked");
    expect(now.controls.filter((id) => id !== "__close")).toEqual(["back-setup"]);
    await run.screenshot("block_list_empty");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("lists one page with the service's names (an account it has no name for by its id), and a row goes once its unblock is taken", async () => {
    const run = await openList(people(5));
    expect((await look(run.page)).controls.filter((id) => id.startsWith("unblock:") || id.startsWith("blocked-"))).toEqual(people(5).map(([id]) => `unblock:${id}`));
    await run.screenshot("block_list_one_page");
    await run.page.evaluate(() => (window as unknown as Scope).__blocks.press("unblock:acct-11"));
    await run.page.waitForFunction(() => !JSON.parse((window as unknown as Scope).__blocks.look()).controls.includes("unblock:acct-11"));
    expect((await look(run.page)).blocked).toEqual(["acct-10", "acct-12", "acct-13", "acct-14"]);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__blocks.sent("block.set"))).toBe(JSON.stringify([{account_id: "acct-11", blocked: false}]));
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("pages seven people over two pages", async () => {
    const run = await openList(people(7));
    expect((await look(run.page)).controls).toContain("blocked-next");
    await run.screenshot("block_list_two_pages");
    await run.page.evaluate(() => (window as unknown as Scope).__blocks.press("blocked-next"));
    await run.page.waitForFunction(() => JSON.parse((window as unknown as Scope).__blocks.look()).controls.includes("unblock:acct-16"));
    await run.screenshot("block_list_page_two");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});

describe("the DAW plug-in's offer in the product", () => {
  it("shows at the top with its gold frame, goes on 不用, hides during a switch, and its text stays text", async () => {
    const run = await served.open({fakeHost: true});
    await run.page.goto(`${served.origin}/app/index.html`);
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    const banner = run.page.locator("#daw-offer");
    await run.page.evaluate(() => (window as unknown as Scope).__blocks.offer(true));
    await banner.waitFor({state: "visible"});
    const box = (await banner.boundingBox())!;
    expect(box.y).toBe(56);
    expect(Math.abs(box.x + box.width / 2 - 640)).toBeLessThanOrEqual(1);
    expect(await pixel(run.page, box.x + box.width / 2, box.y + 1)).toEqual([0xff, 0xcc, 0x33]);
    expect(await banner.evaluate((el) => [getComputedStyle(el).zIndex, getComputedStyle(el).fontSize, el.querySelectorAll("*").length])).toEqual(["21", "16px", 3]);
    await run.screenshot("daw_offer");
    await run.page.evaluate(() => (window as unknown as Scope).__blocks.offer(true, "DAW(Tova Lune 外掛)"));
    await banner.waitFor({state: "hidden"});
    await run.page.evaluate(() => (window as unknown as Scope).__blocks.offer(true, null));
    await banner.waitFor({state: "visible"});
    await banner.getByRole("button", {name: "不用"}).click();
    await banner.waitFor({state: "hidden"});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
