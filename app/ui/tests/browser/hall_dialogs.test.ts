// The hall's dialogs in chromium with the fake host: each dialog as the member
// sees it (screenshots for a person to judge), the open form laid out so that
// the arrows move among its buttons, its wait counting the engine's seconds
// and Escape cancelling it.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {browserHarness, entryFiles, type PageRun} from "./harness";

type Scope = {
  __hall: {ready: Promise<boolean>; open(kind: string): void; closeRoom(id: number, gm: boolean): void; community(): void; dialog(): string | null; form(): Record<string, unknown>};
  __TOVALUNE_FAKE__: {fake: {sent: Array<{cmd: string; args: unknown}>}};
};

const served = browserHarness(entryFiles(join(__dirname, "hall_dialogs/entry.ts")));

const LINKS = {discord: "https://tovalune.example/discord", threads: "https://tovalune.example/threads", instagram: "https://tovalune.example/instagram"};

/** The page with the fake host set up by `setup` (run in the page before its script). */
async function hall(setup: string, size: {width: number; height: number} = {width: 1280, height: 800}): Promise<PageRun> {
  const run = await served.open({fakeHost: {links: LINKS}, ...size});
  await run.context.addInitScript({content: `(() => { const {fake, FakeError, NEVER} = window.__TOVALUNE_FAKE__; fake.preset.signedIn("阿明"); ${setup} })();`});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.waitForFunction(() => (window as unknown as Scope).__hall !== undefined);
  await run.page.evaluate(() => (window as unknown as Scope).__hall.ready);
  await run.page.evaluate(() => document.fonts.ready);
  return run;
}

async function open(page: Page, kind: string): Promise<void> {
  await page.evaluate((k) => (window as unknown as Scope).__hall.open(k), kind);
  await page.clock.runFor(50);
}

const sent = (page: Page, cmd: string): Promise<number> =>
  page.evaluate((c) => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.sent.filter((s) => s.cmd === c).length, cmd);

const focusedPick = (page: Page): Promise<string | null> => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.pick ?? null);

describe("the hall dialogs in chromium", () => {
  it.each([
    [1280, 800],
    [800, 600],
  ])("the open form at %i × %i: seat figures drawn, one seat shown but not offered, the themes pictured", async (width, height) => {
    const run = await hall("", {width, height});
    await open(run.page, "open");
    const one = run.page.locator('[data-group="capacity"] [data-pick="1"]');
    expect(await one.isDisabled()).toBe(true);
    expect(await one.getAttribute("aria-label")).toBe("你");
    // Each seat canvas holds a figure (some dots not transparent), each shown theme a room.
    const painted = await run.page.evaluate(() =>
      Array.from(document.querySelectorAll<HTMLCanvasElement>(".hall-seat, .hall-pick-theme:not([hidden]) canvas")).map((c) => {
        const data = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i]! > 0) n++;
        return n > 0;
      }),
    );
    expect(painted.length).toBe(5 + 8);
    expect(painted.every(Boolean)).toBe(true);
    expect(await run.page.locator(".hall-pick-theme:not([hidden])").count()).toBe(8);
    expect(await run.page.evaluate(() => document.activeElement?.className)).toContain("hall-open-name");
    await run.page.keyboard.type("週五爵士即興");
    expect(await run.page.locator(".hall-open-count").innerText()).toBe("6 / 15");
    await run.screenshot(`hall_dialog_open_${width}x${height}`);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("the arrows move the focus among the buttons as they are laid out", async () => {
    const run = await hall("");
    await open(run.page, "open");
    // Down from the name field reaches the first row of choices below it; Left and Right stay with its caret.
    await run.page.keyboard.type("團練");
    await run.page.keyboard.press("ArrowLeft");
    expect(await run.page.evaluate(() => (document.activeElement as HTMLInputElement).selectionStart)).toBe(1);
    await run.page.keyboard.press("ArrowDown");
    expect(await run.page.evaluate(() => document.activeElement?.closest("[data-group]")?.getAttribute("data-group"))).toMatch(/^(capacity|hours)$/);
    await run.page.locator('[data-group="capacity"] [data-pick="3"]').focus();
    await run.page.keyboard.press("ArrowRight");
    expect(await focusedPick(run.page)).toBe("4");
    await run.page.keyboard.press("ArrowLeft");
    await run.page.keyboard.press("ArrowLeft");
    expect(await focusedPick(run.page)).toBe("2");
    // Space presses the focused button, as the hint line says.
    await run.page.keyboard.press("Space");
    expect((await run.page.evaluate(() => (window as unknown as Scope).__hall.form())).capacity).toBe(2);
    await run.context.close();
  });

  it("the opening turns the form into the preparation scene and Escape cancels it once, the dialog staying", async () => {
    const run = await hall("");
    await open(run.page, "open");
    await run.page.locator('[data-hall="do-open"]').click();
    await run.page.clock.runFor(3400);
    const box = run.page.locator(".hall-dialog-open");
    expect(await box.getAttribute("data-mode")).toBe("scene");
    expect(await run.page.locator(".hall-open-wait").isVisible()).toBe(false);
    expect(await run.page.locator(".prep-invite-label").innerText()).toBe("公開房");
    await run.page.keyboard.press("Escape");
    await run.page.clock.runFor(500);
    expect(await sent(run.page, "room.cancel_open")).toBe(1);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__hall.dialog())).toBe("open");
    expect(await box.getAttribute("data-mode")).toBe("form");
    expect(await run.page.locator(".hall-open-go").isVisible()).toBe(true);
    expect(await run.page.locator(".hall-dialog-open .hall-dialog-error").isVisible()).toBe(false);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("the preparation scene of a private room at 0.5, 8, 20 and 44 s: the room fills, the bar waits at 95 %", async () => {
    const run = await hall("");
    // Time moves only when this test says: a loaded machine sees the same
    // seconds. The pause lies far enough ahead that the page's clock, running
    // meanwhile, has not passed it yet.
    await run.page.clock.pauseAt(new Date((await run.page.evaluate(() => Date.now())) + 5000));
    await open(run.page, "open");
    await run.page.locator('[data-group="public"] [data-pick="0"]').click();
    await run.page.locator('[data-hall="do-open"]').click();
    const code = run.page.locator(".prep-invite-code");
    // The scene starts on the engine's first word of the opening: its time begins there.
    for (let i = 0; i < 60 && (await code.count()) === 0; i++) await run.page.clock.runFor(50);
    expect(await code.innerText()).toMatch(/^[A-HJ-NP-Z2-9]{6}$/);
    expect(await run.page.locator(".prep-sound").innerText()).toBe("♪ 音效：開");
    const labels = await run.page.locator(".prep-step").allInnerTexts();
    expect(labels[0]).toBe("開門");
    expect(labels.at(-1)).toBe("等團員");
    // Dots of the canvas that are not the dark before the lights.
    const lit = () =>
      run.page.evaluate(() => {
        const c = document.querySelector<HTMLCanvasElement>(".prep-canvas")!;
        const d = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i]! + d[i + 1]! + d[i + 2]! > 90) n++;
        return n / (c.width * c.height);
      });
    // Jumps of a quarter second: the engine's every second and the scene's frames, without every frame between.
    const at = async (seconds: number, ms: number): Promise<{lit: number; eta: string; fill: string; now: string}> => {
      for (let left = ms; left > 0; left -= 250) await run.page.clock.fastForward(Math.min(250, left));
      await run.page.clock.runFor(20);
      await run.screenshot(`prep_scene_${String(seconds).replace(".", "_")}s`);
      return {
        lit: await lit(),
        eta: await run.page.locator(".prep-eta").innerText(),
        fill: await run.page.locator(".prep-progress-fill").evaluate((e) => (e as HTMLElement).style.width),
        now: await run.page.locator(".prep-step.now").innerText(),
      };
    };
    const half = await at(0.5, 450);
    expect(half.lit).toBeLessThan(0.2);
    expect(half.now).toBe("開門");
    const eight = await at(8, 7500);
    expect(eight.now).toBe("開燈");
    const twenty = await at(20, 12000);
    expect(twenty.lit).toBeGreaterThan(0.5);
    expect(twenty.eta).toMatch(/^大約還要 2[4-6] 秒$/);
    const late = await at(44, 24000);
    expect([late.eta, late.now]).toEqual(["快好了…", "等團員"]);
    expect(parseInt(late.fill, 10)).toBeLessThanOrEqual(95);
    await run.page.locator(".prep-sound").click();
    expect(await run.page.locator(".prep-sound").innerText()).toBe("♪ 音效：關");
    // The arrows go among the scene's buttons only, never to the form's behind it.
    for (const key of ["ArrowDown", "ArrowDown", "ArrowLeft", "ArrowUp"]) {
      await run.page.keyboard.press(key);
      expect(await run.page.evaluate(() => document.activeElement?.className ?? "")).toMatch(/prep-|hall-dialog-x/);
    }
    // The scene's frame time: the page's clocks are the test's, so timed from here, over 200 frames,
    // each read back by one dot so that the canvas is drawn, not only recorded.
    const t0 = performance.now();
    await run.page.evaluate(() => {
      const hall = (window as unknown as {__hall: {frame(now: number): void}}).__hall;
      const g = document.querySelector<HTMLCanvasElement>(".prep-canvas")!.getContext("2d")!;
      for (let i = 0; i < 200; i++) {
        hall.frame(performance.now() + i * 16);
        g.getImageData(0, 0, 1, 1);
      }
    });
    console.log(`preparation scene: ${((performance.now() - t0) / 200).toFixed(3)} ms a frame`);
    expect(run.errors).toEqual([]);
    await run.context.close();
  }, 60_000);

  it("a refused opening, and the form without the engine", async () => {
    const refused = await hall(`fake.service.on("POST", "/v1/rooms", () => { throw new FakeError("no_studio_free", "", {status: 409}); });`);
    await open(refused.page, "open");
    await refused.page.locator('[data-hall="do-open"]').click();
    await refused.page.locator(".hall-dialog-open .hall-dialog-error").waitFor();
    expect(await refused.page.locator(".hall-dialog-open .hall-dialog-error").innerText()).toBe("練團室都有人用了,等一下再試。");
    await refused.screenshot("hall_dialog_open_refused");
    await refused.context.close();

    const bare = await hall(`delete fake.snapshot.mode;`);
    await open(bare.page, "open");
    expect(await bare.page.locator(".hall-open-name-group").isVisible()).toBe(false);
    expect(await bare.page.locator('[data-group="theme"]').isVisible()).toBe(false);
    expect(await bare.page.locator(".hall-open-summary").innerText()).toBe("5 人 · 2 小時");
    await bare.screenshot("hall_dialog_open_without_engine");
    await bare.context.close();
  });

  it("closing another's room is refused in the service's words; the sign-out and community dialogs", async () => {
    const run = await hall(`fake.service.openRoom(7, "ABC234", "acct-9"); fake.setState({account: {account_id: "acct-1", display_name: "阿明 <Ming>", gm: false, character: null, skin: []}});`);
    await run.page.evaluate(() => (window as unknown as Scope).__hall.closeRoom(7, false));
    await run.page.clock.runFor(50);
    await run.page.locator('[data-hall="do-close"]').click();
    await run.page.locator(".hall-dialog-close .hall-dialog-error").waitFor();
    expect(await run.page.locator(".hall-dialog-close .hall-dialog-error").innerText()).toBe("只有開房的人能關房");
    await run.screenshot("hall_dialog_close_refused");
    await run.page.keyboard.press("Escape");

    await open(run.page, "logout");
    expect(await run.page.locator(".hall-dialog-logout .hall-dialog-text").innerText()).toContain("這台電腦不會再記住你的 Google 帳號(阿明 <Ming>)");
    await run.screenshot("hall_dialog_logout");
    await run.page.keyboard.press("Escape");

    await run.page.evaluate(() => (window as unknown as Scope).__hall.community());
    await run.page.locator(".hall-dialog-community").waitFor();
    expect(await run.page.locator(".hall-community-link").count()).toBe(3);
    await run.screenshot("hall_dialog_community");
    // A click on the dim backdrop closes it.
    await run.page.mouse.click(5, 5);
    expect(await run.page.evaluate(() => (window as unknown as Scope).__hall.dialog())).toBeNull();
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
