import {createH} from "../core/dom";
import {formatRecordTime, type RecordingInfo} from "./record_model";

// The band tools' tab panel in the sidebar: the backing track, the metronome
// and the recording, each with a short live status on its tab. The panes are
// the tools' own: each tool places itself in its pane.

export type ToolKey = "backing" | "metro" | "record";

export const TOOL_KEYS: readonly ToolKey[] = ["backing", "metro", "record"];

export const TOOL_NAMES: Readonly<Record<ToolKey, string>> = {backing: "伴奏機", metro: "節拍器", record: "錄音"};

export const TOOLS_LABEL = "練團工具";

export type ToolTone = "idle" | "on" | "rec" | "ok";

export interface ToolStatus {
  text: string;
  tone: ToolTone;
}

export type BackingStatus = "none" | "playing" | "ended" | "paused";

export function isToolKey(key: string): key is ToolKey {
  return (TOOL_KEYS as readonly string[]).includes(key);
}

export function backingStatus(status: BackingStatus): ToolStatus {
  switch (status) {
    case "playing":
      return {text: "▶ 播放中", tone: "on"};
    case "ended":
      return {text: "播完", tone: "idle"};
    case "paused":
      return {text: "Ⅱ 暫停", tone: "idle"};
    default:
      return {text: "未選歌", tone: "idle"};
  }
}

export function metroStatus(running: boolean, tempoText: string): ToolStatus {
  return running ? {text: `● ${tempoText}`, tone: "on"} : {text: `關 · ${tempoText}`, tone: "idle"};
}

export function recordStatus(info: RecordingInfo | null): ToolStatus {
  switch (info?.phase) {
    case "recording":
    case "stopping":
      return {text: `● ${formatRecordTime(info.seconds)}`, tone: "rec"};
    case "saved":
      return {text: "已儲存", tone: "ok"};
    case "error":
      return {text: "錄音中止", tone: "rec"};
    default:
      return {text: "未開始", tone: "idle"};
  }
}

/** The tools shown: in the room, those the view's list shows, in the fixed order. */
export function visibleToolsOf(inRoom: boolean, shown: readonly string[]): ToolKey[] {
  return inRoom ? TOOL_KEYS.filter((k) => shown.includes(k)) : [...TOOL_KEYS];
}

/** The tab a list key moves to from `current` among the visible ones; null for another key. */
export function tabKeyTarget(key: string, current: ToolKey, visible: readonly ToolKey[]): ToolKey | null {
  if (visible.length === 0) return null;
  const at = Math.max(0, visible.indexOf(current));
  switch (key) {
    case "ArrowRight":
      return visible[(at + 1) % visible.length]!;
    case "ArrowLeft":
      return visible[(at - 1 + visible.length) % visible.length]!;
    case "Home":
      return visible[0]!;
    case "End":
      return visible[visible.length - 1]!;
    default:
      return null;
  }
}

export interface ToolsElements {
  root: HTMLElement;
  list: HTMLElement;
  tabs: Record<ToolKey, HTMLButtonElement>;
  panes: Record<ToolKey, HTMLElement>;
  states: Record<ToolKey, HTMLElement>;
}

export function buildTools(doc: Document): ToolsElements {
  const h = createH(doc);
  const tabs = {} as Record<ToolKey, HTMLButtonElement>;
  const panes = {} as Record<ToolKey, HTMLElement>;
  const states = {} as Record<ToolKey, HTMLElement>;
  for (const key of TOOL_KEYS) {
    const first = key === "backing";
    states[key] = h("span", {class: "sb-tool-state", "data-tone": "idle"});
    tabs[key] = h(
      "button",
      {
        type: "button",
        id: `sb-tab-${key}`,
        class: "sb-tool-tab",
        role: "tab",
        "aria-controls": `sb-tool-${key}`,
        "aria-selected": first ? "true" : "false",
        tabindex: first ? "0" : "-1",
        "data-tool": key,
      },
      h("span", {class: "sb-tool-name"}, TOOL_NAMES[key]),
      states[key],
    ) as HTMLButtonElement;
    panes[key] = h("div", {id: `sb-tool-${key}`, class: "sb-tool-pane", role: "tabpanel", "aria-labelledby": `sb-tab-${key}`});
    panes[key].hidden = !first;
  }
  const list = h("div", {class: "sb-tool-tabs", role: "tablist", "aria-label": TOOLS_LABEL}, ...TOOL_KEYS.map((k) => tabs[k]));
  const body = h("div", {class: "sb-tool-body"}, ...TOOL_KEYS.map((k) => panes[k]));
  const root = h("section", {id: "sb-tools", class: "sb-panel", "aria-label": TOOLS_LABEL}, list, body);
  return {root, list, tabs, panes, states};
}

// ---- the metronome bar ------------------------------------------------------

export const BAR_TEXTS = {
  label: "節拍器",
  slower: "慢 1 BPM",
  faster: "快 1 BPM",
  tempoInput: "速度(BPM,30–300)",
  tap: "跟著點",
  start: "● 開始",
  stop: "■ 停止",
  shared: "全團共用",
  settings: "設定",
  settingsLabel: "節拍器設定",
  playing: "播放中",
  stopped: "未開始",
} as const;

export interface MetroBarElements {
  root: HTMLElement;
  lights: HTMLElement;
  status: HTMLElement;
  tempo: HTMLButtonElement;
  input: HTMLInputElement;
  tap: HTMLButtonElement;
  main: HTMLButtonElement;
}

export interface MetroBarView {
  tempoText: string;
  status: string;
  /** One per beat: "accent", "beat" or "" (unlit). */
  lights: readonly string[];
  main: "start" | "stop";
  mainDisabled: boolean;
  tapDisabled: boolean;
  tapPressed: boolean;
}

export function tempoText(bpm: number): string {
  return `${bpm} BPM`;
}

/** The tempo typed: a number rounded and clamped to 30–300; null for anything else. */
export function typedTempo(typed: string): number | null {
  const t = typed.trim();
  if (t === "") return null;
  const n = Number(t);
  if (!Number.isFinite(n)) return null;
  return Math.min(300, Math.max(30, Math.round(n)));
}

export function buildMetroBar(doc: Document, act: (action: string) => void): MetroBarElements {
  const h = createH(doc);
  const button = (action: string, label: string | null, text: string, cls = ""): HTMLButtonElement =>
    h("button", {type: "button", class: cls || null, "data-metro": action, "aria-label": label, title: label}, text) as HTMLButtonElement;
  const lights = h("span", {class: "mb-lights", "aria-hidden": "true"});
  const status = h("span", {class: "mb-status"});
  const tempo = button("tempo", null, "", "mb-tempo");
  const input = h("input", {
    type: "text",
    class: "mb-tempo-input",
    inputmode: "numeric",
    maxlength: "3",
    "aria-label": BAR_TEXTS.tempoInput,
  }) as HTMLInputElement;
  input.hidden = true;
  const tap = button("tap", null, BAR_TEXTS.tap, "mb-tap");
  tap.setAttribute("aria-pressed", "false");
  const main = button("start", null, BAR_TEXTS.start, "mb-main");
  main.title = BAR_TEXTS.shared;
  const root = h(
    "section",
    {class: "metro-bar", "aria-label": BAR_TEXTS.label},
    h("div", {class: "mb-head"}, h("span", {class: "mb-label"}, BAR_TEXTS.label), lights, status),
    h("div", {class: "mb-transport"}, button("minus", BAR_TEXTS.slower, "−"), tempo, input, button("plus", BAR_TEXTS.faster, "+")),
    h("div", {class: "mb-actions"}, tap, main, button("settings", BAR_TEXTS.settingsLabel, BAR_TEXTS.settings, "mb-settings")),
  );
  root.addEventListener("click", (event) => {
    const target = (event.target as Element | null)?.closest?.("[data-metro]") as HTMLButtonElement | null;
    if (target === null || target.disabled) return;
    // A mouse click leaves no focus on the button: Escape and the walking keys stay the page's.
    if ((event as MouseEvent).detail > 0) target.blur();
    act(target.getAttribute("data-metro") ?? "");
  });
  return {root, lights, status, tempo, input, tap, main};
}

function setText(el: HTMLElement, value: string): void {
  if (el.textContent !== value) el.textContent = value;
}

function setAttr(el: HTMLElement, name: string, value: string): void {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

/** Writes only what changed: it runs every frame. */
export function drawMetroBar(el: MetroBarElements, view: MetroBarView): void {
  setText(el.tempo, view.tempoText);
  setText(el.status, view.status);
  const doc = el.root.ownerDocument;
  while (el.lights.children.length < view.lights.length) el.lights.appendChild(doc.createElement("i"));
  while (el.lights.children.length > view.lights.length) el.lights.lastElementChild!.remove();
  view.lights.forEach((state, i) => {
    const light = el.lights.children[i] as HTMLElement;
    const cls = state === "" ? "mb-light" : `mb-light ${state}`;
    if (light.className !== cls) light.className = cls;
  });
  setAttr(el.main, "data-metro", view.main);
  setText(el.main, view.main === "stop" ? BAR_TEXTS.stop : BAR_TEXTS.start);
  if (el.main.disabled !== view.mainDisabled) el.main.disabled = view.mainDisabled;
  if (el.tap.disabled !== view.tapDisabled) el.tap.disabled = view.tapDisabled;
  setAttr(el.tap, "aria-pressed", view.tapPressed ? "true" : "false");
}
