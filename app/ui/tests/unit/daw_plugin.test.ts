// @vitest-environment jsdom
import {beforeEach, describe, expect, it} from "vitest";
import {createBridge, createPrototypeBridge, type Bridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {dawPlugin, OFFER_ID} from "../../src/daw/daw_area";
import {DAW_DEVICE, DAW_TEXTS, DawOffer} from "../../src/daw/daw_offer";
import {createAppInfoCache} from "../../src/host/app_info";
import {DAW_PLUGIN_ABSENT} from "../fake-host/block_commands";
import {createFakeHost, FakeError, NEVER} from "../fake-host/fake_host";
import type {Snapshot} from "../fake-host/snapshot";
import {FakeClock} from "../support/fake_clock";

const drain = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

beforeEach(() => {
  document.body = document.createElement("body");
});

function setup(options: {shell?: boolean; plugin?: boolean} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.setAppInfo({daw_plugin: options.plugin ?? true});
  const bridge: Bridge = options.shell === false ? createPrototypeBridge() : createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show: () => undefined, hide: () => undefined}, hints: () => ({countLoudness: () => undefined, updateEchoNotice: () => undefined})});
  const devices: unknown[] = [];
  fake.engine.on("device.set", (args) => {
    devices.push(args);
    return {};
  });
  let subscriptions = 0;
  const counted = {
    get state() {
      return store.state;
    },
    onStateChange: (listener: Parameters<PageState["onStateChange"]>[0]) => {
      subscriptions++;
      return store.onStateChange(listener);
    },
    pageRequest: (path: string, body?: unknown) => store.pageRequest(path, body),
  };
  const notices: string[] = [];
  const area = dawPlugin({
    doc: document,
    bridge,
    store: counted,
    appInfo: createAppInfoCache(() => (bridge.native ? bridge.appInfo() : Promise.reject(new Error("no shell")))),
    notice: (text) => void notices.push(text),
  });
  const banner = (): HTMLElement | null => document.getElementById(OFFER_ID);
  const shown = (): boolean => banner() !== null && !banner()!.hidden;
  /** The engine's state changes and the state loop reads it. */
  const engine = async (patch: Snapshot): Promise<void> => {
    fake.setState(patch);
    await store.pollState();
  };
  return {clock, fake, store, area, banner, shown, engine, notices, devices, subscriptions: () => subscriptions};
}

describe("the DAW plug-in's offer", () => {
  const on = {daw_offer: true};
  const off = {daw_offer: false};
  it.each<[string, Array<Record<string, unknown> | "dismiss">, boolean]>([
    ["offered", [on], true],
    ["not offered", [off], false],
    ["no state yet", [{}], false],
    ["turned down, still offered", [on, "dismiss", on], false],
    ["turned down, withdrawn, offered again", [on, "dismiss", off, on], true],
    ["while a switch runs", [{daw_offer: true, switching: DAW_DEVICE}], false],
    ["an empty switch text is no switch", [{daw_offer: true, switching: ""}], true],
    ["offered after the switch ended", [{daw_offer: true, switching: DAW_DEVICE}, {daw_offer: true, switching: null}], true],
    ["turned down, then a switch that ends still offering", [on, "dismiss", {daw_offer: true, switching: "x"}, on], false],
  ])("%s", (_name, steps, shown) => {
    const offer = new DawOffer();
    let now = false;
    for (const step of steps) {
      if (step === "dismiss") offer.dismiss();
      else now = offer.update(step);
    }
    expect(now).toBe(shown);
  });

  it("shows at every state change it applies to, and follows only once however often asked", async () => {
    const rig = setup();
    rig.fake.preset.signedIn();
    await rig.store.connectEngine();
    rig.area.follow();
    rig.area.follow();
    expect(rig.subscriptions()).toBe(1);
    expect(rig.banner()).toBeNull();
    await rig.engine({daw_offer: true});
    expect(rig.shown()).toBe(true);
    expect(rig.banner()!.textContent).toBe(DAW_TEXTS.offer + DAW_TEXTS.accept + DAW_TEXTS.decline);
    expect(document.querySelectorAll(`#${OFFER_ID}`)).toHaveLength(1);
    await rig.engine({switching: DAW_DEVICE});
    expect(rig.shown()).toBe(false);
    await rig.engine({switching: null});
    expect(rig.shown()).toBe(true);
  });

  it("switches to the plug-in on 改用 (no output, reported), and after 不用 returns only when offered anew", async () => {
    const rig = setup();
    rig.fake.preset.signedIn();
    await rig.store.connectEngine();
    rig.area.follow();
    await rig.engine({daw_offer: true});
    (rig.banner()!.querySelector(".daw-offer-accept") as HTMLButtonElement).click();
    expect(rig.shown()).toBe(false);
    await drain();
    expect(rig.devices).toEqual([{input: DAW_DEVICE}]);
    expect(rig.fake.analytics).toEqual([{name: "audio_setup_change", params: {what: "device"}}]);
    await rig.engine({daw_offer: true});
    expect(rig.shown()).toBe(false);

    await rig.engine({daw_offer: false});
    await rig.engine({daw_offer: true});
    expect(rig.shown()).toBe(true);
    (rig.banner()!.querySelector(".daw-offer-decline") as HTMLButtonElement).click();
    expect(rig.shown()).toBe(false);
    await rig.engine({daw_offer: true});
    expect(rig.shown()).toBe(false);
    await rig.engine({daw_offer: false});
    await rig.engine({daw_offer: true});
    expect(rig.shown()).toBe(true);
    expect(rig.devices).toHaveLength(1);
  });

  it("shows the engine's refusal of the switch as the notice", async () => {
    const rig = setup();
    rig.fake.preset.signedIn();
    await rig.store.connectEngine();
    rig.fake.engine.on("device.set", () => {
      throw new FakeError("failed", "打不開 DAW 外掛的連線");
    });
    rig.area.follow();
    await rig.engine({daw_offer: true});
    (rig.banner()!.querySelector(".daw-offer-accept") as HTMLButtonElement).click();
    await drain();
    expect(rig.notices).toEqual(["打不開 DAW 外掛的連線"]);
    expect(rig.shown()).toBe(false);
  });
});

describe("installing the DAW plug-in", () => {
  it.each([
    ["a program that carries it", {}, true],
    ["a program without it", {plugin: false}, false],
    ["no shell", {shell: false}, false],
  ])("is offered by %s", async (_name, options, installable) => {
    const rig = setup(options);
    rig.area.installable();
    await drain();
    expect(rig.area.installable()).toBe(installable);
  });

  it("says it installs, then on Linux how to load it, byte for byte; a second press waits for the same run", async () => {
    const rig = setup();
    let finish: () => void = () => undefined;
    rig.fake.shell.on("app_install_daw_plugin", () => new Promise<null>((resolve) => (finish = () => resolve(null))));
    const first = rig.area.install();
    const second = rig.area.install();
    expect(second).toBe(first);
    expect(rig.notices).toEqual(["安裝 DAW 外掛中…"]);
    finish();
    await first;
    expect(rig.fake.shellCalls.filter((c) => c.name === "app_install_daw_plugin")).toHaveLength(1);
    expect(rig.notices[1]).toBe(
      "DAW 外掛裝好了。重開 DAW,在 master 軌插上「Tova Lune」。外掛有 CLAP 與 VST3 兩種,Ardour、Qtractor 已測過,其他支援這兩種格式的 DAW 應該也能用。",
    );
    // Once done, another press installs again.
    const again = rig.area.install();
    finish();
    await again;
    expect(rig.fake.shellCalls.filter((c) => c.name === "app_install_daw_plugin")).toHaveLength(2);
  });

  it("names the shell's reason when it fails, and does nothing without the shell", async () => {
    const rig = setup();
    rig.fake.dawInstallError = DAW_PLUGIN_ABSENT;
    await rig.area.install();
    expect(rig.notices).toEqual(["安裝 DAW 外掛中…", "DAW 外掛沒裝好:這個版本沒有附 DAW 外掛"]);

    const none = setup({shell: false});
    await none.area.install();
    expect(none.notices).toEqual([]);
  });

  it("does not wait for ever on a shell that never answers", async () => {
    const rig = setup();
    rig.fake.shell.on("app_install_daw_plugin", () => NEVER);
    const run = rig.area.install();
    await drain();
    rig.clock.advance(30_000);
    await run;
    expect(rig.notices[1]?.startsWith("DAW 外掛沒裝好:")).toBe(true);
  });
});
