import {finite, record, text} from "../core/snapshot";

// The backing-track machine without the DOM: the engine's `pgm` read as it
// came, the page's own simulation when there is no engine, YouTube addresses,
// the download progress, the recent songs, the player's texts and the
// machine's sprite key. The flows (backing_flow.ts) and the player
// (backing_view.ts) read these.

export type PgmSource = "file" | "youtube";

/** A song waiting for its owner to take it. */
export interface PendingSong {
  music: string;
  source: PgmSource;
}

/** The user's own backing track: the engine's `pgm`, or the page's simulation of it. */
export interface OwnPgm {
  /** The title; null: no song ("" from the engine is none). */
  music: string | null;
  source: PgmSource;
  playing: boolean;
  positionS: number;
  lengthS: number;
  /** The name being loaded. */
  loading: string | null;
  error: string | null;
  pending: PendingSong | null;
}

/** The room's shared track (`room_state.pgm`), one member's at a time. */
export interface SharedPgm {
  owner: number;
  songId: number;
  music: string | null;
  source: PgmSource;
  playing: boolean;
  positionS: number;
  lengthS: number;
}

export const NO_PGM: Readonly<OwnPgm> = {music: null, source: "file", playing: false, positionS: 0, lengthS: 0, loading: null, error: null, pending: null};

const source = (value: unknown): PgmSource => (value === "youtube" ? "youtube" : "file");
// A negative, broken or missing time reads as 0.
const seconds = (value: unknown): number => Math.max(0, finite(value) ?? 0);

function readPending(value: unknown): PendingSong | null {
  const r = record(value);
  const music = text(r?.music);
  return music === null ? null : {music, source: source(r!.source)};
}

/** The engine's `pgm`; null when it is not an object. */
export function readPgm(value: unknown): OwnPgm | null {
  const r = record(value);
  if (r === null) return null;
  return {
    music: text(r.music),
    source: source(r.source),
    playing: r.playing === true,
    positionS: seconds(r.position_s),
    lengthS: seconds(r.length_s),
    loading: text(r.loading),
    error: text(r.error),
    pending: readPending(r.pending),
  };
}

/** `room_state.pgm`; null without one, or without a whole owner and song. */
export function readSharedPgm(value: unknown): SharedPgm | null {
  const r = record(value);
  if (r === null) return null;
  const owner = finite(r.owner);
  const songId = finite(r.song_id);
  if (owner === null || songId === null) return null;
  return {
    owner,
    songId,
    music: text(r.music),
    source: source(r.source),
    playing: r.playing === true,
    positionS: seconds(r.position_s),
    lengthS: seconds(r.length_s),
  };
}

// ---- the simulation without the engine ----------------------------------

/** The page's own machine: an own record and the time playing last resumed (or was last advanced). */
export interface LocalPgm extends OwnPgm {
  resumedAt: number;
}

/** How long the simulation's songs are, and how long its "loading" lasts. */
export const LOCAL_LENGTH_S = 200;
export const LOCAL_LOAD_MS = 600;

export function emptyLocal(now: number): LocalPgm {
  return {...NO_PGM, resumedAt: now};
}

/** The simulation at `now`: the position advanced by the time played, stopping at the end. */
export function advanceLocal(local: LocalPgm, now: number): LocalPgm {
  if (!local.playing) return {...local, resumedAt: now};
  const position = local.positionS + Math.max(0, now - local.resumedAt) / 1000;
  if (position >= local.lengthS) return {...local, positionS: local.lengthS, playing: false, resumedAt: now};
  return {...local, positionS: position, resumedAt: now};
}

/** The pgm.control changes the page sends. */
export interface PgmChanges {
  play?: boolean;
  seek?: number;
  take?: boolean;
  discard?: boolean;
  unload?: boolean;
}

/** The simulation's answer to a control, as the engine's machine would do it. */
export function controlLocal(before: LocalPgm, changes: PgmChanges, now: number): LocalPgm {
  let local = advanceLocal(before, now);
  if (changes.discard) local = {...local, pending: null, loading: null, error: null};
  if (changes.take && local.pending !== null) {
    local = {...local, music: local.pending.music, source: local.pending.source, pending: null, lengthS: LOCAL_LENGTH_S, positionS: 0, playing: true};
  }
  if (changes.unload) local = {...local, music: null};
  if (changes.seek !== undefined && Number.isFinite(changes.seek)) local = {...local, positionS: Math.min(local.lengthS, Math.max(0, changes.seek))};
  if (changes.play !== undefined) {
    if (changes.play && local.lengthS > 0 && local.positionS >= local.lengthS) local = {...local, positionS: 0};
    local = {...local, playing: changes.play && local.lengthS > 0};
  }
  if (local.music === null) local = {...local, playing: false, positionS: 0, lengthS: 0};
  return {...local, resumedAt: now};
}

// ---- YouTube -----------------------------------------------------------

/** Where a YouTube load stands. */
export type YoutubePhase = "none" | "ask" | "tool" | "video" | "load";

export const NOT_YOUTUBE = "這不是 YouTube 影片的網址";

// A web scheme, an optional www/m/music subdomain, then a watch page with v=
// in its query, a shorts or live path, or the short-link domain; an id of 11
// letters, digits, "_" and "-", and anything after it (a query, a time).
const VIDEO_ADDRESS =
  /^(?:https?:\/\/)?(?:(?:(?:www|m|music)\.)?youtube\.com\/(?:watch\?(?:[^#]*&)?v=|shorts\/|live\/)|youtu\.be\/)([A-Za-z0-9_-]{11})(?![A-Za-z0-9_-])/i;

/** The video id of a YouTube video address (trimmed first); null for anything else. */
export function youtubeVideoId(input: string): string | null {
  const match = VIDEO_ADDRESS.exec(input.trim());
  return match ? match[1]! : null;
}

const VIDEO_ID = /^[A-Za-z0-9_-]{11}$/;

/** An id the page may build an address or a service path from. */
export function isVideoId(value: unknown): value is string {
  return typeof value === "string" && VIDEO_ID.test(value);
}

/** The short address of a video id. */
export function shortVideoAddress(videoId: string): string {
  return `https://youtu.be/${videoId}`;
}

/** The download's percentage in the tool and video phases with a known total, else null. */
export function progressPercent(phase: YoutubePhase, done: number, total: number): number | null {
  if ((phase !== "tool" && phase !== "video") || !(total > 0) || !Number.isFinite(done)) return null;
  return Math.min(100, Math.max(0, Math.floor((done / total) * 100)));
}

/** " 37%" after the phase's text, or nothing. */
export function progressText(phase: YoutubePhase, done: number, total: number): string {
  const percent = progressPercent(phase, done, total);
  return percent === null ? "" : ` ${percent}%`;
}

/** A song the user loaded from YouTube, kept on the service per account. */
export interface RecentSong {
  videoId: string;
  title: string;
}

export const RECENT_LIMIT = 10;

/** The service's `songs`: only those with a usable id and a title, at most ten. */
export function readRecentSongs(reply: unknown): RecentSong[] {
  const songs = record(reply)?.songs;
  if (!Array.isArray(songs)) return [];
  const out: RecentSong[] = [];
  for (const song of songs) {
    const r = record(song);
    const title = typeof r?.title === "string" ? r.title.trim() : "";
    if (!isVideoId(r?.video_id) || title === "" || out.some((s) => s.videoId === r!.video_id)) continue;
    out.push({videoId: r!.video_id as string, title});
    if (out.length === RECENT_LIMIT) break;
  }
  return out;
}

/** The list with the song at its front, once, cut to ten. */
export function withRecent(list: readonly RecentSong[], song: RecentSong): RecentSong[] {
  return [song, ...list.filter((s) => s.videoId !== song.videoId)].slice(0, RECENT_LIMIT);
}

// ---- the machine's sprite --------------------------------------------------

const WAVE_COLUMN = 7;
const WAVE_COLUMNS = 17;

/** "pgm-{music}-{playing}-{head column or x}" for the machine in the room. */
export function machineSpriteKey(pgm: OwnPgm): string {
  const music = pgm.music !== null;
  const head = music && pgm.lengthS > 0 ? WAVE_COLUMN + Math.min(WAVE_COLUMNS - 1, Math.floor((pgm.positionS / pgm.lengthS) * WAVE_COLUMNS)) : "x";
  return `pgm-${music ? 1 : 0}-${pgm.playing ? 1 : 0}-${head}`;
}

// ---- the player --------------------------------------------------------

/** The track the player shows: the own one (local) or the room's shared one. */
export interface ShownTrack {
  local: boolean;
  owner: number | null;
  songId: number | null;
  music: string | null;
  source: PgmSource;
  playing: boolean;
  positionS: number;
  lengthS: number;
}

export type Playback = "none" | "playing" | "ended" | "paused";

export function playback(track: ShownTrack): Playback {
  if (track.music === null) return "none";
  if (track.playing) return "playing";
  if (track.lengthS > 0 && track.positionS >= track.lengthS) return "ended";
  return "paused";
}

/**
 * The shared track moves on between the engine's reports: its position is
 * the last report's plus the time since it arrived while it plays. A report
 * counts as new when what it says changed, not when it was merely repeated.
 */
export class TrackClock {
  private identity = "";
  private at = 0;

  shown(shared: SharedPgm, now: number): SharedPgm {
    const identity = JSON.stringify([shared.owner, shared.songId, shared.positionS, shared.playing, shared.lengthS]);
    if (identity !== this.identity) {
      this.identity = identity;
      this.at = now;
    }
    const played = shared.playing ? Math.max(0, now - this.at) / 1000 : 0;
    return {...shared, positionS: Math.min(shared.lengthS, shared.positionS + played)};
  }
}

/** What `shownTrack` decides from: the shared track, the own one and the own member id. */
export function shownTrack(shared: SharedPgm | null, own: OwnPgm, you: number | null, clock: TrackClock, now: number): ShownTrack {
  if (shared === null || (shared.owner === you && own.music !== null)) {
    return {local: true, owner: you, songId: null, music: own.music, source: own.source, playing: own.playing, positionS: own.positionS, lengthS: own.lengthS};
  }
  const s = clock.shown(shared, now);
  return {local: false, owner: s.owner, songId: s.songId, music: s.music, source: s.source, playing: s.playing, positionS: s.positionS, lengthS: s.lengthS};
}

const two = (n: number): string => String(n).padStart(2, "0");

/** Whole seconds as "m:ss" (0 when unknown). */
export function formatTrackTime(value: number): string {
  const t = Math.max(0, Math.floor(Number.isFinite(value) ? value : 0));
  return `${Math.floor(t / 60)}:${two(t % 60)}`;
}

export const UNAFFECTED = "目前歌曲不受影響";

/** An error while a track is shown tells that the track plays on, once. */
export function statusError(error: string, trackShown: boolean): string {
  if (!trackShown || error.includes(UNAFFECTED)) return error;
  return `${error.replace(/[。.]$/, "")}。${UNAFFECTED}。`;
}

/** The next selected recent song for Down (+1) or Up (−1), wrapping; from none the first or the last. */
export function stepSelection(selected: number, count: number, step: 1 | -1): number {
  if (count <= 0) return -1;
  if (selected < 0 || selected >= count) return step === 1 ? 0 : count - 1;
  return (selected + step + count) % count;
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

/** Where the song menu goes: under its button's right edge, or above it when below would leave the window. */
export function menuPlacement(button: Box, sidebar: Box | null, win: {width: number; height: number}, menuHeight: number): {left: number; top: number; width: number} {
  const bound = sidebar
    ? {left: sidebar.left + 8, right: sidebar.right - 8}
    : {left: 4, right: win.width - 4};
  const boundWidth = Math.max(0, bound.right - bound.left);
  const width = Math.max(120, Math.min(boundWidth, Math.max(button.width, 160)));
  let left = Math.min(button.right, bound.right) - width;
  left = Math.max(4, Math.min(left, win.width - 4 - width));
  let top = button.bottom + 4;
  const above = button.top - 4 - menuHeight;
  if (top + menuHeight > win.height - 4 && above >= 4) top = above;
  top = Math.max(4, Math.min(top, win.height - 4 - menuHeight));
  return {left, top, width};
}
