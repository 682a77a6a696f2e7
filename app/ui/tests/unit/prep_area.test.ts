// @vitest-environment jsdom
// The preparation scene's buttons: the invite code copied through the bridge
// ("已複製" for 1500 ms, a failure only logged) and the sound toggle's label.
import {beforeEach, describe, expect, it} from "vitest";
import type {Deps} from "../../src/areas";
import {createStorage} from "../../src/core/storage";
import {createPrepScene} from "../../src/hall/prep_area";
import {FakeClock, settle} from "../support/fake_clock";

beforeEach(() => localStorage.clear());

function rig(copy: (text: string) => Promise<unknown>) {
  const clock = new FakeClock();
  const logs: Array<[string, unknown]> = [];
  const copied: string[] = [];
  const bridge = {
    native: true,
    logError: (tag: string, e: unknown) => void logs.push([tag, e]),
    copyText: (text: string) => {
      copied.push(text);
      return copy(text);
    },
  };
  const deps = {bridge, clock, win: window, storage: createStorage(() => localStorage)} as unknown as Deps;
  const area = createPrepScene(deps, {makeAudio: () => null});
  const button = document.createElement("button");
  button.dataset.code = "KQ7RTB";
  button.textContent = "複製";
  return {clock, logs, copied, area, button};
}

describe("the scene's buttons", () => {
  it("copies the code with the bridge and says so for 1500 ms", async () => {
    const r = rig(async () => undefined);
    r.area.action("copy-code", r.button);
    await settle();
    expect([r.copied, r.button.textContent, r.logs]).toEqual([["KQ7RTB"], "已複製", []]);
    r.clock.advance(1499);
    expect(r.button.textContent).toBe("已複製");
    r.clock.advance(1);
    expect(r.button.textContent).toBe("複製");
  });

  it("a failed copy is logged and nothing is shown", async () => {
    const r = rig(async () => {
      throw new Error("clipboard refused");
    });
    r.area.action("copy-code", r.button);
    await settle();
    r.clock.advance(2000);
    expect([r.button.textContent, r.logs.map(([tag, e]) => [tag, (e as Error).message])]).toEqual(["複製", [["複製邀請碼", "clipboard refused"]]]);
  });

  it("toggles the sound, kept across pages", () => {
    const r = rig(async () => undefined);
    expect(r.area.sound.on).toBe(true);
    r.area.action("toggle-sound", r.button);
    expect([r.area.sound.on, localStorage.getItem("tv-opening-sound")]).toEqual([false, "off"]);
    expect(createPrepScene({bridge: {logError: () => undefined}, clock: r.clock, win: window, storage: createStorage(() => localStorage)} as unknown as Deps).sound.on).toBe(false);
  });
});
