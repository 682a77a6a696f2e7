// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Scenes} from "../../src/areas";
import {createBackingPlayer, type BackingPlayerArea} from "../../src/band/backing_area";
import {playerView, type PlayerInput} from "../../src/band/backing_player";
import {NO_PGM, type ShownTrack} from "../../src/band/backing_model";
import {createBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import {PageState} from "../../src/core/state";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {PGM_WORDS} from "../fake-host/backing_commands";
import {EngineRefusal} from "../fake-host/engine_words";
import {FakeClock, settle} from "../support/fake_clock";

// The player on jsdom over the fake host: what it shows of the own and the
// shared track, the play button in a hidden room, the slider's drag across a
// song change, the candidate, the address form with its recent songs, the
// menu's keys, and titles kept as text.

let mode = "room";
beforeEach(() => {
  document.body.innerHTML = `<div id="pane"></div>`;
  mode = "room";
});
afterEach(() => {
  document.body.innerHTML = "";
});

async function page(options: {youtube?: boolean; size?: number} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(options.size ?? 3, "host");
  fake.setAppInfo({youtube: options.youtube ?? true});
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const notices: string[] = [];
  const pane = document.getElementById("pane")!;
  const selected: string[] = [];
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {get mode() {return mode;}}}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
    backingPlayer: (deps) => createBackingPlayer(deps, {tools: {toolPane: (key) => (key === "backing" ? pane : null), selectTool: (key) => void selected.push(key), visibleTools: () => ["backing", "metro", "record"]}}),
  };
  const appInfo = {info: async () => ({daw_plugin: false, platform: "linux", updater: false, version: "1", youtube: options.youtube ?? true}), links: async () => ({})};
  const deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo, version: {} as never}, factories);
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const area = deps.area("backingPlayer") as BackingPlayerArea;
  area.refreshBackingPlayer();
  await settle();
  area.refreshBackingPlayer();
  const el = area.elements()!;
  const run = async (ms: number): Promise<void> => {
    for (let t = 0; t < ms; t += 100) {
      clock.advance(100);
      await settle();
    }
    await settle();
    area.refreshBackingPlayer();
  };
  const text = (selector: string): string | null => pane.querySelector(selector)?.textContent ?? null;
  return {clock, fake, store, area, el, pane, notices, selected, run, text};
}

type Page = Awaited<ReturnType<typeof page>>;

/** The own song loaded and taken (it plays, shared in the room). */
async function ownSong(p: Page, file = "/home/member/音樂/慢歌.mp3"): Promise<void> {
  p.fake.backing.pick = file;
  (p.el.menuButton as HTMLButtonElement).click();
  p.el.menuFile.click();
  await p.run(1200);
  p.el.take.click();
  await p.run(400);
}

describe("what the player shows", () => {
  it("starts empty, then shows the own candidate and, once taken, the own song playing", async () => {
    const p = await page();
    expect([p.text(".backing-owner"), p.text(".backing-name"), p.text(".backing-time"), p.el.play.disabled, p.el.slider.disabled]).toEqual(["尚未選歌", "選擇音檔或貼上 YouTube 網址", "0:00 / 0:00", true, true]);
    p.el.menuButton.click();
    p.el.menuFile.click();
    await p.run(1200);
    expect([p.el.candidate.hidden, p.text(".backing-candidate-name"), p.el.take.textContent, p.text(".backing-candidate-help")]).toEqual([false, "慢歌.mp3", "播放這首", "準備好了，按播放才開始"]);
    p.el.take.click();
    await p.run(400);
    expect([p.text(".backing-source"), p.text(".backing-owner"), p.text(".backing-name"), p.text(".backing-time"), p.el.play.textContent, p.el.play.classList.contains("is-playing")]).toEqual(["本機檔案", "你 · 播放中", "慢歌.mp3", "0:00 / 3:20", "Ⅱ 暫停", true]);
    expect(p.el.candidate.hidden).toBe(true);
    // A second song waits beside the playing one.
    p.el.menuButton.click();
    p.el.menuFile.click();
    await p.run(1200);
    expect([p.el.take.textContent, p.text(".backing-candidate-help")]).toEqual(["插播這首", "按插播才會切換目前歌曲"]);
  });

  it("moves another member's shared track on between reports, and stands while paused", async () => {
    const p = await page();
    p.fake.backing.shareOther({owner: 2, song_id: 5, music: "鼓手的歌", playing: true, position_s: 10, length_s: 200});
    await p.run(400);
    const at = p.area.shownTrack(p.clock.now());
    expect(at).toMatchObject({local: false, owner: 2, music: "鼓手的歌"});
    const start = at.positionS;
    expect(p.area.shownTrack(p.clock.now() + 2000).positionS).toBeCloseTo(start + 2, 5);
    expect(p.text(".backing-owner")).toBe("member2 · 播放中");
    p.fake.backing.shareOther({owner: 2, song_id: 5, music: "鼓手的歌", playing: false, position_s: 10, length_s: 200});
    await p.run(400);
    expect(p.area.shownTrack(p.clock.now() + 5000).positionS).toBe(10);
    expect([p.text(".backing-owner"), p.text(".backing-time")]).toEqual(["member2 · 已暫停", "0:10 / 3:20"]);
  });

  it("keeps a title with markup as text", async () => {
    const p = await page();
    p.fake.backing.files.set("/tmp/<img src=x onerror=alert(1)>.mp3", 1000);
    await ownSong(p, "/tmp/<img src=x onerror=alert(1)>.mp3");
    expect(p.text(".backing-name")).toBe("<img src=x onerror=alert(1)>.mp3");
    expect(p.pane.querySelector("img")).toBeNull();
  });

  it("adds the note that the current song plays on to an error once", async () => {
    const p = await page();
    await ownSong(p);
    p.fake.backing.pick = "/home/member/音樂/太大了.wav";
    p.el.menuButton.click();
    p.el.menuFile.click();
    await p.run(400);
    expect([p.text(".backing-status"), p.el.status.classList.contains("error"), p.el.status.hidden]).toEqual([`${PGM_WORDS.tooLarge}。目前歌曲不受影響。`, true, false]);
  });
});

describe("controls", () => {
  it("in a hidden room pauses the own track but cannot start it, nor touch another's", async () => {
    const p = await page();
    await ownSong(p);
    p.fake.preset.gm({hidden: true});
    await p.run(400);
    expect(p.el.play.disabled).toBe(false);
    p.el.play.click();
    await p.run(400);
    expect([p.el.play.textContent, p.el.play.disabled]).toEqual(["▶ 播放", true]);
    p.el.play.disabled = false;
    p.el.play.click();
    await p.run(400);
    expect(p.fake.sent.filter((s) => s.cmd === "pgm.control").map((s) => s.args)).toEqual([{take: true}, {play: false}]);
    // Another member's track.
    p.fake.backing.shareOther({owner: 2, song_id: 5, music: "鼓手的歌", playing: true, position_s: 10, length_s: 200});
    await p.run(400);
    expect(p.el.play.disabled).toBe(true);
    expect(p.fake.backing.requests).toEqual([]);
  });

  it("pauses another member's track through its owner and song, and shows a refusal as the notice", async () => {
    const p = await page();
    p.fake.backing.shareOther({owner: 2, song_id: 5, music: "鼓手的歌", playing: true, position_s: 10, length_s: 200});
    await p.run(400);
    p.el.play.click();
    await p.run(400);
    expect(p.fake.backing.requests).toEqual([{owner: 2, song_id: 5, play: false}]);
    p.fake.engine.on("pgm.control", () => {
      throw new EngineRefusal("failed", PGM_WORDS.songChanged);
    });
    p.el.play.click();
    await p.run(400);
    expect(p.notices).toEqual([PGM_WORDS.songChanged]);
  });

  it("never seeks a song the owner changed during the drag", async () => {
    const p = await page();
    p.fake.backing.shareOther({owner: 2, song_id: 5, music: "一", playing: true, position_s: 10, length_s: 200});
    await p.run(400);
    const drag = async (changeSong: boolean): Promise<void> => {
      p.el.slider.dispatchEvent(new Event("pointerdown"));
      p.el.slider.value = "90";
      p.el.slider.dispatchEvent(new Event("input"));
      expect(p.text(".backing-time")).toBe("1:30 / 3:20");
      if (changeSong) {
        p.fake.backing.shareOther({owner: 2, song_id: 6, music: "二", playing: true, position_s: 0, length_s: 200});
        await p.run(400);
      }
      p.el.slider.dispatchEvent(new Event("change"));
      await p.run(400);
    };
    await drag(true);
    expect(p.fake.backing.requests).toEqual([]);
    await drag(false);
    expect(p.fake.backing.requests).toEqual([{owner: 2, song_id: 6, seek: 90}]);
  });

  it("cancels the candidate and clears the own song", async () => {
    const p = await page();
    await ownSong(p);
    p.el.menuButton.click();
    p.el.menuFile.click();
    await p.run(1200);
    (p.pane.querySelector('[data-backing="cancel"]') as HTMLButtonElement).click();
    await p.run(400);
    expect(p.el.candidate.hidden).toBe(true);
    p.el.menuButton.click();
    p.el.menuClear.click();
    await p.run(400);
    expect(p.fake.sent.filter((s) => s.cmd === "pgm.control").map((s) => s.args)).toEqual([{take: true}, {discard: true}, {unload: true}]);
    expect(p.text(".backing-owner")).toBe("尚未選歌");
  });
});

describe("the menu", () => {
  it("opens from its button, cycles its enabled items with the keys and closes with Escape on the button", async () => {
    const p = await page();
    const key = (target: Element, k: string): void => void target.dispatchEvent(new KeyboardEvent("keydown", {key: k, bubbles: true}));
    key(p.el.menuButton, "ArrowDown");
    expect([p.el.menu.hidden, p.el.menuButton.getAttribute("aria-expanded"), document.activeElement]).toEqual([false, "true", p.el.menuYoutube]);
    // "清除歌曲" is disabled without an own song: the keys pass it over.
    key(p.el.menu, "ArrowDown");
    expect(document.activeElement).toBe(p.el.menuFile);
    key(p.el.menu, "ArrowDown");
    expect(document.activeElement).toBe(p.el.menuYoutube);
    key(p.el.menu, "End");
    expect(document.activeElement).toBe(p.el.menuFile);
    key(p.el.menu, "Escape");
    expect([p.el.menu.hidden, document.activeElement]).toEqual([true, p.el.menuButton]);
    p.el.menuButton.click();
    document.body.dispatchEvent(new Event("pointerdown", {bubbles: true}));
    expect(p.el.menu.hidden).toBe(true);
  });

  it("hides the YouTube item without YouTube", async () => {
    const p = await page({youtube: false});
    p.el.menuButton.click();
    expect([p.el.menuYoutube.hidden, document.activeElement]).toEqual([true, p.el.menuFile]);
  });
});

describe("the address form", () => {
  const songs = [
    {video_id: "aaaaaaaaaaa", title: "一"},
    {video_id: "bbbbbbbbbbb", title: "二"},
    {video_id: "ccccccccccc", title: "<b>三</b>"},
  ];

  async function form(): Promise<Page> {
    const p = await page();
    p.fake.service.on("GET", "/v1/me/youtube-songs", () => ({songs}));
    p.el.menuButton.click();
    p.el.menuYoutube.click();
    await p.run(0);
    return p;
  }

  it("lists the recent songs as text under the empty input, selects with Down and Up, wrapping", async () => {
    const p = await form();
    expect([p.el.form.hidden, document.activeElement, p.el.recent.hidden]).toEqual([false, p.el.input, false]);
    const items = [...p.el.recent.querySelectorAll(".backing-recent-song")].map((s) => s.textContent);
    expect(items).toEqual(["一", "二", "<b>三</b>"]);
    expect(p.el.recent.querySelector("b")).toBeNull();
    const key = (k: string): void => void p.el.input.dispatchEvent(new KeyboardEvent("keydown", {key: k, bubbles: true, cancelable: true}));
    key("ArrowDown");
    expect(p.el.input.getAttribute("aria-activedescendant")).toBe("backing-recent-0");
    key("ArrowUp");
    expect(p.el.input.getAttribute("aria-activedescendant")).toBe("backing-recent-2");
    expect(p.el.recent.querySelector("#backing-recent-2")!.getAttribute("aria-selected")).toBe("true");
    // Escape closes only the list, then the form.
    key("Escape");
    expect([p.el.recent.hidden, p.el.form.hidden]).toEqual([true, false]);
    key("Escape");
    expect(p.el.form.hidden).toBe(true);
  });

  it("loads the selected song with Enter, and downloads with the phase's progress in the button and status", async () => {
    const p = await form();
    const key = (k: string): void => void p.el.input.dispatchEvent(new KeyboardEvent("keydown", {key: k, bubbles: true, cancelable: true}));
    key("ArrowDown");
    key("ArrowDown");
    key("Enter");
    await p.run(1100);
    expect(p.fake.shellCalls.find((c) => c.name === "youtube_fetch")?.args).toEqual({url: "https://youtu.be/bbbbbbbbbbb"});
    expect([p.el.load.textContent, p.text(".backing-status"), p.el.input.disabled, p.el.input.placeholder, p.el.urlClose.textContent]).toEqual(["下載中 25%", "下載影片聲音 25%", true, "二", "收起"]);
    expect([p.el.bar.hidden, p.el.bar.classList.contains("indeterminate"), p.el.barFill.style.width]).toEqual([false, false, "25%"]);
  });

  it("empties the input once the typed address became the candidate", async () => {
    const p = await form();
    p.el.input.value = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
    p.el.input.dispatchEvent(new Event("input"));
    p.el.load.click();
    await p.run(3000);
    expect(p.el.candidate.hidden).toBe(false);
    expect(p.el.input.value).toBe("");
  });

  it("deletes a recent song with its × (the service told), keeping the list open", async () => {
    const p = await form();
    const deleted: string[] = [];
    p.fake.service.on("DELETE", /^\/v1\/me\/youtube-songs\/([^/]+)$/, (request) => void deleted.push(request.match[1]!));
    (p.el.recent.querySelector('[data-video="bbbbbbbbbbb"].backing-recent-del') as HTMLButtonElement).click();
    await p.run(0);
    expect(deleted).toEqual(["bbbbbbbbbbb"]);
    expect([...p.el.recent.querySelectorAll(".backing-recent-song")].map((s) => s.textContent)).toEqual(["一", "<b>三</b>"]);
    expect(p.el.recent.querySelector(".backing-recent-del")!.getAttribute("aria-label")).toBe("刪除 一");
  });

  it("refuses a wrong address in the status line", async () => {
    const p = await form();
    p.el.input.value = "https://youtu.be/123";
    p.el.form.requestSubmit();
    await p.run(0);
    expect([p.text(".backing-status"), p.el.status.classList.contains("error")]).toEqual(["這不是 YouTube 影片的網址", true]);
  });

  it("asks before downloading the tools, with their size", async () => {
    const p = await form();
    p.fake.backing.tools = false;
    p.el.input.value = "https://youtu.be/dQw4w9WgXcQ";
    p.el.form.requestSubmit();
    await p.run(0);
    expect([p.el.install.hidden, p.text(".backing-install-text")]).toEqual([false, "要下載 YouTube 小工具嗎？第一次使用約 42 MB（yt-dlp、QuickJS）。"]);
    (p.pane.querySelector('[data-backing="install"]') as HTMLButtonElement).click();
    await p.run(1100);
    expect([p.el.install.hidden, p.el.load.textContent, p.text(".backing-status")]).toEqual([true, "下載小工具 37%", "下載 YouTube 小工具 37%"]);
    // While the tools download, neither a file nor another address may start.
    expect([p.el.menuFile.disabled, p.el.menuYoutube.disabled, p.el.input.disabled]).toEqual([true, true, true]);
  });
});

describe("pasting and the room object", () => {
  it("loads a pasted address outside text fields only", async () => {
    const p = await page();
    const paste = (target: EventTarget, text: string): void => {
      const event = new Event("paste", {bubbles: true, cancelable: true}) as ClipboardEvent;
      Object.defineProperty(event, "clipboardData", {value: {getData: () => text}});
      target.dispatchEvent(event);
    };
    const chat = document.body.appendChild(document.createElement("textarea"));
    paste(chat, "https://youtu.be/dQw4w9WgXcQ");
    await p.run(0);
    expect(p.fake.shellCalls.filter((c) => c.name === "youtube_status")).toEqual([]);
    paste(document.body, "https://youtu.be/dQw4w9WgXcQ");
    await p.run(0);
    expect(p.fake.shellCalls.filter((c) => c.name === "youtube_status")).toHaveLength(1);
    mode = "lobby";
    p.area.cancelBackingJob();
    paste(document.body, "https://youtu.be/aaaaaaaaaaa");
    await p.run(0);
    expect(p.fake.shellCalls.filter((c) => c.name === "youtube_status")).toHaveLength(1);
  });

  it("opens the backing tab with the play button (or the menu button) focused", async () => {
    const p = await page();
    p.area.openBackingTab();
    expect([p.selected, document.activeElement]).toEqual([["backing"], p.el.menuButton]);
    await ownSong(p);
    p.area.openBackingTab();
    expect(document.activeElement).toBe(p.el.play);
  });

  it("paints the machine by music, play and head", async () => {
    const p = await page();
    expect(p.area.machineSprite()).toBe("pgm-0-0-x");
    await ownSong(p);
    expect(p.area.machineSprite()).toBe("pgm-1-1-7");
  });
});

describe("the player's texts", () => {
  const track = (extra: Partial<ShownTrack> = {}): ShownTrack => ({local: true, owner: 1, songId: null, music: "歌", source: "youtube", playing: false, positionS: 200, lengthS: 200, ...extra});
  const input = (extra: Partial<PlayerInput> = {}): PlayerInput => ({
    track: track(),
    ownerName: null,
    own: NO_PGM,
    hidden: false,
    youtube: {available: true, phase: "none", done: 0, total: 0, error: null, label: null, url: "", mb: 0},
    busy: false,
    locked: false,
    editing: true,
    menuOpen: false,
    dragging: null,
    ...extra,
  });

  it("names the owner, the state and the source", () => {
    expect(playerView(input()).owner).toBe("你 · 已播完");
    expect(playerView(input({track: track({local: false, owner: 4, positionS: 3})})).owner).toBe("團員 · 已暫停");
    expect(playerView(input({track: track({local: false, owner: 4}), ownerName: "阿寶"})).owner).toBe("阿寶 · 已播完");
    expect(playerView(input()).source).toBe("YouTube");
  });

  it("runs the bar without a known percentage and reads the file while loading", () => {
    const view = playerView(input({locked: true, youtube: {available: true, phase: "video", done: 5, total: 0, error: null, label: null, url: "https://youtu.be/x", mb: 0}}));
    expect(view.form).toMatchObject({loadText: "下載中", placeholder: "https://youtu.be/x", progress: {percent: null}});
    const reading = playerView(input({own: {...NO_PGM, loading: "a.mp3"}, busy: true}));
    expect([reading.form?.loadText, reading.status.text, reading.form?.progress]).toEqual(["讀取中…", "讀取音檔中…", {percent: null}]);
  });
});
