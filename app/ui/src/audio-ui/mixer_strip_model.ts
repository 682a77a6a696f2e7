// The mixer strip's arithmetic and texts, apart from its elements: sizing for
// the strip's box and the display, the source rows (metronome, backing
// track) with their notes and latency, the rows' statuses, link levels,
// silence under solo, and the values the controls show and send.
import type {BandLink, BandRow, ChannelRow, ChannelSettings, Level} from "./mixer_types";
import {panLabel} from "./mixer_draw";

export const STRIP_HEIGHT = 260;
export const FADER_MIN = -30;
export const FADER_MAX = 24;
/** The bottom of the fader is silence, sent as this. */
export const FADER_SILENT = -60;
export const PAN_STEP = 0.05;
export const METER_FLOOR = -60;
/** A reverb knob's changes go out this long after the last movement. */
export const REVERB_DELAY_MS = 400;
export const FADER_W = 32;
export const KNOB = 17;

export const TEXTS = {
  strip: "耳機混音器",
  title: "耳機混音",
  prototypeMark: "(假的)",
  help: "只影響你自己的耳機",
  master: "總音量",
  scrollLeft: "往左捲",
  scrollLeftTip: "往左看其他團員",
  scrollRight: "往右捲",
  scrollRightTip: "往右看其他團員",
  solo: "Solo 棒次",
  fx: "EQ",
  lost: "斷線",
  noLatency: "—",
  selfMute: "靜音自己",
  selfMuteOn: "解除自己樂器的靜音",
  selfMuteOff: "靜音自己的樂器，伴奏照常傳送",
  unstage: "下台",
  unstageTip: "在同一條連線變成觀眾，空出位子",
  echoLevel: "麥克風暫停",
  echoLevelTip: "你的麥克風收到了團員的聲音，已暫停送出，按一下看怎麼恢復",
  hiddenLevel: "隱身中",
  mutedLevel: "靜音中",
  direct: "直接監聽",
  faderTip: "方向鍵調整，雙擊回 0 dB",
  eqTip: "EQ:Hi-Cut，削掉刺耳的高頻",
  reverbTip: "殘響",
  liveReverb: "外場殘響",
  reverbName: "殘響",
  hiCut: "Hi-Cut",
  off: "關",
  masterLinkLive: "觀眾聽到",
  masterLinkPick: "只有你聽到",
  masterLink: "耳機輸出",
  masterTipLive: "外場的總音量，觀眾聽到的就是這個",
  masterTipPick: "監聽的總音量，只有你自己聽到",
  masterTip: "耳機的總音量，只影響你自己",
  cdnLabel: "約晚 8 秒",
  hiCutHelp: "Hi-Cut:削掉這一軌刺耳的高頻,往右轉切越多(OFF → 16k → 2k Hz);雙擊回到 OFF,只影響你的耳機",
  reverbHelp: "殘響:團員的聲音加一點練團室的回音(節拍器、伴奏不加),0 = 關;雙擊回到 0",
  liveReverbHelp: "外場殘響:觀眾聽到的團員聲音加一點練團室的回音(伴奏、節拍器不加),整間房一份,0 = 關;雙擊回到 0,不影響你自己的監聽",
} as const;

// ---- sizing ---------------------------------------------------------------

export interface Sizing {
  big: boolean;
  /** Scale of the drawn controls: 1.5 at two device dots per px, else 1. */
  s: number;
  /** The fader's drawing height in its own dots. */
  faderH: number;
  vars: Record<string, string>;
}

/** `stripH`: the strip box's height in px; `ratio`: device dots per px; `zoom`: the page's zoom. */
export function stripSizing(stripH: number, ratio: number, zoom: number): Sizing {
  const d = ratio;
  const extra = Math.max(0, stripH - STRIP_HEIGHT);
  const big = extra >= 120;
  const s = d >= 2 ? 1.5 : 1;
  const faderH = Math.floor((Math.min(52 * s, 54) + extra - (big ? 72 : 0)) / s);
  const a = Math.max(d, Math.max(1, Math.round(d * zoom)));
  const r = (d >= 2 ? 3 : 1) * (big ? (d >= 2 ? 4 / 3 : 2) : 1);
  const px = (v: number): string => `${+v.toFixed(4)}px`;
  return {
    big,
    s,
    faderH,
    vars: {
      "--mix-s": px((12 * a) / d),
      "--mix-tiny": px((12 * Math.max(d, big ? a : a - 1)) / d),
      "--mix-avatar": px((24 * r) / d),
      "--mix-icon": px((12 * r) / d),
      "--mix-fader-w": px(FADER_W * s),
      "--mix-fader-h": px(faderH * s),
      "--mix-knob": px(KNOB * (big ? 2 : s)),
    },
  };
}

// ---- values ---------------------------------------------------------------

/** What the fader's position sends: its bottom is silence. */
export function faderToDb(position: number): number {
  const v = Math.round(Math.min(FADER_MAX, Math.max(FADER_MIN, position)));
  return v <= FADER_MIN ? FADER_SILENT : v;
}

/** Where a level sits on the fader. */
export function dbToFader(db: number): number {
  if (!Number.isFinite(db)) return 0;
  return Math.round(Math.min(FADER_MAX, Math.max(FADER_MIN, db)));
}

/** "-∞" at the bottom, "+6 dB", "0 dB", "-12 dB". */
export function faderText(db: number): string {
  const v = dbToFader(db);
  if (v <= FADER_MIN) return "-∞";
  return v > 0 ? `+${v} dB` : `${v} dB`;
}

/** Pan snapped to its step within −1 … +1, as sent (two decimals). */
export function snapPan(pan: number): number {
  if (!Number.isFinite(pan)) return 0;
  const v = Math.round(Math.min(1, Math.max(-1, pan)) / PAN_STEP) * PAN_STEP;
  return Math.round(v * 100) / 100 || 0;
}

export function panTip(pan: number): string {
  return `${panLabel(pan)} · 上下拖或方向鍵，雙擊回中間`;
}

/** An effect knob's value on its step within 0 … 100. */
export function snapEffect(value: number, step: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, Math.round(value / step) * step));
}

export function reverbText(value: number): string {
  return value <= 0 ? TEXTS.off : String(value);
}

export function meterFill(dB: number): number {
  return Math.min(1, Math.max(0, (dB - METER_FLOOR) / -METER_FLOOR));
}

export type MeterColour = "green" | "orange" | "red";

export function meterColour(dB: number, clip: boolean): MeterColour {
  if (clip || dB >= -3) return "red";
  return dB < -12 ? "green" : "orange";
}

// ---- rows -----------------------------------------------------------------

const LEVEL_RANK: Record<Level, number> = {green: 0, yellow: 1, red: 2};

/** "bad" when lost or the worst light is red, "warn" when yellow, else "". */
export function linkLevel(link: BandLink | null | undefined, lost = false): "bad" | "warn" | "" {
  if (lost || link?.lost) return "bad";
  if (!link) return "";
  let worst = -1;
  for (const level of [link.latency, link.up, link.down]) if (level) worst = Math.max(worst, LEVEL_RANK[level]);
  return worst === 2 ? "bad" : worst === 1 ? "warn" : "";
}

export function isMember(row: BandRow): boolean {
  return !row.master && !row.device;
}

/** The words under a track's name: none for masters and sources. */
export function statusText(row: BandRow): string {
  if (row.master || row.device) return "";
  if (row.lost) return TEXTS.lost;
  if (row.me) {
    if (row.selfMuted) return "靜音中";
    if (row.echoPaused) return "麥克風暫停";
    if (row.hidden) return "隱身中";
    return "";
  }
  if (row.selfMuted) return "靜音中";
  if (row.echoPaused) return "回音，暫停中";
  if (row.sound === false) return "沒有聲音";
  return "";
}

/** A member, not the user, whom nothing comes from. */
export function isQuiet(row: BandRow): boolean {
  return isMember(row) && !row.me && (row.sound === false || row.selfMuted === true || row.echoPaused === true);
}

/** The own row's level text, and whether it is the echo card's button; all but "直接監聽" warn. */
export function ownLevel(row: BandRow): {text: string; echo: boolean; warn: boolean} {
  if (row.echoPaused) return {text: TEXTS.echoLevel, echo: true, warn: true};
  if (row.hidden) return {text: TEXTS.hiddenLevel, echo: false, warn: true};
  if (row.selfMuted) return {text: TEXTS.mutedLevel, echo: false, warn: true};
  return {text: TEXTS.direct, echo: false, warn: false};
}

/**
 * Which rows count as silent: the own row when the user is muted; any other
 * when muted, or when some other non-master row solos and it does not.
 */
export function silentRows(rows: readonly BandRow[], values: (row: BandRow) => ChannelSettings): boolean[] {
  const soloing = rows.some((r) => !r.me && !r.master && values(r).solo);
  return rows.map((r) => {
    if (r.me) return r.selfMuted === true;
    const v = values(r);
    if (v.mute) return true;
    return soloing && !r.master && !v.solo;
  });
}

/** The name cell's tooltip: name, then the lock text or the status, then a source's own. */
export function nameTip(row: BandRow): string {
  const lock = row.master && row.readOnly ? row.readOnly : statusText(row);
  return [row.name, lock, row.device ? row.tip ?? "" : ""].filter((t) => t !== "").join("\n");
}

export function masterLink(row: BandRow): {text: string; tip: string; label: string} {
  if (row.live) return {text: TEXTS.masterLinkLive, tip: TEXTS.masterTipLive, label: row.cdn ? TEXTS.cdnLabel : ""};
  if (row.pick) return {text: TEXTS.masterLinkPick, tip: TEXTS.masterTipPick, label: ""};
  return {text: TEXTS.masterLink, tip: TEXTS.masterTip, label: ""};
}

export function latencyText(link: BandLink): string {
  if (link.lost || link.ms === null) return TEXTS.noLatency;
  return `${Math.round(link.ms)} ms`;
}

/** What the effect button of a row is, if it has one. */
export function effectKind(row: BandRow): "eq" | "reverb" | null {
  if (row.faceOnly) return null;
  if (row.master) return "reverb";
  if (row.me || row.device || row.live) return null;
  return "eq";
}

/** The signature of a track list: what rebuilding the row depends on. */
export function rowsSignature(rows: readonly BandRow[]): string {
  return JSON.stringify(
    rows.map((r) => [r.key, r.name, !!r.me, !!r.mine, !!r.master, !!r.live, !!r.pick, !!r.device, !!r.metro, !!r.faceOnly, r.unstage ?? null, r.inst ?? null, r.look ?? null, r.account ?? null, typeof r.net === "string" ? r.net : null, !!r.cdnSwitch, !!r.link]),
  );
}

// ---- source rows ----------------------------------------------------------

export interface SourceMember {
  id: number;
  name?: string;
  rtt_ms?: unknown;
  metronome_of?: unknown;
  pgm?: unknown;
  net?: unknown;
}

export interface SourceInputs {
  /** The mix's channel rows (members, backing, metronome). */
  channels: readonly ChannelRow[];
  /** Whether the engine is there (else the prototype's sample sources all show). */
  engine: boolean;
  you: number | null;
  members: readonly SourceMember[];
  /** The engine's report: rtt_ms and the receive streams. */
  report: Record<string, unknown> | null;
  rate(ms: number | null): Level | null;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);
const rec = (v: unknown): Record<string, unknown> | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

/** The metronome and the backing tracks as tracks, the metronome first. */
export function sourceRows(inputs: SourceInputs): BandRow[] {
  const {channels, engine, you, members, report} = inputs;
  const byId = new Map(members.map((m) => [m.id, m]));
  const streams = Array.isArray(report?.streams) ? (report!.streams as unknown[]).map(rec) : [];
  const myRtt = num(report?.rtt_ms);
  const picked = channels.filter((c) => c.kind === "metronome" || (c.kind === "backing" && (!engine || rec(c.pgm)?.track === "music")));
  picked.sort((a, b) => (a.kind === b.kind ? 0 : a.kind === "metronome" ? -1 : 1));
  return picked.map((c) => {
    const metro = c.kind === "metronome";
    const id = Number(c.key);
    const member = byId.get(id) ?? null;
    const ownerId = metro ? num(member?.metronome_of) : num(rec(c.pgm)?.of ?? rec(member?.pgm)?.of);
    const owner = ownerId === null ? null : byId.get(ownerId) ?? null;
    const own = ownerId !== null && ownerId === you;
    const verb = metro ? "掌拍" : "放的";
    const note = metro && ownerId === null ? "全團同一組" : own ? `你${verb}` : `${owner?.name || "團員"}${verb}`;
    let ms: number | null = null;
    const stream = engine ? streams.find((s) => s !== null && s.source === id && s.own !== true) ?? null : null;
    const target = num(stream?.target_ms);
    if (!own && myRtt !== null && stream !== null && target !== null) {
      const codec = num(stream.codec_ms) ?? 0;
      if (metro && ownerId === null) ms = myRtt / 2 + target + codec;
      else {
        const theirs = num(owner?.rtt_ms);
        if (theirs !== null) ms = (myRtt + theirs) / 2 + target + codec;
      }
    }
    const tip = ms === null ? note : `${note}\n延遲：${Math.round(ms)} ms`;
    const link: BandLink = {ms, latency: ms === null ? null : inputs.rate(ms), up: null, down: null, labels: [], lost: false};
    return {key: c.key, name: c.name, device: true, metro, own, note, tip, link, net: metro ? null : owner?.net ?? null, sound: true};
  });
}

/** The strip's rows: the band's, then the sources, then the masters. */
export function stripRows(band: readonly BandRow[], sources: readonly BandRow[], masters: readonly BandRow[]): BandRow[] {
  return [...band, ...sources, ...masters];
}

export function countText(title: string): string {
  return title.split(TEXTS.prototypeMark).join("").trim();
}
