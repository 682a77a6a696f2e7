// The seats in chromium with the fake host: the audience row over the map's
// top at scale 1 and 2 (faces by id, the user marked, a blocked listener left
// out, markup in a name staying text), the broadcast's paused note, and the
// stage-code dialog of a private room with its refusal and success.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, type PageRun} from "./harness";
import type {Listener} from "./seats/entry";

const served = browserHarness(entryFiles(join(__dirname, "seats/entry.ts")));

type Scope = {
  __seats: {
    enter(people: Listener[]): void;
    scene(): string;
    paused(paused: boolean): void;
    goOnStage(): Promise<void>;
    seated(): string | null;
    notice(): string | null;
  };
};

const MARKUP = "<img src=x onerror=alert(1)>貝斯";
const PEOPLE: Listener[] = [
  {id: 3, name: MARKUP, look: "h=3"},
  {id: 4, name: "小美"},
  {id: 5, name: "擋掉的人", blocked: true},
  {id: 6, name: "吉他手", seat: "player"},
  {id: 7, name: "Alexander the Listener"},
];

async function listening(width: number, height: number, scale = 1): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width, height, scale});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate((people) => (window as unknown as Scope).__seats.enter(people), PEOPLE);
  await run.page.waitForFunction(() => (window as unknown as Scope).__seats.scene() === "room");
  await run.page.locator("#audience-row").waitFor({state: "visible"});
  return run;
}

describe("the audience row in chromium", () => {
  it.each([
    ["1100", 1100, 820, 1],
    ["1920_dpr2", 1920, 1080, 2],
  ])("lines the listeners' faces along the map's top, names as text (%s)", async (name, width, height, scale) => {
    const run = await listening(width, height, scale);
    const faces = run.page.locator("#audience-row button");
    await run.page.waitForFunction(() => document.querySelectorAll("#audience-row button").length === 4);
    expect(await faces.evaluateAll((bs) => bs.map((b) => [b.getAttribute("aria-label"), b.classList.contains("me")]))).toEqual([
      ["阿明(觀眾)", true],
      [`${MARKUP}(觀眾)`, false],
      ["小美(觀眾)", false],
      ["Alexander the Listener(觀眾)", false],
    ]);
    expect(await run.page.locator("#audience-row img").count()).toBe(0);
    expect(await faces.nth(1).getAttribute("title")).toBe(MARKUP);
    // Over the map's top, as wide as the map, faces of the tile's size.
    const placed = await run.page.evaluate(() => {
      const row = document.getElementById("audience-row")!.getBoundingClientRect();
      const map = document.getElementById("game")!.getBoundingClientRect();
      const face = document.querySelector("#audience-row canvas")!.getBoundingClientRect();
      return {dx: Math.abs(row.left - map.left), dy: Math.abs(row.top - map.top), dw: Math.abs(row.width - map.width), face: face.width, size: getComputedStyle(document.getElementById("audience-row")!).getPropertyValue("--aud-size")};
    });
    expect([placed.dx < 1, placed.dy < 1, placed.dw < 1]).toEqual([true, true, true]);
    expect(`${placed.face}px`).toBe(placed.size.trim());
    expect(placed.face).toBeGreaterThanOrEqual(24);
    await run.screenshot(`seats_audience_row_${name}`);

    await run.page.evaluate(() => (window as unknown as Scope).__seats.paused(true));
    await run.page.locator("#live-notice").waitFor({state: "visible"});
    expect(await run.page.locator("#live-notice").textContent()).toBe("樂手都離開了，5 分鐘沒人回來就會結束");
    await run.screenshot(`seats_live_paused_${name}`);
    expect(run.errors).toEqual([]);
    await run.context.close();
    // Two screenshots of a 4K page on a loaded machine.
  }, 60_000);
});

describe("the stage-code dialog in chromium", () => {
  it("asks a private room's listener for the code, refuses a wrong one in the dialog and takes the right one", async () => {
    const run = await listening(1100, 820);
    const dialog = run.page.getByRole("dialog", {name: "輸入邀請碼上台"});
    await run.page.evaluate(() => void (window as unknown as Scope).__seats.goOnStage());
    await dialog.waitFor({state: "visible"});
    expect(await run.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("邀請碼");
    await run.page.keyboard.type("zzzzzz");
    await run.screenshot("seats_stage_code");
    await run.page.keyboard.press("Enter");
    await run.page.waitForFunction(() => document.querySelector(".stage-code-error")?.textContent === "邀請碼不對");
    await run.screenshot("seats_stage_code_wrong");
    await run.page.fill(".stage-code-input", "");
    await run.page.keyboard.type("kq7rtb");
    await run.page.click(".stage-code-go");
    await dialog.waitFor({state: "hidden"});
    await run.page.waitForFunction(() => (window as unknown as Scope).__seats.seated() === "player");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
