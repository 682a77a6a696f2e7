import {afterAll, beforeAll, describe, expect, it} from "vitest";
import type {Browser} from "playwright-core";
import {connect, embeddedFiles, openPage, pixel, serve, type Served} from "./harness";

let browser: Browser;
let served: Served;

beforeAll(async () => {
  browser = await connect();
  served = await serve(embeddedFiles());
});

afterAll(async () => {
  await browser?.close();
  await served?.close();
});

describe("the product's page in chromium", () => {
  it("loads in prototype mode without a host, with no page error", async () => {
    const run = await openPage(browser, served);
    await run.page.goto(`${served.origin}/app/index.html`);
    await run.page.waitForFunction(() => document.readyState === "complete");
    expect(await run.page.evaluate(() => typeof (window as {__TOVALUNE_HOST__?: unknown}).__TOVALUNE_HOST__)).toBe("undefined");
    expect(await run.page.locator("#boot-screen").isVisible()).toBe(true);
    await run.screenshot("page_prototype_boot");
    // The boot screen's paper colour (#ece6d6) fills the window.
    expect(await pixel(run.page, 10, 10)).toEqual([0xec, 0xe6, 0xd6]);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("loads with the fake host and logs each placeholder it reaches once", async () => {
    const run = await openPage(browser, served, {fakeHost: true});
    await run.page.goto(`${served.origin}/app/index.html`);
    await run.page.waitForFunction(() => document.readyState === "complete");
    const log = await run.page.evaluate(async () => {
      const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: {pageLog: string[]; failures: string[]; setState(p: object): void}}}).__TOVALUNE_FAKE__;
      fake.setState({name: "x"});
      fake.setState({name: "y"});
      await new Promise((r) => setTimeout(r, 0));
      return {pageLog: fake.pageLog, failures: fake.failures};
    });
    expect(log.failures).toEqual([]);
    expect(log.pageLog).toEqual(["還沒做好:startup.startPage", "還沒做好:motion.sample"]);
    await run.screenshot("page_fake_host_boot");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});

