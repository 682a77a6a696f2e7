import {describe, expect, it} from "vitest";
import {createBridge, type NativeBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {
  barView,
  formatRecordSize,
  formatRecordTime,
  panelDetails,
  panelSizes,
  panelSubLine,
  panelTop,
  readRecording,
  RecordModel,
  rowName,
  rowNote,
  type RecordingInfo,
  type RosterRow,
} from "../../src/band/record_model";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {RECORD_FINISH_MS, RECORD_TICK_MS, RECORD_WORDS} from "../fake-host/record_commands";
import {FakeClock, settle} from "../support/fake_clock";

// The recording's model on the real bridge and store over the fake host: what
// it sends the engine and the shell, what it saves, and what the bar and the
// panel say, on a fake clock.

const member = (id: number, extra: Partial<RosterRow> = {}): RosterRow => ({id, name: `member${id}`, look: null, mutedInMix: false, sendMuted: false, kind: "member", ...extra});

interface Rig {
  clock: FakeClock;
  fake: FakeHost;
  store: PageState;
  model: RecordModel;
  notices: string[];
  others: RosterRow[];
  opened: number;
  room: string;
  /** Lets the fake answer, then runs the state loop once. */
  step(ms?: number): Promise<void>;
  sent(cmd: string): unknown[];
}

async function rig(options: {prototype?: boolean; others?: RosterRow[]; settings?: FakeHost["settingsFile"]} = {}): Promise<Rig> {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(3, "host");
  fake.settingsFile = options.settings ?? null;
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
    others: options.others ?? [member(2), member(3)],
    opened: 0,
    room: "ABC123",
    model: null as unknown as RecordModel,
    async step(ms = 300) {
      await settle();
      // In slices, so the state loop (300 ms after each read) reads as it goes.
      for (let done = 0; done < ms + 300; done += 100) {
        clock.advance(100);
        await settle();
      }
    },
    sent: (cmd) => fake.sent.filter((s) => s.cmd === cmd).map((s) => s.args),
  };
  r.model = new RecordModel({
    clock,
    prototype: () => options.prototype === true,
    recording: () => store.state?.recording,
    initialSettings: () => store.settings,
    readSettings: () => store.pageRequest("/api/settings"),
    saveSettings: (body) => store.pageRequest("/api/settings", body),
    command: (cmd, args) => bridge.command(cmd, args),
    pickFolder: () => bridge.pickFolder(),
    revealPath: (path) => bridge.revealPath(path),
    notice: (text) => void r.notices.push(text),
    roster: () => ({room: r.room, own: member(1, {name: "阿寶"}), others: r.others, blocked: []}),
    inRoomScene: () => true,
    panelOpened: () => void r.opened++,
    panelClosed: () => undefined,
    changed: () => undefined,
  });
  return r;
}

const info = (patch: Partial<RecordingInfo>): RecordingInfo => ({phase: "recording", seconds: 65, bytes: 12_345_678, folder: "/rec/take", tracks: 4, dropped: 0, ownGlitches: 0, error: null, ...patch});

describe("the recording's texts", () => {
  it.each([
    [3725, "1:02:05"],
    [65, "01:05"],
    [0, "00:00"],
    [3599.9, "59:59"],
    [3600, "1:00:00"],
    [36_000, "10:00:00"],
    [-4, "00:00"],
  ])("shows %s s as %s", (seconds, shown) => {
    expect(formatRecordTime(seconds)).toBe(shown);
  });

  it("writes sizes in decimal megabytes with one decimal", () => {
    expect([12_345_678, 0, 999_999_999].map(formatRecordSize)).toEqual(["12.3 MB", "0.0 MB", "1000.0 MB"]);
  });

  it("reads the engine's recording, and nothing of an unknown phase or shape", () => {
    expect(readRecording({phase: "saved", seconds: 3, bytes: 9, folder: "/f", tracks: 2, dropped: 1, own_glitches: 4, error: null}))
      .toEqual({phase: "saved", seconds: 3, bytes: 9, folder: "/f", tracks: 2, dropped: 1, ownGlitches: 4, error: null});
    expect(readRecording({phase: "paused"})).toBeNull();
    expect(readRecording(null)).toBeNull();
    expect(readRecording([1])).toBeNull();
    expect(readRecording({phase: "error", seconds: "x", error: ""})).toMatchObject({seconds: 0, error: null, folder: ""});
  });

  it.each<[string, RecordingInfo | null, boolean, Partial<ReturnType<typeof barView>>]>([
    ["idle", null, false, {dot: false, label: "錄音", time: "未開始", main: {action: "start", text: "● 開始", disabled: false}, side: {action: "settings", text: "設定", disabled: false}, gear: false, note: null}],
    ["idle, starting", null, true, {main: {action: "start", text: "● 開始", disabled: true}}],
    ["recording", info({}), false, {dot: true, label: "錄音中", time: "01:05", main: {action: "stop", text: "■ 停止", disabled: false}, side: {action: "settings", text: "設定", disabled: false}, gear: false}],
    ["stopping", info({phase: "stopping"}), false, {dot: false, label: "存檔中", main: {action: "stop", text: "■ 停止", disabled: true}, gear: false}],
    ["saved", info({phase: "saved"}), false, {dot: false, label: "已儲存", time: "01:05", main: {action: "open", text: "開啟資料夾", disabled: false}, side: {action: "again", text: "再錄一段", disabled: false}, gear: true, note: null}],
    ["saved, starting again", info({phase: "saved"}), true, {side: {action: "again", text: "再錄一段", disabled: true}}],
    ["error", info({phase: "error", error: "硬碟滿了"}), false, {label: "錄音中止", main: {action: "open", text: "查看檔案", disabled: false}, side: {action: "again", text: "重新錄音", disabled: false}, gear: true, note: "硬碟滿了 · 已錄好的檔案已保留"}],
    ["error without a text", info({phase: "error"}), false, {note: "寫檔失敗 · 已錄好的檔案已保留"}],
  ])("draws the bar %s", (_name, recording, busy, expected) => {
    expect(barView(recording, busy, false)).toMatchObject(expected);
  });

  it("puts the panel's open state on the gear when it shows, else on the side button", () => {
    expect([barView(null, false, true).gear, barView(null, false, true).expanded]).toEqual([false, true]);
    expect([barView(info({phase: "saved"}), false, true).gear, barView(info({phase: "saved"}), false, false).expanded]).toEqual([true, false]);
  });

  it("names rows and notes what is muted", () => {
    expect(rowName(member(1, {name: "我"}), true)).toBe("我");
    expect(rowName(member(1, {name: "阿寶"}), true)).toBe("阿寶(我)");
    expect(rowName(member(2, {name: "我"}), false)).toBe("我");
    expect(rowNote(member(2, {mutedInMix: true}), false)).toBe("耳機已靜音／仍可錄製分軌");
    expect(rowNote(member(2, {mutedInMix: true, sendMuted: true}), false)).toBe("耳機已靜音、送出已靜音／仍可錄製分軌");
    expect(rowNote(member(1, {sendMuted: true}), true)).toBe("送出已靜音／仍可錄製分軌");
    expect(rowNote(member(2), false)).toBe("");
  });

  it("says in the panel where the recording stands", () => {
    expect(panelSubLine(null)).toBe("");
    expect(panelSubLine(info({}))).toBe("錄音中 · 已錄 01:05");
    expect(panelSubLine(info({phase: "saved", seconds: 3725}))).toBe("已儲存 · 錄音長度 1:02:05 · 4 軌");
    expect(panelSubLine(info({phase: "error"}))).toBe("錄音中止 · 已錄 01:05");
    expect(panelDetails(null, null)).toEqual([]);
    expect(panelDetails(info({dropped: 2, ownGlitches: 3}), "建不了錄音資料夾").map((d) => d.text)).toEqual([
      "錄音中無法更改,停止後再調整", "已寫入 12.3 MB", "/rec/take", "寫檔跟不上,掉了 2 段", "自己那軌補了 3 段", "建不了錄音資料夾",
    ]);
    expect(panelDetails(info({phase: "error", error: "寫不進去"}), null).map((d) => d.text)).toEqual(["已寫入 12.3 MB", "/rec/take", "寫不進去\n已錄好的檔案已保留"]);
    expect(panelDetails(info({phase: "saved"}), null)[1]).toEqual({text: "/rec/take", title: "/rec/take"});
  });

  it("sizes the panel by the room's map: large from 820 wide, centred on the map and between its top and the strip", () => {
    const wide = {winW: 1920, winH: 1080, left: 0, top: 40, mapW: 1280, stripTop: 840, sidebar: 480};
    const narrow = {winW: 1024, winH: 700, left: 10, top: 0, mapW: 600, stripTop: 375, sidebar: 300};
    const big = panelSizes(wide);
    expect(big).toEqual({width: 860, maxHeight: 640, left: 210, large: true, font: 24, title: 36, small: 18, avatar: 48});
    const small = panelSizes(narrow);
    expect(small).toEqual({width: 552, maxHeight: 343, left: 34, large: false, font: 18, title: 27, small: 14, avatar: 36});
    expect(panelTop(wide, big, 400)).toBe(240);
    // Taller than it may be: at most the max height, so never above the map.
    expect(panelTop(narrow, small, 900)).toBe(16);
    expect(panelSizes({...narrow, mapW: 20, stripTop: 10}).width).toBe(0);
  });
});

describe("the recording's choices", () => {
  it("sends members and skip as the engine reads them", async () => {
    const alone = await rig({others: []});
    expect(alone.model.recordRequest()).toEqual({me: true, members: true, skip: [], pgm: true, metronome: false, mix: true});
    const r = await rig();
    r.model.setChoice("m:3", false);
    expect(r.model.recordRequest()).toMatchObject({members: true, skip: [3]});
    r.model.setChoice("m:2", false);
    expect(r.model.recordRequest()).toMatchObject({members: false, skip: [2, 3]});
    // The metronome and the backing track are sources of their own, never members.
    r.others = [member(2), member(7, {kind: "metronome"}), member(8, {kind: "backing"})];
    r.model.setChoice("m:2", true);
    expect(r.model.recordRequest()).toMatchObject({members: true, skip: []});
  });

  it("starts a member muted in the user's mix deselected, and keeps a choice made when the mute changes", async () => {
    const r = await rig({others: [member(2, {mutedInMix: true}), member(3)]});
    expect(r.model.recordRequest().skip).toEqual([2]);
    r.others = [member(2, {mutedInMix: false}), member(3, {mutedInMix: true})];
    expect(r.model.recordRequest().skip).toEqual([2]);
    // A newcomer takes their mute as it is when they arrive.
    r.others = [...r.others, member(4, {mutedInMix: true})];
    expect(r.model.recordRequest().skip).toEqual([2, 4]);
  });

  it("takes the saved defaults in each new room, and follows read settings until the user changes a choice", async () => {
    const r = await rig({settings: {record_tracks: {me: false, members: true, metronome: true, mix: false, pgm: true}}});
    expect(r.model.recordRequest()).toMatchObject({me: false, metronome: true, mix: false});
    r.fake.settingsFile = {record_tracks: {me: true, members: true, metronome: false, mix: true, pgm: false}};
    await r.model.readSettings();
    expect(r.model.recordRequest()).toMatchObject({me: true, metronome: false, mix: true, pgm: false});
    r.model.setChoice("mix", false);
    r.fake.settingsFile = {record_tracks: {me: false, members: true, metronome: false, mix: true, pgm: true}};
    await r.model.readSettings();
    expect(r.model.recordRequest()).toMatchObject({me: true, mix: false, pgm: false});
    r.model.setChoice("m:2", false);
    r.room = "XYZ789";
    expect([r.model.recordRequest(), r.model.touched]).toEqual([{me: false, members: true, skip: [], pgm: true, metronome: false, mix: true}, false]);
  });
});

describe("starting, stopping and showing a recording", () => {
  it("starts with the saved folder, saves the choices once it runs, and shows its seconds", async () => {
    const r = await rig({settings: {record_folder: "/home/member/錄音"}});
    r.model.setChoice("m:3", false);
    await r.model.startRecording();
    expect(r.sent("record.start")).toEqual([{folder: "/home/member/錄音", tracks: {me: true, members: true, skip: [3], pgm: true, metronome: false, mix: true}}]);
    expect(r.sent("settings.save")).toEqual([{record_tracks: {me: true, members: true, pgm: true, metronome: false, mix: true}}]);
    expect(r.fake.settingsFile?.record_tracks).toEqual({me: true, members: true, pgm: true, metronome: false, mix: true});
    await r.step(2 * RECORD_TICK_MS);
    expect(r.model.bar()).toMatchObject({label: "錄音中", time: "00:02", dot: true});
    expect([r.model.busy, r.model.note, r.notices]).toEqual([false, null, []]);
    // Choices are locked while it records.
    r.model.setChoice("m:3", true);
    expect(r.model.recordRequest().skip).toEqual([3]);
    await r.model.stopRecording();
    await r.step(0);
    expect(r.model.bar()).toMatchObject({label: "存檔中", main: {disabled: true}});
    await r.step(RECORD_FINISH_MS);
    expect(r.model.bar()).toMatchObject({label: "已儲存", time: "00:02", gear: true});
    expect(r.model.recording()?.folder).toBe("/home/member/錄音/2026-11-08 20.15.03");
  });

  it("asks for a folder when none is saved, saves it, then starts there; a cancelled picker starts nothing and says nothing", async () => {
    const r = await rig();
    r.fake.recorder.pick = null;
    await r.model.startRecording();
    expect([r.sent("record.start"), r.sent("settings.save"), r.notices, r.model.note, r.opened, r.model.busy]).toEqual([[], [], [], null, 0, false]);
    r.fake.recorder.pick = "/media/錄音";
    await r.model.startRecording();
    expect(r.sent("settings.save")[0]).toEqual({record_folder: "/media/錄音"});
    expect(r.sent("record.start")).toMatchObject([{folder: "/media/錄音"}]);
    expect([r.model.folder(), r.fake.settingsFile?.record_folder]).toEqual(["/media/錄音", "/media/錄音"]);
  });

  it("shows a refused start as the note and the notice line, opens the panel, and saves no choice", async () => {
    const r = await rig({settings: {record_folder: "/full"}});
    r.fake.recorder.refuse = RECORD_WORDS.lowDisk;
    r.model.setChoice("pgm", false);
    await r.model.startRecording();
    expect([r.model.note, r.notices, r.opened, r.model.busy]).toEqual([RECORD_WORDS.lowDisk, [RECORD_WORDS.lowDisk], 1, false]);
    expect(r.sent("settings.save")).toEqual([]);
    expect(r.fake.settingsFile).toEqual({record_folder: "/full"});
    expect(panelDetails(r.model.recording(), r.model.note).map((d) => d.text)).toEqual([RECORD_WORDS.lowDisk]);
    // The next start clears the note.
    r.fake.recorder.refuse = null;
    await r.model.startRecording();
    expect(r.model.note).toBeNull();
  });

  it("ignores a start while one is under way", async () => {
    const r = await rig({settings: {record_folder: "/rec"}});
    r.fake.replies = "held";
    const first = r.model.startRecording();
    await settle();
    expect(r.model.bar().main.disabled).toBe(true);
    await r.model.startRecording();
    r.fake.replies = "now";
    r.fake.engine.release();
    await settle();
    r.fake.engine.release();
    await settle();
    r.fake.engine.release();
    await first;
    expect(r.sent("record.start")).toHaveLength(1);
  });

  it("shows an engine-side end as the error phase, its text in the bar's note, and reveals what was written", async () => {
    const r = await rig({settings: {record_folder: "/rec"}});
    await r.model.startRecording();
    await r.step(RECORD_TICK_MS);
    r.fake.recorder.fail("硬碟滿了,錄音停止");
    await r.step();
    expect(r.model.bar()).toMatchObject({label: "錄音中止", note: "硬碟滿了,錄音停止 · 已錄好的檔案已保留", main: {action: "open", text: "查看檔案"}});
    await r.model.revealRecording();
    expect(r.fake.recorder.revealed).toEqual(["/rec/2026-11-08 20.15.03"]);
    r.fake.recorder.missing.add("/rec");
    await r.model.revealRecordFolder();
    expect(r.notices).toEqual(["打不開資料夾:No such file or directory"]);
  });

  it("changes the folder only once the engine saved it: a failed save keeps the old one, says why, and the next start uses it", async () => {
    const r = await rig({settings: {record_folder: "/old"}});
    r.fake.recorder.pick = "/new";
    r.fake.recorder.saveFails = "Permission denied";
    await r.model.pickRecordFolder();
    expect([r.model.folder(), r.notices]).toEqual(["/old", ["設定存不了:Permission denied"]]);
    r.fake.recorder.saveFails = null;
    await r.model.startRecording();
    expect(r.sent("record.start")).toMatchObject([{folder: "/old"}]);
    await r.step();
    // Not while recording.
    await r.model.pickRecordFolder();
    expect(r.fake.shellCalls.filter((c) => c.name === "app_pick_folder")).toHaveLength(1);
    await r.model.stopRecording();
    await r.step(RECORD_FINISH_MS);
    await r.model.pickRecordFolder();
    expect(r.model.folder()).toBe("/new");
  });

  it("runs a sample recording without the engine", async () => {
    const r = await rig({prototype: true});
    await r.model.startRecording();
    r.clock.advance(2500);
    expect(r.model.recording()).toEqual({phase: "recording", seconds: 2, bytes: 250_000, folder: "~/Music/Tova Lune/2026-11-08 20.15.03", tracks: 5, dropped: 0, ownGlitches: 0, error: null});
    await r.model.stopRecording();
    r.clock.advance(5000);
    expect(r.model.recording()).toMatchObject({phase: "saved", seconds: 2});
    expect(r.fake.sent.filter((s) => s.cmd.startsWith("record."))).toEqual([]);
  });
});
