// The shapes the room's mixer pieces pass between them: the link ratings the
// sidebar computes, the channel rows and members of the monitor mix, and the
// band the sidebar hands to the strip every frame.

export type Level = "green" | "yellow" | "red";

/** One measure's calm light: what shows, and when the current bad or good spell began. */
export interface ShownLevel {
  shown: Level;
  badSince: number | null;
  goodSince: number | null;
}

/** Keyed "{member id}:latency", ":up" or ":down". */
export type ShownLevels = Map<string, ShownLevel>;

/** A band member's link, rated (the metronome and backing-track entries are skipped). */
export interface RatedMember {
  id: number;
  me: boolean;
  /** Estimated latency in ms; null when lost or unknown. */
  ms: number | null;
  latency: Level | null;
  up: Level | null;
  down: Level | null;
  raw: {latency: Level | null; up: Level | null; down: Level | null};
  downLost: number;
  downDeducted: number;
  labels: string[];
  lost: boolean;
}

export interface LinkRatingResult {
  rows: RatedMember[];
  /** Every member's link looks bad at once: the server, not the members. */
  unstable: boolean;
  /** "伺服器可能不穩，不是大家的網路" while unstable, else null. */
  verdict: string | null;
  /** The other member whose upload loses most (the own tooltip's "掉包是 … 那邊沒送到"); null when none. */
  loserName: string | null;
}

/** What the link tooltip of one row says; the sidebar supplies the AirDrop flag and the weekly jam text. */
export interface LinkTooltipEntry {
  row: RatedMember;
  airdrop: boolean;
  unstable: boolean;
  net: unknown;
  geo: unknown;
  myRtt: number | null;
  memberRtt: number | null;
  up: unknown;
  down: unknown;
  loserName: string | null;
  weeklyJam: string | null;
}

/** One source's monitor settings as the engine's `channels` hold them. */
export interface ChannelSettings {
  db: number;
  mute: boolean;
  solo: boolean;
  /** −1 left … +1 right. */
  pan: number;
  /** 0 off, else 1 (16 kHz) … 100 (2 kHz). */
  hicut: number;
}

export type ChannelKind = "member" | "backing" | "metronome";

export interface ChannelRow {
  /** The member id as text (the name in the prototype). */
  key: string;
  kind: ChannelKind;
  name: string;
  settings: ChannelSettings;
  /** The member's pgm record, when it runs a backing track. */
  pgm: Record<string, unknown> | null;
}

export interface RoomSpace {
  auto_pan: boolean;
  reverb: number;
}

export type MixerTrack = "member" | "backing" | "metronome" | "master";

export interface DirectionQuality {
  lost_pct?: number;
  late_pct?: number;
  jitter_ms?: number;
}

/** A member the strips show: me first ("me"), then the others by id. */
export interface MixerMember {
  id: number | "me";
  account: string | null;
  gm: boolean;
  name: string;
  stripName: string;
  look: string;
  instrument: string | null;
  sound: boolean;
  muted: boolean;
  solo: boolean;
  lost: boolean;
  selfMuted: boolean;
  echoPaused: boolean;
  hidden: boolean;
  net: unknown;
  geo: unknown;
  up: DirectionQuality | null;
  down: DirectionQuality | null;
}

/** A member's level bar over its figure: fill 0…1 and whether it clips. */
export interface MemberBar {
  fill: number;
  clip: boolean;
  /** The level the bar's colours follow, in dB. */
  dB: number;
}

/** A row's link as the strip shows it. */
export interface BandLink {
  ms: number | null;
  latency: Level | null;
  up: Level | null;
  down: Level | null;
  labels: string[];
  lost: boolean;
}

/** One track of the strip (the sidebar's member rows, the source rows and the masters). */
export interface BandRow {
  key: string;
  name: string;
  me?: boolean;
  mine?: boolean;
  master?: boolean;
  live?: boolean;
  pick?: boolean;
  selected?: boolean;
  cdnSwitch?: boolean;
  cdn?: boolean;
  device?: boolean;
  metro?: boolean;
  own?: boolean;
  note?: string;
  tip?: string;
  link?: BandLink | null;
  sound?: boolean;
  selfMuted?: boolean;
  echoPaused?: boolean;
  hidden?: boolean;
  lost?: boolean;
  net?: unknown;
  inst?: string | null;
  look?: string;
  badge?: unknown;
  account?: string | null;
  faceOnly?: boolean;
  unstage?: "unstage" | "locked" | null;
  readOnly?: string | null;
}

/** What the sidebar hands the strip every frame. */
export interface Band {
  rows: BandRow[];
  title: string;
  room: string;
}
