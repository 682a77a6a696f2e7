// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, createRegistry, type AreaFactories, type Scenes} from "../../src/areas";
import {createRecording, type RecordingArea} from "../../src/band/record_area";
import type {RosterRow} from "../../src/band/record_model";
import {createBridge} from "../../src/bridge/bridge";
import {computeLayout} from "../../src/core/layout";
import {createStorage} from "../../src/core/storage";
import {PageState} from "../../src/core/state";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {RECORD_TICK_MS} from "../fake-host/record_commands";
import {FakeClock, settle} from "../support/fake_clock";

// The recording area on jsdom over the fake host: the bar built into the pane
// it is handed and written only when its texts change, the settings panel's
// rows, checkboxes, keys and closing.

const member = (id: number, extra: Partial<RosterRow> = {}): RosterRow => ({id, name: `member${id}`, look: null, mutedInMix: false, sendMuted: false, kind: "member", ...extra});

let mode = "room";

// jsdom draws no faces.
const getContext = HTMLCanvasElement.prototype.getContext;
beforeEach(() => {
  HTMLCanvasElement.prototype.getContext = (() => null) as never;
  document.body.innerHTML = `<div id="pane"></div>`;
  mode = "room";
});
afterEach(() => {
  HTMLCanvasElement.prototype.getContext = getContext;
  document.body.innerHTML = "";
});

async function page(options: {folder?: string; others?: RosterRow[]} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  fake.preset.inRoom(3, "host");
  if (options.folder) fake.settingsFile = {record_folder: options.folder};
  const bridge = createBridge({host: fake.host, clock});
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const notices: string[] = [];
  const layout = computeLayout(1280, 800, 1, 260);
  const factories: AreaFactories = {
    ...AREAS,
    scenes: () => ({world: {get mode() {return mode;}}, roomLayout: () => layout}) as unknown as Scenes,
    hallNotice: () => ({show: (text: string) => void notices.push(text), current: () => null, closeDialogs: () => undefined}),
    recording: (deps) => createRecording(deps, {roster: () => options.others ?? [member(2, {name: "<b>鼓手</b>"}), member(3, {mutedInMix: true})]}),
  };
  const deps = createRegistry({bridge, clock, storage: createStorage(() => null), win: window, store, appInfo: {} as never, version: {} as never}, factories);
  const connecting = store.connectEngine();
  await settle();
  await connecting;
  const area = deps.area("recording") as RecordingArea;
  const pane = document.getElementById("pane")!;
  const run = async (ms: number): Promise<void> => {
    for (let t = 0; t < ms; t += 100) {
      clock.advance(100);
      await settle();
    }
  };
  return {clock, fake, store, area, pane, notices, run};
}

/** The element writes `act` causes under `root`. */
async function writes(root: Node, act: () => void | Promise<void>): Promise<MutationRecord[]> {
  const records: MutationRecord[] = [];
  const observer = new MutationObserver((list) => void records.push(...list));
  observer.observe(root, {subtree: true, childList: true, characterData: true, attributes: true});
  await act();
  await settle();
  records.push(...observer.takeRecords());
  observer.disconnect();
  return records;
}

const text = (root: ParentNode, selector: string): string | null => root.querySelector(selector)?.textContent ?? null;

describe("the recording bar on the page", () => {
  it("builds into the pane it is handed, by phase, and writes nothing when its texts stay", async () => {
    const {area, pane, run, fake} = await page({folder: "/rec"});
    area.recordBar(null);
    expect(pane.children).toHaveLength(0);
    area.recordBar(pane);
    const bar = pane.querySelector(".record-bar")!;
    expect([text(bar, ".rec-label"), text(bar, ".rec-time"), text(bar, ".rec-main"), text(bar, ".rec-side")]).toEqual(["錄音", "未開始", "● 開始", "設定"]);
    expect([(bar.querySelector(".rec-dot") as HTMLElement).hidden, (bar.querySelector(".rec-gear") as HTMLElement).hidden, (bar.querySelector(".rec-note") as HTMLElement).hidden]).toEqual([true, true, true]);
    expect(bar.querySelector(".rec-side")!.getAttribute("aria-expanded")).toBe("false");
    expect(await writes(pane, () => area.recordBar(pane))).toHaveLength(0);

    (bar.querySelector(".rec-main") as HTMLButtonElement).click();
    await run(RECORD_TICK_MS + 300);
    area.recordBar(pane);
    expect([text(bar, ".rec-label"), text(bar, ".rec-time"), text(bar, ".rec-main"), bar.querySelector(".rec-main")!.getAttribute("data-record")]).toEqual(["錄音中", "00:01", "■ 停止", "stop"]);
    expect((bar.querySelector(".rec-dot") as HTMLElement).hidden).toBe(false);
    // A second on (the state loop reads four times, the bar is asked every
    // frame): only the time's text changes, once.
    expect(await writes(pane, () => area.recordBar(pane))).toHaveLength(0);
    const changed = await writes(pane, async () => {
      for (let i = 0; i < 10; i++) {
        await run(100);
        area.recordBar(pane);
      }
    });
    expect(changed.map((m) => (m.target as Element).className)).toEqual(["rec-time"]);

    fake.recorder.fail("寫不進去");
    await run(300);
    area.recordBar(pane);
    const note = bar.querySelector(".rec-note") as HTMLElement;
    expect([text(bar, ".rec-label"), note.hidden, note.textContent, note.title]).toEqual(["錄音中止", false, "寫不進去 · 已錄好的檔案已保留", "寫不進去 · 已錄好的檔案已保留"]);
    expect([(bar.querySelector(".rec-gear") as HTMLElement).hidden, text(bar, ".rec-side")]).toEqual([false, "重新錄音"]);
    (bar.querySelector(".rec-main") as HTMLButtonElement).click();
    await settle();
    expect(fake.recorder.revealed).toEqual(["/rec/2026-11-08 20.15.03"]);
  });
});

describe("the recording settings panel", () => {
  it("opens from the bar only in the room, lists the roster own first with its notes as text, and saves nothing until a start", async () => {
    const {area, pane, fake} = await page();
    area.recordBar(pane);
    mode = "lobby";
    area.openRecordPanel();
    expect(area.recordPanelOpen()).toBe(false);
    mode = "room";
    (pane.querySelector(".rec-side") as HTMLButtonElement).click();
    await settle();
    const panel = document.getElementById("record-panel")!;
    expect([area.recordPanelOpen(), panel.hidden, document.activeElement]).toEqual([true, false, panel]);
    expect(pane.querySelector(".rec-side")!.getAttribute("aria-expanded")).toBe("true");
    const rows = [...panel.querySelectorAll(".rp-rows .rp-row")];
    expect(rows.map((r) => r.querySelector(".rp-name")!.textContent)).toEqual(["member1(我)", "<b>鼓手</b>", "member3"]);
    expect(panel.querySelector(".rp-rows b")).toBeNull();
    expect(rows.map((r) => r.querySelector(".rp-note")!.textContent)).toEqual(["", "", "耳機已靜音／仍可錄製分軌"]);
    const box = (key: string) => panel.querySelector(`[data-rp="${key}"]`) as HTMLInputElement;
    expect(["me", "m:2", "m:3", "pgm", "metronome", "mix"].map((k) => box(k).checked)).toEqual([true, true, false, true, false, true]);
    expect(text(panel, ".rp-count")).toBe("6 項可勾");
    expect([text(panel, ".rp-path"), (panel.querySelector('[data-rp-act="reveal"]') as HTMLButtonElement).disabled]).toEqual(["還沒選資料夾,第一次開始錄音時會問", true]);
    expect(panel.style.getPropertyValue("--rp-avatar")).toBe("36px");
    box("m:2").checked = false;
    box("m:2").dispatchEvent(new Event("change", {bubbles: true}));
    expect(area.model.touched).toBe(true);
    expect(fake.sent.filter((s) => s.cmd === "settings.save")).toEqual([]);
  });

  it("keeps its keys from the page, closes on Escape, and closes when the room is left", async () => {
    const {area} = await page();
    area.openRecordPanel();
    const panel = document.getElementById("record-panel")!;
    const heard: string[] = [];
    window.addEventListener("keydown", (e) => void heard.push(e.key));
    panel.dispatchEvent(new KeyboardEvent("keydown", {key: "ArrowLeft", bubbles: true}));
    expect(heard).toEqual([]);
    panel.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape", bubbles: true}));
    expect([area.recordPanelOpen(), panel.hidden, heard]).toEqual([false, true, []]);
    area.openRecordPanel();
    area.closeRecordPanel();
    expect(panel.hidden).toBe(true);
  });

  it("locks its choices and the folder while recording, and shows a refusal in its details", async () => {
    const {area, fake, run, notices} = await page({folder: "/rec"});
    fake.recorder.refuse = "建不了錄音資料夾 /rec:Permission denied";
    await area.model.startRecording();
    const panel = document.getElementById("record-panel")!;
    expect(area.recordPanelOpen()).toBe(true);
    expect([...panel.querySelectorAll(".rp-detail")].map((d) => d.textContent)).toEqual(["建不了錄音資料夾 /rec:Permission denied"]);
    expect(notices).toEqual(["建不了錄音資料夾 /rec:Permission denied"]);
    fake.recorder.refuse = null;
    await area.model.startRecording();
    await run(RECORD_TICK_MS + 300);
    area.recordBar(document.getElementById("pane"));
    const boxes = [...panel.querySelectorAll("input[type=checkbox]")] as HTMLInputElement[];
    expect(boxes.length).toBe(6);
    expect(boxes.every((b) => b.disabled)).toBe(true);
    expect((panel.querySelector('[data-rp-act="pick"]') as HTMLButtonElement).disabled).toBe(true);
    expect(text(panel, ".rp-sub")).toBe("錄音中 · 已錄 00:01");
    expect([...panel.querySelectorAll(".rp-detail")].map((d) => d.textContent)).toEqual(["錄音中無法更改,停止後再調整", "已寫入 0.6 MB", "/rec/2026-11-08 20.15.03"]);
  });
});
