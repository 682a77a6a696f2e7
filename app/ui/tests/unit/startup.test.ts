import {describe, expect, it} from "vitest";
import {createBridge, type NativeBridge} from "../../src/bridge/bridge";
import {PageState} from "../../src/core/state";
import {FALLBACK_TEXT, loadImage, retryUrl, startPage, type LoadingImage, type StartupDeps} from "../../src/screens/startup";
import {createFakeHost, type FakeHost} from "../fake-host/fake_host";
import {FakeClock} from "../support/fake_clock";

const drain = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));

/** Pictures that load, fail or stay silent as the test says, one answer per request in order. */
function pictures(clock: FakeClock, answers: Record<string, Array<"load" | "error" | "silent">>) {
  const requested: string[] = [];
  const stored: string[] = [];
  const deps = {
    clock,
    create(): LoadingImage {
      const handlers = new Map<string, () => void>();
      const image: LoadingImage = {
        addEventListener: (type, fn) => void handlers.set(type, fn),
        removeEventListener: (type, fn) => void (handlers.get(type) === fn && handlers.delete(type)),
        src: "",
      };
      let src = "";
      Object.defineProperty(image, "src", {
        get: () => src,
        set(value: string) {
          src = value;
          requested.push(value);
          const base = value.split("?")[0]!;
          const answer = answers[base]?.shift() ?? "load";
          if (answer !== "silent") queueMicrotask(() => handlers.get(answer)?.());
        },
      });
      return image;
    },
    store: (key: string) => void stored.push(key),
  };
  return {deps, requested, stored};
}

const DATA = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

describe("loadImage", () => {
  it.each([
    ["late twice then loaded: the third request carries retry 2", "a.png", ["silent", "silent", "load"], ["a.png", "a.png?retry=1", "a.png?retry=2"], null],
    ["a query is replaced, not extended", "b.png?v=3", ["silent", "load"], ["b.png?v=3", "b.png?retry=1"], null],
    ["an error fails at once, without retry", "c.png", ["error"], ["c.png"], "載入失敗:c.png"],
    ["three time-outs fail with the last address", "d.png", ["silent", "silent", "silent"], ["d.png", "d.png?retry=1", "d.png?retry=2"], "載入逾時:d.png?retry=2"],
    ["the address is URI-encoded", "家具 圖.png", ["load"], ["%E5%AE%B6%E5%85%B7%20%E5%9C%96.png"], null],
    // The page's own pictures come as data: a query would corrupt them, and the bytes would make the message.
    ["a picture as data is asked again unchanged", DATA, ["silent", "load"], [DATA, DATA], null],
    ["a picture as data is named by its key", DATA, ["silent", "silent", "silent"], [DATA, DATA, DATA], "載入逾時:k"],
    ["a picture as data that fails is named by its key", DATA, ["error"], [DATA], "載入失敗:k"],
  ] as const)("%s", async (_name, url, answers, requests, error) => {
    const clock = new FakeClock();
    const p = pictures(clock, {[encodeURI(url.split("?")[0]!)]: [...answers]});
    const outcome = loadImage(p.deps, "k", url).then(
      () => null,
      (e: Error) => e.message,
    );
    for (let i = 0; i < 3; i++) {
      await drain();
      clock.advance(3000);
    }
    expect(await outcome).toBe(error);
    expect(p.requested).toEqual(requests);
    expect(p.stored).toEqual(error === null ? ["k"] : []);
  });

  it("retryUrl", () => {
    expect(retryUrl("x/y.png?a=1?b", 2)).toBe("x/y.png?retry=2");
  });
});

function startup(options: {fake?: FakeHost; boot?: boolean; fail?: Partial<Record<keyof StartupDeps, () => never>>} = {}) {
  const clock = new FakeClock();
  const fake = options.fake ?? createFakeHost({timers: clock});
  const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
  const store = new PageState({bridge, clock, banner: {show() {}, hide() {}}, hints: () => ({countLoudness() {}, updateEchoNotice() {}})});
  const log: string[] = [];
  const step = (name: string) => () => void log.push(name);
  const deps: StartupDeps = {
    clock,
    loadFont: async (slow) => slow("3 秒都沒載好,改用系統字型"),
    logError: (tag, e) => void log.push(`log ${tag} ${String(e)}`),
    buildBaseSprites: step("sprites"),
    connectEngine: () => store.connectEngine(),
    live: () => store.live,
    afterHandshake: step("afterHandshake"),
    buildSceneTable: () => ({files: [["hall-bg", "hall.png"]], start: "hall"}),
    loadImage: async (key) => void log.push(`image ${key}`),
    storeSceneTable: step("table"),
    dismissNotice: step("dismiss"),
    switchScene: (name) => void log.push(`scene ${name}`),
    refreshHeader: step("header"),
    fitCanvas: step("fit"),
    startFrameLoop: step("loop"),
    boot: () =>
      options.boot === false
        ? null
        : {
            reportBootFailure: (s, m) => void log.push(`failure ${s} ${m}`),
            engineFailedToStart: (m, l) => void log.push(`failure engine_state ${m} ${l}`),
            markPageReady: step("ready"),
            finishBootIfReady: step("finish"),
          },
    paintFallback: (text) => void log.push(`paint ${text}`),
    watchdogFail: (step, message) => void log.push(`watchdog ${step} ${message}`),
    console: {error: () => {}},
  };
  for (const [name, fn] of Object.entries(options.fail ?? {})) (deps as unknown as Record<string, unknown>)[name] = fn;
  const advance = async (ms: number) => {
    await drain();
    clock.advance(ms);
    await drain();
  };
  return {clock, fake, log, deps, advance};
}

describe("start-up", () => {
  it("runs its steps in order and starts the loop on the next frame", async () => {
    const s = startup();
    void startPage(s.deps);
    await s.advance(0);
    expect(s.log).toEqual(["log 字型載入 3 秒都沒載好,改用系統字型", "sprites", "afterHandshake", "image hall-bg", "table", "dismiss", "scene hall", "header", "fit"]);
    s.clock.runFrame();
    expect(s.log.slice(-3)).toEqual(["loop", "ready", "finish"]);
  });

  it("an engine start error shows its box once, with message and log, and the hall is still built under it", async () => {
    const fake = createFakeHost({timers: new FakeClock()});
    fake.startFailed("音訊引擎起不來", "/tmp/tv.log");
    const s = startup({fake});
    void startPage(s.deps);
    await s.advance(0);
    expect(s.log.filter((l) => l.startsWith("failure"))).toEqual(["failure engine_state 音訊引擎起不來 /tmp/tv.log"]);
    expect(s.log).toContain("scene hall");
    expect(s.log).not.toContain("afterHandshake");
  });

  it("a handshake that hangs fails at 15 s with the stuck step", async () => {
    const fake = createFakeHost({timers: new FakeClock()});
    fake.silent();
    const s = startup({fake});
    void startPage(s.deps);
    await s.advance(14_999);
    expect(s.log.some((l) => l.startsWith("failure"))).toBe(false);
    await s.advance(1);
    expect(s.log.filter((l) => l.startsWith("failure"))).toEqual(["failure engine_state 卡在「問引擎有沒有建起來」:15 秒都沒有回應。"]);
    expect(s.log).not.toContain("loop");
  });

  it("an error without a step is a page error; without the failure module the red words are painted and the boot page says why", async () => {
    const thrower = () => {
      throw new Error("沒有場景");
    };
    const s = startup({fail: {buildSceneTable: thrower}});
    void startPage(s.deps);
    await s.advance(0);
    expect(s.log.at(-1)).toBe("failure page_error 沒有場景");
    const bare = startup({boot: false, fail: {buildSceneTable: thrower}});
    void startPage(bare.deps);
    await bare.advance(0);
    expect(bare.log.slice(-2)).toEqual([`paint ${FALLBACK_TEXT}`, "watchdog page_error 沒有場景"]);
  });
});
