import {readFileSync} from "node:fs";
import {join} from "node:path";
import semver from "semver";
import {describe, expect, it} from "vitest";
import {AREAS, createRegistry, placeholder, type Deps} from "../../src/areas";
import {createBridge, type NativeBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import {assemblePage} from "../../src/page";
import {createFakeHost, FakeService} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

const UI = join(__dirname, "../..");

function page(service?: FakeService) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock, service});
  let deps: Deps | null = null;
  const bridge = createBridge({host: fake.host, clock, motion: () => deps!.area("motion")});
  deps = assemblePage({bridge, clock, storage: createStorage(() => null), win: {} as Window});
  return {clock, fake, bridge: bridge as NativeBridge, deps};
}

describe("areas", () => {
  it("logs a placeholder once per operation and answers its neutral value", async () => {
    const {fake, deps} = page();
    const header = placeholder<{refreshHeader(): void}>("header", {refreshHeader: () => undefined}, deps);
    header.refreshHeader();
    header.refreshHeader();
    fake.setState({name: "x"});
    fake.meters();
    await settle();
    expect(fake.pageLog).toEqual(["還沒做好:header.refreshHeader"]);
    expect(deps.area("motion").sampler.lastSample).toMatchObject({name: "x"});
    const counter = placeholder<{count(): number; name(): string}>("x", {count: () => 0, name: () => ""}, deps);
    expect([counter.count(), counter.count(), counter.name()]).toEqual([0, 0, ""]);
    await settle();
    expect(fake.pageLog.slice(1)).toEqual(["還沒做好:x.count", "還沒做好:x.name"]);
  });

  it("makes each area once, on first use, and names an area that needs itself", () => {
    const {deps} = page();
    expect(deps.area("motion")).toBe(deps.area("motion"));
    const looped = createRegistry(deps, {...AREAS, startup: (d) => d.area("startup")});
    expect(() => looped.area("startup")).toThrow(/startup/);
  });
});

describe("one service for two pages", () => {
  it("publishes into both members' events, each page through its own engine", async () => {
    const service = new FakeService();
    const one = page(service);
    const two = page(service);
    expect([one.fake.member, two.fake.member]).toEqual([1, 2]);
    service.on("POST", "/v1/lobby/messages", (request) => {
      service.publish("lobby_chat", {messages: [request.body as never]});
      return {};
    });
    await one.bridge.apiCall("POST", "/v1/lobby/messages", {body: {text: "嗨"}});
    await settle();
    const seen = (await two.bridge.api("/api/state")) as {events: Record<string, unknown>};
    expect(seen.events.lobby_chat).toEqual({messages: [{text: "嗨"}]});
    const calls = (p: ReturnType<typeof page>) => p.fake.sent.filter((s) => s.cmd === "api.call").length;
    expect([calls(one), calls(two)]).toEqual([1, 0]);
  });
});

describe("the tools", () => {
  it("all admit Debian 12's node 18.20.4", () => {
    const lock = JSON.parse(readFileSync(join(UI, "package-lock.json"), "utf8")) as {packages: Record<string, {engines?: {node?: string}; optional?: boolean}>};
    const refusing = Object.entries(lock.packages)
      .filter(([, p]) => typeof p.engines?.node === "string" && !semver.satisfies("18.20.4", p.engines.node))
      .map(([name, p]) => `${name}: ${p.engines!.node}`);
    expect(refusing).toEqual([]);
    expect(Object.keys(lock.packages).length).toBeGreaterThan(10);
  });
});

describe("the built script", () => {
  const build = process.env.PAGE_BUILD_DIR;
  it.skipIf(!build)("carries no test hooks or fake host", () => {
    const script = readFileSync(join(build!, "app.min.js"), "utf8");
    expect(script.length).toBeGreaterThan(1000);
    for (const marker of ["__tvInspect", "__tvReadState", "__tvAppInfo", "__tvSignIn", "__tvEngine", "__tvWorld", "__tvFree", "__TOVALUNE_FAKE__", "fake_missing", "FakeHost"]) expect(script).not.toContain(marker);
    expect(script).toContain("__TOVALUNE_HOST__");
  });
});
