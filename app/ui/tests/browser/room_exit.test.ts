// Leaving and closing the room and its cards in chromium with the fake host:
// the close box (asked, busy, refused in the service's words), the echo card
// with an interface and with a microphone, the AirDrop card on a Mac, the
// microphone's dots; every button inside its box, markup staying text.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, pixel, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "room_exit/entry.ts")));

type Scope = {
  __exit: {
    enter(others: Array<{id: number; name: string}>): void;
    scene(): string;
    echo(returns: number[] | null): void;
    mac(mode: string): void;
    refuseClose(message: string): void;
    holdReplies(held: boolean): void;
    notice(): string | null;
    mic(muted: boolean, scale: number): void;
  };
};

const OTHERS = [
  {id: 2, name: "<b>鼓手</b>"},
  {id: 3, name: "貝斯"},
];

async function inRoom(width: number, height: number, scale = 1, query = ""): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width, height, scale});
  await run.page.goto(`${served.origin}/app/index.html${query}`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate((others) => (window as unknown as Scope).__exit.enter(others), OTHERS);
  await run.page.waitForFunction(() => (window as unknown as Scope).__exit.scene() === "room");
  await run.page.locator(".sb-close").waitFor({state: "visible"});
  return run;
}

/** Every button of the box lies inside it, and its text inside the button. */
async function buttonsFit(run: PageRun, selector: string): Promise<string[]> {
  return run.page.evaluate((sel) => {
    const box = document.querySelector(sel)!.getBoundingClientRect();
    const out: string[] = [];
    for (const b of document.querySelectorAll<HTMLElement>(`${sel} button`)) {
      const r = b.getBoundingClientRect();
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) out.push(`${b.textContent} leaves the box`);
      if (b.scrollWidth > b.clientWidth + 1) out.push(`${b.textContent} outgrows its button`);
    }
    return out;
  }, selector);
}

describe("leaving and closing the room in chromium", () => {
  it.each([
    ["1100", 1100, 820, 1],
    ["1920_dpr2", 1920, 1080, 2],
  ])("asks before closing, keeps a refusal in the box as text, and closes to the hall (%s)", async (name, width, height, scale) => {
    const run = await inRoom(width, height, scale);
    const box = run.page.locator("#sb-confirm");
    await run.page.click(".sb-close");
    await box.waitFor({state: "visible"});
    expect(await run.page.evaluate(() => document.activeElement?.getAttribute("data-sb"))).toBe("close-cancel");
    expect(await buttonsFit(run, "#sb-confirm .sb-confirm-box")).toEqual([]);
    await run.screenshot(`exit_close_ask_${name}`);
    await run.page.evaluate(() => (window as unknown as Scope).__exit.refuseClose("<img src=x onerror=alert(1)>關不掉"));
    await run.page.click(".sb-confirm-go");
    await run.page.locator(".sb-confirm-error").waitFor({state: "visible"});
    expect(await run.page.locator(".sb-confirm-error").textContent()).toBe("<img src=x onerror=alert(1)>關不掉");
    expect(await run.page.locator("#sb-confirm img").count()).toBe(0);
    await run.screenshot(`exit_close_refused_${name}`);
    await run.page.keyboard.press("Escape");
    await box.waitFor({state: "hidden"});
    expect(await run.page.evaluate(() => (window as unknown as Scope).__exit.scene())).toBe("room");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("leaves once for a double click, reading 離開中… meanwhile", async () => {
    const run = await inRoom(1100, 820);
    await run.page.evaluate(() => (window as unknown as Scope).__exit.holdReplies(true));
    await run.page.dblclick(".sb-leave");
    await run.page.waitForFunction(() => document.querySelector(".sb-leave")?.textContent === "離開中…");
    expect(await run.page.locator(".sb-leave").isDisabled()).toBe(true);
    await run.page.evaluate(() => (window as unknown as Scope).__exit.holdReplies(false));
    await run.page.waitForFunction(() => (window as unknown as Scope).__exit.scene() !== "room", null, {timeout: 5000});
    const leaves = await run.page.evaluate(() => (window as unknown as {__TOVALUNE_FAKE__: {fake: {sent: Array<{cmd: string}>}}}).__TOVALUNE_FAKE__.fake.sent.filter((s) => s.cmd === "room.leave").length);
    expect(leaves).toBe(1);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});

describe("the room's cards in chromium", () => {
  it.each([
    ["1100", 1100, 820, 1],
    ["1920_dpr2", 1920, 1080, 2],
  ])("shows the echo card for an interface and a microphone, its buttons inside it, Escape for later (%s)", async (name, width, height, scale) => {
    const run = await inRoom(width, height, scale);
    const card = run.page.locator("#echo-card");
    await run.page.evaluate(() => (window as unknown as Scope).__exit.echo([3, 4]));
    await card.waitFor({state: "visible"});
    expect(await card.locator(".tv-card-body").textContent()).toBe("Input 3、Input 4 收到的聲音裡有團員的聲音(常見是介面開了 LOOPBACK)。關掉後按「恢復」。");
    expect(await run.page.evaluate(() => document.activeElement?.getAttribute("data-sb"))).toBe("echo-restore");
    expect(await buttonsFit(run, "#echo-card")).toEqual([]);
    await run.screenshot(`exit_echo_interface_${name}`);
    await run.page.keyboard.press("Escape");
    await card.waitFor({state: "hidden"});
    // The pause ends; the next, on a microphone, opens the card again.
    await run.page.evaluate(() => (window as unknown as {__TOVALUNE_FAKE__: {fake: {exit: {echoEnded(): void}}}}).__TOVALUNE_FAKE__.fake.exit.echoEnded());
    await run.page.waitForTimeout(400);
    await run.page.evaluate(() => (window as unknown as Scope).__exit.echo(null));
    await card.waitFor({state: "visible"});
    expect(await card.locator(".tv-card-go").textContent()).toBe("戴好了，恢復");
    expect(await buttonsFit(run, "#echo-card")).toEqual([]);
    await run.screenshot(`exit_echo_mic_${name}`);
    await run.page.click("#echo-card .tv-card-go");
    await card.waitFor({state: "hidden"});
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("shows the AirDrop card on a Mac on Wi-Fi with AirDrop on, and never on Linux", async () => {
    const mac = await inRoom(1100, 820, 1, "?platform=macos");
    await mac.page.evaluate(() => (window as unknown as Scope).__exit.mac("Everyone"));
    const card = mac.page.locator("#airdrop-card");
    await card.waitFor({state: "visible", timeout: 8000});
    expect(await buttonsFit(mac, "#airdrop-card")).toEqual([]);
    await mac.screenshot("exit_airdrop");
    await mac.page.click("#airdrop-card [data-sb=airdrop-never]");
    await card.waitFor({state: "hidden"});
    expect(await mac.page.evaluate(() => localStorage.getItem("tv-airdrop-tip-never"))).toBe("1");
    expect(mac.errors).toEqual([]);
    await mac.context.close();

    const linux = await inRoom(1100, 820);
    await linux.page.evaluate(() => (window as unknown as Scope).__exit.mac("Everyone"));
    await linux.page.waitForTimeout(1500);
    expect(await linux.page.locator("#airdrop-card").isHidden()).toBe(true);
    await linux.context.close();
  });

  it("draws the microphone's dots dark, or white with the cross when muted, leaving the rest clear", async () => {
    const run = await inRoom(1100, 820);
    const at = async (x: number, y: number) => pixel(run.page, x * 4 + 2, y * 4 + 2);
    await run.page.evaluate(() => (window as unknown as Scope).__exit.mic(false, 4));
    expect([await at(3, 0), await at(0, 0), await at(13, 5)]).toEqual([[0x48, 0x48, 0x3e], [255, 0, 0], [255, 0, 0]]);
    await run.page.evaluate(() => (window as unknown as Scope).__exit.mic(true, 4));
    expect([await at(3, 0), await at(0, 0), await at(13, 5), await at(11, 7), await at(12, 3)]).toEqual([[255, 255, 255], [255, 0, 0], [255, 255, 255], [255, 255, 255], [255, 0, 0]]);
    await run.context.close();
  });
});
