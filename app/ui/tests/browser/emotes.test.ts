// The emotes in chromium with the fake host: the own glow stick from the key
// beside another member's clap (the second bubble moved aside, not over the
// first), and under reduced motion the still pose, each as a musician sees it.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "emotes/entry.ts")));

type Scope = {
  __emotes: {
    enter(others: Array<{id: number; name: string; at?: {x: number; y: number; d: string}}>): void;
    ready(count: number): boolean;
    player(): {x: number; y: number} | null;
    emote(id: number, kind: string): void;
    look(): string;
  };
};

interface Look {
  own: string | null;
  others: Array<string | null>;
  sent: string[];
  reported: Array<Record<string, unknown>>;
}

async function inRoom(reducedMotion: "reduce" | "no-preference", scale = 1): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width: 1100, height: 820, scale, reducedMotion});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  // The own figure starts at the room's spawn (8, 8); the drummer stands beside it.
  await run.page.evaluate(() => (window as unknown as Scope).__emotes.enter([{id: 2, name: "<b>鼓手</b>", at: {x: 9, y: 8, d: "down"}}]));
  await run.page.waitForFunction(() => (window as unknown as Scope).__emotes.ready(1));
  return run;
}

const look = async (run: PageRun): Promise<Look> => JSON.parse(await run.page.evaluate(() => (window as unknown as Scope).__emotes.look())) as Look;

describe("emotes in chromium", () => {
  it.each([
    ["1100", 1],
    ["1100_dpr2", 2],
  ])("the own glow stick from the key and the neighbour's clap side by side (%s)", async (name, scale) => {
    const run = await inRoom("no-preference", scale);
    await run.page.keyboard.press("Digit1");
    await run.page.evaluate(() => (window as unknown as Scope).__emotes.emote(2, "clap"));
    // Both bubbles fully open.
    await run.page.clock.runFor(300);
    const now = await look(run);
    expect([now.own, now.others]).toEqual(["stick", ["clap"]]);
    expect(now.sent).toEqual(["stick"]);
    expect(now.reported).toEqual([{kind: "stick", seat: "player", from: "key"}]);
    await run.screenshot(`emotes_side_by_side_${name}`);
    // The clap ends after 2 s, the glow stick after 5 s.
    await run.page.clock.runFor(2000);
    expect((await look(run)).others).toEqual([null]);
    await run.page.clock.runFor(3000);
    expect((await look(run)).own).toBeNull();
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("holds the glow stick's still pose in an open bubble under reduced motion", async () => {
    const run = await inRoom("reduce");
    await run.page.keyboard.press("Digit1");
    await run.page.clock.runFor(50);
    await run.screenshot("emotes_reduced_motion_start");
    await run.page.clock.runFor(3500);
    expect((await look(run)).own).toBe("stick");
    await run.screenshot("emotes_reduced_motion_end");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
