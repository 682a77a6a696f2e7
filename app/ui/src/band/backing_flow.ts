import type {EngineState} from "../bridge/bridge";
import type {Clock} from "../core/clock";
import {record} from "../core/snapshot";
import {
  LOCAL_LOAD_MS,
  NOT_YOUTUBE,
  advanceLocal,
  controlLocal,
  emptyLocal,
  isVideoId,
  readPgm,
  readRecentSongs,
  shortVideoAddress,
  withRecent,
  youtubeVideoId,
  NO_PGM,
  type LocalPgm,
  type OwnPgm,
  type PgmChanges,
  type PgmSource,
  type RecentSong,
  type YoutubePhase,
} from "./backing_model";

// The user's own backing track as the page runs it: the engine's `pgm` (or
// the page's simulation without an engine), the pgm.control requests, and the
// loading flows for files and YouTube addresses. Every load starts a
// generation; an answer that comes back for an older one, or for a room the
// user has left, changes nothing.

/** How often the settling wait looks at the engine's state, and when it gives up. */
export const SETTLE_POLL_MS = 300;
export const SETTLE_LIMIT_MS = 60_000;

export interface BackingDeps {
  clock: Clock;
  /** An engine and a shell stand behind the page (not the prototype). */
  native(): boolean;
  /** The engine's state as the store holds it: a new object with every change. */
  engineState(): EngineState | null;
  /** pgm.control through "/api/pgm". */
  control(changes: PgmChanges): Promise<unknown>;
  /** The shell's audio-file picker: a path, or null when none was chosen. */
  pickAudioFile(): Promise<unknown>;
  /** pgm.load_file. */
  loadFile(path: string, name: string | undefined, source: PgmSource): Promise<unknown>;
  youtubeStatus(): Promise<unknown>;
  youtubeInstall(): Promise<unknown>;
  youtubeFetch(url: string): Promise<unknown>;
  apiCall(method: string, template: string, options?: {params?: Record<string, unknown>; body?: unknown}): Promise<unknown>;
  report(name: string, params: Record<string, unknown>): void;
  notice(text: string): void;
  /** The room the user is in (its id); null outside a room. */
  roomId(): number | null;
  /** The signed-in account; null when signed out. */
  account(): string | null;
  /** The shell can fetch YouTube audio (its app_info). */
  youtubeAvailable(): boolean;
  /** The page's own file input (without a shell). */
  openFileInput(): void;
  /** Something the player shows changed. */
  changed(): void;
}

export interface YoutubeState {
  label: string | null;
  phase: YoutubePhase;
  url: string;
  mb: number;
  done: number;
  total: number;
  error: string | null;
  busy: boolean;
  /** The generation and the state object when the last load finished. */
  loaded: {generation: number; state: EngineState | null} | null;
  recent: RecentSong[];
  recentAccount: string | null;
}

interface Request {
  generation: number;
  room: number | null;
}

function messageOf(error: unknown): string {
  if (error instanceof Error && error.message !== "") return error.message;
  if (typeof error === "string" && error !== "") return error;
  const message = record(error)?.message;
  return typeof message === "string" && message !== "" ? message : String(error);
}

export class BackingModel {
  generation = 0;
  readonly youtube: YoutubeState = {label: null, phase: "none", url: "", mb: 0, done: 0, total: 0, error: null, busy: false, loaded: null, recent: [], recentAccount: null};
  private local: LocalPgm;
  /** With the engine: what the page changed of its pgm until the engine's next state says otherwise. */
  private patch: {state: EngineState | null; changes: Partial<OwnPgm>} | null = null;
  /** A load the engine refused: shown until the next load or a cleared error. */
  private loadError: string | null = null;
  private request: Request | null = null;

  constructor(private readonly deps: BackingDeps) {
    this.local = emptyLocal(deps.clock.now());
  }

  // ---- the state -------------------------------------------------------------

  /** The own track now: the engine's (with the page's fresh changes), or the simulation advanced to now. */
  pgm(): OwnPgm {
    if (!this.deps.native()) {
      this.local = advanceLocal(this.local, this.deps.clock.now());
      return this.local;
    }
    const state = this.deps.engineState();
    let pgm = readPgm(state?.pgm) ?? NO_PGM;
    if (this.patch !== null) {
      if (this.patch.state === state) pgm = {...pgm, ...this.patch.changes};
      else this.patch = null;
    }
    if (this.loadError !== null && pgm.error === null) pgm = {...pgm, error: this.loadError, loading: null};
    return pgm;
  }

  /** A YouTube shell call runs, or the own track loads. */
  busy(): boolean {
    return this.youtube.phase !== "none" || this.pgm().loading !== null;
  }

  /** The address form takes no input: a shell call runs, or the tools or the video download or load. */
  locked(): boolean {
    const phase = this.youtube.phase;
    return this.youtube.busy || phase === "tool" || phase === "video" || phase === "load";
  }

  canYoutube(): boolean {
    return this.deps.youtubeAvailable();
  }

  private newGeneration(): number {
    this.generation++;
    this.youtube.phase = "none";
    this.youtube.error = null;
    this.loadError = null;
    this.deps.changed();
    return this.generation;
  }

  // ---- commands ----------------------------------------------------------

  /** Changes the own track: the engine's through pgm.control (its refusal as the notice), or the simulation's. */
  command(changes: PgmChanges): void {
    const {deps} = this;
    // A refused load's message goes with the songs it was about.
    if (changes.discard || changes.unload) this.loadError = null;
    if (!deps.native()) {
      this.local = controlLocal(this.local, changes, deps.clock.now());
      deps.changed();
      return;
    }
    const state = deps.engineState();
    const kept = this.patch?.state === state ? this.patch.changes : {};
    const next: Partial<OwnPgm> = {...kept};
    if (changes.play !== undefined) next.playing = changes.play;
    if (changes.discard) next.pending = null;
    this.patch = {state, changes: next};
    deps.control(changes).catch((e: unknown) => deps.notice(messageOf(e)));
    deps.changed();
  }

  /** Drops the job in hand and the song waiting to be taken. */
  cancel(): void {
    this.newGeneration();
    this.command({discard: true});
  }

  /** Drops the job in hand only. */
  forget(): void {
    this.newGeneration();
  }

  /** Leaving the room: the job goes, and a download under way ends without a phase. */
  leaveRoom(): void {
    this.cancel();
  }

  // ---- files -------------------------------------------------------------

  /** The menu's "選檔案": the shell's picker, or the page's own input. */
  async pickFile(): Promise<void> {
    const {deps} = this;
    this.youtube.error = null;
    this.loadError = null;
    deps.changed();
    if (!deps.native()) {
      deps.openFileInput();
      return;
    }
    let path: unknown;
    try {
      path = await deps.pickAudioFile();
    } catch (e) {
      this.fileFailed(e);
      return;
    }
    if (typeof path !== "string" || path === "") return;
    await this.loadPath(path);
  }

  /** A path from the picker or a drop on the window. */
  async loadPath(path: string): Promise<void> {
    const {deps} = this;
    this.newGeneration();
    const seen = deps.engineState();
    try {
      await deps.loadFile(path, undefined, "file");
    } catch (e) {
      this.fileFailed(e);
      return;
    }
    this.settle(seen, (ok) => deps.report("backing_file", {ok}));
  }

  private fileFailed(error: unknown): void {
    this.deps.report("backing_file", {ok: false});
    this.loadError = messageOf(error);
    this.deps.changed();
  }

  /** A file from the page's own input or a browser drop (no engine): pending after a moment. */
  localFile(name: string): void {
    if (this.deps.native()) return;
    const generation = this.newGeneration();
    this.local = {...advanceLocal(this.local, this.deps.clock.now()), loading: name, error: null};
    this.deps.changed();
    this.deps.clock.setTimeout(() => {
      if (this.generation !== generation) return;
      this.local = {...advanceLocal(this.local, this.deps.clock.now()), loading: null, pending: {music: name, source: "file"}};
      this.deps.changed();
    }, LOCAL_LOAD_MS);
  }

  // ---- the settling wait ------------------------------------------------------

  /**
   * Calls back once the engine's state moved on from `seen` and its pgm no
   * longer loads: true unless the pgm holds an error. Gives up silently.
   */
  settle(seen: EngineState | null, done: (ok: boolean) => void): void {
    const {clock} = this.deps;
    const start = clock.now();
    const look = (): void => {
      const state = this.deps.engineState();
      const pgm = readPgm(state?.pgm);
      if (state === seen || pgm?.loading != null) {
        if (clock.now() - start + SETTLE_POLL_MS > SETTLE_LIMIT_MS) return;
        clock.setTimeout(look, SETTLE_POLL_MS);
        return;
      }
      done(pgm?.error == null);
    };
    look();
  }

  // ---- YouTube -----------------------------------------------------------

  private stale(request: Request): boolean {
    if (request.generation === this.generation && request.room === this.deps.roomId()) return false;
    if (request.room !== this.deps.roomId() && this.request === request) {
      this.youtube.phase = "none";
      this.deps.changed();
    }
    return true;
  }

  private failed(request: Request, error: unknown): void {
    if (this.stale(request)) return;
    this.deps.report("backing_youtube", {ok: false});
    this.youtube.phase = "none";
    this.youtube.error = messageOf(error);
    this.deps.changed();
  }

  /** Whether a YouTube load may start: the shell can fetch and nothing runs. */
  youtubeReady(): boolean {
    return this.canYoutube() && !this.youtube.busy && this.youtube.phase !== "tool";
  }

  /** Loads a YouTube address (the form, a paste, a recent song); false when nothing started. */
  loadYoutube(input: string, label: string | null = null): boolean {
    const {deps, youtube} = this;
    if (!this.youtubeReady()) return false;
    const url = input.trim();
    if (youtubeVideoId(url) === null) {
      youtube.error = NOT_YOUTUBE;
      deps.changed();
      return false;
    }
    this.cancel();
    const request: Request = {generation: this.generation, room: deps.roomId()};
    this.request = request;
    youtube.url = url;
    youtube.error = null;
    youtube.label = label;
    youtube.busy = true;
    deps.changed();
    void (async () => {
      let status: Record<string, unknown> | null;
      try {
        status = record(await deps.youtubeStatus());
      } catch (e) {
        this.failed(request, e);
        return;
      } finally {
        youtube.busy = false;
      }
      if (this.stale(request)) return;
      if (status?.ready !== true) {
        youtube.phase = "ask";
        youtube.mb = typeof status?.mb === "number" && Number.isFinite(status.mb) ? status.mb : 0;
        deps.changed();
        return;
      }
      await this.fetch(request);
    })();
    return true;
  }

  /** The user agreed to download the tools. */
  async installTools(): Promise<void> {
    const {deps, youtube} = this;
    const request = this.request;
    if (youtube.phase !== "ask" || request === null || youtube.busy) return;
    youtube.phase = "tool";
    youtube.done = 0;
    youtube.total = 0;
    youtube.busy = true;
    deps.changed();
    try {
      await deps.youtubeInstall();
    } catch (e) {
      this.failed(request, e);
      return;
    } finally {
      youtube.busy = false;
    }
    if (this.stale(request)) return;
    await this.fetch(request);
  }

  /** The user declined the tools. */
  dismissInstall(): void {
    if (this.youtube.phase !== "ask") return;
    this.youtube.phase = "none";
    this.deps.changed();
  }

  private async fetch(request: Request): Promise<void> {
    const {deps, youtube} = this;
    youtube.phase = "video";
    youtube.done = 0;
    youtube.total = 0;
    youtube.busy = true;
    deps.changed();
    let got: Record<string, unknown> | null;
    try {
      got = record(await deps.youtubeFetch(youtube.url));
    } catch (e) {
      this.failed(request, e);
      return;
    } finally {
      youtube.busy = false;
    }
    if (this.stale(request)) return;
    const path = typeof got?.path === "string" ? got.path : "";
    const title = typeof got?.title === "string" ? got.title : "";
    if (path === "") {
      this.failed(request, "YouTube 沒有給檔案");
      return;
    }
    youtube.phase = "load";
    deps.changed();
    const seen = deps.engineState();
    try {
      await deps.loadFile(path, title === "" ? undefined : title, "youtube");
    } catch (e) {
      this.failed(request, e);
      return;
    }
    if (this.stale(request)) return;
    youtube.phase = "none";
    youtube.loaded = {generation: request.generation, state: deps.engineState()};
    deps.changed();
    const videoId = youtubeVideoId(youtube.url);
    this.settle(seen, (ok) => {
      deps.report("backing_youtube", {ok});
      const pending = readPgm(deps.engineState()?.pgm)?.pending;
      if (ok && !this.stale(request) && pending?.source === "youtube" && videoId !== null) void this.recordRecent(videoId, title);
    });
  }

  /** A "youtube" progress event: counted only while the flow is in that stage. */
  progress(event: unknown): void {
    const r = record(event);
    if (r === null || r.stage !== this.youtube.phase) return;
    const done = typeof r.done === "number" && Number.isFinite(r.done) ? r.done : 0;
    const total = typeof r.total === "number" && Number.isFinite(r.total) ? r.total : 0;
    this.youtube.done = Math.max(0, done);
    this.youtube.total = Math.max(0, total);
    this.deps.changed();
  }

  // ---- recent songs -----------------------------------------------------------

  private recentAllowed(): string | null {
    const account = this.deps.account();
    if (account !== this.youtube.recentAccount) {
      this.youtube.recentAccount = account;
      this.youtube.recent = [];
      this.deps.changed();
    }
    return this.canYoutube() ? account : null;
  }

  async loadRecent(): Promise<void> {
    const account = this.recentAllowed();
    if (account === null) return;
    try {
      const reply = await this.deps.apiCall("GET", "/v1/me/youtube-songs");
      if (this.deps.account() !== account) return;
      this.youtube.recent = readRecentSongs(reply);
      this.deps.changed();
    } catch {
      // The list is a convenience: without it the form still takes an address.
    }
  }

  async recordRecent(videoId: string, title: string): Promise<void> {
    const name = title.trim();
    const account = this.recentAllowed();
    if (account === null || name === "" || !isVideoId(videoId)) return;
    try {
      await this.deps.apiCall("POST", "/v1/me/youtube-songs", {body: {video_id: videoId, title: name}});
    } catch {
      return;
    }
    if (this.deps.account() !== account) return;
    this.youtube.recent = withRecent(this.youtube.recent, {videoId, title: name});
    this.deps.changed();
  }

  /** Loads a recent song by its short address, its title as the label. */
  playRecent(videoId: string): boolean {
    const song = this.youtube.recent.find((s) => s.videoId === videoId);
    if (song === undefined || !isVideoId(videoId)) return false;
    return this.loadYoutube(shortVideoAddress(videoId), song.title);
  }

  async removeRecent(videoId: string): Promise<void> {
    const account = this.recentAllowed();
    if (account === null || !isVideoId(videoId)) return;
    this.youtube.recent = this.youtube.recent.filter((s) => s.videoId !== videoId);
    this.deps.changed();
    try {
      await this.deps.apiCall("DELETE", "/v1/me/youtube-songs/{videoId}", {params: {videoId}});
    } catch {
      await this.loadRecent();
    }
  }
}

/** The engine's and the shell's side of the flows, through the page's bridge and store. */
export interface BridgeSide {
  native: boolean;
  api?(path: string, body?: unknown): Promise<unknown>;
  pickAudioFile?(): Promise<unknown>;
  loadPgmPath?(path: string, name?: string, source?: string): Promise<unknown>;
  youtubeStatus?(): Promise<unknown>;
  youtubeInstall?(): Promise<unknown>;
  youtubeFetch?(url: string): Promise<unknown>;
  apiCall?(method: string, template: string, options?: {params?: Record<string, unknown>; body?: unknown}): Promise<unknown>;
  report(name: string, params?: Record<string, unknown>): void;
}

/** Every engine and shell call of the flows, over `bridge`; without an engine each refuses. */
export function bridgeCalls(bridge: BridgeSide, cannot: () => Promise<never>): Pick<BackingDeps, "native" | "control" | "pickAudioFile" | "loadFile" | "youtubeStatus" | "youtubeInstall" | "youtubeFetch" | "apiCall" | "report"> {
  const b = bridge;
  return {
    native: () => b.native,
    control: (changes) => (b.native && b.api ? b.api("/api/pgm", changes) : cannot()),
    pickAudioFile: () => (b.native && b.pickAudioFile ? b.pickAudioFile() : cannot()),
    loadFile: (path, name, source) => (b.native && b.loadPgmPath ? b.loadPgmPath(path, name, source) : cannot()),
    youtubeStatus: () => (b.native && b.youtubeStatus ? b.youtubeStatus() : cannot()),
    youtubeInstall: () => (b.native && b.youtubeInstall ? b.youtubeInstall() : cannot()),
    youtubeFetch: (url) => (b.native && b.youtubeFetch ? b.youtubeFetch(url) : cannot()),
    apiCall: (method, template, options) => (b.native && b.apiCall ? b.apiCall(method, template, options) : cannot()),
    report: (name, params) => b.report(name, params),
  };
}
