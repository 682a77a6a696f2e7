// @vitest-environment jsdom
// The set-up area on the page's own store, bridge and state loop with the
// fake engine: the hints counted by the loop, and a device switch whose
// banner the loop takes down once the engine has switched.
import {beforeEach, describe, expect, it} from "vitest";
import {AREAS, type Deps, type Scenes} from "../../src/areas";
import {createAudioSetup, pageSetupDeps, type AudioSetupArea} from "../../src/audio-ui/audio_setup_area";
import {createBridge} from "../../src/bridge/bridge";
import {BANNER_ID} from "../../src/core/banner";
import {SWITCHING_TEXT} from "../../src/core/state";
import {createStorage} from "../../src/core/storage";
import {assemblePage} from "../../src/page";
import {closePanel, currentDevice, installDevice, openPanel} from "../../src/panels/panels";
import {DEVICE_LISTS} from "../fake-host/device_commands";
import {createFakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";
import {inertDeviceDeps} from "../support/inert_device";

beforeEach(() => {
  document.body = document.createElement("body");
});

async function page() {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.signedIn();
  fake.devices.use("Scarlett 2i2 USB", DEVICE_LISTS.jack);
  const notices: string[] = [];
  let deps: Deps | null = null;
  const bridge = createBridge({host: fake.host, clock, motion: () => deps!.area("motion")});
  deps = assemblePage({bridge, clock, storage: createStorage(() => window.localStorage), win: window}, {
    ...AREAS,
    scenes: () => ({switchScene: () => undefined, releaseWalkKeys: () => undefined}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
    // jsdom has no canvas to measure the font with.
    audioSetup: (d) => createAudioSetup(d, {...pageSetupDeps(d), textWidth: (text, scale) => [...text].length * 6 * scale}),
  });
  installDevice(inertDeviceDeps(clock));
  await deps.store.connectEngine();
  deps.area("audioSetup").register();
  /** One state-loop run (300 ms on) with its replies. */
  const loop = async (): Promise<void> => {
    clock.advance(300);
    for (let i = 0; i < 4; i++) await settle();
  };
  return {clock, fake, deps, notices, loop};
}

describe("the set-up area on the page", () => {
  it("the state loop counts the hints: a loud unsent channel is hinted after five reads", async () => {
    const {fake, deps, loop} = await page();
    fake.meters({input_levels: [-50, -12]});
    for (let i = 0; i < 5; i++) await loop();
    const hints = deps.area("inputHints");
    expect(hints.currentHint()).toBe(2);
    expect(hints.currentHintText()?.text).toBe("Input 2 跟 Input 1 一起有聲音:是左右聲道嗎?");
    hints.dismissHint();
    for (let i = 0; i < 6; i++) await loop();
    expect(hints.currentHint()).toBeNull();
  });

  it("a switch closes the dialog and shows the banner until the engine has switched, then the loop takes it down", async () => {
    const {fake, deps, loop} = await page();
    openPanel("setup");
    const device = currentDevice()!;
    device.layout();
    for (let i = 0; i < 4; i++) await settle();
    (deps.area("audioSetup") as AudioSetupArea).dialogs.choose("input", "JACK\tUMC1820");
    device.layout();
    const apply = device.controls.find((c) => c.id === "apply");
    expect(apply?.kind).toBe("press");
    (apply as {onPress(): void}).onPress();
    // The engine's answer (and the state read after it) before the loop's next run.
    for (let i = 0; i < 4; i++) await settle();
    const banner = (): string | null => {
      const el = document.getElementById(BANNER_ID);
      return el !== null && el.style.display !== "none" ? el.textContent : null;
    };
    expect(device.kind).toBeNull();
    expect(banner()).toBe(SWITCHING_TEXT);
    expect(deps.store.switchShown).toBe(true);
    await loop();
    expect(fake.snapshot.switching).toBe("UMC1820");
    expect(banner()).toBe(SWITCHING_TEXT);
    await loop();
    expect(banner()).toBeNull();
    expect(deps.store.switchShown).toBe(false);
    expect(deps.store.state?.device).toBe("UMC1820");
    closePanel();
  });
});
