// The boot page's own watchdog in node's vm: the inline script taken out of
// the built page, run against a fake clock, animation frames, document and
// visibility. Usage: node accounting.js PAGE.html. Prints one line per case
// and "N passed, N failed"; exits 1 when a case failed.
"use strict";
const assert = require("assert");
const fs = require("fs");
const vm = require("vm");

const html = fs.readFileSync(process.argv[2], "utf8");
const source = /<script>([\s\S]*?)<\/script>/.exec(html)[1];
const WATCHDOG_MS = Number(/var WATCHDOG_MS = (\d+);/.exec(source)[1]);
const AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";
const INFO = {log: "/home/m/.local/state/Tovalune/Tovalune.log", macos: "Debian GNU/Linux 12 (bookworm)",
              safari: "2.50.6", safari_too_old: false};

function element(tag) {
  return {
    tagName: tag.toUpperCase(), nodeType: 1, className: "", textContent: "", hidden: false, children: [], listeners: {},
    get firstChild() { return this.children[0] || null; },
    appendChild(child) { this.children.push(child); return child; },
    removeChild(child) { this.children.splice(this.children.indexOf(child), 1); return child; },
    addEventListener(type, listener) { (this.listeners[type] = this.listeners[type] || []).push(listener); },
    querySelector(selector) { return selector === ".boot-box" ? this.children[0] || null : null; },
  };
}

// One page load. `info` null: no boot object at all; `host` false: no host
// object.
function page({info = INFO, host = true, hidden = false, painting = true} = {}) {
  const p = {t: 1000, timers: [], frames: [], invoked: [], painting, visibility: hidden ? "hidden" : "visible"};
  const screen = element("div");
  const box = element("div");
  box.className = "boot-box";
  screen.appendChild(box);
  const logo = box.appendChild(element("div"));
  logo.textContent = "Tova Lune";
  const windowListeners = {};
  const documentListeners = {};
  const document = {
    readyState: "loading",
    get visibilityState() { return p.visibility; },
    getElementById(id) { return id === "boot-screen" ? screen : null; },
    createElement: element,
    addEventListener(type, listener) { (documentListeners[type] = documentListeners[type] || []).push(listener); },
  };
  const window = {
    document,
    navigator: {userAgent: AGENT},
    performance: {now: () => p.t},
    requestAnimationFrame(f) { p.frames.push(f); return p.frames.length; },
    setTimeout(f, ms) { p.timers.push({at: p.t + ms, f}); return p.timers.length; },
    addEventListener(type, listener) { (windowListeners[type] = windowListeners[type] || []).push(listener); },
  };
  if (info !== null) window.__TOVALUNE_BOOT__ = info;
  if (host) {
    window.__TOVALUNE_HOST__ = {
      invoke(name, args) {
        p.invoked.push(args === undefined ? [name] : [name, args]);
        return Promise.reject(new Error("refused"));  // rejections are ignored
      },
    };
  }
  window.window = window;
  vm.runInContext(source, vm.createContext(window));
  p.boot = window.__tvBoot;
  p.window = window;
  p.screen = screen;
  p.lines = () => box.children.map((c) => c.textContent);
  p.sent = (name) => p.invoked.filter((i) => i[0] === name);
  p.parsed = () => {
    document.readyState = "interactive";
    for (const l of documentListeners.DOMContentLoaded || []) l();
  };
  p.setVisibility = (state) => {
    p.visibility = state;
    for (const l of documentListeners.visibilitychange || []) l();
  };
  p.error = (event) => {
    for (const l of windowListeners.error || []) l(Object.assign({target: window}, event));
  };
  p.rejection = (reason) => {
    for (const l of windowListeners.unhandledrejection || []) l({reason});
  };
  // Runs timers and, while painting, a frame every 16 ms up to `ms` later.
  p.advance = (ms) => {
    const end = p.t + ms;
    for (;;) {
      let first = null;
      for (const timer of p.timers) if (first === null || timer.at < first.at) first = timer;
      // Frames on a fixed 16 ms grid, as a display's refresh.
      const nextFrame = p.painting && p.frames.length > 0 ? (Math.floor(p.t / 16) + 1) * 16 : Infinity;
      const nextTimer = first ? first.at : Infinity;
      const next = Math.min(nextFrame, nextTimer);
      if (next > end) break;
      p.t = next;
      if (next === nextFrame) {
        const due = p.frames;
        p.frames = [];
        for (const f of due) f(p.t);
      } else {
        p.timers.splice(p.timers.indexOf(first), 1);
        first.f();
      }
    }
    p.t = end;
  };
  return p;
}

// Values made inside the page's realm, as plain values of this one.
const plain = (value) => JSON.parse(JSON.stringify(value));
const failedWith = (p) => plain(p.sent("tv_boot_failed").map((i) => i[1]));

const cases = {
  "a minute hidden, then shown"() {
    const p = page({hidden: true, painting: false});
    p.advance(60000);
    assert.strictEqual(p.boot.visibleMs(), 0);
    p.setVisibility("visible");
    p.painting = true;
    p.advance(WATCHDOG_MS - 300);
    assert.deepStrictEqual(failedWith(p), []);
    assert.strictEqual(p.lines()[0], "Tova Lune");
    p.advance(1000);
    assert.deepStrictEqual(failedWith(p), [{step: "watchdog", error: ""}]);
  },
  "visible for a while, a minute minimised, then shown: no failure at the moment of showing"() {
    const p = page();
    p.advance(WATCHDOG_MS / 2);
    p.setVisibility("hidden");
    p.painting = false;
    p.advance(60000);
    const before = p.boot.visibleMs();
    assert.ok(before <= WATCHDOG_MS / 2 && before > WATCHDOG_MS / 2 - 200, String(before));
    p.setVisibility("visible");
    p.painting = true;
    p.advance(200);
    assert.deepStrictEqual(failedWith(p), []);
    assert.ok(p.boot.visibleMs() < WATCHDOG_MS / 2 + 300, String(p.boot.visibleMs()));
  },
  "visible with no frames counts nothing"() {
    const p = page({painting: false});
    p.advance(10 * WATCHDOG_MS);
    assert.strictEqual(p.boot.visibleMs(), 0);
    assert.deepStrictEqual(failedWith(p), []);
  },
  "frames resuming after a stall"() {
    const p = page();
    p.advance(WATCHDOG_MS / 4);
    p.painting = false;
    p.advance(10 * WATCHDOG_MS);
    const stalled = p.boot.visibleMs();
    assert.ok(stalled <= WATCHDOG_MS / 4, String(stalled));
    p.painting = true;
    p.advance(WATCHDOG_MS / 4);
    const resumed = p.boot.visibleMs();
    assert.ok(resumed > stalled && resumed <= stalled + WATCHDOG_MS / 4, String(resumed));
    p.advance(WATCHDOG_MS + 500);
    assert.strictEqual(failedWith(p).length, 1, String(p.boot.visibleMs()));
  },
  "six errors keep five, 600 characters keep 300, the first is shown and sent"() {
    const p = page();
    p.error({message: "x".repeat(600)});
    for (let i = 2; i <= 6; i++) p.error({message: "error " + i, filename: "tovalune://localhost/app/app.min.js", lineno: i});
    assert.strictEqual(p.boot.errors.length, 5);
    assert.strictEqual(p.boot.errors[0], "x".repeat(300));
    assert.strictEqual(p.boot.errors[1], "error 2(app.min.js:2)");
    p.advance(WATCHDOG_MS + 500);
    assert.deepStrictEqual(failedWith(p), [{step: "page_error", error: "x".repeat(300)}]);
    assert.strictEqual(p.lines()[1], "x".repeat(300));
  },
  "a failed load and an unhandled rejection"() {
    const p = page();
    const script = element("script");
    script.src = "tovalune://localhost/app/app.min.js";
    p.error({target: script});
    p.rejection(new Error("no room"));
    p.rejection("plain");
    assert.deepStrictEqual(plain(p.boot.errors), ["載入失敗:tovalune://localhost/app/app.min.js",
                                                   "沒有接住的錯誤:no room", "沒有接住的錯誤:plain"]);
  },
  "done twice sends once"() {
    const p = page();
    p.boot.done();
    p.boot.done();
    assert.deepStrictEqual(plain(p.invoked), [["tv_booted"]]);
    p.advance(3 * WATCHDOG_MS);
    assert.deepStrictEqual(failedWith(p), []);
  },
  "report after fail sends nothing more; the page's long error is cut to 500"() {
    const p = page();
    p.boot.fail("engine_state", "e".repeat(600));
    p.boot.report("watchdog", "again");
    p.boot.fail("watchdog", "again");
    assert.deepStrictEqual(failedWith(p), [{step: "engine_state", error: "e".repeat(500)}]);
    assert.strictEqual(p.lines()[1], "e".repeat(600));
  },
  "the failure screen, byte for byte"() {
    const p = page();
    p.advance(WATCHDOG_MS + 500);
    assert.deepStrictEqual(p.lines(), [
      "Tova Lune 開不起來",
      "畫面 " + WATCHDOG_MS / 1000 + " 秒都沒有開起來。",
      "WebKit 605.1.15(WebKitGTK 2.50.6) · Debian GNU/Linux 12 (bookworm)",
      "紀錄檔:/home/m/.local/state/Tovalune/Tovalune.log(出問題時請把這個檔傳給我們)",
      "結束 Tova Lune",
    ]);
    const box = p.screen.children[0];
    assert.strictEqual(box.className, "boot-box boot-wide");
    assert.deepStrictEqual(box.children.map((c) => c.className),
                           ["boot-logo", "boot-line", "boot-line dim", "boot-line dim", "boot-quit"]);
    for (const l of box.children[4].listeners.click) l();
    assert.deepStrictEqual(plain(p.sent("app_quit")), [["app_quit"]]);
  },
  "too old: its screen once the body is parsed, blocked at once, no watch; fail shows nothing new"() {
    const p = page({info: Object.assign({}, INFO, {safari: "2.38.1", safari_too_old: true})});
    assert.strictEqual(p.window.__tvBootBlocked, true);
    assert.strictEqual(p.timers.length, 0);
    assert.strictEqual(p.frames.length, 0);
    p.parsed();
    const lines = [
      "這台電腦的 WebKitGTK 太舊，打不開 Tova Lune",
      "目前的 WebKitGTK 是 2.38.1,Tova Lune 需要 WebKitGTK 2.40 以上。Tova Lune 的畫面是用系統內建的 WebKitGTK 核心畫的，換成 Chrome 等其他瀏覽器沒有用。",
      "1. 打開系統的軟體更新(或套件管理員)",
      "2. 更新 WebKitGTK(Debian 的套件是 libwebkit2gtk-4.1-0)",
      "3. 更新完再打開 Tova Lune",
      "結束 Tova Lune",
    ];
    assert.deepStrictEqual(p.lines(), lines);
    assert.deepStrictEqual(failedWith(p), [{step: "safari_old", error: "WebKitGTK 2.38.1 比 2.40 舊"}]);
    p.boot.fail("page_error", "later");
    p.boot.check();
    assert.deepStrictEqual(p.lines(), lines);
    assert.strictEqual(failedWith(p).length, 1);
  },
  "too old with no version known"() {
    const p = page({info: {safari: null, macos: null, safari_too_old: true, log: "/l"}});
    p.parsed();
    assert.ok(p.lines()[1].startsWith("目前的 WebKitGTK 是 舊版,"), p.lines()[1]);
    assert.deepStrictEqual(failedWith(p), [{step: "safari_old", error: "WebKitGTK ? 比 2.40 舊"}]);
  },
  "BootInfo missing: the fallback path and no version parts"() {
    const p = page({info: null});
    assert.strictEqual(p.window.__tvBootBlocked, undefined);
    p.advance(WATCHDOG_MS + 500);
    assert.deepStrictEqual(p.lines().slice(2, 4), [
      "WebKit 605.1.15",
      "紀錄檔:~/.local/state/Tovalune/Tovalune.log(出問題時請把這個檔傳給我們)",
    ]);
  },
  "no host object: nothing is sent and nothing throws"() {
    const p = page({host: false});
    p.boot.report("x", "y");
    p.advance(WATCHDOG_MS + 500);
    assert.strictEqual(p.lines()[0], "Tova Lune 開不起來");
    p.boot.done();
    for (const l of p.screen.children[0].children[4].listeners.click) l();
    assert.deepStrictEqual(p.invoked, []);
  },
  "the page's script hides the boot screen: the watch ends"() {
    const p = page();
    p.advance(WATCHDOG_MS / 2);
    p.screen.hidden = true;
    p.advance(3 * WATCHDOG_MS);
    assert.deepStrictEqual(failedWith(p), []);
    assert.strictEqual(p.timers.length, 0);
    assert.strictEqual(p.frames.length, 0);
  },
};

let passed = 0;
let failed = 0;
for (const [name, run] of Object.entries(cases)) {
  try {
    run();
    passed++;
    console.log("ok " + name);
  } catch (e) {
    failed++;
    console.log("FAILED " + name + ": " + (e && e.stack ? e.stack : e));
  }
}
console.log(passed + " passed, " + failed + " failed");
process.exit(failed === 0 ? 0 : 1);
