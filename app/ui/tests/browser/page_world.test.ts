// The world frame in the product's start, in chromium with the fake host:
// the lobby behind the hall drawn by the page's frame loop on the page's
// canvas, refitted on a resize, and a picture that does not load ending
// start-up on the failure box. The scene tests' script is the product's start
// with a read-only look at the world's scene.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "../scene/entry.ts")));

interface Scope {
  __tvInspect(): string;
  __TOVALUNE_FAKE__: {fake: {shellCalls: Array<{name: string; args: Record<string, unknown>}>; failures: string[]}};
}

async function open(options: {width?: number; height?: number; scale?: number; setup?: string} = {}): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width: options.width, height: options.height, scale: options.scale});
  await run.context.addInitScript({content: `(() => { const {fake} = window.__TOVALUNE_FAKE__; fake.preset.signedIn(); ${options.setup ?? ""} })();`});
  await run.page.goto(`${served.origin}/app/index.html`);
  return run;
}

/** The canvas's backing store and CSS size, and how many of its dots are the opaque colour (r, g, b). */
function canvasFill(run: PageRun, rgb: [number, number, number]) {
  return run.page.evaluate(([r, g, b]) => {
    const canvas = document.getElementById("game") as HTMLCanvasElement;
    const data = canvas.getContext("2d")!.getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] === r && data[i + 1] === g && data[i + 2] === b && data[i + 3] === 255) n++;
    const rect = canvas.getBoundingClientRect();
    return {back: [canvas.width, canvas.height], css: [rect.width, rect.height], dots: canvas.width * canvas.height, filled: n};
  }, rgb);
}

/** The lobby behind the hall: nobody in it, one fill of #1b1b22. */
const LOBBY: [number, number, number] = [0x1b, 0x1b, 0x22];

const headerHeight = (run: PageRun) => run.page.evaluate(() => document.querySelector("header")!.getBoundingClientRect().height);

describe("the world frame in the product", () => {
  it("boots to the lobby behind the hall: the frame loop fills the whole canvas, fitted to the window under the header", async () => {
    const run = await open();
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    const scene = await run.page.evaluate(() => JSON.parse((window as unknown as Scope).__tvInspect()).scene);
    expect(scene).toBe("lobby");
    // The canvas starts transparent: every dot opaque #1b1b22 is the frame's own drawing.
    await run.page.waitForFunction(() => {
      const c = document.getElementById("game") as HTMLCanvasElement;
      return c.getContext("2d")!.getImageData(c.width - 1, c.height - 1, 1, 1).data[3] === 255;
    });
    const header = await headerHeight(run);
    const fill = await canvasFill(run, LOBBY);
    expect(fill.back).toEqual([1280, 800 - header]);
    expect(fill.css).toEqual([1280, 800 - header]);
    expect(fill.filled).toBe(fill.dots);
    await run.screenshot("page_lobby");
    const fake = await run.page.evaluate(() => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.failures);
    expect(fake).toEqual([]);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it.each([
    ["a narrower window", 1, 900, 640],
    ["a taller window at twice the dots", 2, 1000, 900],
  ])("refits on a resize to %s, and the next frames fill the new canvas", async (_name, scale, width, height) => {
    const run = await open({scale});
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    await run.page.setViewportSize({width, height});
    const header = await headerHeight(run);
    const want = [width * scale, (height - header) * scale];
    await run.page.waitForFunction((want) => {
      const c = document.getElementById("game") as HTMLCanvasElement;
      return c.width === want[0] && c.height === want[1] && c.getContext("2d")!.getImageData(c.width - 1, c.height - 1, 1, 1).data[3] === 255;
    }, want);
    const fill = await canvasFill(run, LOBBY);
    expect(fill.css).toEqual([width, height - header]);
    expect(fill.filled).toBe(fill.dots);
    await run.screenshot(`page_lobby_${width}x${height}@${scale}`);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("ends start-up on the failure box with step page_error, naming the picture, when one picture does not load", async () => {
    // The fifth picture start-up asks for is given bytes that do not decode.
    const run = await open({
      setup: `
        const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
        let n = 0;
        Object.defineProperty(HTMLImageElement.prototype, "src", {
          configurable: true,
          get() { return src.get.call(this); },
          set(value) {
            if (String(value).startsWith("data:image/png") && ++n === 5) { this.dataset.broken = "1"; value = "data:image/png;base64,AAAA"; }
            src.set.call(this, value);
          },
        });`,
    });
    const box = run.page.locator("#startfail.show");
    await box.waitFor();
    expect(await run.page.locator("#boot-screen").isVisible()).toBe(false);
    const failed = await run.page.evaluate(() => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.shellCalls.filter((c) => c.name === "tv_boot_failed").map((c) => c.args));
    expect(failed).toHaveLength(1);
    expect(failed[0]!.step).toBe("page_error");
    // The picture's key, not its bytes.
    expect(String(failed[0]!.error)).toMatch(/^載入失敗:[a-z0-9-]+$/);
    expect(await box.innerText()).toContain(String(failed[0]!.error));
    // No frame loop: a few frames later the canvas is still as clear as start-up left it.
    await run.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect((await canvasFill(run, LOBBY)).filled).toBe(0);
    await run.screenshot("page_picture_failed");
    await run.context.close();
  });
});
