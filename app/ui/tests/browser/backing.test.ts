// The backing-track player in chromium with the fake host: in the sidebar's
// "伴奏機" tab, empty, with its menu, the address form and its recent songs,
// a download under way, the candidate beside a playing song, an error, and
// another member's song; titles with markup stay text.
import {join} from "node:path";
import {describe, expect, it} from "vitest";
import {ARTIFACTS, browserHarness, entryFiles, type PageRun} from "./harness";

const served = browserHarness(entryFiles(join(__dirname, "backing/entry.ts")));

interface Backing {
  enter(): void;
  scene(): string;
  sprite(): string;
  openTab(): void;
  // The fake host itself: its backing machine, service and snapshot.
  fake: {
    backing: {
      pick: string | null;
      files: Map<string, number>;
      tools: boolean;
      fetch: {steps: Array<[number, number]>; stepMs: number; error: string | null};
      videos: Map<string, {title: string; path: string}>;
      shareOther(track: unknown): void;
    };
    service: {on(method: string, path: string, fn: () => unknown): void};
  };
}
type Scope = {__backing: Backing};

async function inRoom(width = 1280, height = 800): Promise<PageRun> {
  const run = await served.open({fakeHost: true, width, height});
  await run.page.goto(`${served.origin}/app/index.html`);
  await run.page.locator("#boot-screen").waitFor({state: "hidden"});
  await run.page.evaluate(() => (window as unknown as Scope).__backing.enter());
  await run.page.waitForFunction(() => (window as unknown as Scope).__backing.scene() === "room");
  await run.page.locator(".backing-player").waitFor({state: "visible"});
  return run;
}

const shot = async (run: PageRun, name: string): Promise<void> => {
  await run.page.locator("#sidebar").screenshot({path: join(ARTIFACTS, `${name}.png`)});
};

/** The own song picked and taken: it plays. */
async function ownSong(run: PageRun, path: string): Promise<void> {
  await run.page.evaluate((p) => {
    const fake = (window as unknown as Scope).__backing.fake;
    fake.backing.files.set(p, 5_000_000);
    fake.backing.pick = p;
  }, path);
  await run.page.click(".backing-menu-button");
  await run.page.click(".backing-menu [data-backing=file]");
  await run.page.locator(".backing-candidate").waitFor({state: "visible"});
  await run.page.click(".backing-take");
  await run.page.waitForFunction(() => document.querySelector(".backing-owner")?.textContent === "你 · 播放中");
}

describe("the backing player in chromium", () => {
  it("shows the empty player, its menu and the address form with the recent songs", async () => {
    const run = await inRoom();
    expect(await run.page.locator(".backing-name").textContent()).toBe("選擇音檔或貼上 YouTube 網址");
    await shot(run, "backing_player_empty");
    await run.page.evaluate(() => {
      const songs = [
        {video_id: "aaaaaaaaaaa", title: "慢版 Autumn Leaves"},
        {video_id: "bbbbbbbbbbb", title: "<b>藍調</b> 12 小節"},
        {video_id: "ccccccccccc", title: "Fly Me to the Moon(練習用)"},
      ];
      (window as unknown as Scope).__backing.fake.service.on("GET", "/v1/me/youtube-songs", () => ({songs}));
    });
    await run.page.click(".backing-menu-button");
    await run.page.locator(".backing-menu").waitFor({state: "visible"});
    // Inside the window, under (or over) its button.
    const menu = (await run.page.locator(".backing-menu").boundingBox())!;
    expect(menu.x).toBeGreaterThanOrEqual(4);
    expect(menu.x + menu.width).toBeLessThanOrEqual(1280 - 4);
    await run.screenshot("backing_menu");
    await run.page.keyboard.press("Enter");
    await run.page.locator(".backing-recent").waitFor({state: "visible"});
    await run.page.keyboard.press("ArrowDown");
    await run.page.keyboard.press("ArrowDown");
    expect(await run.page.locator(".backing-recent-song").allTextContents()).toEqual(["慢版 Autumn Leaves", "<b>藍調</b> 12 小節", "Fly Me to the Moon(練習用)"]);
    expect(await run.page.locator(".backing-recent b").count()).toBe(0);
    expect(await run.page.locator(".backing-url-input").getAttribute("aria-activedescendant")).toBe("backing-recent-1");
    await shot(run, "backing_form_recent");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("shows a download's progress, then the candidate beside the playing song", async () => {
    const run = await inRoom();
    await ownSong(run, "/home/member/音樂/<img src=x onerror=alert(1)>.mp3");
    expect(await run.page.locator(".backing-name").textContent()).toBe("<img src=x onerror=alert(1)>.mp3");
    expect(await run.page.locator(".backing-player img").count()).toBe(0);
    await run.page.evaluate(() => {
      const b = (window as unknown as Scope).__backing.fake.backing;
      b.fetch = {steps: [[0, 0], [1_480_000, 4_000_000]], stepMs: 400, error: null};
      b.videos.set("dQw4w9WgXcQ", {title: "週五練團 - 全曲", path: "/tmp/tovalune-youtube/a.m4a"});
    });
    await run.page.click(".backing-menu-button");
    await run.page.click(".backing-menu [data-backing=youtube]");
    await run.page.fill(".backing-url-input", "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
    await run.page.keyboard.press("Enter");
    await run.page.waitForFunction(() => document.querySelector(".backing-load")?.textContent === "下載中 37%");
    expect(await run.page.locator(".backing-status").textContent()).toBe("下載影片聲音 37%");
    await shot(run, "backing_player_progress");
    await run.page.locator(".backing-candidate").waitFor({state: "visible", timeout: 10_000});
    expect(await run.page.locator(".backing-take").textContent()).toBe("插播這首");
    expect(await run.page.locator(".backing-candidate-name").textContent()).toBe("週五練團 - 全曲");
    expect(await run.page.locator(".backing-url-input").inputValue()).toBe("");
    await shot(run, "backing_player_candidate");
    // The machine in the room plays.
    expect(await run.page.evaluate(() => (window as unknown as Scope).__backing.sprite())).toMatch(/^pgm-1-1-\d+$/);
    await run.screenshot("backing_room");
    expect(run.errors).toEqual([]);
    await run.context.close();
    // The download and the load run on the fake's real timers.
  }, 60_000);

  it("asks before downloading the YouTube tools, with their size", async () => {
    const run = await inRoom();
    await run.page.evaluate(() => void ((window as unknown as Scope).__backing.fake.backing.tools = false));
    await run.page.click(".backing-menu-button");
    await run.page.click(".backing-menu [data-backing=youtube]");
    await run.page.fill(".backing-url-input", "https://youtu.be/dQw4w9WgXcQ");
    await run.page.keyboard.press("Enter");
    await run.page.locator(".backing-install").waitFor({state: "visible"});
    expect(await run.page.locator(".backing-install-text").textContent()).toBe("要下載 YouTube 小工具嗎？第一次使用約 42 MB（yt-dlp、QuickJS）。");
    await shot(run, "backing_player_install");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });

  it("shows an error under the playing song, and another member's song", async () => {
    const run = await inRoom();
    await ownSong(run, "/home/member/音樂/慢歌.mp3");
    await run.page.evaluate(() => void ((window as unknown as Scope).__backing.fake.backing.pick = "/home/member/音樂/太大了.wav"));
    await run.page.click(".backing-menu-button");
    await run.page.click(".backing-menu [data-backing=file]");
    await run.page.locator(".backing-status.error").waitFor({state: "visible"});
    expect(await run.page.locator(".backing-status").textContent()).toBe("檔案太大(最多 400 MB)。目前歌曲不受影響。");
    await shot(run, "backing_player_error");
    await run.page.click(".backing-menu-button");
    await run.page.click(".backing-menu [data-backing=clear]");
    await run.page.evaluate(() =>
      (window as unknown as Scope).__backing.fake.backing.shareOther({owner: 2, song_id: 9, music: "阿二的 Bossa", source: "youtube", playing: true, position_s: 75, length_s: 241}),
    );
    await run.page.waitForFunction(() => document.querySelector(".backing-owner")?.textContent === "小鼓手阿二 · 播放中");
    await shot(run, "backing_player_other");
    await run.page.evaluate(() => (window as unknown as Scope).__backing.openTab());
    expect(await run.page.evaluate(() => document.activeElement?.className)).toContain("backing-play");
    expect(run.errors).toEqual([]);
    await run.context.close();
  });
});
