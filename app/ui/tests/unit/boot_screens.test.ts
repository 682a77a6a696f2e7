import {describe, expect, it} from "vitest";
import {AUDIO_NEVER_OPENED, HINT_OTHER, StartFailState, startHint} from "../../src/screens/audio_watch";
import {needsSignIn, signInView} from "../../src/screens/signin_model";
import {SignInPoll, type SignInPollDeps} from "../../src/screens/signin_poll";
import {dialogText, forcedText, NOTHING_NEWER, UpdateFlow, type UpdateShell, type UpdateStatus} from "../../src/screens/update_model";
import {FakeClock} from "../support/fake_clock";

const drain = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));
const NEVER = new Promise<never>(() => {});

describe("audio start watch", () => {
  const waiting = {phase: "running", device: null, log_file: "/l.log"};

  it("hints at 3 s, fails at 120 s without the switch button, nothing at 2 s", () => {
    const clock = new FakeClock();
    const watch = new StartFailState(clock);
    expect(watch.watch(waiting)).toEqual({box: null, hint: false});
    clock.advance(2000);
    expect(watch.watch(waiting)).toEqual({box: null, hint: false});
    clock.advance(1000);
    expect(watch.watch(waiting)).toEqual({box: null, hint: true});
    clock.advance(117_000);
    expect(watch.watch(waiting)).toEqual({box: {reason: AUDIO_NEVER_OPENED, log: "/l.log", switchable: false}, hint: false});
  });

  it("an opened device resets the wait", () => {
    const clock = new FakeClock();
    const watch = new StartFailState(clock);
    watch.watch(waiting);
    clock.advance(2500);
    watch.watch({...waiting, device: "USB"});
    clock.advance(2500);
    expect(watch.watch(waiting).hint).toBe(false);
  });

  it("an audio error is switchable; dismissed then a device keeps it away; a new error brings it back", () => {
    const clock = new FakeClock();
    const watch = new StartFailState(clock);
    const broken = {...waiting, audio_error: "打不開 USB"};
    expect(watch.watch(broken).box).toEqual({reason: "打不開 USB", log: "/l.log", switchable: true});
    watch.dismiss();
    expect(watch.watch(broken).box).toBeNull();
    expect(watch.watch({...waiting, device: "Built-in"}).box).toBeNull();
    expect(watch.failed).toBeNull();
    expect(watch.watch({...waiting, device: "Built-in"}).box).toBeNull();
    expect(watch.watch({...waiting, audio_error: "又壞了"}).box?.reason).toBe("又壞了");
  });

  it("a fatal event's box stays through states until cleared and is switchable", () => {
    const watch = new StartFailState(new FakeClock());
    watch.show({reason: "引擎掛了", log: "", switchable: true});
    expect(watch.watch({phase: "idle"}).box?.switchable).toBe(true);
    expect(watch.watch({phase: "running", device: "USB"}).box).toBeNull();
  });

  it("the Linux hint", () => {
    expect(startHint("linux")).toBe(HINT_OTHER);
    expect(HINT_OTHER).toBe("音訊還沒打開，請確認喇叭或耳機有接上");
  });
});

describe("sign-in", () => {
  it.each([
    [{mode: "production", signed_in: false}, true],
    [{mode: "production", signed_in: true}, false],
    [{mode: "dev_account", signed_in: false}, false],
    [null, false],
  ])("needsSignIn(%j) is %s", (status, want) => {
    expect(needsSignIn(status)).toBe(want);
  });

  it("the Safari lockdown line only on macOS; waiting shows", () => {
    expect(signInView({mode: "production", waiting_storage: true}, "linux")).toEqual({shown: true, waiting: true, error: "", lockdown: false});
    expect(signInView({mode: "production"}, "macos").lockdown).toBe(true);
  });

  function poller(options: {read: () => Promise<unknown>; hasEngine?: boolean; startError?: boolean}) {
    const clock = new FakeClock();
    const log: string[] = [];
    const deps: SignInPollDeps = {
      clock,
      hasEngine: options.hasEngine ?? true,
      startErrorKnown: () => options.startError ?? false,
      readStatus: options.read,
      report: (name) => void log.push(`report ${name}`),
      notice: (text) => void log.push(`notice ${text}`),
      showScreen: () => void log.push("show"),
      hideScreen: () => void log.push("hide"),
      reportFailure: (step, message) => void log.push(`fail ${step} ${message}`),
      clearFailure: () => void log.push("clear"),
      settled: () => void log.push("settled"),
    };
    const poll = new SignInPoll(deps);
    const advance = async (ms: number) => {
      await drain();
      clock.advance(ms);
      await drain();
    };
    return {poll, log, advance};
  }

  it("reports the same error once, and a later error once signed in becomes a notice", async () => {
    let status: Record<string, unknown> = {mode: "production", signed_in: false, error: "登入失敗"};
    const {poll, log, advance} = poller({read: () => Promise.resolve(status)});
    void poll.poll();
    await advance(1000);
    await advance(1000);
    expect(log.filter((l) => l === "report sign_in_fail")).toHaveLength(1);
    status = {mode: "production", signed_in: true};
    await advance(1000);
    status = {mode: "production", signed_in: true, error: "登入過期"};
    await advance(1000);
    await advance(1000);
    expect(log.filter((l) => l.startsWith("notice"))).toEqual(["notice 登入過期"]);
    expect(log).toContain("hide");
  });

  it("a first read hanging 15 s shows the time-out, cleared by a later answer", async () => {
    let read: () => Promise<unknown> = () => NEVER;
    const {poll, log, advance} = poller({read: () => read()});
    void poll.poll();
    await advance(15_000);
    expect(log).toContain("fail signin 卡在「問登入狀態」:15 秒都沒有回應。");
    expect(poll.checked).toBe(false);
    read = () => Promise.resolve({mode: "production", signed_in: true});
    await advance(1000);
    expect(log).toContain("clear");
    expect(poll.checked).toBe(true);
  });

  it("after an engine start error a hanging read keeps the engine's reason and stops polling", async () => {
    const {poll, log, advance} = poller({read: () => NEVER, startError: true});
    void poll.poll();
    await advance(15_000);
    expect(log.some((l) => l.startsWith("fail"))).toBe(false);
    expect(poll.checked).toBe(true);
    expect(poll.stopped).toBe(true);
  });

  it("without the shell a failed read just counts as checked", async () => {
    const {poll, log, advance} = poller({read: () => Promise.reject(new Error("no")), hasEngine: false});
    void poll.poll();
    await advance(0);
    expect(poll.checked).toBe(true);
    expect(log).toEqual(["settled"]);
  });
});

describe("update texts", () => {
  const flow = (step: UpdateStatus["step"], version = "2.1.0", error = "壞了"): UpdateStatus => ({step, version, error});
  const info = {version: "2.0.0", updater: true};
  const noUpdater = {version: "2.0.0", updater: false};
  const SITE = "https://tovalune.example";
  it.each([
    ["forced", flow("idle"), null, SITE, false, ["要更新到新版才能繼續用。"], null],
    ["forced", flow("idle"), info, SITE, false, ["要更新到新版才能繼續用。"], "download"],
    ["forced", flow("downloading"), info, SITE, false, ["正在下載新版…"], null],
    ["forced", flow("failed"), info, SITE, false, ["更新失敗:壞了。", `請到 ${SITE} 下載新版。`], "site"],
    ["forced", flow("failed"), info, null, false, ["更新失敗:壞了。"], null],
    ["forced", flow("idle"), noUpdater, null, false, ["要更新到新版才能繼續用。"], null],
    ["forced", flow("idle"), noUpdater, SITE, false, ["要更新到新版才能繼續用。", `請到 ${SITE} 下載新版。`], "site"],
    ["forced", flow("ready"), info, SITE, true, ["新版 2.1.0 下載好了。"], "install"],
    ["dialog", flow("idle"), null, SITE, false, ["正在檢查更新…"], null],
    ["dialog", flow("checking"), info, SITE, false, ["正在檢查更新…"], null],
    ["dialog", flow("upToDate"), info, SITE, false, ["已經是最新版(v2.0.0)。"], null],
    ["dialog", flow("downloading"), info, SITE, false, ["正在下載新版 2.1.0…"], null],
    ["dialog", flow("ready"), info, SITE, false, ["目前版本 v2.0.0。", "新版 2.1.0 下載好了。"], "install"],
    ["dialog", flow("ready"), info, SITE, true, ["目前版本 v2.0.0。", "新版 2.1.0 下載好了。", "更新時會離開練團室。"], "install"],
    ["dialog", flow("installing"), info, SITE, false, ["目前版本 v2.0.0。", "正在更新…"], null],
    ["dialog", flow("idle"), noUpdater, SITE, false, ["目前版本 v2.0.0。", `請到 ${SITE} 下載新版。`], "site"],
    ["dialog", flow("idle"), {version: "", updater: false}, null, false, ["目前版本。"], null],
  ] as const)("%s %j %j site %s in room %s", (screen, f, i, site, inRoom, lines, action) => {
    const text = screen === "forced" ? forcedText(f, i, site) : dialogText(f, i, site, inRoom);
    expect(text.lines).toEqual(lines);
    expect(text.button?.action ?? null).toBe(action);
  });
});

describe("update flow", () => {
  function setup(answers: Partial<Record<"check" | "download" | "install", () => Promise<unknown>>>) {
    const clock = new FakeClock();
    const calls: string[] = [];
    const reports: unknown[] = [];
    const shell: UpdateShell = {
      check: () => (calls.push("check"), answers.check?.() ?? Promise.resolve(null)),
      download: () => (calls.push("download"), answers.download?.() ?? Promise.resolve("2.1.0")),
      install: () => (calls.push("install"), answers.install?.() ?? NEVER),
      report: (name, params) => void reports.push([name, params]),
    };
    const flow = new UpdateFlow(shell, () => {});
    return {clock, calls, reports, flow};
  }

  it("two requests while checking run one check", async () => {
    const {calls, flow} = setup({check: () => Promise.resolve("2.1.0")});
    const a = flow.run("manual");
    const b = flow.run("manual");
    await Promise.all([a, b]);
    expect(calls).toEqual(["check", "download"]);
    expect(flow.step).toBe("ready");
  });

  it("a download that finds nothing newer fails with its own words", async () => {
    const {flow, reports} = setup({check: () => Promise.resolve("2.1.0"), download: () => Promise.resolve(null)});
    await flow.run("manual");
    expect([flow.step, flow.error]).toEqual(["failed", NOTHING_NEWER]);
    expect(reports).toEqual([
      ["in_app_update", {ok: true, from: "manual"}],
      ["in_app_update", {ok: false, from: "manual"}],
    ]);
  });

  it("progress is kept only while downloading; a download that times out is failed", async () => {
    let fail!: (e: Error) => void;
    const {flow} = setup({download: () => new Promise((_, reject) => (fail = reject))});
    flow.onProgress(1, 2);
    expect(flow.progress).toBeNull();
    const running = flow.run("forced");
    await drain();
    flow.onProgress(100, null);
    expect(flow.progress).toEqual({done: 100, total: null});
    fail(new Error("Tova Lune 出了點問題,請再試一次"));
    await running;
    expect([flow.step, flow.progress]).toEqual(["failed", null]);
  });

  it("an install failure returns to failed", async () => {
    const {flow} = setup({install: () => Promise.reject(new Error("簽章不對"))});
    await flow.install("manual");
    expect([flow.step, flow.error]).toEqual(["failed", "簽章不對"]);
  });
});
