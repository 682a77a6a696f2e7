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


describe("the scene tests' script in chromium", () => {
  it("answers __tvInspect with the bridge's mode, the state's mode, full and pending", async () => {
    const {buildSync} = await import("esbuild");
    const {join} = await import("node:path");
    const scene = buildSync({entryPoints: [join(__dirname, "../scene/entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", minify: true});
    const files = embeddedFiles();
    files.set("/app/app.min.js", Buffer.from(scene.outputFiles[0]!.contents));
    const sceneServed = await serve(files);
    const run = await openPage(browser, sceneServed, {fakeHost: true});
    await run.page.goto(`${sceneServed.origin}/app/index.html`);
    const inspect = () => run.page.evaluate(() => JSON.parse((window as unknown as {__tvInspect(): string}).__tvInspect()));
    expect(await inspect()).toEqual({bridge: "native", mode: null, full: false, pending: 0});
    await run.page.evaluate(() => {
      const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: {setState(p: object): void}}}).__TOVALUNE_FAKE__;
      fake.setState({mode: "dev_account"});
    });
    expect(await inspect()).toEqual({bridge: "native", mode: "dev_account", full: true, pending: 0});
    expect(run.errors).toEqual([]);
    await run.context.close();
    await sceneServed.close();
  });
});
