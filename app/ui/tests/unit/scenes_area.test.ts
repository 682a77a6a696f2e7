// @vitest-environment jsdom
import {afterEach, beforeEach, describe, expect, it} from "vitest";
import {AREAS, type AreaFactories, type Deps} from "../../src/areas";
import {createBridge} from "../../src/bridge/bridge";
import {createStorage} from "../../src/core/storage";
import {assemblePage} from "../../src/page";
import {openPanel, openPanelKind, registerPanel} from "../../src/panels/panels";
import {NO_PLAYER_FILL} from "../../src/world/frame";
import {FrameLoop} from "../../src/world/frame_loop";
import {createFakeHost} from "../fake-host/fake_host";
import {FakeClock, settle} from "../support/fake_clock";

// jsdom draws nothing: each canvas gets a context that keeps image data
// whole and tells `onFill` of every filled rectangle (its colour, its size).
function installFakeContexts(onFill: (canvas: HTMLCanvasElement, colour: string) => void): () => void {
  const original = HTMLCanvasElement.prototype.getContext;
  const contexts = new WeakMap<HTMLCanvasElement, unknown>();
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement) {
    let ctx = contexts.get(this);
    if (!ctx) {
      const canvas = this;
      const fields: Record<string, unknown> = {canvas, fillStyle: "#000"};
      const image = (w: number, h: number) => ({width: w, height: h, data: new Uint8ClampedArray(w * h * 4)});
      ctx = new Proxy(fields, {
        get(target, key: string) {
          if (key in target) return target[key];
          if (key === "createImageData" || key === "getImageData") return (...a: number[]) => image(a[a.length - 2]!, a[a.length - 1]!);
          if (key === "measureText") return () => ({width: 0});
          if (key === "fillRect") return () => onFill(canvas, String(target.fillStyle));
          return () => undefined;
        },
      });
      contexts.set(this, ctx);
    }
    return ctx as never;
  } as typeof original;
  return () => {
    HTMLCanvasElement.prototype.getContext = original;
  };
}

let restore: () => void = () => undefined;
const order: string[] = [];

beforeEach(() => {
  order.length = 0;
  document.body.innerHTML = `<div id="boot-screen"></div><header></header><canvas id="game"></canvas>`;
  document.body.className = "";
  restore = installFakeContexts((canvas, colour) => {
    if (canvas.id === "game" && colour === NO_PLAYER_FILL) order.push("world");
  });
});
afterEach(() => restore());

/** The product's areas on jsdom, with the hall's two frame steps recording (and the hall's throwing once asked). */
function page(options: {hallThrows?: boolean} = {}) {
  const clock = new FakeClock();
  const fake = createFakeHost({timers: clock});
  let deps: Deps | null = null;
  const bridge = createBridge({host: fake.host, clock, motion: () => deps!.area("motion")});
  const closed: boolean[] = [];
  const factories: AreaFactories = {
    ...AREAS,
    hall: (d) => ({
      ...AREAS.hall(d),
      hallFrame() {
        order.push("hall");
        if (options.hallThrows) throw new Error("大廳壞了");
      },
    }),
    hallDialogs: (d) => ({
      ...AREAS.hallDialogs(d),
      frameStep: (now: number) => void order.push(`dialogs ${now}`),
      closeHallDialog: (byUser: boolean) => void closed.push(byUser),
    }),
    roomSidebar: (d) => ({...AREAS.roomSidebar(d), refreshSidebar: (now: number) => void order.push(`sidebar ${now}`)}),
    header: () => ({refreshHeader: () => void order.push("header")}),
  };
  deps = assemblePage({bridge, clock, storage: createStorage(() => null), win: window}, factories);
  return {clock, fake, deps, closed};
}

/** Start-up's calls on the scenes area, in its order. */
function boot(deps: Deps, clock: FakeClock) {
  const scenes = deps.area("scenes");
  const table = scenes.buildSceneTable();
  scenes.storeSceneTable(table);
  scenes.dismissNotice();
  scenes.switchScene(table.start);
  scenes.fitCanvas();
  clock.runFrame();
  scenes.startFrameLoop(clock.now());
  return {scenes, table};
}

describe("the scenes area", () => {
  it("lists the pictures for start-up's loader and stands the lobby behind the hall, the hall flag set by its presence", async () => {
    const {deps, clock, fake} = page();
    const {scenes, table} = boot(deps, clock);
    // The furniture, the image themes, the effects and the instruments, as data for the loader.
    expect(table.files.length).toBeGreaterThan(20);
    expect(table.files.every(([key, data]) => key !== "" && data.startsWith("data:image/png;base64,"))).toBe(true);
    expect(new Set(table.files.map(([key]) => key)).size).toBe(table.files.length);
    expect(table.start).toBe("hall");
    expect([scenes.world.mode, scenes.world.player]).toEqual(["lobby", null]);
    await settle();
    expect(deps.area("hallDialogs").state.on).toBe(true);
    // Fitted for the hall: the canvas fills the window under the header.
    const canvas = document.getElementById("game") as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([window.innerWidth, window.innerHeight]);
    expect(scenes.displayScale()).toBeGreaterThan(0);
  });

  it("runs the hall's step, the dialogs' step, the sidebar, the world's frame and the header every frame; a throwing step is logged once and the loop goes on", async () => {
    const {deps, clock, fake} = page({hallThrows: true});
    boot(deps, clock);
    const first = clock.now();
    clock.runFrame(16);
    clock.runFrame(16);
    const frame = (t: number): string[] => ["hall", `dialogs ${t}`, `sidebar ${t}`, "world", "header"];
    expect(order).toEqual([...frame(first), ...frame(first + 16), ...frame(first + 32)]);
    await settle();
    expect(fake.pageLog.filter((line) => line.startsWith("畫大廳:"))).toHaveLength(1);
    expect(fake.pageLog.find((line) => line.startsWith("畫大廳:"))).toContain("大廳壞了");
    // A second start is the same loop, not a second one.
    deps.area("scenes").startFrameLoop(clock.now());
    order.length = 0;
    clock.runFrame(16);
    expect(order).toEqual(frame(first + 48));
  });

  it("ignores switches before start-up stored the table, and an unknown scene", async () => {
    const {deps, fake} = page();
    const scenes = deps.area("scenes");
    scenes.switchScene("room");
    expect(scenes.world.mode).toBe("");
    const table = scenes.buildSceneTable();
    scenes.switchScene("lobby");
    expect(scenes.world.mode).toBe("");
    scenes.storeSceneTable(table);
    scenes.switchScene("地下室");
    expect(scenes.world.mode).toBe("");
    scenes.switchScene("room");
    expect(scenes.world.mode).toBe("room");
    await settle();
    expect(fake.pageLog).toContain("換場景:沒有這個場景:地下室");
  });

  it("shows the sidebar in the room scene: the page's studio mode and the canvas fitted beside it, both gone in the lobby", () => {
    const {deps} = page();
    const scenes = deps.area("scenes");
    scenes.storeSceneTable(scenes.buildSceneTable());
    const shown = (): [boolean, boolean, boolean] => [deps.area("roomSidebar").sidebarShown(), document.body.classList.contains("studio"), scenes.roomLayout() !== null];
    expect(shown()).toEqual([false, false, false]);
    scenes.switchScene("room");
    expect(shown()).toEqual([true, true, true]);
    scenes.switchScene("lobby");
    expect(shown()).toEqual([false, false, false]);
  });

  it("closes the recording settings when the room scene is left, and not before", () => {
    const {deps} = page();
    const scenes = deps.area("scenes");
    scenes.storeSceneTable(scenes.buildSceneTable());
    scenes.switchScene("room");
    const recording = deps.area("recording");
    recording.openRecordPanel();
    expect(recording.recordPanelOpen()).toBe(true);
    scenes.switchScene("room");
    expect(recording.recordPanelOpen()).toBe(true);
    scenes.switchScene("lobby");
    expect([recording.recordPanelOpen(), document.getElementById("record-panel")?.hidden]).toEqual([false, true]);
  });

  it("answers an open AirDrop card \"left\" when the room scene is left", async () => {
    const {deps, fake} = page();
    fake.exit.mac("Everyone");
    const scenes = deps.area("scenes");
    scenes.storeSceneTable(scenes.buildSceneTable());
    scenes.switchScene("room");
    const exit = deps.area("roomExit");
    for (let i = 0; i < 2; i++) {
      await settle();
      exit.airDropCheck("wifi", "red", "green", false, 42);
    }
    expect(document.getElementById("airdrop-card")?.hidden).toBe(false);
    scenes.switchScene("lobby");
    await settle();
    expect([document.getElementById("airdrop-card")?.hidden, fake.analytics]).toEqual([true, [{name: "airdrop_tip", params: {action: "left", airdrop: "everyone"}}]]);
  });
});

describe("the scenes area and the monitor mix", () => {
  it("sends the waiting mixer usage report as the room is left, not before its time while in the room", async () => {
    const {deps, fake} = page();
    const scenes = deps.area("scenes");
    scenes.storeSceneTable(scenes.buildSceneTable());
    scenes.switchScene("room");
    deps.area("mixerModel").queueMixerChange("master");
    scenes.switchScene("room");
    await settle();
    expect(fake.analytics).toEqual([]);
    scenes.switchScene("lobby");
    await settle();
    expect(fake.analytics).toEqual([{name: "mixer_change", params: {track: "master"}}]);
  });
});

describe("the hall's notice", () => {
  it("is the world's notice line, set even before start-up built the scenes; closing the dialogs closes the hall's and the panel", () => {
    const {deps, closed} = page();
    const notice = deps.area("hallNotice");
    notice.show("登出失敗,等一下再試");
    expect([notice.current(), deps.area("scenes").world.notice]).toEqual(["登出失敗,等一下再試", "登出失敗,等一下再試"]);
    deps.area("scenes").dismissNotice();
    expect(notice.current()).toBeNull();

    deps.area("scenes").buildSceneTable();
    registerPanel("notice-test", {title: "測試"});
    expect(openPanel("notice-test")).toBe(true);
    notice.closeDialogs();
    expect([closed, openPanelKind()]).toEqual([[false], null]);
  });
});

describe("the frame loop", () => {
  it("logs each step's distinct failure once, runs the steps after it, and stops when told", () => {
    const clock = new FakeClock();
    const logged: string[] = [];
    const ran: string[] = [];
    let text = "一";
    const loop = new FrameLoop({
      clock,
      steps: [
        {name: "a", tag: "甲", run: () => {
          ran.push("a");
          throw new Error(text);
        }},
        {name: "b", tag: "乙", run: (now) => void ran.push(`b ${now}`)},
      ],
      logError: (tag, e) => void logged.push(`${tag} ${(e as Error).message}`),
    });
    loop.start(5);
    clock.runFrame(10);
    text = "二";
    clock.runFrame(10);
    clock.runFrame(10);
    expect(logged).toEqual(["甲 一", "甲 二"]);
    expect(ran).toEqual(["a", "b 5", "a", `b ${clock.now() - 20}`, "a", `b ${clock.now() - 10}`, "a", `b ${clock.now()}`]);
    loop.stop();
    clock.runFrame(10);
    expect([ran.length, loop.running]).toEqual([8, false]);
  });
});
