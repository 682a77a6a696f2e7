// The recording bar and its settings panel in chromium with the fake host:
// the bar in each phase, the panel at a large and a small window, what the
// member's name or the engine's error holds staying text.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {ARTIFACTS, browserHarness, entryFiles, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "record/entry.ts")));

type Scope = {__record: {enter(): void; scene(): string; phase(r: unknown): void; folder(p: string | null): void; open(): void; close(): void; isOpen(): boolean; start(): Promise<void>; refuse(t: string | null): void}};

async function inRoom(width: number, height: number): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width, height});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate(() => (window as unknown as Scope).__record.enter());
  await run.page.waitForFunction(() => (window as unknown as Scope).__record.scene() === "room");
  await run.page.locator(".record-bar").waitFor({state: "visible"});
  return run;
}

const take = {seconds: 3725, bytes: 12_345_678, folder: "/home/member/錄音/2026-11-08 20.15.03", tracks: 5, dropped: 0, own_glitches: 0, error: null};

describe("the recording bar and settings in chromium", () => {
  it("shows the bar in each phase", async () => {
    const run = await inRoom(1280, 800);
    const bar = run.page.locator(".record-bar");
    const phases: Array<[string, unknown, string, string]> = [
      ["idle", null, "錄音", "● 開始"],
      ["recording", {...take, phase: "recording"}, "錄音中", "■ 停止"],
      ["stopping", {...take, phase: "stopping"}, "存檔中", "■ 停止"],
      ["saved", {...take, phase: "saved"}, "已儲存", "開啟資料夾"],
      ["error", {...take, phase: "error", error: "<img src=x onerror=alert(1)>寫不進去"}, "錄音中止", "查看檔案"],
    ];
    for (const [name, recording, label, main] of phases) {
      await run.page.evaluate((r) => (window as unknown as Scope).__record.phase(r as never), recording);
      await run.page.waitForFunction((l) => document.querySelector(".rec-label")?.textContent === l, label);
      expect(await bar.locator(".rec-main").textContent()).toBe(main);
      await bar.screenshot({path: join(ARTIFACTS, `record_bar_${name}.png`)});
    }
    expect(await bar.locator(".rec-note").textContent()).toBe("<img src=x onerror=alert(1)>寫不進去 · 已錄好的檔案已保留");
    expect(await run.page.locator(".record-bar img").count()).toBe(0);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it.each([
    ["large", 1920, 1080, "24px", "48px"],
    ["small", 1100, 720, "18px", "36px"],
  ])("lays the panel out %s over the room map", async (name, width, height, font, avatar) => {
    const run = await inRoom(width, height);
    await run.page.evaluate(() => (window as unknown as Scope).__record.folder("/home/member/<i>錄音</i>"));
    await run.page.click(".rec-side");
    const panel = run.page.locator("#record-panel");
    await panel.waitFor({state: "visible"});
    await run.page.waitForFunction(() => document.querySelector(".rp-path")?.textContent === "/home/member/<i>錄音</i>");
    expect(await panel.evaluate((el) => [el.style.getPropertyValue("--rp-font"), el.style.getPropertyValue("--rp-avatar")])).toEqual([font, avatar]);
    expect(await panel.locator(".rp-rows .rp-name").allTextContents()).toEqual(["阿明(我)", "小鼓手阿二", "<b>貝斯</b>", "keys"]);
    expect(await panel.locator("i, b").count()).toBe(0);
    // Inside the room map, not over the strip under it.
    const box = (await panel.boundingBox())!;
    const canvas = (await run.page.locator("#game").boundingBox())!;
    expect(box.x).toBeGreaterThanOrEqual(canvas.x - 1);
    expect(box.x + box.width).toBeLessThanOrEqual(canvas.x + canvas.width + 1);
    await run.screenshot(`record_panel_${name}`);
    // A refused start shows its reason in the panel and as the notice.
    await run.page.evaluate(() => (window as unknown as Scope).__record.refuse("建不了錄音資料夾 /home/member/<i>錄音</i>:Permission denied"));
    await run.page.evaluate(() => (window as unknown as Scope).__record.start());
    await run.page.waitForFunction(() => [...document.querySelectorAll(".rp-detail")].some((d) => d.textContent?.startsWith("建不了")));
    if (name === "small") await run.screenshot("record_panel_refused");
    await run.page.keyboard.press("Escape");
    expect(await run.page.evaluate(() => (window as unknown as Scope).__record.isOpen())).toBe(false);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
