import {describe, expect, it, vi} from "vitest";
import {createBridge, type NativeBridge} from "../../src/bridge/bridge";
import {createAppInfoCache, pageLinks} from "../../src/host/app_info";
import type {AppInfo} from "../../src/host/contract";
import {createFakeHost} from "../fake-host/fake_host";
import {FakeClock} from "../support/fake_clock";

describe("the page's outside links", () => {
  it("keeps the build's links and makes the mail a mailto address", async () => {
    const fake = createFakeHost({links: {site: "https://tovalune.example", support_mail: "help@tovalune.example", discord: "https://discord.example/invite/x"}});
    const bridge = createBridge({host: fake.host, clock: new FakeClock()}) as NativeBridge;
    const cache = createAppInfoCache(() => bridge.appInfo());
    expect(await cache.links()).toEqual({
      site: "https://tovalune.example",
      discord: "https://discord.example/invite/x",
      support_mail: "mailto:help@tovalune.example",
    });
    expect((await cache.info())?.version).toBe("3.17.0");
    expect(fake.shellCalls.filter((c) => c.name === "app_info")).toHaveLength(1);
  });

  it("has none when the build has none", async () => {
    const fake = createFakeHost();
    const bridge = createBridge({host: fake.host, clock: new FakeClock()}) as NativeBridge;
    expect(await createAppInfoCache(() => bridge.appInfo()).links()).toEqual({});
  });

  it.each([
    ["site", "http://tovalune.example"],
    ["site", "https://u:p@tovalune.example"],
    ["threads", "https://threads.example:8443/x"],
    ["instagram", "https://instagram.example/x?ref=1"],
    ["listen_page", "javascript:alert(1)"],
    ["discord", 42],
    ["support_mail", "help@tovalune.example?subject=x"],
    ["support_mail", "help@tovalune.example\nBcc: x@y.example"],
    ["support_mail", "mailto:help@tovalune.example"],
  ])("drops %s = %j", (key, value) => {
    expect(pageLinks({[key]: value} as never)).toEqual({});
  });

  it("asks again after a failed answer", async () => {
    const ask = vi.fn<() => Promise<AppInfo>>().mockRejectedValueOnce("no shell").mockResolvedValue({daw_plugin: false, platform: "linux", updater: false, version: "1", youtube: false});
    const cache = createAppInfoCache(ask);
    expect(await cache.info()).toBeNull();
    expect((await cache.info())?.version).toBe("1");
    await cache.links();
    expect(ask).toHaveBeenCalledTimes(2);
  });
});
