// The invite-code and entry dialogs in chromium with the fake host: a chat
// line pasted into the invite-code dialog leads to the room's entry dialog,
// the usage report goes once per dialog, the test tone's refusal clears on a
// success, a room's name with markup stays text; screenshots of both dialogs
// and of the open form with its audio block, for a person to judge.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import type {Page} from "playwright-core";
import {browserHarness, entryFiles, type PageRun} from "./harness";

type Scope = {
  __entry: {ready: Promise<boolean>; open(kind: string): void; openEntry(card: unknown, from: string, options?: unknown): void; dialog(): string | null};
  __TOVALUNE_FAKE__: {
    fake: {
      sent: Array<{cmd: string; args: unknown}>;
      analytics: Array<{name: string; params: Record<string, unknown>}>;
      setState(patch: Record<string, unknown>): void;
      preset: {gm(): void};
      service: {rooms: Map<number, {closed: boolean}>};
    };
  };
};

const served = browserHarness(entryFiles(join(__dirname, "hall_dialogs/entry.ts")));

const NAME = '<img src=x onerror="document.title=1"><b>週五</b>爵士';

/** The page with member 2's rooms 7 (public, live, its name marked up) and 8 (private, closed later); `setup` runs in the page first. */
async function hall(setup = ""): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width: 1280, height: 800});
  await run.context.addInitScript({
    content: `(() => {
      const {fake} = window.__TOVALUNE_FAKE__;
      fake.preset.signedIn("阿明");
      fake.setState({device: "USB Audio", audio: {backend: "JACK"}, inputs: [1], input_levels: [-70], returns: [], net: "wifi", device_latency_ms: [2.7, 2.7]});
      fake.service.openRoom(7, "KQ7RTB", "acct-2").opened = {capacity: 4, public: true, name: ${JSON.stringify(NAME)}};
      fake.service.openRoom(8, "HM4PQ2", "acct-2").opened = {capacity: 3, public: false};
      ${setup}
    })();`,
  });
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.waitForFunction(() => (window as unknown as Scope).__entry !== undefined);
  await run.page.evaluate(() => (window as unknown as Scope).__entry.ready);
  await run.page.evaluate(() => document.fonts.ready);
  return run;
}

const reports = (page: Page): Promise<Array<Record<string, unknown>>> =>
  page.evaluate(() => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.analytics.filter((a) => a.name === "room_entry").map((a) => a.params));

async function paste(page: Page, text: string): Promise<void> {
  await page.evaluate((t) => {
    const data = new DataTransfer();
    data.setData("text/plain", t);
    document.body.dispatchEvent(new ClipboardEvent("paste", {clipboardData: data, bubbles: true, cancelable: true}));
  }, text);
  await page.clock.runFor(50);
}

async function openEntry(page: Page, card: Record<string, unknown>, from: string, options: Record<string, unknown> = {}): Promise<void> {
  await page.evaluate(([c, f, o]) => (window as unknown as Scope).__entry.openEntry(c, f as string, o), [card, from, options] as const);
  await page.clock.runFor(50);
}

describe("the entry dialogs in chromium", () => {
  it("a pasted chat line finds the room and opens its entry dialog, the room's name as text", async () => {
    const run = await hall();
    await run.page.evaluate(() => (window as unknown as Scope).__entry.open("join"));
    await run.page.clock.runFor(50);
    await paste(run.page, "阿明:今晚來練團!邀請碼 kq7rtb,八點見");
    expect(await run.page.locator(".hall-dialog-join .entry-code-box").allInnerTexts()).toEqual(["K", "Q", "7", "R", "T", "B"]);
    await run.screenshot("entry_dialog_join");
    await run.page.keyboard.press("Enter");
    await run.page.clock.runFor(100);
    await run.page.locator(".hall-dialog-entry").waitFor();
    expect(await run.page.evaluate(() => (window as unknown as Scope).__entry.dialog())).toBe("entry");
    expect(await run.page.locator("#hall-dialog-entry-title").textContent()).toBe(NAME);
    expect(await run.page.locator(".hall-dialog-entry img:not(.entry-seat-icon), .hall-dialog-entry b").count()).toBe(0);
    expect(await run.page.title()).not.toBe("1");
    expect(await run.page.locator('.hall-dialog-entry [data-seat="player"]').getAttribute("aria-checked")).toBe("true");
    // The player's audio block: the device line, latency and the Wi-Fi warning; silence is warned of after 5 s.
    await run.page.clock.runFor(5100);
    expect(await run.page.locator('.hall-dialog-entry [data-warn="wifi"]').textContent()).toContain("Wi-Fi");
    expect(await run.page.locator('.hall-dialog-entry [data-warn="silent"]').isVisible()).toBe(true);
    expect(await run.page.locator(".hall-dialog-entry .entry-latency").textContent()).toBe("5.4 ms");
    await run.screenshot("entry_dialog_player");
    await run.page.keyboard.press("Enter");
    await run.page.clock.runFor(100);
    expect(await reports(run.page)).toEqual([{from: "code", seat: "player", ok: true, muted: true, warn: "silent", tone: false}]);
    const joins = await run.page.evaluate(() => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.sent.filter((s) => s.cmd === "room.join").map((s) => s.args));
    expect(joins).toEqual([{code: "KQ7RTB", muted: true}]);
    expect(run.errors).toEqual([]);
  });

  it("reports room_entry once per dialog: entering, cancelling, and a failed entry then a cancel", async () => {
    const run = await hall();
    const card = {id: 8, code: "HM4PQ2", owner_name: "member2", capacity: 3, people: 1};
    await openEntry(run.page, card, "list");
    await run.page.locator('.hall-dialog-entry [data-hall="do-entry"]').click();
    await run.page.clock.runFor(100);
    // A GM sees all four seats and has the GM seat chosen for a card with its code.
    await run.page.evaluate(() => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.preset.gm());
    await run.page.clock.runFor(400);
    await openEntry(run.page, {...card, live: true, audience: 2, foh_for_me: true}, "list");
    expect(await run.page.locator('.hall-dialog-entry [data-seat][aria-checked="true"]').getAttribute("data-seat")).toBe("gm");
    expect(await run.page.locator(".hall-dialog-entry [data-seat]:not([hidden]):not([disabled])").count()).toBe(4);
    await run.screenshot("entry_dialog_seats");
    await run.page.keyboard.press("Escape");
    await run.page.clock.runFor(100);
    await run.page.evaluate(() => void ((window as unknown as Scope).__TOVALUNE_FAKE__.fake.service.rooms.get(8)!.closed = true));
    await openEntry(run.page, card, "list");
    await run.page.locator('.hall-dialog-entry [data-hall="do-entry"]').click();
    await run.page.clock.runFor(100);
    await run.page.locator(".hall-dialog-entry .hall-dialog-error").waitFor();
    expect(await run.page.locator(".hall-dialog-entry .hall-dialog-error").textContent()).toBe("這間練團室已經關了。");
    await run.page.keyboard.press("Escape");
    await run.page.clock.runFor(100);
    expect((await reports(run.page)).map((r) => [r.seat, r.ok])).toEqual([
      ["player", true],
      ["gm", false],
      ["gm", true],
    ]);
    expect(run.errors).toEqual([]);
  });

  it("clears the test tone's refusal once a later try succeeds, and shows the short block in the open form", async () => {
    const run = await hall(`fake.setState({device: ""});`);
    await openEntry(run.page, {id: 7, code: "KQ7RTB", owner_name: "member2", capacity: 4, people: 1}, "list");
    await run.page.locator('.hall-dialog-entry [data-hall="entry-tone"]').click();
    await run.page.clock.runFor(100);
    expect(await run.page.locator(".hall-dialog-entry .entry-tone-msg").textContent()).toBe("錄音介面還沒打開,放不了測試音");
    await run.screenshot("entry_dialog_no_audio");
    await run.page.evaluate(() => (window as unknown as Scope).__TOVALUNE_FAKE__.fake.setState({device: "USB Audio"}));
    await run.page.clock.runFor(400);
    await run.page.locator('.hall-dialog-entry [data-hall="entry-tone"]').click();
    await run.page.clock.runFor(100);
    expect(await run.page.locator(".hall-dialog-entry .entry-tone-msg").isVisible()).toBe(false);
    await run.page.keyboard.press("Escape");
    await run.page.clock.runFor(50);

    await run.page.evaluate(() => (window as unknown as Scope).__entry.open("open"));
    await run.page.clock.runFor(100);
    const block = run.page.locator(".hall-dialog-open .hall-open-audio");
    expect(await block.locator(".entry-device-bar").textContent()).toContain("JACK · USB Audio");
    expect(await block.locator('[data-warn="wifi"]').isVisible()).toBe(true);
    await block.evaluate((el) => el.scrollIntoView({block: "center"}));
    await run.screenshot("entry_open_form_audio");
    expect(run.errors).toEqual([]);
  });
});
