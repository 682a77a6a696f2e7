import type {EngineState} from "../bridge/bridge";
import {shellError} from "../bridge/errors";
import type {Clock} from "../core/clock";
import {finite, record, text} from "../core/snapshot";
import {SWITCHING_TEXT, type Banner} from "../core/state";
import {AUDIENCE, instrumentName, nextInstrumentOrNone} from "../look/look";
import type {DevicePanel, PanelApi, TextOptions} from "../panels/device";
import {wrapText} from "../world/wrap_text";
import {ACTIVE_DB, channelList, echoNoticeText, inputSummary, stereoPair} from "./hints";
import {
  ASIO,
  DAW_BACKEND,
  INSTALL_VALUE,
  SETUP_TEXT,
  WASAPI,
  currentOutputs,
  detailLines,
  deviceEntries,
  engineChoice,
  errorLines,
  inputItems,
  litSegments,
  menuValue,
  menuWindow,
  outputItems,
  outputPairs,
  outputRowOpens,
  pairWidth,
  sameChoice,
  segmentColour,
  severalBackends,
  type DeviceChoice,
  type DeviceEntry,
  type MenuItem,
} from "./setup_model";

// The audio set-up dialog ("setup") and its details page ("setup-info"):
// device panels drawn afresh every frame from the engine's state, the device
// list and the player's choice, which this object keeps for the page's life.

/** One listing of the devices at most this often while the engine has none. */
export const LIST_EVERY_MS = 2000;
export const BLINK_MS = 500;
const S = 3;

export const SETUP_HINTS = {
  pairs: "耳機接在錄音介面的哪一對輸出就按哪一對(預設 1/2),其他輸出不會有聲音 · Esc 關閉",
  wasapiSeveral: "WASAPI 延遲比 ASIO 高 · 軌數比介面少?關掉 Windows 的「啟用音訊增強」 · Esc 關閉",
  wasapi: "軌數比介面少?到 Windows 聲音設定關掉「啟用音訊增強」 · Esc 關閉",
  plain: "樂器插 HI-Z / INST · 用力彈時燈在綠黃之間最好 · Esc 關閉",
  info: "裝置延遲不包含網路延遲 · Esc 返回",
} as const;

export const SETUP_WORDS = {
  prototype: "原型模式:沒有連到引擎",
  prototypeHow: "用 Tova Lune App 打開才能設定錄音介面",
  details: "詳細資訊",
  instrument: "樂器",
  detecting: "偵測中:彈一下樂器,或直接按一軌",
  stereo: "立體聲",
  redetect: "重新偵測",
  echo: "回送",
  caption: "點選輸入軌，可加入麥克風或其他樂器",
  captionMore: " · 點摘要看全部",
  input: "輸入",
  output: "輸出",
  headphones: "送到耳機輸出",
  apply: "套用",
  unchanged: "沒有變更",
  blocked: "黑名單列表",
  scrollUp: "▲ 上面還有",
  scrollDown: "▼ 下面還有",
  back: "返回",
} as const;

export const SETUP_COLOURS = {
  error: "#ff7a6b",
  lit: "#2f9e5a",
  off: "#3d4250",
  label: "#f0f0f0",
  grey: "#7a8090",
  lcdText: "#14151a",
  summary: "#4ade80",
  blinkOn: "#facc15",
  blinkOff: "#8a7a3a",
  echo: "#a78bfa",
  active: "#ffb454",
  caption: "#9aa0ad",
  rowOpen: "#b8d8b2",
  rowShut: "#7d9479",
  menuRow: "#2c2f38",
  menuHot: "#4a4f5c",
  menuCurrent: "#2f9e5a",
} as const;

export interface SetupDeps {
  clock: Clock;
  /** The engine answered (not the prototype page). */
  live(): boolean;
  state(): EngineState | null;
  /** A route through the bridge (the store's pageRequest). */
  request(path: string, body?: unknown): Promise<unknown>;
  report(name: string, params: Record<string, unknown>): void;
  notice(text: string): void;
  banner: Banner;
  /** The page's "switch under way" flag, which the state loop clears with the banner. */
  markSwitching(on: boolean): void;
  echoNotice(): number[];
  instrument(): string;
  setInstrument(code: string): Promise<unknown>;
  installable(): boolean;
  install(): Promise<void>;
  openPanel(kind: string): void;
  closePanel(): void;
  /** Canvas units of `text` at `scale` (a panel unit is three). */
  textWidth(text: string, scale: number): number;
  hovered(): string | null;
  focused(): string | null;
}

type Menu = "input" | "output";
type InfoKind = "inputs" | "device";

const meterPage = (channel: number): number => Math.floor((channel - 1) / 8);

export class SetupDialogs {
  devices: DeviceEntry[] | null = null;
  choice: DeviceChoice = {input: null, output: null, backend: null};
  page = 0;
  menu: Menu | null = null;
  menuFirst = 0;
  infoKind: InfoKind = "device";
  infoPage = 0;
  /** Coming back from a sub-dialog: the choices stay. */
  resume = false;
  private lastList = -Infinity;
  private listing = false;
  private seen: DeviceChoice | null = null;
  private seenText: string | null = null;
  private seenOffer: boolean | null = null;

  constructor(private readonly deps: SetupDeps) {}

  // ---- what the dialog reads ------------------------------------------

  private get engine(): EngineState | null {
    return this.deps.state();
  }

  /** The input backend: the chosen one, else the engine's. */
  inputBackend(): string | null {
    return this.choice.backend ?? text(record(this.engine?.audio)?.backend);
  }

  selection(): number[] {
    return channelList(this.engine?.inputs);
  }

  channelCount(): number {
    const levels = Array.isArray(this.engine?.input_levels) ? (this.engine!.input_levels as unknown[]).length : 0;
    return Math.max(levels, finite(record(this.engine?.audio)?.in_channels) ?? 0);
  }

  level(channel: number): number | null {
    const levels = this.engine?.input_levels;
    return Array.isArray(levels) ? finite(levels[channel - 1]) : null;
  }

  /** The choice differs from the engine's device. */
  changed(): boolean {
    const engine = engineChoice(this.engine);
    if (engine === null) return this.choice.input !== null;
    return !sameChoice({...this.choice, backend: this.inputBackend()}, engine);
  }

  hint(): string {
    if (/^out[0-9]+$/.test(this.deps.hovered() ?? "")) return SETUP_HINTS.pairs;
    if (this.inputBackend() === WASAPI) return severalBackends(this.devices ?? []) ? SETUP_HINTS.wasapiSeveral : SETUP_HINTS.wasapi;
    return SETUP_HINTS.plain;
  }

  // ---- opening and the device choice -----------------------------------

  open(): void {
    if (this.resume) {
      this.resume = false;
    } else {
      this.seen = null;
      this.seenText = null;
      this.menu = null;
      this.menuFirst = 0;
      const first = this.selection()[0];
      this.page = first === undefined ? 0 : meterPage(first);
    }
    this.refresh();
  }

  private list(): void {
    if (this.listing) return;
    this.listing = true;
    this.lastList = this.deps.clock.now();
    this.deps.request("/api/devices").then(
      (value) => {
        this.listing = false;
        if (Array.isArray(value)) this.devices = deviceEntries(value);
      },
      () => {
        // The previous list (or none) stays.
        this.listing = false;
      },
    );
  }

  /** Every draw: keeps the device list and the choice in step with the engine. */
  refresh(): void {
    const state = this.engine;
    const engine = engineChoice(state);
    if (engine === null) {
      if (this.deps.live() && this.deps.clock.now() - this.lastList >= LIST_EVERY_MS) this.list();
      if (this.choice.input === null) {
        const first = (this.devices ?? []).find((d) => d.inputs > 0);
        if (first !== undefined) this.choice = {input: first.name, output: null, backend: first.backend};
      }
      return;
    }
    const offer = state?.daw_offer === true;
    if (offer !== this.seenOffer) {
      const before = this.seenOffer;
      this.seenOffer = offer;
      if (before !== null) this.list();
    }
    const seenText = `${String(state?.device)}\t${engine.backend ?? ""}`;
    if (seenText !== this.seenText) {
      const kept = this.seen === null || sameChoice({...this.choice, backend: this.choice.backend ?? engine.backend}, this.seen);
      if (kept) this.choice = {...engine};
      this.seen = engine;
      this.seenText = seenText;
      this.list();
    }
  }

  // ---- actions ---------------------------------------------------------

  private refusal(e: unknown): void {
    this.deps.notice(shellError(e).message);
  }

  stepInstrument(step: number): void {
    const current = this.deps.instrument();
    const next = nextInstrumentOrNone(current === "" ? AUDIENCE : current, step);
    this.deps.setInstrument(next === AUDIENCE ? "" : next).catch((e: unknown) => this.refusal(e));
  }

  toggleChannel(channel: number): void {
    const selected = this.selection();
    let next: number[];
    if (selected.includes(channel)) {
      if (selected.length === 1) return;
      next = selected.filter((c) => c !== channel);
    } else {
      next = [...selected, channel].sort((a, b) => a - b);
    }
    this.deps.report("audio_setup_change", {what: "input"});
    this.deps.request("/api/input", {channels: next}).catch(() => undefined);
  }

  toggleStereo(): void {
    this.deps.report("audio_setup_change", {what: "input"});
    this.deps.request("/api/input", {channels: this.selection(), stereo: this.engine?.stereo !== true}).catch((e: unknown) => this.refusal(e));
  }

  redetect(): void {
    this.deps.request("/api/input", {channel: null}).catch(() => undefined);
  }

  setOutputs(channels: number[]): void {
    this.deps.report("audio_setup_change", {what: "output"});
    this.deps.request("/api/output", {channels}).catch((e: unknown) => this.refusal(e));
  }

  openMenu(menu: Menu): void {
    this.menu = this.menu === menu ? null : menu;
    this.menuFirst = 0;
  }

  choose(menu: Menu, value: string): void {
    this.menu = null;
    if (menu === "input") {
      if (value === INSTALL_VALUE) {
        void this.deps.install();
        return;
      }
      const device = (this.devices ?? []).find((d) => menuValue(d.backend, d.name) === value);
      if (device === undefined) return;
      const before = this.inputBackend();
      const resetOutput = device.backend !== before || device.backend === ASIO || device.backend === DAW_BACKEND;
      this.choice = {input: device.name, backend: device.backend, output: resetOutput ? null : this.choice.output};
      return;
    }
    const device = (this.devices ?? []).find((d) => menuValue(d.backend, d.name) === value);
    this.choice = {...this.choice, output: device?.name ?? null};
  }

  /** Closes the dialog and asks the engine for the chosen devices, the banner up meanwhile. */
  switchDevice(): void {
    const {input, output} = this.choice;
    if (input === null) return;
    const backend = this.inputBackend();
    this.deps.closePanel();
    this.deps.markSwitching(true);
    this.deps.banner.show(SWITCHING_TEXT);
    this.deps.report("audio_setup_change", {what: "device"});
    const args: Record<string, unknown> = {input};
    if (output !== null) args.output = output;
    if (backend === ASIO) args.backend = "asio";
    else if (backend === WASAPI) args.backend = "wasapi";
    this.deps.request("/api/device", args).catch((e: unknown) => {
      this.deps.markSwitching(false);
      this.deps.banner.hide();
      this.refusal(e);
    });
  }

  openInfo(kind: InfoKind): void {
    this.infoKind = kind;
    this.infoPage = 0;
    this.resume = true;
    this.deps.openPanel("setup-info");
  }

  backFromInfo(): void {
    this.resume = true;
    this.deps.openPanel("setup");
  }

  // ---- drawing ---------------------------------------------------------

  private label(api: PanelApi, words: string, x: number, y: number, w: number, h: number, colour: string = SETUP_COLOURS.label): void {
    api.text(words, x + w / 2, y + h / 2 + 2, {color: colour, maxW: w - 2});
  }

  private frame(api: PanelApi, x: number, y: number, w: number, h: number, colour: string): void {
    api.fill(x - 1, y - 1, w + 2, 1, colour);
    api.fill(x - 1, y + h, w + 2, 1, colour);
    api.fill(x - 1, y, 1, h, colour);
    api.fill(x + w, y, 1, h, colour);
  }

  private pressButton(api: PanelApi, id: string, x: number, y: number, w: number, h: number, words: string, on: boolean, onPress: (() => void) | null): void {
    if (onPress !== null) api.press({id, x, y, w, h, onPress});
    api.button(x, y, w, h, on, SETUP_COLOURS.lit, SETUP_COLOURS.off);
    this.label(api, words, x, y, w, h, onPress === null && !on ? SETUP_COLOURS.grey : SETUP_COLOURS.label);
  }

  /** Where an open menu stands: its rows stacked upward from its device row. */
  private menuBox(): {x: number; y: number; w: number; h: number} | null {
    if (this.menu === null) return null;
    const devices = this.devices ?? [];
    const count = this.menu === "input" ? inputItems(devices, this.deps.installable()).length : outputItems(devices, this.inputBackend()).length;
    const view = menuWindow(count, this.menuFirst);
    const rows = view.shown + (view.up || view.down ? 1 : 0);
    const rowY = this.menu === "input" ? 114 : 130;
    return {x: 52, y: rowY - rows * 11, w: 176, h: rows * 11};
  }

  /** The dialog's frame: everything it shows and every control, from the state as it is. */
  draw(api: PanelApi): void {
    // Texts that would show through an open menu are left out (the device
    // module draws every text over every fill).
    const box = this.menuBox();
    const under = api;
    if (box !== null) {
      api = {
        ...under,
        text: (words, x, y, options = {}) => {
          const scale = options.scale ?? 1;
          const w = Math.min(this.deps.textWidth(words, scale) / S, options.maxW ?? Infinity);
          const x0 = options.align === "left" ? x : options.align === "right" ? x - w : x - w / 2;
          const clear = x0 + w <= box.x || x0 >= box.x + box.w || y <= box.y || y - 4 * scale >= box.y + box.h;
          if (clear) under.text(words, x, y, options);
        },
      };
    }
    const left: TextOptions = {align: "left"};
    if (!this.deps.live()) {
      api.lcd(40, 50, 176, 50);
      api.text(SETUP_WORDS.prototype, 128, 70, {color: SETUP_COLOURS.lcdText});
      api.text(SETUP_WORDS.prototypeHow, 128, 84, {color: SETUP_COLOURS.lcdText});
      return;
    }
    this.refresh();
    const state = this.engine;
    const engine = engineChoice(state);
    const error = text(state?.audio_error);
    if (engine !== null && error !== null) {
      const measure = (s: string): number => this.deps.textWidth(s, 1) / S;
      errorLines(error, 104, measure).forEach((line, i) => api.text(line, 126, 28 + 8 * i, {...left, color: SETUP_COLOURS.error, maxW: 104}));
    }
    this.pressButton(api, "audio-details", 199, 10, 28, 10, SETUP_WORDS.details, false, () => this.openInfo("device"));

    // Instrument.
    api.text(SETUP_WORDS.instrument, 14, 38, {...left, color: SETUP_COLOURS.label});
    this.pressButton(api, "inst-prev", 40, 27, 11, 16, "◀", false, () => this.stepInstrument(-1));
    this.pressButton(api, "inst-next", 109, 27, 11, 16, "▶", false, () => this.stepInstrument(1));
    api.lcd(53, 27, 54, 16);
    const instrument = this.deps.instrument();
    // Twice the icon's own 12 dots: the panel's units are three canvas units each.
    api.icon(instrument === "" ? AUDIENCE : instrument, 56, 31, 2 / S);
    api.text(instrumentName(instrument), 88, 38, {color: SETUP_COLOURS.lcdText, maxW: 28});

    // The selection's summary, stereo and re-detection.
    const selected = this.selection();
    const echo = channelList(state?.returns);
    const notice = this.deps.echoNotice();
    const summary = inputSummary(selected, state?.stereo === true);
    const big: TextOptions = {...left, scale: 1.5, round: true};
    if (notice.length > 0) api.text(echoNoticeText(notice), 54, 59, {...big, color: SETUP_COLOURS.error, maxW: 88});
    else if (selected.length === 0) {
      const lit = Math.floor(this.deps.clock.now() / BLINK_MS) % 2 === 0;
      api.text(SETUP_WORDS.detecting, 14, 59, {...big, color: lit ? SETUP_COLOURS.blinkOn : SETUP_COLOURS.blinkOff, maxW: 128});
    } else api.text(summary, 14, 59, {...big, color: SETUP_COLOURS.summary, maxW: 128});
    api.press({id: "input-summary", x: 14, y: 51, w: 128, h: 12, onPress: () => this.openInfo("inputs")});
    const pair = stereoPair(selected);
    this.pressButton(api, "stereo", 146, 51, 34, 12, SETUP_WORDS.stereo, state?.stereo === true, pair === null ? null : () => this.toggleStereo());
    this.pressButton(api, "redetect", 184, 51, 62, 12, SETUP_WORDS.redetect, false, () => this.redetect());

    this.drawMeters(api, selected, echo);
    const wide = this.deps.textWidth(summary, 1.5) / S > 128;
    api.text(SETUP_WORDS.caption + (wide ? SETUP_WORDS.captionMore : ""), 14, 106.5, {...left, color: SETUP_COLOURS.caption});

    // Devices.
    const devices = this.devices ?? [];
    const several = severalBackends(devices);
    const backend = this.inputBackend();
    const inputs = inputItems(devices, this.deps.installable());
    const outputs = outputItems(devices, backend);
    const inputValue = this.choice.input === null ? null : menuValue(backend ?? "", this.choice.input);
    const outputValue = this.choice.output === null ? "" : menuValue(backend ?? "", this.choice.output);
    const nameOf = (items: MenuItem[], value: string | null, name: string | null): string => {
      if (value === null) return SETUP_TEXT.loading;
      return items.find((i) => i.value === value)?.label ?? (name === null ? SETUP_TEXT.loading : several && backend ? `${name} · ${backend}` : name);
    };
    const outputName = this.choice.output === null ? outputs[0]!.label : nameOf(outputs, outputValue, this.choice.output);
    this.deviceRow(api, "input", 114, SETUP_WORDS.input, nameOf(inputs, inputValue, this.choice.input), inputs.length > 0);
    this.deviceRow(api, "output", 130, SETUP_WORDS.output, outputName, outputRowOpens(devices, backend) && devices.length > 0);

    // Output pairs, apply and the block list.
    const unchanged = !this.changed();
    const outChannels = finite(record(state?.audio)?.out_channels) ?? 0;
    let applyX = 52;
    if (outChannels > 2 && unchanged) {
      const pairs = outputPairs(outChannels);
      const w = pairWidth(pairs.length);
      const now = currentOutputs(state);
      pairs.forEach((p, i) => {
        const x = 52 + i * (w + 2);
        const on = p.length === now.length && p.every((c, j) => c === now[j]);
        this.pressButton(api, `out${p[0]}`, x, 146, w, 12, p.join("/"), on, this.menu === null ? () => this.setOutputs(p) : null);
        applyX = x + w + 2;
      });
      api.text(SETUP_WORDS.headphones, 14, 154.67, {...left, color: SETUP_COLOURS.caption});
    }
    this.pressButton(api, "apply", applyX, 146, 176 - applyX, 12, unchanged ? SETUP_WORDS.unchanged : SETUP_WORDS.apply, !unchanged, unchanged ? null : () => this.switchDevice());
    this.pressButton(api, "blocked-list", 180, 146, 66, 12, SETUP_WORDS.blocked, false, () => {
      this.resume = true;
      this.deps.openPanel("blocked");
    });

    if (this.menu === "input") this.drawMenu(under, "input", inputs, inputValue, 114);
    else if (this.menu === "output") this.drawMenu(under, "output", outputs, outputValue, 130);
  }

  private drawMeters(api: PanelApi, selected: number[], echo: number[]): void {
    const count = this.channelCount();
    const pages = Math.max(1, Math.ceil(count / 8));
    this.page = Math.max(0, Math.min(this.page, pages - 1));
    const active = (c: number): boolean => {
      const level = this.level(c);
      return level !== null && level > ACTIVE_DB;
    };
    const calling = (c: number): boolean => active(c) && !selected.includes(c) && !echo.includes(c);
    const several = pages > 1;
    if (several) {
      const waiting = (from: number, to: number): boolean => {
        for (let c = from; c <= to; c++) if (calling(c)) return true;
        return false;
      };
      const arrow = (id: string, x: number, words: string, enabled: boolean, call: boolean, step: number): void => {
        this.pressButton(api, id, x, 65, 11, 38, words, false, enabled ? () => void (this.page += step) : null);
        if (call) this.frame(api, x, 65, 11, 38, SETUP_COLOURS.active);
      };
      arrow("in-prev", 10, "◀", this.page > 0, waiting(1, this.page * 8), -1);
      arrow("in-next", 235, "▶", this.page < pages - 1, waiting((this.page + 1) * 8 + 1, count), 1);
    }
    for (let k = 0; k < 8; k++) {
      const channel = this.page * 8 + k + 1;
      if (channel > count) break;
      const x = several ? 24 + 26 * k : 14 + 29 * k;
      const w = several ? 24 : 26;
      this.meter(api, x + (w - 10) / 2, 65, 26, this.level(channel));
      const on = selected.includes(channel);
      const isEcho = echo.includes(channel);
      if (isEcho && !on) {
        api.button(x, 93, w, 10, false, SETUP_COLOURS.lit, SETUP_COLOURS.off);
        this.label(api, SETUP_WORDS.echo, x, 93, w, 10, SETUP_COLOURS.grey);
      } else {
        this.pressButton(api, `in${channel}`, x, 93, w, 10, String(channel), on, () => this.toggleChannel(channel));
      }
      if (isEcho) this.frame(api, x, 93, w, 10, SETUP_COLOURS.echo);
      else if (calling(channel)) this.frame(api, x, 93, w, 10, SETUP_COLOURS.active);
    }
  }

  /** A 10-wide meter of 8 segments from the bottom. */
  meter(api: PanelApi, x: number, y: number, h: number, level: number | null): void {
    api.fill(x, y, 10, h, "#14151a");
    const seg = Math.floor((h - 2) / 8);
    const lit = litSegments(level);
    for (let n = 1; n <= 8; n++) {
      const top = y + h - 1 - n * seg;
      api.fill(x + 1, top, 8, Math.max(1, seg - 1), segmentColour(n, n <= lit));
    }
  }

  private deviceRow(api: PanelApi, menu: Menu, y: number, words: string, value: string, opens: boolean): void {
    api.text(words, 14, y + 9.5, {align: "left", color: SETUP_COLOURS.label});
    const open = this.menu === menu;
    if (opens) api.press({id: `${menu}-row`, x: 52, y, w: 176, h: 13, onPress: () => this.openMenu(menu)});
    api.lcd(52, y, 176, 13, open ? SETUP_COLOURS.rowOpen : opens ? undefined : SETUP_COLOURS.rowShut);
    api.text(value, 136, y + 9.5, {color: SETUP_COLOURS.lcdText, maxW: 160});
    if (opens) api.text(open ? "▲" : "▼", 221, y + 9.5, {color: SETUP_COLOURS.lcdText});
  }

  private drawMenu(api: PanelApi, menu: Menu, items: MenuItem[], current: string | null, rowY: number): void {
    const view = menuWindow(items.length, this.menuFirst);
    this.menuFirst = view.first;
    const scroll = view.up || view.down;
    const rows = view.shown + (scroll ? 1 : 0);
    const top = rowY - rows * 11;
    api.cover(52, top, 176, rows * 11);
    api.fill(51, top - 1, 178, rows * 11 + 2, "#0c0d10");
    const hot = new Set([this.deps.hovered(), this.deps.focused()]);
    let y = top;
    if (scroll) {
      api.fill(52, y, 176, 11, SETUP_COLOURS.menuRow);
      if (view.up) {
        api.press({id: "menu-up", x: 52, y, w: 88, h: 11, top: true, onPress: () => void (this.menuFirst = Math.max(0, this.menuFirst - 6))});
        if (hot.has("menu-up")) api.fill(52, y, 88, 11, SETUP_COLOURS.menuHot);
        api.text(SETUP_WORDS.scrollUp, 96, y + 8.5, {color: SETUP_COLOURS.label});
      }
      if (view.down) {
        api.press({id: "menu-down", x: 140, y, w: 88, h: 11, top: true, onPress: () => void (this.menuFirst += 6)});
        if (hot.has("menu-down")) api.fill(140, y, 88, 11, SETUP_COLOURS.menuHot);
        api.text(SETUP_WORDS.scrollDown, 184, y + 8.5, {color: SETUP_COLOURS.label});
      }
      y += 11;
    }
    for (let i = view.first; i < view.first + view.shown; i++) {
      const item = items[i]!;
      const id = `menu-row:${i}`;
      api.press({id, x: 52, y, w: 176, h: 11, top: true, onPress: () => this.choose(menu, item.value)});
      const colour = item.value === current ? SETUP_COLOURS.menuCurrent : hot.has(id) ? SETUP_COLOURS.menuHot : SETUP_COLOURS.menuRow;
      api.fill(52, y, 176, 11, colour);
      api.text(item.label, 56, y + 8.5, {align: "left", color: item.grey ? SETUP_COLOURS.grey : SETUP_COLOURS.label, maxW: 168});
      y += 11;
    }
    api.press({id: "menu-close", x: 0, y: 20, w: 256, h: 156, top: true, onPress: () => void (this.menu = null)});
  }

  // ---- the details page ------------------------------------------------

  infoLines(): string[] {
    const lines = detailLines(this.infoKind, this.engine, {...this.choice, backend: this.inputBackend()});
    const measure = (s: string, scale: number): number => this.deps.textWidth(s, scale);
    return lines.flatMap((line) => wrapText(line, 212 * S, 1, measure));
  }

  drawInfo(api: PanelApi): void {
    const lines = this.infoLines();
    const pages = Math.max(1, Math.ceil(lines.length / 8));
    this.infoPage = Math.max(0, Math.min(this.infoPage, pages - 1));
    lines.slice(this.infoPage * 8, this.infoPage * 8 + 8).forEach((line, i) => api.text(line, 20, 38 + 12 * i, {align: "left", color: SETUP_COLOURS.label}));
    if (pages > 1) {
      const turn = (step: number) => () => void (this.infoPage = (this.infoPage + step + pages) % pages);
      this.pressButton(api, "info-prev", 14, 140, 40, 14, "◀", false, turn(-1));
      this.pressButton(api, "info-next", 60, 140, 40, 14, "▶", false, turn(1));
      api.text(`${this.infoPage + 1} / ${pages}`, 140, 150, {color: SETUP_COLOURS.caption});
    }
    this.pressButton(api, "info-back", 186, 140, 56, 14, SETUP_WORDS.back, false, () => this.backFromInfo());
  }

  // ---- the two panels --------------------------------------------------

  setupPanel(): DevicePanel {
    const dialogs = this;
    return {
      title: SETUP_TEXT.title,
      get hint() {
        return dialogs.hint();
      },
      onOpen: () => this.open(),
      initialFocus: () => "inst-prev",
      onKey: (event) => {
        if (event.key !== "Escape" || this.menu === null) return false;
        this.menu = null;
        return true;
      },
      draw: (api) => this.draw(api),
    };
  }

  infoPanel(): DevicePanel {
    const dialogs = this;
    return {
      get title() {
        return dialogs.infoKind === "inputs" ? SETUP_TEXT.infoInputs : SETUP_TEXT.infoDevice;
      },
      hint: SETUP_HINTS.info,
      initialFocus: () => "info-back",
      onKey: (event) => {
        if (event.key !== "Escape") return false;
        this.backFromInfo();
        return true;
      },
      draw: (api) => this.drawInfo(api),
    };
  }
}

