import type {EngineState} from "../bridge/bridge";
import {finite, record, text} from "../core/snapshot";
import {graphemes} from "../gfx/text";
import {channelList, inputSummary} from "./hints";

// What the audio set-up dialogs show, worked out from the engine's state and
// device list: the device menus' values and names, the output pairs, the
// meter's segments, the error's lines and the details page's lines. Pure:
// the dialogs draw and send.

export const DAW_BACKEND = "DAW";
export const ASIO = "ASIO";
export const WASAPI = "WASAPI";
export const DAW_DEVICE = "DAW(Tova Lune 外掛)";
/** The input menu's installer entry: no device name starts with NUL. */
export const INSTALL_VALUE = "\u0000install-daw";
export const DEVICE_ARROW = " → ";

export const SETUP_TEXT = {
  title: "錄音介面設定",
  infoInputs: "已選輸入軌",
  infoDevice: "詳細資訊",
  install: "＋ 安裝 DAW 外掛…",
  loading: "(讀取中)",
  noChannels: "(讀不到軌數)",
  sameDevice: "跟輸入同一個",
  sameDaw: "播回 DAW(外掛)",
  sameAsio: "跟輸入同一個(ASIO 只能開一個驅動)",
  dash: "—",
} as const;

/** An entry of devices.list. */
export interface DeviceEntry {
  name: string;
  backend: string;
  inputs: number;
  outputs: number;
}

/** devices.list's answer, entries that are not devices left out. */
export function deviceEntries(value: unknown): DeviceEntry[] {
  if (!Array.isArray(value)) return [];
  const out: DeviceEntry[] = [];
  for (const item of value) {
    const r = record(item);
    const name = text(r?.name);
    if (r === null || name === null) continue;
    out.push({name, backend: typeof r.backend === "string" ? r.backend : "", inputs: finite(r.inputs) ?? 0, outputs: finite(r.outputs) ?? 0});
  }
  return out;
}

/** The engine's device text "input → output": the output null when it is the input device. */
export function splitDevice(device: unknown): {input: string; output: string | null} | null {
  const whole = text(device);
  if (whole === null) return null;
  const at = whole.indexOf(DEVICE_ARROW);
  if (at < 0) return {input: whole, output: null};
  const output = whole.slice(at + DEVICE_ARROW.length);
  return {input: whole.slice(0, at), output: output === "" ? null : output};
}

/** The player's choice of devices: input device, output device (null: the input's) and the input's backend. */
export interface DeviceChoice {
  input: string | null;
  output: string | null;
  backend: string | null;
}

/** The engine's device as a choice, or null while it has none. */
export function engineChoice(state: EngineState | null): DeviceChoice | null {
  const split = splitDevice(state?.device);
  if (split === null) return null;
  return {input: split.input, output: split.output, backend: text(record(state?.audio)?.backend)};
}

const sameOutput = (a: DeviceChoice): string | null => a.output ?? a.input;

export function sameChoice(a: DeviceChoice, b: DeviceChoice): boolean {
  return a.input === b.input && sameOutput(a) === sameOutput(b) && (a.backend ?? "") === (b.backend ?? "");
}

export const menuValue = (backend: string, name: string): string => `${backend}\t${name}`;

export function severalBackends(devices: readonly DeviceEntry[]): boolean {
  return new Set(devices.map((d) => d.backend)).size > 1;
}

export interface MenuItem {
  value: string;
  label: string;
  /** Drawn greyed (an ASIO driver that reports no inputs). */
  grey?: boolean;
}

function deviceLabel(d: DeviceEntry, several: boolean): string {
  let label = d.name;
  if (several) label += ` · ${d.backend}`;
  if (d.backend === ASIO && d.inputs <= 0) label += SETUP_TEXT.noChannels;
  return label;
}

/** The input menu: devices with inputs (or ASIO drivers), then the installer where it can install and no DAW link shows. */
export function inputItems(devices: readonly DeviceEntry[], installable: boolean): MenuItem[] {
  const several = severalBackends(devices);
  const items: MenuItem[] = devices
    .filter((d) => d.inputs > 0 || d.backend === ASIO)
    .map((d) => ({value: menuValue(d.backend, d.name), label: deviceLabel(d, several), grey: d.backend === ASIO && d.inputs <= 0}));
  if (installable && !devices.some((d) => d.backend === DAW_BACKEND)) items.push({value: INSTALL_VALUE, label: SETUP_TEXT.install});
  return items;
}

/** What the output's "same device" reads for the input backend. */
export function sameOutputLabel(backend: string | null, several: boolean): string {
  if (backend === DAW_BACKEND) return SETUP_TEXT.sameDaw;
  if (backend === ASIO && several) return SETUP_TEXT.sameAsio;
  return SETUP_TEXT.sameDevice;
}

/** The output menu: the same device (value ""), then the devices with outputs outside the DAW link, of the input's backend when several. */
export function outputItems(devices: readonly DeviceEntry[], backend: string | null): MenuItem[] {
  const several = severalBackends(devices);
  const items: MenuItem[] = [{value: "", label: sameOutputLabel(backend, several)}];
  for (const d of devices) {
    if (d.outputs <= 0 || d.backend === DAW_BACKEND) continue;
    if (several && d.backend !== backend) continue;
    items.push({value: menuValue(d.backend, d.name), label: deviceLabel(d, several)});
  }
  return items;
}

/** The output row opens a menu unless the input is the DAW link, or an ASIO driver beside other backends. */
export function outputRowOpens(devices: readonly DeviceEntry[], backend: string | null): boolean {
  if (backend === DAW_BACKEND) return false;
  return !(backend === ASIO && severalBackends(devices));
}

export const MENU_ROWS = 7;

/** The rows a menu of `count` values shows from `first`: up to 7 values, or 6 and a scroll row. */
export function menuWindow(count: number, first: number): {first: number; shown: number; up: boolean; down: boolean} {
  if (count <= MENU_ROWS) return {first: 0, shown: count, up: false, down: false};
  const page = MENU_ROWS - 1;
  const start = Math.max(0, Math.min(first, count - page));
  return {first: start, shown: page, up: start > 0, down: start + page < count};
}

/** Output pairs of a device with `channels` outputs: [1, 2], [3, 4], …, an odd last channel alone. */
export function outputPairs(channels: number): number[][] {
  const out: number[][] = [];
  for (let c = 1; c <= channels; c += 2) out.push(c + 1 <= channels ? [c, c + 1] : [c]);
  return out;
}

export function pairWidth(pairs: number): number {
  return Math.min(16, Math.floor((78 - 2 * (pairs - 1)) / pairs));
}

/** The engine's output channels, 1/2 when it names none. */
export function currentOutputs(state: EngineState | null): number[] {
  const outputs = channelList(state?.outputs);
  return outputs.length > 0 ? outputs : [1, 2];
}

export const METER_SEGMENTS = 8;
export const METER_COLOURS = {
  box: "#14151a",
  red: ["#e0483e", "#5a1f1a"],
  yellow: ["#facc15", "#5a4d1a"],
  green: ["#4ade80", "#1f4a2c"],
} as const;

/** How many of the meter's 8 segments a level lights (none for no level). */
export function litSegments(level: number | null): number {
  if (level === null || !Number.isFinite(level)) return 0;
  return Math.round(Math.min(1, Math.max(0, (level + 60) / 60)) * METER_SEGMENTS);
}

/** Segment `n` (1 = bottom) in its lit or unlit colour. */
export function segmentColour(n: number, lit: boolean): string {
  const pair = n === 8 ? METER_COLOURS.red : n >= 6 ? METER_COLOURS.yellow : METER_COLOURS.green;
  return pair[lit ? 0 : 1];
}

export const ERROR_LINES = 3;

/**
 * The audio error in at most three lines of `width`: runs of printable ASCII
 * stay whole where they fit, a space that does not fit starts a line, a run
 * longer than a line goes character by character, and the third line takes
 * whatever is left (the drawing shortens it).
 */
export function errorLines(message: string, width: number, measure: (text: string) => number): string[] {
  const tokens = message.match(/[\x21-\x7e]+|\s|[^\s\x21-\x7e]/gu) ?? [];
  const lines: string[] = [""];
  const fits = (line: string, piece: string): boolean => measure(line + piece) <= width;
  const at = (): number => lines.length - 1;
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i]!;
    if (lines.length >= ERROR_LINES && !fits(lines[at()]!, token)) {
      lines[at()] += tokens.slice(i).join("");
      break;
    }
    if (fits(lines[at()]!, token)) {
      lines[at()] += token;
    } else if (/^\s$/u.test(token)) {
      lines.push("");
    } else if (measure(token) <= width) {
      lines.push(token);
    } else {
      const chars = graphemes(token);
      for (let c = 0; c < chars.length; c++) {
        const ch = chars[c]!;
        if (lines[at()] !== "" && !fits(lines[at()]!, ch)) {
          if (lines.length >= ERROR_LINES) {
            lines[at()] += chars.slice(c).join("");
            break;
          }
          lines.push("");
        }
        lines[at()] += ch;
      }
    }
  }
  return lines.filter((l) => l.trim() !== "");
}

const oneDecimal = (v: number): string => (Math.round(v * 10) / 10).toFixed(1);
const positiveRate = (v: unknown): number => {
  const n = finite(v);
  return n !== null && n > 0 ? n : 48000;
};

/** The details page's lines before wrapping: the selection summary, or the device's. */
export function detailLines(kind: "inputs" | "device", state: EngineState | null, choice: DeviceChoice): string[] {
  if (kind === "inputs") return [inputSummary(channelList(state?.inputs), state?.stereo === true)];
  const audio = record(state?.audio);
  const backend = choice.backend;
  const lines: string[] = [];
  lines.push(`輸入裝置：${choice.input ?? SETUP_TEXT.dash}`);
  let output = `輸出裝置：${choice.output ?? choice.input ?? SETUP_TEXT.dash}`;
  if ((finite(audio?.out_channels) ?? 0) > 2) output += `(${currentOutputs(state).join("/")})`;
  lines.push(output);
  lines.push(`音訊系統：${backend ?? SETUP_TEXT.dash}`);
  const frames = Array.isArray(state?.callback_frames) ? (state!.callback_frames as unknown[]) : null;
  const inFrames = finite(frames?.[0]);
  const outFrames = finite(frames?.[1]);
  let given = SETUP_TEXT.dash as string;
  if (inFrames !== null && outFrames !== null) {
    const ms = Math.round(Math.max(inFrames / positiveRate(audio?.in_rate), outFrames / positiveRate(audio?.out_rate)) * 1000 * 10) / 10;
    given = `輸入 ${inFrames} 格、輸出 ${outFrames} 格（${ms.toFixed(1)} ms）`;
  }
  lines.push(`介面每次給：${given}${backend === DAW_BACKEND ? "（DAW 的緩衝）" : ""}`);
  const range = Array.isArray(audio?.driver_buffer) ? (audio!.driver_buffer as unknown[]) : null;
  const min = finite(range?.[0]);
  const max = finite(range?.[1]);
  if (backend === ASIO && min !== null && max !== null) {
    const name = choice.input ?? "";
    if (min === max && min > 256) {
      lines.push(`${name} 目前固定用 ${min} 格，Tova Lune 改不了。`);
      lines.push("要調小，請打開它的廠商控制程式（例如 BOSS、Focusrite 的驅動設定）把 buffer 調小。");
    } else {
      lines.push(`${name} 可以用：${min === max ? String(min) : `${min}–${max}`} 格`);
    }
  }
  const latency = Array.isArray(state?.device_latency_ms) ? (state!.device_latency_ms as unknown[]) : [];
  const ms = (v: unknown): string => {
    const n = finite(v);
    return n === null ? SETUP_TEXT.dash : `${oneDecimal(n)} ms`;
  };
  lines.push(`裝置收音延遲：${ms(latency[0])}`);
  lines.push(`裝置播放延遲：${ms(latency[1])}`);
  return lines;
}
