// The room sidebar in chromium with the fake host: a room entered as the join
// flow does, at a small window at scale 1 and a large one at scale 2, for a
// player's list and one without set-up and the music stand; the time warning,
// the offline notice and a failed copy. Nothing in the sidebar outgrows its
// box, and a room name with markup stays text.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {browserHarness, entryFiles, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "sidebar/entry.ts")));

interface Look {
  scene: string;
  shown: boolean;
  title: string;
  titleElements: number;
  clock: string;
  last: boolean;
  warning: boolean;
  warningClock: string;
  conn: string[];
  hidden: string[];
  over: string[];
  warnings: number;
}
interface Sidebar {
  enter(others: Array<{id: number; name: string}>, room?: object): void;
  setState(patch: object): void;
  setRoom(patch: object): void;
  setList(list: {show: string[]; off: string[]} | null): void;
  roomInfo(reply: object): void;
  failCopy(): void;
  notice(): string | null;
  look(): string;
}
type Scope = {__sidebar: Sidebar};

const OTHERS = [
  {id: 2, name: "阿凱"},
  {id: 3, name: "小芸"},
  {id: 4, name: "Mika"},
];
const NAMED = "週五<b>練團</b>&amp;";
const TITLE = `${NAMED} · 台灣 · 邀請碼 ABC123`;

async function inRoom(options: {width: number; height: number; scale: number}, list: {show: string[]; off: string[]} | null = null): Promise<PageRun> {
  const run = await served.open({fakeHost: true, ...options});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate(
    ([others, name, sidebarList]) => {
      const s = (window as unknown as Scope).__sidebar;
      s.setList(sidebarList as never);
      s.roomInfo({id: 42, public: false, name, region: "taiwan", minutes: 120, foh_account_id: null});
      s.enter(others as never);
    },
    [OTHERS, NAMED, list] as const,
  );
  await run.page.waitForFunction((title) => {
    const look = JSON.parse((window as unknown as Scope).__sidebar.look());
    return look.shown && look.title === title && look.clock !== "--:--:--";
  }, TITLE);
  return run;
}

const look = async (run: PageRun): Promise<Look> => JSON.parse(await run.page.evaluate(() => (window as unknown as Scope).__sidebar.look())) as Look;

describe("the room sidebar in the product", () => {
  const sizes = [
    {width: 1100, height: 820, scale: 1},
    {width: 1920, height: 1080, scale: 2},
  ];
  const lists: Array<[string, {show: string[]; off: string[]} | null, string[]]> = [
    // The fake's member is the room's host: it may close the room.
    ["host", null, ["live", "live-copy"]],
    ["no_setup", {show: ["invite", "leave"], off: ["setup", "chart", "live", "live-copy", "close"]}, ["setup", "chart", "live", "live-copy", "close-room"]],
  ];
  for (const size of sizes) {
    for (const [name, list, hidden] of lists) {
      it(`${name} at ${size.width} × ${size.height}, scale ${size.scale}: the room's title as text, the hidden buttons, nothing outgrowing its box, a tip over its element`, async () => {
        const run = await inRoom(size, list);
        const now = await look(run);
        expect([now.title, now.titleElements, now.over]).toEqual([TITLE, 0, []]);
        expect(now.hidden.sort()).toEqual([...hidden].sort());
        await run.screenshot(`sidebar_${name}_${size.width}x${size.height}`);
        // A hovered tip sits above its element, its right edge on the element's, inside the window.
        await run.page.hover("#sb-chat-min");
        const tip = run.page.locator("#sb-tip");
        await tip.waitFor({state: "visible"});
        const [box, at] = [(await tip.boundingBox())!, (await run.page.locator("#sb-chat-min").boundingBox())!];
        expect(await tip.textContent()).toBe("展開 / 縮成一行");
        expect(Math.abs(box.x + box.width - Math.min(at.x + at.width, size.width - 4))).toBeLessThanOrEqual(1);
        expect(box.y + box.height).toBeLessThanOrEqual(at.y - 3);
        await run.page.mouse.move(10, 10);
        await tip.waitFor({state: "hidden"});
        expect(run.errors).toEqual([]);
        await run.context.close();
      });
    }
  }

  it("counts down, and opens the time warning once at ten minutes with one warning sound until 關閉", async () => {
    const run = await inRoom({width: 1100, height: 820, scale: 1});
    await run.page.evaluate(() => (window as unknown as Scope).__sidebar.setRoom({remaining_s: 601}));
    // A loaded machine may take the page's first second before the first frame: 00:10:00 is still before the warning.
    await run.page.waitForFunction(() => ["00:10:01", "00:10:00"].includes(JSON.parse((window as unknown as Scope).__sidebar.look()).clock));
    await run.page.clock.fastForward(2000);
    await run.page.waitForFunction(() => JSON.parse((window as unknown as Scope).__sidebar.look()).warning);
    const now = await look(run);
    expect([now.last, now.warnings, now.over]).toEqual([true, 1, []]);
    expect(now.clock <= "00:09:59" && now.warningClock === now.clock.slice(3)).toBe(true);
    await run.screenshot("sidebar_time_warning");
    await run.page.locator(".rent-win-close").click();
    await run.page.waitForFunction(() => !JSON.parse((window as unknown as Scope).__sidebar.look()).warning);
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("shows the offline notice, long after 30 s, and the leave button's alert", async () => {
    const run = await inRoom({width: 1100, height: 820, scale: 1});
    await run.page.evaluate(() => (window as unknown as Scope).__sidebar.setState({connection: "offline"}));
    await run.page.waitForFunction(() => JSON.parse((window as unknown as Scope).__sidebar.look()).conn.length === 2);
    await run.page.clock.fastForward(30_000);
    await run.page.waitForFunction(() => JSON.parse((window as unknown as Scope).__sidebar.look()).conn.includes("long"));
    const now = await look(run);
    expect([now.conn, await run.page.locator(".sb-leave.alert").count()]).toEqual([["show", "offline", "long"], 1]);
    await run.screenshot("sidebar_offline");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("複製 copies the invitation and says so; a failed copy shows the invitation itself in the notice line", async () => {
    const run = await inRoom({width: 1100, height: 820, scale: 1});
    const invitation = "一起來 Tova Lune 練團!在大廳按「輸入邀請碼」,輸入 ABC123";
    const notice = (): Promise<string | null> => run.page.evaluate(() => (window as unknown as Scope).__sidebar.notice());
    await run.page.click(".sb-copy");
    await run.page.waitForFunction(() => (window as unknown as Scope).__sidebar.notice() !== null);
    expect(await notice()).toBe(`已複製:「${invitation}」貼給團員就能進來。`);
    await run.page.evaluate(() => (window as unknown as Scope).__sidebar.failCopy());
    await run.page.click(".sb-copy");
    await run.page.waitForFunction((text) => (window as unknown as Scope).__sidebar.notice() === text, invitation);
    await run.screenshot("sidebar_copy_failed");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
