// Start-up's last resort in chromium: an engine that did not start while the
// failure screens' module is missing still leaves words on the page canvas,
// in red at (20, 40) in the canvas's own units (the display scale applied),
// and the boot page's own failure screen says why.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "startup/no_failure_screens.ts")));

/** Red dots (#f66, anti-aliased) of the canvas's backing store in the box from (x0, y0) to (x1, y1). */
function redDotsIn(box: number[]): number {
  const canvas = document.getElementById("game") as HTMLCanvasElement;
  const [x0 = 0, y0 = 0, x1 = 0, y1 = 0] = box;
  const data = canvas.getContext("2d")!.getImageData(x0, y0, x1 - x0, y1 - y0).data;
  let red = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3]! > 128 && data[i]! > 200 && data[i + 1]! < 160 && data[i + 2]! < 160) ++red;
  }
  return red;
}

describe("start-up without its failure screens", () => {
  it.each([1, 2])("paints the red words from (20, 40) of the canvas at display scale %i", async (scale) => {
    const run = await served.open({fakeHost: true, scale});
    await run.context.addInitScript({content: `window.__TOVALUNE_FAKE__.fake.startFailed("音訊引擎沒有起來", "/tmp/Tovalune.log");`});
    await run.page.goto(`${served.origin}/app/index.html`);
    // The 16 px words stand on the line y = 40 and begin at x = 20.
    const words = [20 * scale, 26 * scale, 120 * scale, 42 * scale];
    await run.page.waitForFunction(redDotsIn, words);
    expect(await run.page.evaluate(redDotsIn, words)).toBeGreaterThan(20 * scale * scale);
    // Nothing red above the line's top or left of its start.
    expect(await run.page.evaluate(redDotsIn, [0, 0, 20 * scale, 60 * scale])).toBe(0);
    expect(await run.page.evaluate(redDotsIn, [0, 0, 200 * scale, 22 * scale])).toBe(0);
    // The boot screen over the canvas gives way at once to the boot page's own
    // failure screen, with the reason, told to the shell once.
    const screen = run.page.locator("#boot-screen");
    expect(await screen.innerText()).toContain("Tova Lune 開不起來");
    expect(await screen.innerText()).toContain("the failure screens' module did not load");
    const reports = await run.page.evaluate(() =>
      (window as unknown as {__TOVALUNE_FAKE__: {fake: {shellCalls: Array<{name: string; args: {step?: string}}>}}}).__TOVALUNE_FAKE__.fake.shellCalls
        .filter((c) => c.name === "tv_boot_failed")
        .map((c) => c.args.step),
    );
    expect(reports).toEqual(["page_error"]);
    await run.screenshot(`startup_no_failure_screens_x${scale}`);
    // The missing module's throw is the one error: start-up caught it and painted.
    expect(run.errors.filter((e) => !e.includes("failure screens' module"))).toEqual([]);
    await run.context.close();
  });
});
