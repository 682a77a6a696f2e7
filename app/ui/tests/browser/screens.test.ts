// The start-up screens in chromium with the fake host: each one as the
// member sees it (a screenshot for a person) and its first words.
import {describe, expect, it} from "vitest";
import {browserHarness, embeddedFiles, type PageRun} from "./harness";

const served = browserHarness(embeddedFiles);

const LINKS = {site: "https://tovalune.example", support_mail: "help@tovalune.example"};

/** The page with the fake host set up by `setup` (run in the page before its script). */
async function open(setup: string): Promise<PageRun> {
  const run = await served.open({fakeHost: {links: LINKS}});
  await run.context.addInitScript({content: `(() => { const {fake, NEVER} = window.__TOVALUNE_FAKE__; ${setup} })();`});
  await run.page.goto(`${served.origin}/app/index.html`);
  return run;
}

describe("start-up screens", () => {
  it("an engine that did not start: its reason and log, the boot screen gone", async () => {
    const run = await open(`fake.startFailed("音訊引擎沒有起來:找不到 libopus", "/home/member/.local/share/tovalune/logs/Tovalune.log");`);
    const box = run.page.locator("#startfail.show");
    await box.waitFor();
    expect(await box.innerText()).toContain("音訊引擎沒有起來:找不到 libopus");
    expect(await run.page.locator(".startfail-switch").isVisible()).toBe(false);
    expect(await run.page.locator("#boot-screen").isVisible()).toBe(false);
    // No engine answers the login poll: its time-out must not replace the engine's reason.
    await run.page.clock.fastForward(16_000);
    await run.page.waitForTimeout(100);
    expect(await box.innerText()).toContain("音訊引擎沒有起來:找不到 libopus");
    expect(await box.innerText()).not.toContain("問登入狀態");
    await run.screenshot("screen_start_failure");
    await run.context.close();
  });

  it("a fatal engine event offers another interface", async () => {
    const run = await open(`fake.preset.signedIn();`);
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    await run.page.evaluate(() => (window as unknown as {__TOVALUNE_FAKE__: {fake: {send: {fatal(m: string): void}}}}).__TOVALUNE_FAKE__.fake.send.fatal("音訊裝置被拔掉了"));
    await run.page.locator(".startfail-switch").waitFor();
    await run.screenshot("screen_fatal");
    await run.context.close();
  });

  it("the slow audio hint", async () => {
    const run = await open(`fake.preset.signedIn(); fake.setState({phase: "running", device: ""});`);
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    await run.page.clock.fastForward(3500);
    await run.page.locator("#starthint.show").waitFor();
    expect(await run.page.locator("#starthint").innerText()).toBe("音訊還沒打開，請確認喇叭或耳機有接上");
    await run.screenshot("screen_start_hint");
    await run.context.close();
  });

  it("sign-in: the screen, then the address help after a click", async () => {
    const run = await open(`fake.signedOutProduction();`);
    await run.page.locator("#signin.show").waitFor();
    expect(await run.page.locator("#boot-screen").isVisible()).toBe(false);
    expect(await run.page.locator(".signin-lockdown").isVisible()).toBe(false);
    await run.screenshot("screen_sign_in");
    await run.page.getByText("用 Google 登入").click();
    await run.page.locator(".signin-help").waitFor();
    await run.page.getByText("複製登入網址").click();
    await run.page.getByText("已複製").waitFor();
    await run.screenshot("screen_sign_in_address");
    await run.context.close();
  });

  it("sign-in while the engine still reads the stored credentials", async () => {
    const run = await open(`fake.signedOutProduction({waiting: true});`);
    await run.page.locator("#signin.show").waitFor();
    expect(await run.page.locator(".signin-google").isVisible()).toBe(false);
    expect(await run.page.locator(".signin-waiting").isVisible()).toBe(true);
    await run.screenshot("screen_sign_in_waiting");
    await run.context.close();
  });

  it("a suspended account", async () => {
    const run = await open(`fake.preset.signedIn(); fake.setState({banned: true});`);
    await run.page.locator("#banned.show").waitFor();
    expect(await run.page.locator(".banned-text").innerText()).toBe("如有疑問,請寫信到 help@tovalune.example 申訴。");
    await run.screenshot("screen_banned");
    await run.context.close();
  });

  it("the forced update and the update check", async () => {
    const run = await open(
      `fake.preset.signedIn(); fake.setAppInfo({updater: true}); fake.shell.on("app_update_check", () => "3.18.0"); fake.shell.on("app_update_download", () => NEVER);`,
    );
    await run.page.locator("#boot-screen").waitFor({state: "hidden"});
    await run.page.evaluate(() => {
      const b = document.body.appendChild(document.createElement("button"));
      b.className = "app-update-check";
      b.textContent = "檢查更新";
      b.click();
    });
    await run.page.getByText("正在下載新版 3.18.0…").waitFor();
    await run.page.evaluate(() => (window as unknown as {__TOVALUNE_FAKE__: {fake: {send: {updateProgress(d: number, t: number): void}}}}).__TOVALUNE_FAKE__.fake.send.updateProgress(300, 1000));
    await run.screenshot("screen_update_check");
    await run.page.keyboard.press("Escape");
    await run.page.locator("#update-check.show").waitFor({state: "hidden"});
    await run.page.evaluate(() => (window as unknown as {__TOVALUNE_FAKE__: {fake: {setState(p: object): void}}}).__TOVALUNE_FAKE__.fake.setState({outdated: true}));
    await run.page.locator("#appupdate.show").waitFor();
    await run.screenshot("screen_update_forced");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
