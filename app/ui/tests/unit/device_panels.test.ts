import {beforeEach, describe, expect, it} from "vitest";
import {Device, LAZY_COMMIT_MS, PENDING_MS, registerPanel, type DeviceDeps, type DevicePanel, type PanelContext, type ValueControl} from "../../src/panels/device";
import {FakeClock} from "../support/fake_clock";

// Panels run without a canvas here: their definitions lay controls out, the
// draw goes to a context that only records fills.
class RecordingContext implements PanelContext {
  fillStyle: string | CanvasGradient | CanvasPattern = "#000";
  imageSmoothingEnabled = true;
  fills: Array<{colour: string; x: number; y: number; w: number; h: number}> = [];
  fillRect(x: number, y: number, w: number, h: number): void {
    this.fills.push({colour: String(this.fillStyle), x, y, w, h});
  }
  save(): void {}
  restore(): void {}
  setTransform(): void {}
  drawImage(): void {}
}

interface Rig {
  clock: FakeClock;
  device: Device;
  calls: string[];
  texts: string[];
  notice: {shown: boolean};
  frame(): RecordingContext;
}

function rig(): Rig {
  const clock = new FakeClock();
  const calls: string[] = [];
  const texts: string[] = [];
  const notice = {shown: false};
  const deps: DeviceDeps = {
    clock,
    stopWalking: () => calls.push("stopWalking"),
    decorOff: () => calls.push("decorOff"),
    decorOnInSpace: () => calls.push("decorOn"),
    refreshHall: () => calls.push("hall"),
    setCursor: (c) => calls.push(`cursor:${c}`),
    noticeShown: () => notice.shown,
    dismissNotice: () => {
      notice.shown = false;
      calls.push("dismiss");
    },
    text: (_ctx, _base, text) => texts.push(text),
    textWidth: (text, scale) => text.length * 6 * scale,
    shorten: (text) => text,
    icon: () => undefined,
  };
  const device = new Device(deps);
  return {
    clock,
    device,
    calls,
    texts,
    notice,
    frame() {
      const ctx = new RecordingContext();
      device.draw({ctx, width: 800, height: 600, base: 1});
      return ctx;
    },
  };
}

class Knob implements ValueControl {
  sets: number[] = [];
  value: number;
  constructor(
    readonly id: string,
    readonly x: number,
    readonly y: number,
    readonly w: number,
    readonly h: number,
    readonly extra: Partial<ValueControl> = {},
  ) {
    this.value = extra.min ?? 0;
  }
  min = 0;
  max = 200;
  step = 1;
  lazy?: boolean;
  drag?: string;
  def?: number;
  perPx?: number;
  get(): number {
    return this.value;
  }
  set(v: number): void {
    this.sets.push(v);
    this.value = v;
  }
}

function knob(id: string, x: number, y: number, w = 20, h = 20, extra: Partial<ValueControl> = {}): Knob {
  const k = new Knob(id, x, y, w, h, extra);
  Object.assign(k, extra);
  return k;
}

function panelOf(parts: {modal?: boolean; knobs?: Knob[]; presses?: Array<{id: string; x: number; y: number; w: number; h: number; top?: boolean}>; pressed?: string[]}): DevicePanel {
  return {
    title: "測試",
    modal: parts.modal,
    draw(api) {
      for (const k of parts.knobs ?? []) api.value({id: k.id, x: k.x, y: k.y, w: k.w, h: k.h, min: k.min, max: k.max, step: k.step, lazy: k.lazy, drag: k.drag, def: k.def, perPx: k.perPx, get: () => k.get(), set: (v) => k.set(v)});
      for (const p of parts.presses ?? []) api.press({...p, onPress: () => parts.pressed?.push(p.id)});
    },
  };
}

function key(k: string, options: {repeat?: boolean; target?: unknown} = {}): KeyboardEvent & {taken: boolean; prevented: boolean} {
  const event = {
    key: k,
    repeat: options.repeat ?? false,
    target: options.target ?? null,
    taken: false,
    prevented: false,
    preventDefault() {
      event.prevented = true;
    },
    stopImmediatePropagation() {
      event.taken = true;
    },
  };
  return event as unknown as KeyboardEvent & {taken: boolean; prevented: boolean};
}

let r: Rig;
beforeEach(() => {
  r = rig();
});

describe("setValue", () => {
  it.each([
    {name: "rounds to the step", min: 10, step: 1, v: 120.004, shown: 120},
    {name: "rounds to a fractional step and two decimals", min: 0, step: 0.1, v: 0.2999, shown: 0.3},
    {name: "clamps above", min: 10, step: 1, v: 999, shown: 200},
    {name: "clamps below", min: 10, step: 1, v: -5, shown: 10},
  ])("$name", ({min, step, v, shown}) => {
    const k = knob("k", 20, 40, 20, 20, {min, step});
    k.value = 50;
    registerPanel("t-set", panelOf({knobs: [k]}));
    r.device.open("t-set");
    r.frame();
    r.device.setValue(r.device.controls.find((c) => c.id === "k") as ValueControl, v);
    expect(k.sets).toEqual([shown]);
    expect(r.device.shown(k)).toBe(shown);
  });

  it("sends nothing for the value already shown", () => {
    const k = knob("k", 20, 40);
    k.value = 120;
    registerPanel("t-same", panelOf({knobs: [k]}));
    r.device.open("t-same");
    r.frame();
    r.device.setValue(k, 120.3);
    expect(k.sets).toEqual([]);
  });

  it("shows a non-lazy value pending for 900 ms, then what get() says", () => {
    const k = knob("k", 20, 40);
    registerPanel("t-pending", panelOf({knobs: [k]}));
    r.device.open("t-pending");
    r.device.setValue(k, 30);
    k.value = 7; // the engine has not caught up
    expect(r.device.shown(k)).toBe(30);
    r.clock.advance(PENDING_MS);
    expect(r.device.shown(k)).toBe(7);
    r.clock.advance(200);
    expect(r.device.pending.size).toBe(0);
  });
});

describe("lazy values", () => {
  function dragged(): {k: Knob} {
    const k = knob("vol", 100, 60, 20, 20, {lazy: true, max: 400});
    registerPanel("t-lazy", panelOf({knobs: [k]}));
    r.device.open("t-lazy");
    r.frame();
    r.device.pointerDown(110, 70);
    // Two seconds of moves, one every 50 ms, always upward.
    for (let t = 0; t < 40; t++) {
      r.clock.advance(50);
      r.device.pointerMove(110, 70 - t);
    }
    return {k};
  }

  it("a knob dragged for 2 s sends one set, 400 ms after the last move", () => {
    const {k} = dragged();
    expect(k.sets).toEqual([]);
    r.clock.advance(LAZY_COMMIT_MS - 1);
    expect(k.sets).toEqual([]);
    r.clock.advance(1);
    expect(k.sets).toEqual([390]); // 39 units × (400 − 0) ÷ 40
    r.device.pointerUp();
    expect(k.sets).toEqual([390]);
  });

  it("a release commits at once, and the timer then sends nothing more", () => {
    const {k} = dragged();
    r.device.pointerUp();
    expect(k.sets).toEqual([390]);
    r.clock.advance(2000);
    expect(k.sets).toEqual([390]);
  });

  it("closing commits a pending value and forgets it", () => {
    const k = knob("vol", 100, 60, 20, 20, {lazy: true});
    registerPanel("t-close", panelOf({knobs: [k]}));
    r.device.open("t-close");
    r.frame();
    r.device.setValue(k, 42);
    r.device.close();
    expect(k.sets).toEqual([42]);
    expect(r.device.pending.size).toBe(0);
    r.clock.advance(1000);
    expect(k.sets).toEqual([42]);
  });
});

describe("pointer", () => {
  it("a control marked top wins the hit test over the one drawn first", () => {
    const pressed: string[] = [];
    registerPanel("t-top", panelOf({presses: [{id: "under", x: 20, y: 40, w: 60, h: 40}, {id: "over", x: 30, y: 50, w: 10, h: 10, top: true}], pressed}));
    r.device.open("t-top");
    r.frame();
    r.device.pointerDown(35, 55);
    r.device.pointerDown(70, 70);
    // Hit rectangles are one unit larger on every side.
    r.device.pointerDown(19.5, 40);
    expect(pressed).toEqual(["over", "under", "under"]);
  });

  it("a horizontal fader jumps to the press, the wheel steps, a double click restores the default", () => {
    const f = knob("fader", 40, 100, 100, 8, {drag: "hfader", max: 100, def: 80});
    const v = knob("knob", 180, 100, 20, 20, {max: 10});
    registerPanel("t-fader", panelOf({knobs: [f, v]}));
    r.device.open("t-fader");
    r.frame();
    r.device.pointerDown(65, 104);
    r.device.pointerUp();
    expect(f.sets).toEqual([25]);
    expect(r.device.wheel(190, 110, -120)).toBe(true);
    expect(v.sets).toEqual([1]);
    expect(r.device.wheel(5, 5, -120)).toBe(false);
    r.device.doubleClick(65, 104);
    expect(f.sets).toEqual([25, 80]);
    r.device.pointerMove(190, 110);
    r.device.pointerMove(70, 104);
    expect(r.calls.filter((c) => c.startsWith("cursor:"))).toEqual(["cursor:ns-resize", "cursor:ew-resize"]);
  });

  it("the close button closes a panel; a modal one has none", () => {
    registerPanel("t-closable", panelOf({}));
    r.device.open("t-closable");
    r.frame();
    r.device.pointerDown(6 + 244 - 18 + 5, 6 + 4 + 5);
    expect(r.device.kind).toBeNull();
    registerPanel("t-modal", panelOf({modal: true}));
    r.device.open("t-modal");
    r.frame();
    expect(r.device.controls.map((c) => c.id)).toEqual([]);
  });
});

describe("keys", () => {
  it("Right picks the control on the same row although one below is nearer", () => {
    const pressed: string[] = [];
    registerPanel("t-row", panelOf({presses: [{id: "left", x: 20, y: 40, w: 20, h: 10}, {id: "right", x: 80, y: 40, w: 20, h: 10}, {id: "below", x: 50, y: 60, w: 20, h: 10}], pressed}));
    r.device.open("t-row");
    r.frame();
    expect(r.device.focus).toBe("left");
    const e = key("ArrowRight");
    r.device.key(e);
    expect(r.device.focus).toBe("right");
    expect(e.taken && e.prevented).toBe(true);
    r.device.key(key("ArrowDown"));
    r.device.key(key(" "));
    expect(pressed).toEqual(["below"]);
  });

  it("Escape first ungrabs (committing), a second one closes", () => {
    const k = knob("vol", 100, 60, 20, 20, {lazy: true});
    registerPanel("t-esc", {...panelOf({knobs: [k]}), onClose: () => r.calls.push("onClose")});
    r.device.open("t-esc");
    r.frame();
    r.device.key(key(" "));
    expect(r.device.grabbed).toBe(true);
    r.device.key(key("ArrowUp"));
    r.device.key(key("ArrowUp"));
    expect(k.sets).toEqual([]);
    r.device.key(key("Escape"));
    expect(r.device.grabbed).toBe(false);
    expect(k.sets).toEqual([2]);
    expect(r.device.kind).toBe("t-esc");
    r.device.key(key("Escape"));
    expect(r.device.kind).toBeNull();
    expect(r.calls).toContain("onClose");
  });

  it("a modal panel ignores Escape and lets it pass", () => {
    registerPanel("t-modal-esc", panelOf({modal: true, knobs: [knob("k", 20, 40)]}));
    r.device.open("t-modal-esc");
    r.frame();
    const e = key("Escape");
    r.device.key(e);
    expect(r.device.kind).toBe("t-modal-esc");
    expect(e.taken).toBe(false);
  });

  it("Space dismisses a shown notice first, not on repeat; keys typed in fields pass", () => {
    registerPanel("t-notice", panelOf({knobs: [knob("k", 20, 40)]}));
    r.device.open("t-notice");
    r.frame();
    r.notice.shown = true;
    const repeat = key(" ", {repeat: true});
    r.device.key(repeat);
    expect(r.notice.shown).toBe(true);
    expect(repeat.taken).toBe(true);
    r.device.key(key(" "));
    expect(r.notice.shown).toBe(false);
    expect(r.device.grabbed).toBe(false);
    const typed = key("Escape", {target: {tagName: "INPUT"}});
    r.device.key(typed);
    expect(typed.taken).toBe(false);
    expect(r.device.kind).toBe("t-notice");
  });

  it("an external panel gets every key but those typed in fields outside its root", () => {
    const got: string[] = [];
    const root = {contains: (n: unknown) => n === inside};
    const inside = {tagName: "INPUT"};
    registerPanel("t-ext", {title: "", external: true, root: root as unknown as Element, onKey: (e) => (got.push(e.key), true)});
    r.device.open("t-ext");
    r.device.key(key("a", {target: inside}));
    r.device.key(key("b", {target: {tagName: "TEXTAREA"}}));
    r.device.key(key("Escape"));
    expect(got).toEqual(["a", "Escape"]);
    expect(r.device.kind).toBe("t-ext");
    expect(r.device.layout()).toBeNull();
  });
});

describe("opening and drawing", () => {
  it("opens only registered kinds; opening stops walking, turns the decor editor off and refreshes the hall", () => {
    expect(r.device.open("t-never-registered")).toBe(false);
    registerPanel("t-open", panelOf({}));
    expect(r.device.open("t-open")).toBe(true);
    expect(r.calls).toEqual(["stopWalking", "decorOff", "hall"]);
    r.device.close();
    expect(r.calls.slice(3)).toEqual(["decorOn", "hall"]);
  });

  it("darkens the canvas, draws the plate's face and a blinking focus ring", () => {
    registerPanel("t-draw", {...panelOf({knobs: [knob("k", 20, 40)]}), hint: "提示"});
    r.device.open("t-draw");
    r.clock.advance(1200 - (r.clock.now() % 1200)); // the first of three 400 ms periods
    const colours = (ctx: RecordingContext): string[] => ctx.fills.map((f) => f.colour);
    const first = r.frame();
    expect(first.fills[0]).toEqual({colour: "#000000b0", x: 0, y: 0, w: 800, h: 600});
    // The plate's face: 242 × 154 units at 3 canvas units each; the surface sits at (15, 36), multiples of 3.
    expect(first.fills).toContainEqual({colour: "#2c2f38", x: 15 + 7 * 3, y: 36 + 7 * 3, w: 726, h: 462});
    expect(colours(first)).toContain("#ffcc33c0");
    expect(r.texts).toEqual(["測試", "提示"]);
    r.clock.advance(800); // the third period: the ring is off
    expect(colours(r.frame())).not.toContain("#ffcc33c0");
    r.device.key(key(" "));
    expect(colours(r.frame())).toContain("#ffcc33");
  });

  it("draws at the backing store's dots per canvas unit, keeping the plate on multiples of 3 units", () => {
    registerPanel("t-dpr", panelOf({}));
    r.device.open("t-dpr");
    const ctx = new RecordingContext();
    r.device.draw({ctx, width: 1000, height: 700, base: 2});
    expect(r.device.offset).toEqual([117, 87]);
    expect(ctx.fills[0]).toEqual({colour: "#000000b0", x: 0, y: 0, w: 2000, h: 1400});
    expect(ctx.fills).toContainEqual({colour: "#2c2f38", x: (117 + 21) * 2, y: (87 + 21) * 2, w: 726 * 2, h: 462 * 2});
    // The hit test follows the plate: the close button's centre, from canvas units.
    const [u, v] = r.device.toPanel(117 + (6 + 244 - 18 + 5) * 3, 87 + 15 * 3);
    r.device.pointerDown(u, v);
    expect(r.device.kind).toBeNull();
  });
});
