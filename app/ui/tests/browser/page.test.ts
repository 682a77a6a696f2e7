import {afterAll, beforeAll, describe, expect, it} from "vitest";
import type {Browser} from "playwright-core";
import {bundleAliases, connect, embeddedFiles, openPage, pixel, serve, type PageRun, type Served} from "./harness";
import {SharedService} from "./shared_service";
import {FakeError} from "../fake-host/fake_host";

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

// The areas start-up and the first frames reach that are placeholders still:
// the header, what the world's switch into the lobby tells the decor editor
// and the sidebar, whether a hall dialog wants the input captured, the later
// panels the hall's frame asks after (lobby chat, mailbox, GM panels, help,
// music stand), then the state loop's input hints (sorted: the loop's first
// run may come earlier).
const PLACEHOLDERS_REACHED = [
  "還沒做好:decor.editing",
  "還沒做好:decor.showDecorButton",
  "還沒做好:decor.leaveDecorMode",
  "還沒做好:world-switch.closeDecorMenu",
  "還沒做好:mailbox.markTab",
  "還沒做好:mailbox.render",
  "還沒做好:gmPanels.markTabs",
  "還沒做好:gmPanels.render",
  "還沒做好:help.isOpen",
  "還沒做好:musicStand.isOpen",
];

describe("the product's page in chromium", () => {
  it("loads in prototype mode without a host, with no page error", async () => {
    const run = await openPage(browser, served);
    await run.page.goto(`${served.origin}/app/index.html`);
    await run.page.waitForFunction(() => document.readyState === "complete");
    expect(await run.page.evaluate(() => typeof (window as {__TOVALUNE_HOST__?: unknown}).__TOVALUNE_HOST__)).toBe("undefined");
    // Without the engine there is no sign-in to wait for: the first frame ends the boot screen.
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    await run.screenshot("page_prototype_boot");
    expect(await run.page.locator("#signin").isVisible()).toBe(false);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("loads with the fake host and logs each placeholder it reaches once", async () => {
    const run = await openPage(browser, served, {fakeHost: true});
    await run.page.goto(`${served.origin}/app/index.html`);
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    // The hall is drawn once the boot screen went; the state loop runs every 300 ms.
    await run.page.waitForFunction(
      (all) => {
        const log = (window as unknown as {__TOVALUNE_FAKE__: {fake: {pageLog: string[]}}}).__TOVALUNE_FAKE__.fake.pageLog;
        return all.every((line) => log.includes(line));
      },
      PLACEHOLDERS_REACHED,
    );
    const log = await run.page.evaluate(async () => {
      const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: {pageLog: string[]; failures: string[]; setState(p: object): void}}}).__TOVALUNE_FAKE__;
      fake.setState({name: "x"});
      fake.setState({name: "y"});
      await new Promise((r) => setTimeout(r, 0));
      return {pageLog: fake.pageLog, failures: fake.failures};
    });
    expect(log.failures).toEqual([]);
    expect([...log.pageLog].sort()).toEqual([...PLACEHOLDERS_REACHED].sort());
    await run.screenshot("page_fake_host_boot");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});


describe("the scene tests' script in chromium", () => {
  it("answers __tvInspect with the bridge's mode, the state's mode, full and pending", async () => {
    const {buildSync} = await import("esbuild");
    const {join} = await import("node:path");
    const scene = buildSync({entryPoints: [join(__dirname, "../scene/entry.ts")], bundle: true, write: false, format: "iife", target: "es2022", minify: true, alias: bundleAliases()});
    const files = embeddedFiles();
    files.set("/app/app.min.js", Buffer.from(scene.outputFiles[0]!.contents));
    const sceneServed = await serve(files);
    const run = await openPage(browser, sceneServed, {fakeHost: true});
    await run.page.goto(`${sceneServed.origin}/app/index.html`);
    const inspect = () => run.page.evaluate(() => JSON.parse((window as unknown as {__tvInspect(): string}).__tvInspect()));
    // Start-up's handshake reads the state at once; the state loop and the
    // login poll keep a question or two under way.
    await run.page.waitForFunction(() => JSON.parse((window as unknown as {__tvInspect(): string}).__tvInspect()).full);
    expect(await inspect()).toMatchObject({bridge: "native", mode: "dev_account", full: true});
    await run.page.evaluate(() => {
      const {fake} = (window as unknown as {__TOVALUNE_FAKE__: {fake: {setState(p: object): void}}}).__TOVALUNE_FAKE__;
      fake.setState({mode: "production", signed_in: true});
    });
    expect(await inspect()).toMatchObject({bridge: "native", mode: "production", full: true});
    expect((await inspect()).pending).toBeLessThanOrEqual(2);
    expect(run.errors).toEqual([]);
    await run.context.close();
    await sceneServed.close();
  });
});

describe("two pages, one service", () => {
  type Line = {account_id: string; text: string};
  type Scope = {
    __TOVALUNE_HOST__: {
      invoke(name: string, args: object): Promise<unknown>;
      listen(name: string, cb: (e: {payload: unknown}) => void): Promise<unknown>;
    };
    __TOVALUNE_FAKE__: {fake: {member: number; failures: string[]}};
    __seen: Line[][];
  };

  // What the page's engine passes on: every "state" event's lobby chat.
  const watch = (run: PageRun) =>
    run.page.evaluate(async () => {
      const scope = window as unknown as Scope;
      scope.__seen = [];
      await scope.__TOVALUNE_HOST__.listen("tv", (e) => {
        const {type, data} = JSON.parse(e.payload as string) as {type: string; data: {events?: {lobby_chat?: {messages: Line[]}}}};
        if (type === "state" && data.events?.lobby_chat) scope.__seen.push(data.events.lobby_chat.messages);
      });
    });

  // An api.call as the page's bridge sends it, under an id the bridge never reaches.
  const say = (run: PageRun, text: string, path = "/v1/lobby/messages") =>
    run.page.evaluate(async ({text, path}) => {
      const scope = window as unknown as Scope;
      const id = 1_000_000 + Math.floor(Math.random() * 1000);
      const result = new Promise((resolve) => {
        void scope.__TOVALUNE_HOST__.listen("tv", (e) => {
          const {type, data} = JSON.parse(e.payload as string) as {type: string; data: {id: number}};
          if (type === "result" && data.id === id) resolve(data);
        });
      });
      const json = JSON.stringify({cmd: "api.call", args: {method: "POST", path, body: {text}}});
      await scope.__TOVALUNE_HOST__.invoke("tv_command", {id, json});
      return result;
    }, {text, path});

  const sees = (run: PageRun, texts: string[]) =>
    run.page.waitForFunction(
      (texts) => (window as unknown as Scope).__seen.some((m) => JSON.stringify(m.map((l) => l.text)) === JSON.stringify(texts)),
      texts,
      {timeout: 10_000},
    );

  it("sees each other's service writes, each page through its own engine", async () => {
    const shared = new SharedService();
    const lines: Line[] = [];
    shared.service.on("POST", "/v1/lobby/messages", (request, caller) => {
      lines.push({account_id: `acct-${caller.member}`, text: (request.body as {text: string}).text});
      shared.service.publish("lobby_chat", {messages: [...lines]});
      return {};
    });
    shared.service.publish("lobby_chat", {messages: []});
    const runs: PageRun[] = [];
    for (let i = 0; i < 2; i++) {
      const run = await openPage(browser, served, {service: shared});
      await run.page.goto(`${served.origin}/app/index.html`);
      await watch(run);
      runs.push(run);
    }
    const [one, two] = runs as [PageRun, PageRun];
    expect([one.member, two.member]).toEqual([1, 2]);

    expect(await say(one, "一號先到")).toMatchObject({ok: {}});
    await sees(two, ["一號先到"]);
    expect(await say(two, "二號也到了")).toMatchObject({ok: {}});
    await sees(one, ["一號先到", "二號也到了"]);
    expect(lines.map((l) => l.account_id)).toEqual(["acct-1", "acct-2"]);

    // The runner's handler refuses: the page's engine passes the service's error on.
    shared.service.on("POST", "/v1/lobby/messages", () => {
      throw new FakeError("rate_limited", "慢一點", {status: 429, retry_after: 5});
    });
    expect(await say(two, "太快")).toMatchObject({error: {code: "rate_limited", message: "慢一點", status: 429, retry_after: 5}});

    // A path no handler takes is a failure of the test, on both sides.
    expect(await say(one, "?", "/v1/nowhere")).toMatchObject({error: {code: "fake_missing"}});
    expect(shared.failures).toEqual(["POST /v1/nowhere"]);
    const failures = (run: PageRun) => run.page.evaluate(() => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.failures);
    expect(await failures(one)).toEqual(["service request without a handler: POST /v1/nowhere"]);
    expect(await failures(two)).toEqual([]);
    for (const run of runs) {
      expect(run.errors).toEqual([]);
      await run.context.close();
    }
  });
});
