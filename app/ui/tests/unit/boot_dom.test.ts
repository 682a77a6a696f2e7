// @vitest-environment jsdom
import {beforeEach, describe, expect, it} from "vitest";
import {createBridge, createPrototypeBridge, type Bridge, type NativeBridge} from "../../src/bridge/bridge";
import {SignInScreen} from "../../src/screens/signin";
import {signOut} from "../../src/screens/sign_out";
import {createFakeHost, FakeError} from "../fake-host/fake_host";
import {createKeyCapture} from "../../src/world/key_capture";
import {BannedScreen} from "../../src/screens/banned";
import {StartFailScreen} from "../../src/screens/start_fail";
import {UpdateScreens} from "../../src/screens/update";
import type {UpdateShell} from "../../src/screens/update_model";
import {FakeClock} from "../support/fake_clock";

const drain = (): Promise<void> => new Promise((resolve) => setImmediate(resolve));
const NEVER = new Promise<never>(() => {});

// A new body for each test: the screens watch the body they were given, and
// listen for keys on it, so an earlier test's screens hear nothing here.
beforeEach(() => {
  document.body = document.createElement("body");
  delete (window as {__tvBoot?: unknown}).__tvBoot;
});

function bootWatchdog() {
  const calls: string[] = [];
  (window as {__tvBoot?: unknown}).__tvBoot = {
    done: () => void calls.push("done"),
    report: (step: string, message: string) => void calls.push(`report ${step} ${message}`),
    fail: (step: string, message: string) => void calls.push(`fail ${step} ${message}`),
  };
  return calls;
}

function startFail(options: {checked?: () => boolean; hallFrame?: () => void} = {}) {
  const logged: string[] = [];
  const opened: string[] = [];
  const bridge: Bridge = {...createPrototypeBridge(), logError: (tag) => void logged.push(tag)};
  const screen = new StartFailScreen({
    win: window,
    clock: new FakeClock(),
    bridge,
    platform: () => "linux",
    openPanel: (kind) => void opened.push(kind),
    hallFrame: options.hallFrame ?? (() => {}),
    signInChecked: options.checked ?? (() => true),
  });
  return {screen, logged, opened};
}

describe("start failure and boot completion", () => {
  it("a boot failure shows the box with the log, reports once and hides the boot screen", () => {
    const calls = bootWatchdog();
    const boot = document.body.appendChild(document.createElement("div"));
    boot.id = "boot-screen";
    const {screen} = startFail();
    screen.reportBootFailure("engine_state", "引擎沒起來", "/var/log/tv.log");
    const box = document.getElementById("startfail")!;
    expect(box.classList.contains("show")).toBe(true);
    expect(box.textContent).toContain("引擎沒起來");
    expect(box.textContent).toContain("/var/log/tv.log");
    expect((box.querySelector(".startfail-switch") as HTMLElement).hidden).toBe(true);
    expect(boot.hidden).toBe(true);
    expect(calls).toEqual(["report engine_state 引擎沒起來"]);
  });

  it("a missing or throwing watchdog is ignored", () => {
    (window as {__tvBoot?: unknown}).__tvBoot = {report: () => { throw new Error("x"); }};
    expect(() => startFail().screen.reportBootFailure("page_error", "壞了")).not.toThrow();
  });

  it("the boot screen waits for both the first frame and the first login answer, in either order", () => {
    for (const order of [["frame", "login"], ["login", "frame"]]) {
      document.body = document.createElement("body");
      const calls = bootWatchdog();
      let checked = false;
      let drawn = 0;
      const {screen} = startFail({checked: () => checked, hallFrame: () => void drawn++});
      for (const what of order) {
        if (what === "frame") screen.markPageReady();
        else checked = true;
        screen.finishBootIfReady();
        expect(calls).toEqual(what === order[1] ? ["done"] : []);
      }
      screen.finishBootIfReady();
      expect([calls, drawn]).toEqual([["done"], 1]);
    }
  });

  it("a hall that throws while drawn is logged, the boot still done", () => {
    const calls = bootWatchdog();
    const {screen, logged} = startFail({hallFrame: () => { throw new Error("no scene"); }});
    screen.markPageReady();
    screen.finishBootIfReady();
    expect(calls).toEqual(["done"]);
    expect(logged).toEqual(["畫大廳"]);
  });

  it("a fatal event offers another interface; choosing it opens the set-up panel", () => {
    const {screen, opened} = startFail();
    screen.onFatal({message: "引擎掛了", log: ""});
    const change = document.querySelector(".startfail-switch") as HTMLElement;
    expect(change.hidden).toBe(false);
    expect((document.querySelector(".startfail-log") as HTMLElement).hidden).toBe(true);
    change.click();
    expect(opened).toEqual(["setup"]);
    expect(document.getElementById("startfail")!.classList.contains("show")).toBe(false);
  });
});

function shell(answers: Partial<Record<"check" | "download" | "install", () => Promise<unknown>>> = {}): UpdateShell & {calls: string[]} {
  const calls: string[] = [];
  return {
    calls,
    check: () => (calls.push("check"), answers.check?.() ?? NEVER),
    download: () => (calls.push("download"), answers.download?.() ?? NEVER),
    install: () => (calls.push("install"), answers.install?.() ?? NEVER),
    report: () => {},
  };
}

function screens(options: {shell?: UpdateShell; updater?: boolean; mail?: string | null} = {}) {
  const clock = new FakeClock();
  const keys = createKeyCapture(document.body, clock);
  const update = new UpdateScreens({
    doc: document,
    keys,
    shell: options.shell ?? shell(),
    info: () => Promise.resolve({version: "2.0.0", updater: options.updater ?? true}),
    site: () => "https://tovalune.example",
    openSite: () => {},
    inRoom: () => false,
    releaseWalkKeys: () => {},
  });
  keys.standAside(() => update.showing);
  const banned = new BannedScreen({
    doc: document,
    keys,
    supportMail: () => (options.mail === undefined ? "help@tovalune.example" : options.mail),
    closeUpdateDialog: () => update.closeUpdateDialog(),
    releaseWalkKeys: () => {},
    signOut: () => {},
    quit: () => {},
  });
  const panel = document.body.appendChild(document.createElement("div"));
  panel.id = "panel";
  const heard: string[] = [];
  keys.onCaptureKey("device", "keydown", (event) => {
    heard.push(event.key);
    event.stopImmediatePropagation();
  });
  const press = (key: string, target: EventTarget = panel) => {
    const event = new KeyboardEvent("keydown", {key, bubbles: true, cancelable: true});
    target.dispatchEvent(event);
    return event;
  };
  return {update, banned, panel, heard, press, clock};
}

describe("update screens", () => {
  it("two clicks on 檢查更新 run one check", async () => {
    const s = shell();
    const {update} = screens({shell: s});
    const button = document.body.appendChild(document.createElement("button"));
    button.className = "app-update-check";
    button.click();
    button.click();
    await drain();
    expect(s.calls).toEqual(["check"]);
    expect(update.dialogShown).toBe(true);
    expect(document.querySelector(".uc-text")!.textContent).toBe("正在檢查更新…");
  });

  it("Escape closes the dialog and the panel behind it never hears it; Backspace is cancelled", async () => {
    const {update, heard, press, panel} = screens();
    void update.openUpdateDialog();
    await drain();
    expect(panel.hasAttribute("inert")).toBe(true);
    const back = press("Backspace", document.querySelector(".uc-x")!);
    expect(back.defaultPrevented).toBe(true);
    press("Escape");
    expect(heard).toEqual([]);
    expect(update.dialogShown).toBe(false);
    expect(panel.hasAttribute("inert")).toBe(false);
    press("Escape");
    expect(heard).toEqual(["Escape"]);
  });

  it("the forced screen closes the dialog, blocks it, and locks later children", async () => {
    const {update} = screens();
    void update.openUpdateDialog();
    await drain();
    void update.showForcedUpdate();
    await drain();
    expect(update.dialogShown).toBe(false);
    void update.openUpdateDialog();
    expect(update.dialogShown).toBe(false);
    const later = document.body.appendChild(document.createElement("div"));
    await drain();
    expect(later.hasAttribute("inert")).toBe(true);
    // The check the dialog started goes on under the forced screen.
    expect(document.querySelector(".appupdate-text")!.textContent).toBe("正在下載新版…");
    expect((document.querySelector(".appupdate-go") as HTMLElement).hidden).toBe(true);
  });

  it("progress moves the bar under the text, a bar that runs without a length", async () => {
    let fail!: (e: Error) => void;
    const {update} = screens({shell: shell({check: () => Promise.resolve("2.1.0"), download: () => new Promise((_, reject) => (fail = reject))})});
    void update.openUpdateDialog();
    await drain();
    update.flow.onProgress(500, 1000);
    expect((document.querySelector(".update-bar-fill") as HTMLElement).style.width).toBe("50%");
    update.flow.onProgress(600, null);
    expect(document.querySelector(".update-bar-fill")!.classList.contains("bar-run")).toBe(true);
    fail(new Error("Tova Lune 出了點問題,請再試一次"));
    await drain();
    expect(document.querySelector(".update-bar")).toBeNull();
    expect(document.querySelector(".uc-text")!.textContent).toContain("更新失敗:Tova Lune 出了點問題,請再試一次。");
  });
});

describe("banned screen", () => {
  it("closes an open dialog, locks later panels, gives everything back when cleared", async () => {
    const {update, banned, panel, heard, press} = screens();
    void update.openUpdateDialog();
    await drain();
    banned.onState({banned: true});
    expect(update.dialogShown).toBe(false);
    expect(banned.shown).toBe(true);
    expect(panel.hasAttribute("inert")).toBe(true);
    const later = document.body.appendChild(document.createElement("div"));
    await drain();
    expect(later.hasAttribute("inert")).toBe(true);
    expect(press("Escape").defaultPrevented).toBe(true);
    expect(heard).toEqual([]);
    expect(document.activeElement?.className).toContain("banned-logout");
    banned.onState({banned: false});
    expect([panel.hasAttribute("inert"), later.hasAttribute("inert")]).toEqual([false, false]);
  });

  it("stays locked behind a forced update when cleared; the update screen stays usable", async () => {
    const {update, banned, panel} = screens();
    banned.onState({banned: true});
    void update.showForcedUpdate();
    await drain();
    expect(document.getElementById("appupdate")!.hasAttribute("inert")).toBe(false);
    banned.onState({banned: false});
    expect(panel.hasAttribute("inert")).toBe(true);
  });

  it("no support address, no appeal line", () => {
    const {banned} = screens({mail: null});
    banned.onState({banned: true});
    expect(document.querySelector(".banned-text")).toBeNull();
  });
});

describe("sign-in screen and sign-out", () => {
  function native() {
    const clock = new FakeClock();
    const fake = createFakeHost({timers: clock});
    const bridge = createBridge({host: fake.host, clock}) as NativeBridge;
    return {clock, fake, bridge};
  }
  const signedOut = {mode: "production", signed_in: false};

  it("two clicks start one sign-in; the address help shows and copies", async () => {
    const {fake, bridge} = native();
    fake.signedOutProduction();
    const screen = new SignInScreen(document, bridge, () => "linux");
    screen.show(signedOut);
    const google = document.querySelector(".signin-google") as HTMLElement;
    google.click();
    google.click();
    await drain();
    expect(fake.sent.filter((s) => s.cmd === "account.sign_in")).toHaveLength(1);
    expect((document.querySelector(".signin-help") as HTMLElement).hidden).toBe(false);
    (document.querySelector(".signin-copy") as HTMLElement).click();
    await drain();
    expect(fake.clipboard).toEqual([fake.signInUrl]);
    expect(document.querySelector(".signin-copy")!.textContent).toBe("已複製");
  });

  it("a refused sign-in shows its words and is reported", async () => {
    const {fake, bridge} = native();
    const screen = new SignInScreen(document, bridge, () => "linux");
    screen.show(signedOut);
    await screen.signIn();
    await drain();
    expect(document.querySelector(".signin-error")!.textContent).toBe("不是正式模式,不用登入");
    expect(fake.analytics.map((a) => a.name)).toEqual(["sign_in_fail"]);
  });

  it("signing out: dialogs closed, the busy banner while it runs, a failure as the notice", async () => {
    const {fake, bridge} = native();
    fake.preset.signedIn();
    const seen: string[] = [];
    const deps = {
      bridge,
      banner: {show: (t: string) => void seen.push(`banner ${t}`), hide: () => void seen.push("hidden")},
      closeDialogs: () => void seen.push("closed"),
      notice: (t: string) => void seen.push(`notice ${t}`),
    };
    await signOut(deps);
    expect(seen).toEqual(["closed", "banner 登出中…", "hidden"]);
    expect(fake.snapshot.signed_in).toBe(false);
    expect(fake.analytics.map((a) => a.name)).toEqual(["sign_out"]);
    fake.engine.on("account.sign_out", () => {
      throw new FakeError("failed", "登出失敗");
    });
    seen.length = 0;
    await signOut(deps);
    expect(seen).toEqual(["closed", "banner 登出中…", "notice 登出失敗", "hidden"]);
  });
});
