// Device panels: the room's equipment opened as screwed-on control plates on
// the world canvas. A panel describes its controls afresh every frame (no
// retained widgets); this module draws the plate, tracks focus, grab, drag and
// hover, and turns pointer and keys into values. Values that would flood the
// engine while dragged are lazy: only the value after a 400 ms pause commits.
import type {Clock, TimerId} from "../core/clock";

/** The panel surface in panel units; each unit is 3 canvas units. */
export const PANEL_W = 256;
export const PANEL_H = 176;
export const PANEL_SCALE = 3;
export const PLATE = {x: 6, y: 6, w: 244, h: 156} as const;
export const LAZY_COMMIT_MS = 400;
export const PENDING_MS = 900;
export const PURGE_MS = 1000;
export const BLINK_MS = 400;
export const CLOSE_ID = "__close";

export const PANEL_COLOURS = {
  shade: "#000000b0",
  plateShadow: "#00000080",
  border: "#0c0d10",
  face: "#2c2f38",
  light: "#555b69",
  dark: "#1b1d23",
  screw: "#7d8290",
  slot: "#3a3d46",
  rule: "#3d414c",
  title: "#f0f0f0",
  subtitle: "#9aa0ad",
  closeHot: "#e0483e",
  closeCold: "#4a2a2a",
  cross: "#eeeeee",
  focus: "#ffcc33",
  focusDim: "#ffcc33c0",
  tipBack: "#000000d0",
  hint: "#c8c8c8",
} as const;

interface Box {
  id: string;
  x: number;
  y: number;
  w: number;
  h: number;
  /** Wins the hit test over controls beneath it. */
  top?: boolean;
}

export interface ValueControl extends Box {
  min: number;
  max: number;
  step: number;
  get(): number;
  set(value: number): void;
  /** The value a double click restores. */
  def?: number;
  /** The tooltip's text for a value. */
  fmt?(value: number): string;
  /** "hfader" for a horizontal fader; anything else drags vertically. */
  drag?: string;
  /** Value per unit of vertical drag; (max − min) ÷ 40 when absent. */
  perPx?: number;
  lazy?: boolean;
}

export interface PressControl extends Box {
  onPress(): void;
  /** Not focusable: the close button and other chrome. */
  frame?: boolean;
}

export type Control = ({kind: "value"} & ValueControl) | ({kind: "press"} & PressControl);

export interface TextOptions {
  color?: string;
  scale?: number;
  align?: "left" | "center" | "right";
  outline?: string | null;
  /** Panel units the text may take; longer texts end in an ellipsis. */
  maxW?: number;
  /** A fractional scale rounds to whole canvas dots per font dot (else it floors). */
  round?: boolean;
}

export interface PanelApi {
  value(control: ValueControl): number;
  press(control: PressControl): void;
  text(text: string, x: number, y: number, options?: TextOptions): void;
  icon(instrument: string, x: number, y: number, scale?: number): void;
  cover(x: number, y: number, w: number, h: number): void;
  button(x: number, y: number, w: number, h: number, on: boolean, onColour: string, offColour: string): void;
  lcd(x: number, y: number, w: number, h: number, colour?: string): void;
  fill(x: number, y: number, w: number, h: number, colour: string): void;
}

export interface DevicePanel {
  title: string;
  subtitle?: string | (() => string);
  hint?: string;
  /** No close button; Escape does not close. */
  modal?: boolean;
  /** Drawn by its own HTML (root): this module only opens, closes and passes keys. */
  external?: boolean;
  root?: Element | null;
  onOpen?(): void;
  onClose?(): void;
  initialFocus?(): string | null;
  /** True when the key was used. */
  onKey?(event: KeyboardEvent): boolean;
  draw?(api: PanelApi): void;
}

/** The context the panel paints on: the world canvas's, or a test's. */
export interface PanelContext {
  fillStyle: string | CanvasGradient | CanvasPattern;
  fillRect(x: number, y: number, w: number, h: number): void;
  save(): void;
  restore(): void;
  setTransform(a: number, b: number, c: number, d: number, e: number, f: number): void;
  imageSmoothingEnabled: boolean;
  drawImage(image: never, dx: number, dy: number, dw: number, dh: number): void;
}

/** Where drawPanel draws: the canvas in canvas units, base canvas dots per unit. */
export interface PanelTarget {
  ctx: PanelContext;
  width: number;
  height: number;
  base: number;
}

/** What the panel needs from the rest of the page; tests pass their own. */
export interface DeviceDeps {
  clock: Clock;
  /** Releases held walking keys and the player's queued steps. */
  stopWalking(): void;
  /** Turns the decor editor off; returns nothing. */
  decorOff(): void;
  /** Turns the decor editor back on when the personal space is shown. */
  decorOnInSpace(): void;
  refreshHall(): void;
  setCursor(cursor: string): void;
  noticeShown(): boolean;
  dismissNotice(): void;
  text(ctx: PanelContext, base: number, text: string, x: number, y: number, options: TextOptions): void;
  textWidth(text: string, scale: number): number;
  shorten(text: string, maxWidth: number, scale: number): string;
  icon(ctx: PanelContext, instrument: string, x: number, y: number, scale: number): void;
}

interface Pending {
  v: number;
  /** A lazy value not yet sent. */
  commit?: () => void;
  timer?: TimerId;
  until?: number;
}

interface Label {
  text: string;
  x: number;
  y: number;
  options: TextOptions;
}

interface Icon {
  name: string;
  x: number;
  y: number;
  scale: number;
}

type Op = {kind: "fill"; x: number; y: number; w: number; h: number; colour: string};

const registry = new Map<string, DevicePanel>();

/** A later registration of a kind replaces the earlier one. */
export function registerPanel(kind: string, panel: DevicePanel): void {
  registry.set(kind, panel);
}

export function registeredPanel(kind: string): DevicePanel | undefined {
  return registry.get(kind);
}

function isEditable(target: EventTarget | null): boolean {
  const el = target as {tagName?: string; isContentEditable?: boolean} | null;
  if (!el || typeof el.tagName !== "string") return false;
  return el.isContentEditable === true || /^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName);
}

function isField(target: EventTarget | null): boolean {
  const el = target as {tagName?: string} | null;
  return isEditable(target) || el?.tagName === "BUTTON";
}

function round2(v: number): number {
  return Math.round(v * 100) / 100;
}

function centre(c: Box): [number, number] {
  return [c.x + c.w / 2, c.y + c.h / 2];
}

/** The open panel and everything it tracks between frames. */
export class Device {
  kind: string | null = null;
  focus: string | null = null;
  grabbed = false;
  drag: {control: string; startY: number; startValue: number} | null = null;
  hover: string | null = null;
  controls: Control[] = [];
  readonly pending = new Map<string, Pending>();
  /** The plate's top left on the canvas, in canvas units (multiples of 3). */
  offset: [number, number] = [0, 0];
  private purgeTimer: TimerId | null = null;
  private cursor = "";

  constructor(private readonly deps: DeviceDeps) {}

  panel(): DevicePanel | null {
    return this.kind === null ? null : (registry.get(this.kind) ?? null);
  }

  /** Only a registered kind opens; false otherwise. */
  open(kind: string): boolean {
    const panel = registry.get(kind);
    if (panel === undefined) return false;
    if (this.kind !== null) this.close();
    this.kind = kind;
    this.deps.stopWalking();
    this.deps.decorOff();
    this.grabbed = false;
    this.drag = null;
    this.hover = null;
    this.controls = [];
    panel.onOpen?.();
    this.focus = panel.initialFocus?.() ?? null;
    this.deps.refreshHall();
    return true;
  }

  close(): void {
    const panel = this.panel();
    if (this.kind === null) return;
    this.commitAll();
    for (const p of this.pending.values()) if (p.timer !== undefined) this.deps.clock.clearTimeout(p.timer);
    this.pending.clear();
    if (this.purgeTimer !== null) this.deps.clock.clearTimeout(this.purgeTimer);
    this.purgeTimer = null;
    panel?.onClose?.();
    this.kind = null;
    this.grabbed = false;
    this.drag = null;
    this.hover = null;
    this.controls = [];
    this.setCursor("");
    this.deps.decorOnInSpace();
    this.deps.refreshHall();
  }

  /** The value a control shows: its pending one while pending, else get(). */
  shown(c: ValueControl): number {
    const p = this.pending.get(c.id);
    if (p !== undefined && (p.commit !== undefined || p.until === undefined || p.until > this.deps.clock.now())) return p.v;
    return c.get();
  }

  setValue(c: ValueControl, v: number): void {
    const stepped = c.step > 0 ? Math.round(v / c.step) * c.step : v;
    const n = round2(Math.min(c.max, Math.max(c.min, stepped)));
    if (n === this.shown(c)) return;
    const clock = this.deps.clock;
    const old = this.pending.get(c.id);
    if (old?.timer !== undefined) clock.clearTimeout(old.timer);
    if (c.lazy) {
      const entry: Pending = {v: n};
      entry.commit = () => {
        if (entry.timer !== undefined) clock.clearTimeout(entry.timer);
        entry.commit = undefined;
        entry.timer = undefined;
        entry.until = clock.now() + PENDING_MS;
        c.set(n);
        this.schedulePurge();
      };
      entry.timer = clock.setTimeout(() => entry.commit?.(), LAZY_COMMIT_MS);
      this.pending.set(c.id, entry);
      return;
    }
    c.set(n);
    this.pending.set(c.id, {v: n, until: clock.now() + PENDING_MS});
    this.schedulePurge();
  }

  private schedulePurge(): void {
    if (this.purgeTimer !== null) return;
    this.purgeTimer = this.deps.clock.setTimeout(() => {
      this.purgeTimer = null;
      const now = this.deps.clock.now();
      for (const [id, p] of this.pending) if (p.commit === undefined && p.until !== undefined && p.until <= now) this.pending.delete(id);
      if (this.pending.size > 0) this.schedulePurge();
    }, PURGE_MS);
  }

  commit(id: string): void {
    this.pending.get(id)?.commit?.();
  }

  commitAll(): void {
    for (const p of [...this.pending.values()]) p.commit?.();
  }

  // ---- each frame ----

  /**
   * Runs the definition's draw, collecting controls, texts, icons and fills
   * (panel units), and repairs the focus. Returns what to paint.
   */
  layout(): {ops: Op[]; labels: Label[]; icons: Icon[]} | null {
    const panel = this.panel();
    if (panel === null || panel.external) return null;
    const ops: Op[] = [];
    let labels: Label[] = [];
    let icons: Icon[] = [];
    const controls: Control[] = [];
    const fill = (x: number, y: number, w: number, h: number, colour: string): void => {
      ops.push({kind: "fill", x, y, w, h, colour});
    };
    if (!panel.modal) {
      const {x, y, w} = PLATE;
      controls.push({kind: "press", id: CLOSE_ID, x: x + w - 18, y: y + 4, w: 11, h: 10, frame: true, onPress: () => this.close()});
    }
    const api: PanelApi = {
      value: (control) => {
        controls.push({kind: "value", ...control, get: control.get, set: control.set, fmt: control.fmt});
        return this.shown(control);
      },
      press: (control) => {
        controls.push({kind: "press", ...control, onPress: control.onPress});
      },
      text: (text, x, y, options = {}) => {
        labels.push({text, x, y, options});
      },
      icon: (name, x, y, scale = 1) => {
        icons.push({name, x, y, scale});
      },
      cover: (x, y, w, h) => {
        const inside = (p: {x: number; y: number}): boolean => p.x >= x && p.x < x + w && p.y >= y && p.y < y + h;
        labels = labels.filter((l) => !inside(l));
        icons = icons.filter((i) => !inside(i));
      },
      button: (x, y, w, h, on, onColour, offColour) => {
        fill(x, y + 1, w, h, PANEL_COLOURS.border);
        fill(x, y, w, h, on ? onColour : offColour);
        fill(x, y, w, 1, on ? "#ffffff80" : "#ffffff20");
      },
      lcd: (x, y, w, h, colour = "#9fc29a") => {
        fill(x, y, w, h, "#14151a");
        fill(x + 1, y + 1, w - 2, h - 2, colour);
        fill(x + 1, y + 1, w - 2, 1, "#00000030");
      },
      fill,
    };
    panel.draw?.(api);
    this.controls = controls;
    const focusable = controls.filter((c) => !(c.kind === "press" && c.frame));
    if (this.focus === null || !controls.some((c) => c.id === this.focus)) {
      const initial = panel.initialFocus?.() ?? null;
      this.focus = initial !== null && controls.some((c) => c.id === initial) ? initial : (focusable[0]?.id ?? null);
    }
    return {ops, labels, icons};
  }

  /** Steps 1 to 10 of a frame: nothing for no panel or an external one. */
  draw(target: PanelTarget): void {
    const panel = this.panel();
    const made = this.layout();
    if (panel === null || made === null) return;
    const {ctx, width, height, base} = target;
    const S = PANEL_SCALE;
    const ox = Math.round((width - PANEL_W * S) / 2 / S) * S;
    const oy = Math.round((height - PANEL_H * S) / 2 / S) * S;
    this.offset = [ox, oy];
    ctx.save();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.imageSmoothingEnabled = false;
    const rect = (x: number, y: number, w: number, h: number, colour: string): void => {
      ctx.fillStyle = colour;
      ctx.fillRect(Math.round((ox + x * S) * base), Math.round((oy + y * S) * base), Math.round(w * S * base), Math.round(h * S * base));
    };
    ctx.fillStyle = PANEL_COLOURS.shade;
    ctx.fillRect(0, 0, Math.round(width * base), Math.round(height * base));

    const {x, y, w, h} = PLATE;
    const c = PANEL_COLOURS;
    rect(x + 2, y + 3, w, h, c.plateShadow);
    rect(x, y, w, h, c.border);
    rect(x + 1, y + 1, w - 2, h - 2, c.face);
    rect(x + 1, y + 1, w - 2, 1, c.light);
    rect(x + 1, y + h - 2, w - 2, 1, c.dark);
    for (const [sx, sy] of [
      [x + 3, y + 3],
      [x + w - 6, y + 3],
      [x + 3, y + h - 6],
      [x + w - 6, y + h - 6],
    ] as const) {
      rect(sx, sy, 3, 3, c.screw);
      rect(sx + 1, sy, 1, 3, c.slot);
    }
    rect(x + 4, 22, w - 8, 1, c.dark);
    rect(x + 4, 23, w - 8, 1, c.rule);

    if (!panel.modal) {
      const bx = x + w - 18;
      const by = y + 4;
      rect(bx, by, 11, 10, this.hover === CLOSE_ID ? c.closeHot : c.closeCold);
      for (let i = 0; i < 6; i++) {
        rect(bx + 2 + i, by + 2 + i, 1, 1, c.cross);
        rect(bx + 7 - i, by + 2 + i, 1, 1, c.cross);
      }
    }

    for (const op of made.ops) rect(op.x, op.y, op.w, op.h, op.colour);

    const focused = this.controls.find((k) => k.id === this.focus);
    if (focused !== undefined && !(focused.kind === "press" && focused.frame)) {
      const lit = this.grabbed || Math.floor(this.deps.clock.now() / BLINK_MS) % 3 !== 2;
      if (lit) {
        const colour = this.grabbed ? c.focus : c.focusDim;
        const fx = focused.x - 1.5;
        const fy = focused.y - 1.5;
        const fw = focused.w + 3;
        const fh = focused.h + 3;
        const px = (v: number): number => Math.round((ox + v * S) * base);
        const py = (v: number): number => Math.round((oy + v * S) * base);
        const t = Math.max(1, Math.round(S * base));
        ctx.fillStyle = colour;
        ctx.fillRect(px(fx), py(fy), px(fx + fw) - px(fx), t);
        ctx.fillRect(px(fx), py(fy + fh) - t, px(fx + fw) - px(fx), t);
        ctx.fillRect(px(fx), py(fy), t, py(fy + fh) - py(fy));
        ctx.fillRect(px(fx + fw) - t, py(fy), t, py(fy + fh) - py(fy));
      }
    }

    const text = (s: string, tx: number, ty: number, options: TextOptions): void => {
      const scale = options.scale ?? 1;
      const shown = options.maxW !== undefined ? this.deps.shorten(s, options.maxW * S, scale) : s;
      this.deps.text(ctx, base, shown, ox + tx * S, oy + ty * S, options);
    };
    text(panel.title, 13, 18, {scale: 2, align: "left", color: c.title});
    const subtitle = typeof panel.subtitle === "function" ? panel.subtitle() : panel.subtitle;
    if (subtitle) {
      const sx = 13 + this.deps.textWidth(panel.title, 2) / S + 6;
      const room = x + w - (panel.modal ? 4 : 22) - sx;
      if (room > 0) text(subtitle, sx, 17, {align: "left", color: c.subtitle, maxW: room});
    }
    for (const l of made.labels) text(l.text, l.x, l.y, {align: "center", ...l.options});
    for (const i of made.icons) this.deps.icon(ctx, i.name, (ox + i.x * S) * base, (oy + i.y * S) * base, i.scale * S * base);

    const tipped = this.tipControl();
    if (tipped !== null && tipped.fmt) {
      const s = tipped.fmt(this.shown(tipped));
      const tw = this.deps.textWidth(s, 1) + 12;
      const th = 22;
      let tx = ox + (tipped.x + tipped.w + 3) * S;
      if (tx + tw > ox + (x + w - 6) * S) tx = ox + (tipped.x - 3) * S - tw;
      const ty = oy + (tipped.y + tipped.h / 2) * S - th / 2;
      const box = (bx: number, by: number, bw: number, bh: number, colour: string): void => {
        ctx.fillStyle = colour;
        ctx.fillRect(Math.round(bx * base), Math.round(by * base), Math.round(bw * base), Math.round(bh * base));
      };
      box(tx, ty, tw, th, c.focus);
      box(tx + 2, ty + 2, tw - 4, th - 4, c.tipBack);
      this.deps.text(ctx, base, s, tx + 6, ty + 15, {color: "#ffffff", align: "left"});
    }
    if (panel.hint) this.deps.text(ctx, base, panel.hint, ox + (PANEL_W / 2) * S, oy + 171 * S, {color: c.hint, align: "center"});
    ctx.restore();
  }

  private tipControl(): ValueControl | null {
    const byId = (id: string | null): ValueControl | null => {
      const c = this.controls.find((k) => k.id === id);
      return c?.kind === "value" ? c : null;
    };
    if (this.drag) return byId(this.drag.control);
    if (this.grabbed) return byId(this.focus);
    return byId(this.hover);
  }

  // ---- pointer, in panel units ----

  hit(px: number, py: number): Control | null {
    const inside = (c: Control): boolean => px >= c.x - 1 && px < c.x + c.w + 1 && py >= c.y - 1 && py < c.y + c.h + 1;
    return this.controls.find((c) => c.top && inside(c)) ?? this.controls.find(inside) ?? null;
  }

  /** From canvas units (the canvas's own, not the window's) to panel units. */
  toPanel(cx: number, cy: number): [number, number] {
    return [(cx - this.offset[0]) / PANEL_SCALE, (cy - this.offset[1]) / PANEL_SCALE];
  }

  private faderValue(c: ValueControl, px: number): number {
    return c.min + ((px - c.x) / c.w) * (c.max - c.min);
  }

  pointerDown(px: number, py: number): void {
    const c = this.hit(px, py);
    if (c === null) return;
    if (!(c.kind === "press" && c.frame)) this.focus = c.id;
    this.ungrab();
    if (c.kind === "press") {
      c.onPress();
      return;
    }
    if (c.drag === "hfader") this.setValue(c, this.faderValue(c, px));
    this.drag = {control: c.id, startY: py, startValue: this.shown(c)};
  }

  pointerMove(px: number, py: number): void {
    if (this.drag !== null) {
      const c = this.controls.find((k) => k.id === this.drag!.control);
      if (c?.kind !== "value") return;
      if (c.drag === "hfader") this.setValue(c, this.faderValue(c, px));
      else this.setValue(c, this.drag.startValue + (this.drag.startY - py) * (c.perPx ?? (c.max - c.min) / 40));
      return;
    }
    const c = this.hit(px, py);
    this.hover = c?.id ?? null;
    this.setCursor(c === null ? "" : c.kind === "press" ? "pointer" : c.drag === "hfader" ? "ew-resize" : "ns-resize");
  }

  pointerUp(): void {
    if (this.drag === null) return;
    this.commit(this.drag.control);
    this.drag = null;
  }

  doubleClick(px: number, py: number): void {
    const c = this.hit(px, py);
    if (c?.kind !== "value" || c.def === undefined) return;
    this.setValue(c, c.def);
    this.commit(c.id);
  }

  /** True when a value took the wheel (the page must not scroll then). */
  wheel(px: number, py: number, deltaY: number): boolean {
    const c = this.hit(px, py);
    if (c?.kind !== "value" || deltaY === 0) return false;
    this.setValue(c, this.shown(c) + (deltaY < 0 ? c.step : -c.step));
    return true;
  }

  private setCursor(cursor: string): void {
    if (cursor === this.cursor) return;
    this.cursor = cursor;
    this.deps.setCursor(cursor);
  }

  private ungrab(): void {
    if (!this.grabbed) return;
    this.grabbed = false;
    this.commitAll();
  }

  // ---- keys ----

  /** The capture handler: takes the keys a panel uses, only while one is open. */
  key(event: KeyboardEvent): void {
    const panel = this.panel();
    if (panel === null) return;
    const take = (): void => {
      event.preventDefault();
      event.stopImmediatePropagation();
    };
    if (this.deps.noticeShown() && event.key === " " && !isEditable(event.target)) {
      if (!event.repeat) this.deps.dismissNotice();
      take();
      return;
    }
    if (panel.external) {
      const root = panel.root ?? null;
      const target = event.target as Node | null;
      if (isEditable(event.target) && !(root !== null && target !== null && root.contains(target))) return;
      panel.onKey?.(event);
      event.stopImmediatePropagation();
      return;
    }
    if (isField(event.target)) return;
    if (panel.onKey?.(event)) {
      take();
      return;
    }
    const focused = this.controls.find((c) => c.id === this.focus) ?? null;
    switch (event.key) {
      case "Escape":
        if (this.grabbed) this.ungrab();
        else if (!panel.modal) this.close();
        else return;
        take();
        return;
      case "ArrowLeft":
      case "ArrowRight":
      case "ArrowUp":
      case "ArrowDown": {
        if (this.grabbed && focused?.kind === "value") {
          const horizontal = focused.drag === "hfader";
          const dir = horizontal
            ? ({ArrowLeft: -1, ArrowRight: 1} as Record<string, number>)[event.key]
            : ({ArrowUp: 1, ArrowDown: -1} as Record<string, number>)[event.key];
          if (dir !== undefined) this.setValue(focused, this.shown(focused) + dir * focused.step);
          take();
          return;
        }
        const next = this.nearest(focused, event.key);
        if (next !== null) this.focus = next.id;
        take();
        return;
      }
      case " ":
        if (!event.repeat && focused !== null) {
          if (focused.kind === "press") {
            if (!focused.frame) focused.onPress();
          } else if (this.grabbed) this.ungrab();
          else this.grabbed = true;
        }
        take();
        return;
      default:
        return;
    }
  }

  /** The control the arrow moves the focus to: nearest along it, same row or column first. */
  nearest(from: Control | null, key: string): Control | null {
    if (from === null) return this.controls.find((c) => !(c.kind === "press" && c.frame)) ?? null;
    const [fx, fy] = centre(from);
    const horizontal = key === "ArrowLeft" || key === "ArrowRight";
    const sign = key === "ArrowRight" || key === "ArrowDown" ? 1 : -1;
    let best: Control | null = null;
    let bestScore = Infinity;
    for (const c of this.controls) {
      if (c === from || (c.kind === "press" && c.frame)) continue;
      const [cx, cy] = centre(c);
      const d = sign * (horizontal ? cx - fx : cy - fy);
      if (d <= 0.5) continue;
      const overlap = horizontal ? c.y < from.y + from.h && from.y < c.y + c.h : c.x < from.x + from.w && from.x < c.x + c.w;
      const score = d + (overlap ? 0 : 2 * Math.abs(horizontal ? cy - fy : cx - fx));
      if (score < bestScore) {
        bestScore = score;
        best = c;
      }
    }
    return best;
  }
}
