import type {Clock} from "../core/clock";
import {finite, record, text, type Settings} from "../core/snapshot";

// The recording as the page runs it, without the DOM: which sources the member
// records in this room, the engine's progress read from its state, the start,
// stop, reveal and folder flows, and the texts the bar and the settings panel
// show. The views draw what these say.

/** Where a recording stands: the engine's phases ("stopping" while its files are finished). */
export type RecordPhase = "recording" | "stopping" | "saved" | "error";

/** The engine's `recording`, read as it came: a field of another type reads as its zero. */
export interface RecordingInfo {
  phase: RecordPhase;
  seconds: number;
  bytes: number;
  folder: string;
  tracks: number;
  dropped: number;
  ownGlitches: number;
  error: string | null;
}

const PHASES: readonly RecordPhase[] = ["recording", "stopping", "saved", "error"];

export function readRecording(value: unknown): RecordingInfo | null {
  const r = record(value);
  if (r === null || !PHASES.includes(r.phase as RecordPhase)) return null;
  const count = (v: unknown): number => Math.max(0, Math.floor(finite(v) ?? 0));
  return {
    phase: r.phase as RecordPhase,
    seconds: count(r.seconds),
    bytes: count(r.bytes),
    folder: typeof r.folder === "string" ? r.folder : "",
    tracks: count(r.tracks),
    dropped: count(r.dropped),
    ownGlitches: count(r.own_glitches),
    error: text(r.error),
  };
}

const two = (n: number): string => String(n).padStart(2, "0");

/** Whole seconds as "{mm}:{ss}", or "{h}:{mm}:{ss}" from an hour on (hours not padded). */
export function formatRecordTime(seconds: number): string {
  const t = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(Math.floor(t / 60))}:${two(s)}`;
}

/** Bytes in decimal megabytes with one decimal. */
export function formatRecordSize(bytes: number): string {
  return `${(Math.max(0, bytes) / 1_000_000).toFixed(1)} MB`;
}

// ---- choices ------------------------------------------------------------

/** The five choices the settings keep (`record_tracks`). */
export interface StoredTracks {
  me: boolean;
  members: boolean;
  pgm: boolean;
  metronome: boolean;
  mix: boolean;
}

export const DEFAULT_TRACKS: Readonly<StoredTracks> = {me: true, members: true, pgm: true, metronome: false, mix: true};

/** The choices in this room: each other member by id. */
export interface RecordChoices {
  me: boolean;
  members: Map<number, boolean>;
  pgm: boolean;
  metronome: boolean;
  mix: boolean;
}

/** record.start's `tracks`. */
export interface RecordRequest extends StoredTracks {
  skip: number[];
}

export type RosterKind = "member" | "metronome" | "backing";

/** One member of the room as the mixer lists it (the own one included here). */
export interface RosterRow {
  id: number;
  name: string;
  /** The member's look text (null: the name's default look). */
  look: string | null;
  /** The user muted this member in their own mix. */
  mutedInMix: boolean;
  /** The member muted their own sending. */
  sendMuted: boolean;
  kind: RosterKind;
}

/** What the panel lists: the room, the own member and the others (metronome and backing track included). */
export interface Roster {
  room: string;
  own: RosterRow | null;
  others: readonly RosterRow[];
  blocked: readonly string[];
}

function storedFrom(settings: Settings | null): StoredTracks {
  const saved = record(settings?.record_tracks);
  const pick = (key: keyof StoredTracks): boolean => (typeof saved?.[key] === "boolean" ? (saved[key] as boolean) : DEFAULT_TRACKS[key]);
  return {me: pick("me"), members: pick("members"), pgm: pick("pgm"), metronome: pick("metronome"), mix: pick("mix")};
}

function rosterSignature(roster: Roster): string {
  const row = (r: RosterRow | null): unknown => (r === null ? null : [r.id, r.name, r.look, r.mutedInMix, r.sendMuted, r.kind]);
  return JSON.stringify([roster.room, row(roster.own), [...roster.blocked], roster.others.map(row)]);
}

// ---- the bar and the panel's texts -----------------------------------------

export type RecordAction = "start" | "stop" | "settings" | "open" | "again";

export interface RecordButton {
  action: RecordAction;
  text: string;
  disabled: boolean;
}

export interface BarView {
  /** The dot shows while recording. */
  dot: boolean;
  label: string;
  time: string;
  main: RecordButton;
  side: RecordButton;
  gear: boolean;
  /** The note line (also its tooltip), null when hidden. */
  note: string | null;
  /** The panel's open state, on the button that opens it (the gear when shown, else the side button). */
  expanded: boolean;
}

export const BAR_TEXTS = {
  section: "錄音",
  idleLabel: "錄音",
  idleTime: "未開始",
  recording: "錄音中",
  stopping: "存檔中",
  saved: "已儲存",
  error: "錄音中止",
  start: "● 開始",
  stop: "■ 停止",
  settings: "設定",
  openFolder: "開啟資料夾",
  again: "再錄一段",
  viewFiles: "查看檔案",
  redo: "重新錄音",
  writeFailed: "寫檔失敗",
  kept: "已錄好的檔案已保留",
} as const;

interface BarRow {
  label: string;
  main: [RecordAction, string];
  side: [RecordAction, string];
  dot: boolean;
  gear: boolean;
  /** The main button does nothing in this phase. */
  mainIdle?: boolean;
}

// The bar by phase ("idle": no recording yet). "stopping" is the engine's
// while it finishes the files: nothing to stop again or open yet.
const BAR_ROWS: Readonly<Record<RecordPhase | "idle", BarRow>> = {
  idle: {label: BAR_TEXTS.idleLabel, main: ["start", BAR_TEXTS.start], side: ["settings", BAR_TEXTS.settings], dot: false, gear: false},
  recording: {label: BAR_TEXTS.recording, main: ["stop", BAR_TEXTS.stop], side: ["settings", BAR_TEXTS.settings], dot: true, gear: false},
  stopping: {label: BAR_TEXTS.stopping, main: ["stop", BAR_TEXTS.stop], side: ["settings", BAR_TEXTS.settings], dot: false, gear: false, mainIdle: true},
  saved: {label: BAR_TEXTS.saved, main: ["open", BAR_TEXTS.openFolder], side: ["again", BAR_TEXTS.again], dot: false, gear: true},
  error: {label: BAR_TEXTS.error, main: ["open", BAR_TEXTS.viewFiles], side: ["again", BAR_TEXTS.redo], dot: false, gear: true},
};

/** The bar for a recording (null: none yet); `busy` while a start runs. */
export function barView(info: RecordingInfo | null, busy: boolean, panelOpen: boolean): BarView {
  const row = BAR_ROWS[info?.phase ?? "idle"];
  // A start under way: its own button and "again" wait for it.
  const button = ([action, text]: [RecordAction, string], idle = false): RecordButton => ({action, text, disabled: idle || (busy && (action === "start" || action === "again"))});
  return {
    dot: row.dot,
    label: row.label,
    time: info === null ? BAR_TEXTS.idleTime : formatRecordTime(info.seconds),
    main: button(row.main, row.mainIdle),
    side: button(row.side),
    gear: row.gear,
    note: info?.phase === "error" ? `${info.error ?? BAR_TEXTS.writeFailed} · ${BAR_TEXTS.kept}` : null,
    expanded: panelOpen,
  };
}

export const PANEL_TEXTS = {
  title: "錄音設定",
  close: "×",
  closeLabel: "關閉錄音設定",
  sources: "要錄哪些聲音",
  scrolls: "可上下捲動",
  me: "我",
  mutedInMix: "耳機已靜音",
  sendMuted: "送出已靜音",
  stillRecorded: "／仍可錄製分軌",
  pgm: "伴奏",
  metronome: "節拍器",
  mix: "混音檔",
  mixHint: "依你勾選的來源混音,不含殘響與耳機總音量",
  place: "儲存位置",
  local: "只存在你的電腦",
  noFolder: "還沒選資料夾,第一次開始錄音時會問",
  change: "更改",
  reveal: "開啟",
  locked: "錄音中無法更改,停止後再調整",
  footer: "輸出 WAV 48 kHz／24-bit · 取樣率自動轉換",
  done: "完成",
} as const;

/** The sub line under the title; empty without a recording. */
export function panelSubLine(info: RecordingInfo | null): string {
  if (info === null) return "";
  const time = formatRecordTime(info.seconds);
  switch (info.phase) {
    case "recording":
      return `錄音中 · 已錄 ${time}`;
    case "stopping":
      return `存檔中 · 已錄 ${time}`;
    case "saved":
      return `已儲存 · 錄音長度 ${time} · ${info.tracks} 軌`;
    case "error":
      return `錄音中止 · 已錄 ${time}`;
  }
}

/** A row's name: the own one "我" or "{name}(我)". */
export function rowName(row: RosterRow, own: boolean): string {
  if (!own) return row.name;
  return row.name === PANEL_TEXTS.me ? PANEL_TEXTS.me : `${row.name}(我)`;
}

/** What is noted beside another member: muted in the user's mix, muted sending. */
export function rowNote(row: RosterRow, own: boolean): string {
  const notes: string[] = [];
  if (!own && row.mutedInMix) notes.push(PANEL_TEXTS.mutedInMix);
  if (row.sendMuted) notes.push(PANEL_TEXTS.sendMuted);
  return notes.length === 0 ? "" : `${notes.join("、")}${PANEL_TEXTS.stillRecorded}`;
}

export interface DetailLine {
  text: string;
  /** The tooltip (the folder's path). */
  title?: string;
}

/** The details lines under the folder. */
export function panelDetails(info: RecordingInfo | null, note: string | null): DetailLine[] {
  const lines: DetailLine[] = [];
  if (info?.phase === "recording") lines.push({text: PANEL_TEXTS.locked});
  if (info !== null) {
    lines.push({text: `已寫入 ${formatRecordSize(info.bytes)}`});
    if (info.folder !== "") lines.push({text: info.folder, title: info.folder});
    if (info.dropped > 0) lines.push({text: `寫檔跟不上,掉了 ${info.dropped} 段`});
    if (info.ownGlitches > 0) lines.push({text: `自己那軌補了 ${info.ownGlitches} 段`});
    if (info.phase === "error") lines.push({text: `${info.error ?? BAR_TEXTS.writeFailed}\n${BAR_TEXTS.kept}`});
  }
  if (note !== null && note !== "") lines.push({text: note});
  return lines;
}

// ---- panel layout -------------------------------------------------------

/** The room layout's numbers the panel is placed by. */
export interface PanelArea {
  winW: number;
  winH: number;
  left: number;
  top: number;
  mapW: number;
  stripTop: number;
  sidebar: number;
}

export interface PanelSizes {
  width: number;
  maxHeight: number;
  /** Left edge: centred on the map. */
  left: number;
  large: boolean;
  font: number;
  title: number;
  small: number;
  avatar: number;
}

export function panelSizes(area: PanelArea): PanelSizes {
  const width = Math.max(0, Math.min(860, area.mapW - 48));
  const maxHeight = Math.max(0, Math.min(640, area.stripTop - area.top - 32));
  const large = width >= 820;
  return {
    width,
    maxHeight,
    left: area.left + (area.mapW - width) / 2,
    large,
    font: large ? 24 : 18,
    title: large ? 36 : 27,
    small: large ? 18 : 14,
    avatar: large ? 48 : 36,
  };
}

/** The panel's top: centred between the area's top and the strip's top by its actual height. */
export function panelTop(area: PanelArea, sizes: PanelSizes, height: number): number {
  const shown = Math.min(height, sizes.maxHeight);
  return area.top + Math.max(0, (area.stripTop - area.top - shown) / 2);
}

export function areaKey(area: PanelArea): string {
  return `${area.winW},${area.winH},${area.left},${area.top},${area.mapW},${area.stripTop},${area.sidebar}`;
}

// ---- the model ----------------------------------------------------------

export interface RecordDeps {
  clock: Clock;
  /** No engine: a sample recording stands in. */
  prototype(): boolean;
  /** The engine's `recording` as last read. */
  recording(): unknown;
  /** The settings the store read at start-up. */
  initialSettings(): Settings | null;
  readSettings(): Promise<unknown>;
  saveSettings(body: Record<string, unknown>): Promise<unknown>;
  command(cmd: string, args: unknown): Promise<unknown>;
  /** The shell's folder picker: the path, or null when cancelled. */
  pickFolder(): Promise<unknown>;
  revealPath(path: string): Promise<unknown>;
  notice(text: string): void;
  roster(): Roster;
  /** The room scene shows (the panel opens only there). */
  inRoomScene(): boolean;
  /** The panel's open and close, drawn by the view. */
  panelOpened(): void;
  panelClosed(): void;
  /** Something the panel shows changed. */
  changed(): void;
}

export const PROTOTYPE_FOLDER = "~/Music/Tova Lune";
export const PROTOTYPE_TAKE = "2026-11-08 20.15.03";

interface Sample {
  folder: string;
  at: number;
  /** When the sample stopped; null while it runs. */
  stoppedAt: number | null;
}

function messageOf(e: unknown): string {
  if (e instanceof Error && e.message !== "") return e.message;
  return typeof e === "string" && e !== "" ? e : "沒有成功,等一下再試";
}

export class RecordModel {
  open = false;
  settings: Settings | null;
  choices: RecordChoices | null = null;
  touched = false;
  room: string | null = null;
  note: string | null = null;
  busy = false;
  /** The roster, own first, as last read (re-read when its signature changes). */
  rows: RosterRow[] = [];
  ownId: number | null = null;
  private rosterSig: string | null = null;
  private rosterRoom = "";
  private sample: Sample | null = null;

  constructor(private readonly deps: RecordDeps) {
    this.settings = deps.initialSettings();
  }

  // ---- reading ------------------------------------------------------------

  /** The recording to show: the engine's, or the prototype's sample. */
  recording(): RecordingInfo | null {
    if (!this.deps.prototype()) return readRecording(this.deps.recording());
    const s = this.sample;
    if (s === null) return null;
    const end = s.stoppedAt ?? this.deps.clock.now();
    const ms = Math.max(0, end - s.at);
    return {
      phase: s.stoppedAt === null ? "recording" : "saved",
      seconds: Math.floor(ms / 1000),
      bytes: Math.floor(ms * 100),
      folder: `${s.folder}/${PROTOTYPE_TAKE}`,
      tracks: 5,
      dropped: 0,
      ownGlitches: 0,
      error: null,
    };
  }

  recordingNow(): boolean {
    const phase = this.recording()?.phase;
    return phase === "recording" || phase === "stopping";
  }

  folder(): string | null {
    return text(this.settings?.record_folder);
  }

  /** Re-reads the roster rows when their signature changed; true when it did. */
  refreshRoster(): boolean {
    const roster = this.deps.roster();
    this.rosterRoom = roster.room;
    const sig = rosterSignature(roster);
    if (sig === this.rosterSig) return false;
    this.rosterSig = sig;
    this.ownId = roster.own?.id ?? null;
    const others = roster.others.filter((r) => r.kind === "member" && r.id !== this.ownId).sort((a, b) => a.id - b.id);
    this.rows = roster.own === null ? others : [roster.own, ...others];
    return true;
  }

  /** Forgets the roster's signature: the next refresh re-reads it. */
  resetRoster(): void {
    this.rosterSig = null;
  }

  otherRows(): RosterRow[] {
    return this.rows.filter((r) => r.id !== this.ownId);
  }

  /**
   * The choices for the current room: new ones from the saved defaults when
   * the room changed, then each member not chosen for yet, selected unless
   * the user muted them in their mix.
   */
  refreshChoices(): RecordChoices {
    this.refreshRoster();
    const room = this.rosterRoom;
    if (this.choices === null || room !== this.room) {
      const saved = storedFrom(this.settings);
      this.choices = {me: saved.me, members: new Map(), pgm: saved.pgm, metronome: saved.metronome, mix: saved.mix};
      this.room = room;
      this.touched = false;
    }
    for (const row of this.otherRows()) {
      if (!this.choices.members.has(row.id)) this.choices.members.set(row.id, !row.mutedInMix);
    }
    return this.choices;
  }

  /** record.start's `tracks` from the current choices. */
  recordRequest(): RecordRequest {
    const c = this.refreshChoices();
    const others = this.otherRows().map((r) => r.id);
    const skip = others.filter((id) => c.members.get(id) === false);
    return {me: c.me, members: others.length === 0 || skip.length < others.length, skip, pgm: c.pgm, metronome: c.metronome, mix: c.mix};
  }

  /** A checkbox of the panel ("me", "m:{id}", "pgm", "metronome", "mix"); not while recording. */
  setChoice(key: string, on: boolean): void {
    if (this.recordingNow()) return;
    const c = this.refreshChoices();
    if (key === "me" || key === "pgm" || key === "metronome" || key === "mix") c[key] = on;
    else if (key.startsWith("m:") && /^m:[0-9]+$/.test(key)) c.members.set(Number(key.slice(2)), on);
    else return;
    this.touched = true;
    this.deps.changed();
  }

  /** A checkbox's state; `c`: the choices when the caller just refreshed them. */
  choiceOf(key: string, c: RecordChoices = this.refreshChoices()): boolean {
    if (key === "me" || key === "pgm" || key === "metronome" || key === "mix") return c[key];
    if (key.startsWith("m:")) return c.members.get(Number(key.slice(2))) ?? true;
    return false;
  }

  /** The settings read again; the untouched choices follow them. Failures keep what was read before. */
  async readSettings(): Promise<void> {
    if (this.deps.prototype()) {
      this.settings ??= {};
      return;
    }
    let read: Settings | null;
    try {
      read = record(await this.deps.readSettings());
    } catch {
      return;
    }
    if (read === null) return;
    this.settings = read;
    if (!this.touched && this.choices !== null) {
      const saved = storedFrom(read);
      Object.assign(this.choices, {me: saved.me, pgm: saved.pgm, metronome: saved.metronome, mix: saved.mix});
    }
    this.deps.changed();
  }

  // ---- actions ------------------------------------------------------------

  /** "start" and "again". */
  async startRecording(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.refreshChoices();
    this.note = null;
    this.deps.changed();
    try {
      if (this.deps.prototype()) {
        this.sample = {folder: this.folder() ?? PROTOTYPE_FOLDER, at: this.deps.clock.now(), stoppedAt: null};
        return;
      }
      await this.readSettings();
      let folder = this.folder();
      if (folder === null) {
        const picked = await this.deps.pickFolder();
        if (typeof picked !== "string" || picked === "") return;
        await this.deps.saveSettings({record_folder: picked});
        this.settings = {...this.settings, record_folder: picked};
        folder = picked;
      }
      const tracks = this.recordRequest();
      await this.deps.command("record.start", {folder, tracks});
      // Saved only once the recording runs: a refused start changes no default.
      const stored: StoredTracks = {me: tracks.me, members: tracks.members, pgm: tracks.pgm, metronome: tracks.metronome, mix: tracks.mix};
      try {
        await this.deps.saveSettings({record_tracks: stored});
        this.settings = {...this.settings, record_tracks: stored};
      } catch {
        // The recording runs; the defaults stay as they were.
      }
    } catch (e) {
      this.fail(e);
    } finally {
      this.busy = false;
      this.deps.changed();
    }
  }

  async stopRecording(): Promise<void> {
    if (this.deps.prototype()) {
      if (this.sample !== null && this.sample.stoppedAt === null) this.sample.stoppedAt = this.deps.clock.now();
      this.deps.changed();
      return;
    }
    try {
      await this.deps.command("record.stop", null);
    } catch (e) {
      this.fail(e);
    }
    this.deps.changed();
  }

  /** "open": the current recording's folder. */
  async revealRecording(): Promise<void> {
    const folder = this.recording()?.folder ?? "";
    if (folder === "" || this.deps.prototype()) return;
    await this.reveal(folder);
  }

  /** "開啟" in the panel: the saved folder. */
  async revealRecordFolder(): Promise<void> {
    const folder = this.folder();
    if (folder === null || this.deps.prototype()) return;
    await this.reveal(folder);
  }

  /** "更改": a new folder, kept only once the engine saved it. */
  async pickRecordFolder(): Promise<void> {
    if (this.recordingNow()) return;
    if (this.deps.prototype()) {
      this.settings = {...this.settings, record_folder: PROTOTYPE_FOLDER};
      this.deps.changed();
      return;
    }
    try {
      const picked = await this.deps.pickFolder();
      if (typeof picked !== "string" || picked === "") return;
      await this.deps.saveSettings({record_folder: picked});
      this.settings = {...this.settings, record_folder: picked};
    } catch (e) {
      this.deps.notice(messageOf(e));
    }
    this.deps.changed();
  }

  openRecordPanel(): void {
    if (!this.deps.inRoomScene()) return;
    this.open = true;
    this.resetRoster();
    this.refreshChoices();
    void this.readSettings();
    this.deps.panelOpened();
  }

  closeRecordPanel(): void {
    if (!this.open) return;
    this.open = false;
    this.deps.panelClosed();
  }

  toggleRecordPanel(): void {
    if (this.open) this.closeRecordPanel();
    else this.openRecordPanel();
  }

  /** A bar button's `data-record` action. */
  action(action: string): void {
    switch (action) {
      case "start":
      case "again":
        void this.startRecording();
        break;
      case "stop":
        void this.stopRecording();
        break;
      case "open":
        void this.revealRecording();
        break;
      case "settings":
        this.toggleRecordPanel();
        break;
      default:
        break;
    }
  }

  bar(): BarView {
    return barView(this.recording(), this.busy, this.open);
  }

  private async reveal(path: string): Promise<void> {
    try {
      await this.deps.revealPath(path);
    } catch (e) {
      this.deps.notice(messageOf(e));
    }
  }

  private fail(e: unknown): void {
    this.note = messageOf(e);
    this.deps.notice(this.note);
    if (!this.open) this.openRecordPanel();
    this.deps.changed();
  }
}
