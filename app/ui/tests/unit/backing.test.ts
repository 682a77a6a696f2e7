import {describe, expect, it} from "vitest";
import {createBridge, type NativeBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {BackingModel, SETTLE_LIMIT_MS, bridgeCalls} from "../../src/band/backing_flow";
import {
  NOT_YOUTUBE,
  TrackClock,
  formatTrackTime,
  machineSpriteKey,
  menuPlacement,
  progressText,
  readPgm,
  readRecentSongs,
  shownTrack,
  statusError,
  stepSelection,
  withRecent,
  youtubeVideoId,
  NO_PGM,
  type SharedPgm,
} from "../../src/band/backing_model";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {PGM_WORDS, YOUTUBE_WORDS, shellVideoId} from "../fake-host/backing_commands";
import {FakeClock, settle} from "../support/fake_clock";

// The backing-track model: addresses, progress, texts and the sprite key as
// plain functions; the flows on the real bridge and store over the fake host,
// on a fake clock, for files, YouTube (tools, download, load, staleness) and
// the recent songs.

describe("YouTube addresses", () => {
  const ID = "dQw4w9WgXcQ";
  it.each([
    [`https://www.youtube.com/watch?v=${ID}`, ID],
    [`  http://youtube.com/watch?feature=share&v=${ID}&t=42  `, ID],
    [`youtube.com/shorts/${ID}`, ID],
    [`https://www.youtube.com/live/${ID}?si=abc`, ID],
    [`https://youtu.be/${ID}?si=Xy_1&t=3`, ID],
    [`https://M.YouTube.COM/watch?v=${ID}`, ID],
    [`https://music.youtube.com/watch?v=${ID}&list=RD`, ID],
    [`https://youtu.be/${ID.slice(0, 10)}`, null],
    [`https://www.youtube.com/watch?v=${ID}x`, null],
    [`https://www.youtube.com/watch?list=${ID}`, null],
    [`https://vimeo.com/${ID}`, null],
    [`https://www.youtube.com/embed/${ID}`, null],
    ["", null],
  ])("%s → %s", (address, id) => {
    expect(youtubeVideoId(address)).toBe(id);
    // The page agrees with the shell it hands the address to.
    expect(shellVideoId(address)).toBe(id);
  });
});

describe("the model's plain functions", () => {
  it("shows download progress only with a known total, clamped to whole percents", () => {
    expect(progressText("tool", 37, 100)).toBe(" 37%");
    expect(progressText("video", 1, 3)).toBe(" 33%");
    expect(progressText("video", 9, 4)).toBe(" 100%");
    expect(progressText("video", 5, 0)).toBe("");
    expect(progressText("load", 5, 10)).toBe("");
    expect(progressText("ask", 5, 10)).toBe("");
  });

  it("tells once that the current song plays on", () => {
    expect(statusError(NOT_YOUTUBE, true)).toBe(`${NOT_YOUTUBE}。目前歌曲不受影響。`);
    expect(statusError("檔案壞了。", true)).toBe("檔案壞了。目前歌曲不受影響。");
    expect(statusError("broken.", true)).toBe("broken。目前歌曲不受影響。");
    expect(statusError("檔案壞了。目前歌曲不受影響。", true)).toBe("檔案壞了。目前歌曲不受影響。");
    expect(statusError(NOT_YOUTUBE, false)).toBe(NOT_YOUTUBE);
  });

  it("formats times as m:ss and the machine's key by music, play and head column", () => {
    expect([0, 9.9, 61, 600, -3, Number.NaN].map(formatTrackTime)).toEqual(["0:00", "0:09", "1:01", "10:00", "0:00", "0:00"]);
    const pgm = (music: string | null, playing: boolean, position: number, length: number) => ({...NO_PGM, music, playing, positionS: position, lengthS: length});
    expect(machineSpriteKey(pgm(null, false, 0, 0))).toBe("pgm-0-0-x");
    expect(machineSpriteKey(pgm("a", true, 0, 0))).toBe("pgm-1-1-x");
    expect(machineSpriteKey(pgm("a", true, 0, 200))).toBe("pgm-1-1-7");
    expect(machineSpriteKey(pgm("a", false, 100, 200))).toBe("pgm-1-0-15");
    expect(machineSpriteKey(pgm("a", false, 200, 200))).toBe("pgm-1-0-23");
  });

  it("reads the engine's pgm as it came: \"\" is no song, broken times are 0", () => {
    expect(readPgm({music: "", playing: true, position_s: -4, length_s: "x", pending: {music: "", source: "youtube"}})).toMatchObject({music: null, positionS: 0, lengthS: 0, pending: null});
    expect(readPgm({music: "歌", source: "youtube", pending: {music: "下一首", source: "youtube"}})).toMatchObject({music: "歌", source: "youtube", pending: {music: "下一首", source: "youtube"}});
    expect(readPgm("nope")).toBeNull();
  });

  it("keeps recent songs with a usable id, newest first, once, at most ten", () => {
    const reply = {songs: [{video_id: "aaaaaaaaaaa", title: " 一 "}, {video_id: "bad", title: "壞"}, {video_id: "javascript:", title: "x"}, {video_id: "bbbbbbbbbbb", title: ""}, {video_id: "aaaaaaaaaaa", title: "又一"}]};
    expect(readRecentSongs(reply)).toEqual([{videoId: "aaaaaaaaaaa", title: "一"}]);
    const ten = Array.from({length: 10}, (_, i) => ({videoId: `song${i}`.padEnd(11, "x"), title: `${i}`}));
    const again = withRecent(ten, ten[4]!);
    expect(again[0]).toEqual(ten[4]);
    expect(again).toHaveLength(10);
    expect(new Set(again.map((s) => s.videoId)).size).toBe(10);
    expect(withRecent(ten, {videoId: "newnewnew12", title: "新"})).toHaveLength(10);
  });

  it("steps the recent selection with wrapping", () => {
    expect(stepSelection(-1, 3, 1)).toBe(0);
    expect(stepSelection(-1, 3, -1)).toBe(2);
    expect(stepSelection(0, 3, -1)).toBe(2);
    expect(stepSelection(2, 3, 1)).toBe(0);
    expect(stepSelection(0, 0, 1)).toBe(-1);
  });

  it("places the menu under the button's right edge, or above it near the bottom", () => {
    const box = (left: number, top: number, width: number, height: number) => ({left, top, width, height, right: left + width, bottom: top + height});
    const sidebar = box(900, 0, 300, 800);
    expect(menuPlacement(box(1100, 100, 80, 30), sidebar, {width: 1280, height: 800}, 100)).toEqual({left: 1020, top: 134, width: 160});
    expect(menuPlacement(box(1100, 740, 80, 30), sidebar, {width: 1280, height: 800}, 100)).toEqual({left: 1020, top: 636, width: 160});
    // No room above either: kept inside the window.
    expect(menuPlacement(box(1100, 60, 80, 30), sidebar, {width: 1280, height: 150}, 100)).toMatchObject({top: 46});
  });
});

describe("the shared track between reports", () => {
  const shared = (extra: Partial<SharedPgm> = {}): SharedPgm => ({owner: 2, songId: 7, music: "歌", source: "file", playing: true, positionS: 10, lengthS: 200, ...extra});

  it("moves on while it plays and stands while paused; a repeated report keeps its time", () => {
    const clock = new TrackClock();
    expect(shownTrack(shared(), NO_PGM, 1, clock, 5000).positionS).toBe(10);
    expect(shownTrack(shared(), NO_PGM, 1, clock, 7000).positionS).toBe(12);
    expect(shownTrack(shared({playing: false}), NO_PGM, 1, clock, 9000).positionS).toBe(10);
    expect(shownTrack(shared({playing: false}), NO_PGM, 1, clock, 19000).positionS).toBe(10);
    expect(shownTrack(shared({positionS: 199}), NO_PGM, 1, clock, 20000).positionS).toBe(199);
    expect(shownTrack(shared({positionS: 199}), NO_PGM, 1, clock, 25000).positionS).toBe(200);
  });

  it("shows the own track when the room shares none, or shares the own titled one", () => {
    const own = {...NO_PGM, music: "我的", playing: true, positionS: 3, lengthS: 100};
    expect(shownTrack(null, own, 1, new TrackClock(), 0)).toMatchObject({local: true, owner: 1, music: "我的"});
    expect(shownTrack(shared({owner: 1}), own, 1, new TrackClock(), 0)).toMatchObject({local: true, music: "我的"});
    expect(shownTrack(shared({owner: 1}), NO_PGM, 1, new TrackClock(), 0)).toMatchObject({local: false, music: "歌"});
    expect(shownTrack(shared(), own, 1, new TrackClock(), 0)).toMatchObject({local: false, owner: 2});
  });
});

// ---- the flows ---------------------------------------------------------

interface Rig {
  clock: FakeClock;
  fake: FakeHost;
  store: PageState;
  model: BackingModel;
  notices: string[];
  opened: number;
  room: {id: number | null};
  account: {id: string | null};
  run(ms: number): Promise<void>;
  sent(cmd: string): unknown[];
  reports(name: string): unknown[];
}

async function rig(options: {prototype?: boolean; youtube?: boolean} = {}): Promise<Rig> {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(2, "host");
  fake.setAppInfo({youtube: options.youtube ?? true});
  const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const r: Rig = {
    clock,
    fake,
    store,
    notices: [],
    opened: 0,
    room: {id: 42},
    account: {id: "acct-1"},
    model: null as unknown as BackingModel,
    async run(ms) {
      for (let t = 0; t < ms; t += 100) {
        clock.advance(100);
        await settle();
      }
      await settle();
    },
    sent: (cmd) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args),
    reports: (name) => fake.analytics.filter((a) => a.name === name).map((a) => a.params),
  };
  const calls = bridgeCalls(options.prototype ? {native: false, report() {}} : bridge, () => Promise.reject(new Error("no engine")));
  r.model = new BackingModel({
    clock,
    ...calls,
    engineState: () => store.state,
    notice: (text) => void r.notices.push(text),
    roomId: () => r.room.id,
    account: () => r.account.id,
    youtubeAvailable: () => options.youtube ?? true,
    openFileInput: () => void r.opened++,
    changed: () => undefined,
  });
  void bridge.onYoutubeProgress((event) => r.model.progress(event));
  return r;
}

describe("files", () => {
  it("loads a picked file, reports it once the engine settled, and takes it into the room", async () => {
    const r = await rig();
    r.fake.backing.loadMs = 1000;
    await r.model.pickFile();
    expect(r.sent("pgm.load_file")).toEqual([{path: "/home/member/音樂/慢歌.mp3", name: "慢歌.mp3", source: "file"}]);
    await r.run(500);
    expect(r.model.pgm().loading).toBe("慢歌.mp3");
    expect(r.reports("backing_file")).toEqual([]);
    await r.run(1200);
    expect(r.model.pgm().pending).toEqual({music: "慢歌.mp3", source: "file"});
    expect(r.reports("backing_file")).toEqual([{ok: true}]);
    r.model.command({take: true});
    await r.run(400);
    expect(r.model.pgm()).toMatchObject({music: "慢歌.mp3", playing: true, pending: null});
    expect((r.store.state?.room_state as {pgm?: unknown}).pgm).toMatchObject({owner: 1, music: "慢歌.mp3", playing: true});
  });

  it("shows the engine's refusal in the track's error until the next load, and reports it", async () => {
    const r = await rig();
    r.fake.backing.pick = "/home/member/音樂/太大了.wav";
    await r.model.pickFile();
    await r.run(400);
    expect(r.model.pgm().error).toBe(PGM_WORDS.tooLarge);
    expect(r.reports("backing_file")).toEqual([{ok: false}]);
    r.fake.backing.pick = null;
    await r.model.pickFile();
    expect(r.model.pgm().error).toBeNull();
    expect(r.sent("pgm.load_file")).toHaveLength(1);
    await r.model.pickFile();
    await r.run(400);
    expect(r.model.pgm().error).toBeNull();
    r.fake.backing.pick = "/home/member/音樂/太大了.wav";
    await r.model.pickFile();
    await r.run(400);
    expect(r.model.pgm().error).toBe(PGM_WORDS.tooLarge);
    r.model.cancel();
    expect(r.model.pgm().error).toBeNull();
  });

  it("reports a conversion failure as not ok once the load ends", async () => {
    const r = await rig();
    r.fake.backing.loadFails = "這個檔案讀不出聲音";
    await r.model.pickFile();
    await r.run(1500);
    expect(r.model.pgm().error).toBe("這個檔案讀不出聲音");
    expect(r.reports("backing_file")).toEqual([{ok: false}]);
  });

  it("gives up the settling wait silently after a minute of loading", async () => {
    const r = await rig();
    r.fake.backing.loadMs = 10 * 60_000;
    await r.model.pickFile();
    await r.run(SETTLE_LIMIT_MS + 1000);
    expect(r.reports("backing_file")).toEqual([]);
    expect(r.clock.pendingTimers()).toBeGreaterThan(0);
    await r.run(10 * 60_000);
    expect(r.reports("backing_file")).toEqual([]);
  });

  it("without the engine: the page's own input, pending after 600 ms, 200 s once taken", async () => {
    const r = await rig({prototype: true});
    await r.model.pickFile();
    expect(r.opened).toBe(1);
    r.model.localFile("練習.wav");
    expect(r.model.pgm().loading).toBe("練習.wav");
    r.clock.advance(599);
    expect(r.model.pgm().pending).toBeNull();
    r.clock.advance(1);
    expect(r.model.pgm()).toMatchObject({loading: null, pending: {music: "練習.wav", source: "file"}});
    r.model.command({take: true});
    expect(r.model.pgm()).toMatchObject({music: "練習.wav", playing: true, lengthS: 200, positionS: 0});
    r.clock.advance(50_000);
    expect(r.model.pgm().positionS).toBe(50);
    r.model.command({seek: 500});
    expect(r.model.pgm()).toMatchObject({positionS: 200, playing: false});
    r.model.command({play: true});
    expect(r.model.pgm()).toMatchObject({positionS: 0, playing: true});
    r.model.command({unload: true});
    expect(r.model.pgm()).toMatchObject({music: null, playing: false, positionS: 0});
    // A newer file makes the older one's timer change nothing.
    r.model.localFile("一.wav");
    r.clock.advance(300);
    r.model.localFile("二.wav");
    r.clock.advance(300);
    expect(r.model.pgm().pending).toBeNull();
    r.clock.advance(300);
    expect(r.model.pgm().pending).toEqual({music: "二.wav", source: "file"});
    expect(r.fake.sent).toHaveLength(r.fake.sent.filter((s) => s.cmd === "state.get" || s.cmd === "settings.get").length);
  });

  it("tells a refused control in the notice line", async () => {
    const r = await rig();
    r.model.command({take: true});
    await r.run(100);
    expect(r.notices).toEqual([PGM_WORDS.nothingQueued]);
  });
});

describe("YouTube", () => {
  const URL = "https://youtu.be/dQw4w9WgXcQ?t=5";

  it("asks for the tools with their size, installs with progress, fetches, loads and records the song once", async () => {
    const r = await rig();
    r.fake.backing.tools = false;
    r.fake.backing.videos.set("dQw4w9WgXcQ", {title: "  練團曲  ", path: "/tmp/yt/a.m4a"});
    await r.model.recordRecent("dQw4w9WgXcQ", "舊的名字");
    await r.model.recordRecent("aaaaaaaaaaa", "另一首");
    expect(r.model.loadYoutube(URL)).toBe(true);
    await r.run(0);
    expect(r.model.youtube).toMatchObject({phase: "ask", mb: 42});
    expect(r.model.loadYoutube(URL)).toBe(true);
    await r.run(0);
    void r.model.installTools();
    await r.run(0);
    expect(r.model.youtube.phase).toBe("tool");
    expect(r.model.loadYoutube(URL)).toBe(false);
    await r.run(1000);
    expect(progressText(r.model.youtube.phase, r.model.youtube.done, r.model.youtube.total)).toBe(" 37%");
    await r.run(1000);
    expect(r.model.youtube.phase).toBe("video");
    await r.run(1000);
    expect(progressText(r.model.youtube.phase, r.model.youtube.done, r.model.youtube.total)).toBe(" 25%");
    await r.run(1000);
    expect(r.sent("pgm.load_file")).toEqual([{path: "/tmp/yt/a.m4a", name: "  練團曲  ", source: "youtube"}]);
    expect(r.model.youtube.phase).toBe("none");
    await r.run(1000);
    expect(r.reports("backing_youtube")).toEqual([{ok: true}]);
    expect(r.model.pgm().pending).toEqual({music: "練團曲", source: "youtube"});
    expect(r.model.youtube.recent).toEqual([{videoId: "dQw4w9WgXcQ", title: "練團曲"}, {videoId: "aaaaaaaaaaa", title: "另一首"}]);
    // The service keeps the same list for the next page.
    await r.model.loadRecent();
    expect(r.model.youtube.recent.map((s) => s.title)).toEqual(["練團曲", "另一首"]);
  });

  it("refuses what is not a video address without asking the shell", async () => {
    const r = await rig();
    expect(r.model.loadYoutube("https://youtu.be/short")).toBe(false);
    expect(r.model.youtube.error).toBe(NOT_YOUTUBE);
    expect(r.fake.shellCalls.filter((c) => c.name.startsWith("youtube"))).toEqual([]);
  });

  it("does nothing without YouTube in the build", async () => {
    const r = await rig({youtube: false});
    expect(r.model.loadYoutube(URL)).toBe(false);
    await r.model.loadRecent();
    expect(r.fake.shellCalls.filter((c) => c.name.startsWith("youtube"))).toEqual([]);
    expect(r.fake.sent.filter((s) => s.cmd === "api.call")).toEqual([]);
  });

  it.each([
    ["the tools' download", "install", YOUTUBE_WORDS.toolFailed],
    ["the video's download", "fetch", YOUTUBE_WORDS.network],
  ] as const)("shows the failure of %s as its message", async (_name, step, message) => {
    const r = await rig();
    r.fake.backing.tools = step === "fetch";
    r.fake.backing[step].error = message;
    r.model.loadYoutube(URL);
    await r.run(0);
    if (step === "install") void r.model.installTools();
    await r.run(4000);
    expect(r.model.youtube).toMatchObject({phase: "none", error: message, busy: false});
    expect(r.reports("backing_youtube")).toEqual([{ok: false}]);
    expect(r.sent("pgm.load_file")).toEqual([]);
  });

  it.each([
    ["a cancel", (r: Rig): void => r.model.cancel(), "none"],
    ["a picked file", (r: Rig): void => void r.model.pickFile(), "none"],
    ["leaving the room", (r: Rig): void => void (r.room.id = null), "none"],
  ] as const)("after %s the download's result neither loads nor reports", async (_name, act, phase) => {
    const r = await rig();
    r.model.loadYoutube(URL);
    await r.run(600);
    expect(r.model.youtube.phase).toBe("video");
    act(r);
    await r.run(3000);
    expect(r.model.youtube.phase).toBe(phase);
    expect(r.sent("pgm.load_file").filter((a) => (a as {source?: string}).source === "youtube")).toEqual([]);
    expect(r.reports("backing_youtube")).toEqual([]);
    expect(r.model.youtube.recent).toEqual([]);
    expect(r.model.youtube.busy).toBe(false);
  });

  it("plays a recent song by its short address, with its title as the label", async () => {
    const r = await rig();
    await r.model.recordRecent("aaaaaaaaaaa", "慢版");
    expect(r.model.playRecent("aaaaaaaaaaa")).toBe(true);
    await r.run(0);
    expect(r.fake.shellCalls.find((c) => c.name === "youtube_fetch")?.args).toEqual({url: "https://youtu.be/aaaaaaaaaaa"});
    expect(r.model.youtube.label).toBe("慢版");
  });

  it("removes a recent song at once and loads the list again when the service refuses", async () => {
    const r = await rig();
    await r.model.recordRecent("aaaaaaaaaaa", "一");
    await r.model.recordRecent("bbbbbbbbbbb", "二");
    await r.model.removeRecent("aaaaaaaaaaa");
    await r.run(0);
    expect(r.model.youtube.recent.map((s) => s.title)).toEqual(["二"]);
    r.fake.service.on("DELETE", /^\/v1\/me\/youtube-songs\/.*$/, () => {
      throw new Error("down");
    });
    const removing = r.model.removeRecent("bbbbbbbbbbb");
    expect(r.model.youtube.recent).toEqual([]);
    await removing;
    await r.run(0);
    expect(r.model.youtube.recent.map((s) => s.title)).toEqual(["二"]);
  });

  it("empties the recent list when the account changes", async () => {
    const r = await rig();
    await r.model.recordRecent("aaaaaaaaaaa", "一");
    r.account.id = null;
    await r.model.loadRecent();
    expect(r.model.youtube.recent).toEqual([]);
  });
});
