// @vitest-environment jsdom
import {describe, expect, it} from "vitest";
import {type CaptureModule, type CaptureType, createKeyCapture} from "../../src/world/key_capture";
import {FakeClock} from "../support/fake_clock";

// Each test captures on its own element, as the page does on the window, and
// sends real events to a field inside it, as a focused field gets them; no
// other test's listener hears them.
function capture() {
  const target = document.body.appendChild(document.createElement("div"));
  const field = target.appendChild(document.createElement("input"));
  const clock = new FakeClock();
  const calls: string[] = [];
  const keys = createKeyCapture(target, clock);
  const on = (module: string, type: CaptureType = "keydown", body: (event: KeyboardEvent) => void = () => {}) =>
    keys.onCaptureKey(module as CaptureModule, type, (event) => {
      calls.push(`${module}:${event.type}`);
      body(event);
    });
  const press = (init: KeyboardEventInit = {}, type: CaptureType = "keydown") => {
    const event = new KeyboardEvent(type, {code: "Escape", key: "Escape", bubbles: true, cancelable: true, ...init});
    field.dispatchEvent(event);
    return event;
  };
  return {field, clock, calls, on, press};
}

describe("key capture", () => {
  it("runs handlers in the capture order, and by registration within a module", () => {
    const k = capture();
    for (const module of ["update", "hall", "banned", "chat", "hall", "device", "lobby-users"]) k.on(module);
    k.on("tour", "keyup");
    k.press();
    k.press({}, "keyup");
    expect(k.calls).toEqual([
      "banned:keydown",
      "device:keydown",
      "chat:keydown",
      "lobby-users:keydown",
      "hall:keydown",
      "hall:keydown",
      "update:keydown",
      "tour:keyup",
    ]);
  });

  it("refuses a module outside the order, at once and in its own words", () => {
    const k = capture();
    let error: unknown;
    try {
      k.on("mixer");
    } catch (e) {
      error = e;
    }
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe("onCaptureKey:mixer 不在 KEY_CAPTURE_ORDER(key-capture)");
    k.press();
    expect(k.calls).toEqual([]);
  });

  it("runs the handlers after one that throws, and throws its error again from a timer for the error report", () => {
    const k = capture();
    const boom = new Error("boom");
    k.on("device", "keydown", () => {
      throw boom;
    });
    k.on("chat");
    const reported: unknown[] = [];
    const report = (event: ErrorEvent) => reported.push(event.error);
    window.addEventListener("error", report);
    try {
      k.press();
    } finally {
      window.removeEventListener("error", report);
    }
    expect(k.calls).toEqual(["device:keydown", "chat:keydown"]);
    expect(reported).toEqual([]);
    expect(() => k.clock.advance(0)).toThrow(boom);
  });

  it("stops at a handler that takes the event, before later handlers and listeners", () => {
    const k = capture();
    k.on("banned");
    k.on("help", "keydown", (event) => event.stopImmediatePropagation());
    k.on("help");
    k.on("hall");
    const bubbled: string[] = [];
    k.field.addEventListener("keydown", () => bubbled.push("field"));
    const event = k.press();
    expect(k.calls).toEqual(["banned:keydown", "help:keydown"]);
    expect(bubbled).toEqual([]);
    expect(Object.hasOwn(event, "stopImmediatePropagation")).toBe(false);

    // A handler removed again is not called; the next event starts untaken.
    k.calls.length = 0;
    const off = k.on("chat", "keydown", (event) => event.stopImmediatePropagation());
    off();
    k.on("banned", "keydown", (event) => event.preventDefault());
    expect(k.press().defaultPrevented).toBe(true);
    expect(k.calls).toEqual(["banned:keydown", "banned:keydown", "help:keydown"]);
  });

  it.each<[string, KeyboardEventInit]>([
    ["isComposing", {isComposing: true}],
    ["key code 229", {keyCode: 229, key: "Process"}],
  ])("passes no key to a handler while an input method composes (%s)", (_name, init) => {
    const k = capture();
    k.on("chat");
    k.press(init);
    expect(k.calls).toEqual([]);
  });
});
