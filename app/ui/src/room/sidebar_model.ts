import {isBacking, isMetronome} from "../audio-ui/mixer_model";
import type {BandLink, MixerMember} from "../audio-ui/mixer_types";
import type {RoomMember} from "../core/snapshot";

// The room sidebar's and the header line's decisions, without the page: the
// room clock with its time warning and time-up, the title and the invite
// text, the offline notice's timing, the header's counts and its lines, the
// text sizes, and the prototype's sample band. The area draws what these say.

export const TEXTS = {
  title: "練團室",
  public: " · 公開",
  codePrefix: " · 邀請碼 ",
  separator: " · ",
  members: (n: number, capacity: number | null): string => (capacity === null ? `團員 ${n}` : `團員 ${n}/${capacity}`),
  sample: (n: number): string => `團員 ${n}/${n}(假的)`,
  remaining: "剩餘",
  noClock: "--:--:--",
  copy: "複製",
  invite: (code: string): string => `一起來 Tova Lune 練團!在大廳按「輸入邀請碼」,輸入 ${code}`,
  copied: (text: string): string => `已複製:「${text}」貼給團員就能進來。`,
  copyTag: "複製邀請碼",
  warnHeading: "練團室時間快到了",
  warnStart: "10:00",
  warnLine: "時間到大家會回到大廳",
  warnClose: "關閉",
  offline: "離線",
  offlineHint: "網路恢復會自動重新連線,或按「離開練團室」",
  noInput: "沒有輸入裝置，團員聽不到你。接上錄音介面或麥克風就會自動接上",
  notJoined: (name: string): string => `還沒進練團室 · ${name} · 在大廳開房,或輸入邀請碼加入團員`,
  headerRoom: "練團室",
  headerCount: (n: number, capacity: number | null): string => (capacity === null ? `${n} 人` : `${n}/${capacity} 人`),
  notWalkedIn: (k: number): string => `另有 ${k} 人還沒走進來`,
  headerCode: " · 邀請碼 ",
  copyCode: "複製邀請碼",
  setup: "錄音介面設定",
  prototype: "原型模式(沒有連到引擎,團員是假的)",
  stereoHint: "改成立體聲送",
  addHint: "加進來一起送",
  skipHint: "不用",
} as const;

/** The prototype's room code. */
export const SAMPLE_CODE = "V0DW0B";

export const WARN_BELOW_S = 600;
export const LATE_BELOW_S = 60;
export const TIME_UP_AFTER_MS = 5000;
export const OFFLINE_LONG_MS = 30_000;

const two = (n: number): string => String(n).padStart(2, "0");

/** "--:--:--" when unknown, else hours (never wrapped at 24), minutes and seconds. */
export function clockText(left: number | null): string {
  if (left === null) return TEXTS.noClock;
  const s = Math.floor(left);
  return `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

/** The warning's clock: the minutes (all of them) and seconds. */
export function warningText(left: number): string {
  const s = Math.floor(left);
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

export interface ClockInput {
  /** The room code while live, else null. */
  key: string | null;
  /** `room_state.remaining_s` while live, else null. */
  remaining: number | null;
  /** Page time, ms. */
  now: number;
}

export interface ClockFrame {
  text: string;
  last: boolean;
  left: number | null;
  /** This frame crossed into the warning: open the box and ask for the sound. */
  warn: boolean;
  /** This frame has read 0 for more than 5 s (once per spell at 0). */
  timeUp: boolean;
  warningOpen: boolean;
  warningText: string;
  late: boolean;
}

/**
 * The room clock: counts down between the engine's reads of the time left,
 * warns once per room as ten minutes are reached (again only after it went
 * above ten minutes), and says when it has read 0 for more than 5 s.
 */
export class RoomClock {
  private key: string | null = null;
  private value: number | null = null;
  private at = 0;
  private zeroSince: number | null = null;
  private timeUpSent = false;
  private warned: string | null = null;
  private open: string | null = null;

  frame(input: ClockInput): ClockFrame {
    const {key, remaining, now} = input;
    if (key !== this.key) {
      this.key = key;
      this.value = null;
      this.zeroSince = null;
      this.timeUpSent = false;
    }
    if (remaining !== this.value) {
      this.value = remaining;
      this.at = now;
    }
    const left = remaining === null ? null : Math.max(0, remaining - (now - this.at) / 1000);
    let timeUp = false;
    if (left === 0) {
      this.zeroSince ??= now;
      if (now - this.zeroSince > TIME_UP_AFTER_MS && !this.timeUpSent) {
        this.timeUpSent = true;
        timeUp = true;
      }
    } else {
      this.zeroSince = null;
      this.timeUpSent = false;
    }
    if (left !== null && left > WARN_BELOW_S) this.warned = null;
    if (this.open !== null && ((left !== null && left > WARN_BELOW_S) || this.open !== key)) this.open = null;
    let warn = false;
    if (left !== null && left <= WARN_BELOW_S && key !== null && this.warned !== key) {
      this.warned = key;
      this.open = key;
      warn = true;
    }
    return {
      text: clockText(left),
      last: left !== null && left <= WARN_BELOW_S,
      left,
      warn,
      timeUp,
      warningOpen: this.open !== null,
      warningText: left === null ? TEXTS.warnStart : warningText(left),
      late: left !== null && left < LATE_BELOW_S,
    };
  }

  /** "關閉": closed for this room until the time left has been above ten minutes again. */
  closeWarning(): void {
    this.open = null;
  }
}

/** The room's info from the service, once per room id. */
export interface RoomInfo {
  public: boolean;
  name: string | null;
  region: string;
  minutes: number | null;
}

export function roomInfoOf(reply: unknown): RoomInfo | null {
  if (typeof reply !== "object" || reply === null) return null;
  const r = reply as Record<string, unknown>;
  const name = typeof r.name === "string" && r.name.trim() !== "" ? r.name : null;
  const minutes = typeof r.minutes === "number" && Number.isFinite(r.minutes) ? r.minutes : null;
  return {public: r.public === true, name, region: typeof r.region === "string" ? r.region : "", minutes};
}

export interface TitleInput {
  info: RoomInfo | null;
  /** The region's label ("" unknown). */
  regionLabel: string;
  live: boolean;
  /** The state's room code ("" none); the sample code in the prototype. */
  code: string;
}

export function roomTitle(input: TitleInput): string {
  const {info, live, code} = input;
  let base = info?.name ?? TEXTS.title;
  if (input.regionLabel !== "") base += TEXTS.separator + input.regionLabel;
  if (info?.public === true) return base + TEXTS.public;
  if (live && code === "") return base;
  return base + TEXTS.codePrefix + code;
}

/** The invite copy button hides for a public room, and while live without a code. */
export function inviteHidden(input: TitleInput): boolean {
  return input.info?.public === true || (input.live && input.code === "");
}

/** The offline notice: since when, and the classes it shows with. */
export class ConnectionWatch {
  private since: number | null = null;

  frame(offline: boolean, now: number): {offline: boolean; long: boolean} {
    if (!offline) {
      this.since = null;
      return {offline: false, long: false};
    }
    this.since ??= now;
    return {offline: true, long: now - this.since >= OFFLINE_LONG_MS};
  }
}

/**
 * The header's counts: the room's members but the metronome, the backing
 * track and game masters; outside the room scene the own member is one who
 * has not walked in yet.
 */
export function headerCounts(members: readonly unknown[], ownId: number | null, roomShown: boolean): {n: number; k: number} {
  let all = 0;
  let own = false;
  for (const m of members) {
    if (typeof m !== "object" || m === null) continue;
    const r = m as Record<string, unknown>;
    // Listeners are not the band: the engine appends them to the members, but the capacity counts players.
    if (r.gm === true || r.seat === "audience" || isMetronome(r as RoomMember) || isBacking(r as RoomMember)) continue;
    all += 1;
    if (r.id === ownId) own = true;
  }
  if (roomShown || !own) return {n: all, k: 0};
  return {n: all - 1, k: 1};
}

/** One piece of the header line or the alert strip. */
export type HudPart =
  | {kind: "text"; text: string; cls?: string; colour?: string}
  | {kind: "bold"; text: string}
  | {kind: "button"; text: string; action: string};

export interface HudInput {
  prototype: boolean;
  live: boolean;
  joined: boolean;
  roomShown: boolean;
  savedName: string;
  code: string;
  capacity: number | null;
  n: number;
  k: number;
  noInputWarning: boolean;
  unsent: string | null;
  hint: {text: string; stereo: boolean} | null;
}

/** What the header line and the alert strip are drawn from, as one text: they redraw only when it changes. */
export function hudSignature(input: HudInput): string {
  const {hint} = input;
  return [
    input.prototype,
    input.live,
    input.joined,
    input.roomShown,
    input.savedName,
    input.code,
    input.capacity,
    input.n,
    input.k,
    input.noInputWarning,
    input.unsent,
    hint === null ? "" : `${hint.stereo}:${hint.text}`,
  ].join("\u0001");
}

export function headerParts(input: HudInput): HudPart[] {
  if (input.prototype) return [{kind: "text", text: TEXTS.prototype, cls: "muted"}];
  if (!input.live) return [];
  if (!input.joined) return [{kind: "text", text: TEXTS.notJoined(input.savedName), cls: "muted"}, {kind: "button", text: TEXTS.setup, action: "setup"}];
  const full = input.capacity !== null && input.n >= input.capacity;
  const parts: HudPart[] = [{kind: "text", text: TEXTS.headerRoom}, {kind: "text", text: TEXTS.headerCount(input.n, input.capacity), cls: full ? "hud-count full" : "hud-count"}];
  if (input.k > 0) parts.push({kind: "text", text: TEXTS.notWalkedIn(input.k), cls: "muted"});
  if (input.code !== "") parts.push({kind: "text", text: TEXTS.headerCode}, {kind: "bold", text: input.code});
  parts.push({kind: "button", text: TEXTS.copyCode, action: "copy"}, {kind: "button", text: TEXTS.setup, action: "setup"});
  return parts;
}

export const ALERT_COLOURS = {warn: "#ffb454", unsent: "#ff7a6b"} as const;

/** The alert strip over the room map: shown only live, joined and in the room scene. */
export function alertParts(input: HudInput): HudPart[] {
  if (!input.live || !input.joined || !input.roomShown) return [];
  const parts: HudPart[] = [];
  if (input.noInputWarning) parts.push({kind: "text", text: TEXTS.noInput, colour: ALERT_COLOURS.warn});
  if (input.unsent !== null && input.unsent !== "") parts.push({kind: "text", text: input.unsent, colour: ALERT_COLOURS.unsent});
  if (input.hint !== null) {
    parts.push(
      {kind: "text", text: input.hint.text, colour: ALERT_COLOURS.warn},
      {kind: "button", text: input.hint.stereo ? TEXTS.stereoHint : TEXTS.addHint, action: "add-input"},
      {kind: "button", text: TEXTS.skipHint, action: "skip-input"},
    );
  }
  return parts;
}

/** Whole device dots for the page's 12-px font at the display's scale. */
export function deviceStep(scale: number): number {
  return Math.max(1, Math.round(scale || 1));
}

/** The sidebar's text sizes for size step `a` at device step `r`, in CSS px. */
export function sidebarFontVars(a: number, r: number): Record<string, string> {
  const small = (12 * a) / r;
  const font = Math.max(small, (12 * Math.ceil((16 * r) / 12)) / r);
  return {"--sb-small": `${small}px`, "--sb-tiny": "12px", "--sb-font": `${font}px`};
}

/** The first size step to try: the zoom's, never below the display's. */
export function firstSizeStep(r: number, zoom: number): number {
  return Math.max(r, Math.max(1, Math.round(r * zoom)));
}

/** The header's font step: 16 CSS px worth of whole 12-px font dots, floor at the display's. */
export function headerFontStart(scale: number): number {
  return Math.ceil((16 * scale) / 12);
}

// The prototype's band: seven players with plausible links and places.
interface Sample {
  name: string;
  instrument: string;
  ms: number | null;
  net: string;
  geo: {city: string; isp: string};
  link: Pick<BandLink, "latency" | "up" | "down">;
  lost?: boolean;
}

const SAMPLES: readonly Sample[] = [
  {name: "你", instrument: "gtr", ms: 18, net: "wired", geo: {city: "台北", isp: "中華電信"}, link: {latency: "green", up: "green", down: "green"}},
  {name: "阿凱", instrument: "drum", ms: 24, net: "wired", geo: {city: "新北", isp: "中華電信"}, link: {latency: "green", up: "green", down: "green"}},
  {name: "小芸", instrument: "key", ms: 31, net: "wifi", geo: {city: "桃園", isp: "台灣大哥大"}, link: {latency: "green", up: "yellow", down: "green"}},
  {name: "Mika", instrument: "bass", ms: 46, net: "wifi", geo: {city: "台中", isp: "遠傳"}, link: {latency: "yellow", up: "green", down: "yellow"}},
  {name: "老王", instrument: "vox", ms: 58, net: "mobile", geo: {city: "高雄", isp: "亞太電信"}, link: {latency: "yellow", up: "red", down: "yellow"}},
  {name: "Yuki", instrument: "sax", ms: 72, net: "wired", geo: {city: "東京", isp: "NTT"}, link: {latency: "red", up: "green", down: "green"}},
  {name: "阿德", instrument: "gtr", ms: null, net: "hotspot", geo: {city: "台南", isp: "中華電信"}, link: {latency: null, up: null, down: null}, lost: true},
];

export interface SampleRow {
  member: MixerMember;
  link: BandLink;
}

export function sampleBand(): SampleRow[] {
  return SAMPLES.map((s, i) => ({
    member: {
      id: i === 0 ? "me" : i + 1,
      account: null,
      gm: false,
      name: s.name,
      stripName: s.name,
      look: "",
      instrument: s.instrument,
      sound: s.lost !== true,
      muted: false,
      solo: false,
      lost: s.lost === true,
      selfMuted: false,
      echoPaused: false,
      hidden: false,
      net: s.net,
      geo: s.geo,
      up: null,
      down: null,
    },
    link: {ms: s.ms, ...s.link, labels: [], lost: s.lost === true},
  }));
}
