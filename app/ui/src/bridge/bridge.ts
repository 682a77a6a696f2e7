import type {Clock, TimerId} from "../core/clock";
import type {AppInfo, HostEvent, HostObject, ShellCommand, UpdateProgress, YoutubeProgress} from "../host/contract";
import {BridgeError, GENERIC_ERROR, engineError, shellError} from "./errors";
import {PROGRESS_RESETS, engineLimit, shellLimit} from "./limits";
import {errorKey, LogThrottle} from "./log";
import {GET_ROUTES, POST_ROUTES, QUIT_ROUTE, fillPath, routePath} from "./routes";

export type EngineState = Record<string, unknown>;
export type Moves = Record<string, unknown>;

export interface MotionSampler {
  sample(state: EngineState): void;
}

export interface ApiCallOptions {
  params?: Record<string, unknown>;
  body?: unknown;
}

export interface Reporter {
  logError(tag: string, error: unknown): void;
  report(name: string, params?: Record<string, unknown>): void;
}

export interface PrototypeBridge extends Reporter {
  readonly native: false;
}

export interface BridgeInspection {
  full: boolean;
  pending: number;
  /** The engine state's account mode ("production", "dev_account"), null before any state. */
  mode: unknown;
}

export interface NativeBridge extends Reporter {
  readonly native: true;
  api(path: string, body?: unknown): Promise<unknown>;
  command(cmd: string, args?: unknown): Promise<unknown>;
  apiCall(method: string, template: string, options?: ApiCallOptions): Promise<unknown>;
  loadPgmFile(): Promise<boolean>;
  /** The shell's audio-file picker: the chosen path, or null. */
  pickAudioFile(): Promise<unknown>;
  loadPgmPath(path: string, name?: string, source?: string): Promise<unknown>;
  onFileDrop(callback: (path: string) => void): Promise<unknown>;
  startError(): Promise<unknown>;
  copyText(text: string): Promise<unknown>;
  pickFolder(): Promise<unknown>;
  revealPath(path: string): Promise<unknown>;
  appInfo(): Promise<AppInfo>;
  airdropMode(): Promise<unknown>;
  updateCheck(): Promise<unknown>;
  updateDownload(): Promise<unknown>;
  updateInstall(): Promise<unknown>;
  installDawPlugin(): Promise<unknown>;
  youtubeStatus(): Promise<unknown>;
  youtubeInstall(): Promise<unknown>;
  youtubeFetch(url: string): Promise<unknown>;
  onYoutubeProgress(callback: (progress: YoutubeProgress) => void): Promise<unknown>;
  onUpdateProgress(callback: (progress: UpdateProgress) => void): Promise<unknown>;
  onFatal(listener: (data: unknown) => void): void;
  onEmote(listener: (data: unknown) => void): void;
  onStreamLevels(listener: (levels: unknown) => void): void;
  inspect(): BridgeInspection;
}

export type Bridge = NativeBridge | PrototypeBridge;

export interface ErrorEvents {
  addEventListener(type: "error", listener: (event: ErrorEvent) => void): void;
  addEventListener(type: "unhandledrejection", listener: (event: PromiseRejectionEvent) => void): void;
}

export interface BridgeDeps {
  host: HostObject | null;
  clock: Clock;
  /** Where the page-wide error hooks go; none in tests that do not want them. */
  errors?: ErrorEvents;
  /** Late-bound: the sampler's area may come after the bridge. */
  motion?: () => MotionSampler;
}

interface PendingReply {
  resolve(value: unknown): void;
  reject(error: BridgeError): void;
  timer: TimerId;
}

export function createPrototypeBridge(): PrototypeBridge {
  return {native: false, logError() {}, report() {}};
}

function lastSegment(file: string): string {
  const path = file.split("?")[0]!.split("#")[0]!;
  return path.slice(path.lastIndexOf("/") + 1);
}

export function createBridge(deps: BridgeDeps): Bridge {
  const host = deps.host;
  if (host === null) return createPrototypeBridge();
  const {clock} = deps;

  let nextId = 1;
  const pending = new Map<number, PendingReply>();
  let state: EngineState | null = null;
  let full = false;
  let moves: Moves = {};
  let beatOneAt = 0;
  const fatalListeners: Array<(data: unknown) => void> = [];
  const emoteListeners: Array<(data: unknown) => void> = [];
  const levelListeners: Array<(levels: unknown) => void> = [];
  const throttle = new LogThrottle();
  // The running shell commands timed from their last progress event, by the
  // event they wait for: a YouTube fetch's events keep no silent update alive.
  const progressWatch = new Map<() => void, string>();

  const timeoutError = (): BridgeError => new BridgeError(GENERIC_ERROR, {code: "timeout"});

  function merge(incoming: unknown, complete: boolean): void {
    const fields = typeof incoming === "object" && incoming !== null ? (incoming as EngineState) : null;
    if (fields !== null && "metronome_beat_one_ago_ms" in fields) beatOneAt = clock.now();
    state = Object.assign({}, state, fields);
    if (complete) full = true;
  }

  function settle(data: unknown): void {
    if (typeof data !== "object" || data === null) return;
    const reply = data as {id?: unknown; ok?: unknown; error?: unknown};
    if (typeof reply.id !== "number") return;
    const entry = pending.get(reply.id);
    if (entry === undefined) return;
    pending.delete(reply.id);
    clock.clearTimeout(entry.timer);
    if (reply.error !== undefined && reply.error !== null) entry.reject(engineError(reply.error));
    else entry.resolve(reply.ok);
  }

  function onEngineEvent(event: HostEvent): void {
    if (typeof event.payload !== "string") return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(event.payload);
    } catch {
      return;
    }
    if (typeof parsed !== "object" || parsed === null) return;
    const {type, data} = parsed as {type?: unknown; data?: unknown};
    switch (type) {
      case "result":
        settle(data);
        break;
      case "state":
      case "meters": {
        merge(data, type === "state");
        if (type === "meters" && typeof data === "object" && data !== null && "stream_levels" in data) {
          const levels = (data as EngineState).stream_levels;
          for (const listener of levelListeners) listener(levels);
        }
        deps.motion?.().sample(state!);
        break;
      }
      case "moves":
        moves = typeof data === "object" && data !== null ? (data as Moves) : {};
        break;
      case "emote":
        for (const listener of emoteListeners) listener(data);
        break;
      case "fatal":
        for (const listener of fatalListeners) listener(data);
        break;
      default:
        break;
    }
  }

  // No command goes out before the page listens for its answer.
  const subscribed: Promise<unknown> = host.listen("tv", onEngineEvent);
  subscribed.catch(() => {});
  for (const name of ["youtube", "update-progress"] as const) {
    void host
      .listen(name, () => {
        for (const [rearm, event] of Array.from(progressWatch)) if (event === name) rearm();
      })
      .catch(() => {});
  }

  function expect(id: number, limit: number): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const timer = clock.setTimeout(() => {
        pending.delete(id);
        reject(timeoutError());
      }, limit);
      pending.set(id, {resolve, reject, timer});
    });
  }

  function forget(id: number): void {
    const entry = pending.get(id);
    if (entry === undefined) return;
    pending.delete(id);
    clock.clearTimeout(entry.timer);
  }

  async function command(cmd: string, args?: unknown): Promise<unknown> {
    try {
      await subscribed;
    } catch (e) {
      throw shellError(e);
    }
    const id = nextId++;
    let json: string;
    try {
      json = JSON.stringify({cmd, args: args === undefined ? null : args});
    } catch {
      throw new BridgeError(GENERIC_ERROR);
    }
    const reply = expect(id, engineLimit(cmd));
    reply.catch(() => {});
    try {
      await host!.invoke("tv_command", {id, json});
    } catch (e) {
      forget(id);
      throw shellError(e);
    }
    return reply;
  }

  // A shell command with its limit; an answer after the limit is dropped.
  function shell(name: ShellCommand, args?: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const limit = shellLimit(name);
      let done = false;
      let timer: TimerId;
      const expire = (): void => {
        if (done) return;
        done = true;
        progressWatch.delete(rearm);
        reject(timeoutError());
      };
      const rearm = (): void => {
        clock.clearTimeout(timer);
        timer = clock.setTimeout(expire, limit);
      };
      timer = clock.setTimeout(expire, limit);
      const progressEvent = PROGRESS_RESETS[name];
      if (progressEvent !== undefined) progressWatch.set(rearm, progressEvent);
      const finish = (): boolean => {
        if (done) return false;
        done = true;
        clock.clearTimeout(timer);
        progressWatch.delete(rearm);
        return true;
      };
      let call: Promise<unknown>;
      try {
        call = host!.invoke(name, args);
      } catch (e) {
        call = Promise.reject(e);
      }
      call.then(
        (value) => {
          if (finish()) resolve(value);
        },
        (e) => {
          if (finish()) reject(shellError(e));
        },
      );
    });
  }

  function refresh(): void {
    command("state.get", {reader: "bridge"}).then(
      (snapshot) => merge(snapshot, true),
      () => {},
    );
  }

  async function currentState(): Promise<EngineState> {
    if (full && state !== null) return state;
    const snapshot = await command("state.get", {reader: "bridge"});
    merge(snapshot, true);
    return state!;
  }

  async function api(path: string, body?: unknown): Promise<unknown> {
    const route = routePath(path);
    if (body === undefined) {
      if (!(GET_ROUTES as readonly string[]).includes(route)) throw new BridgeError(GENERIC_ERROR);
      switch (route) {
        case "/api/state": {
          const current = await currentState();
          const ago = current.metronome_beat_one_ago_ms;
          if (typeof ago !== "number") return current;
          return {...current, metronome_beat_one_ago_ms: ago + (clock.now() - beatOneAt)};
        }
        case "/api/settings":
          return command("settings.get");
        case "/api/devices":
          return command("devices.list");
        case "/api/moves":
          return moves;
        default: {
          const current = await currentState();
          return {
            mode: current.mode,
            signed_in: current.signed_in,
            waiting_storage: current.waiting_storage,
            account: current.account,
            error: current.login_error,
          };
        }
      }
    }
    if (route === QUIT_ROUTE) return shell("app_quit");
    const cmd = Object.prototype.hasOwnProperty.call(POST_ROUTES, route) ? POST_ROUTES[route] : undefined;
    if (cmd === undefined) throw new BridgeError(GENERIC_ERROR);
    const reply = await command(cmd, body);
    refresh();
    return reply;
  }

  function apiCall(method: string, template: string, options: ApiCallOptions = {}): Promise<unknown> {
    const path = fillPath(template, options.params);
    if (path === null) return Promise.reject(new BridgeError(GENERIC_ERROR, {code: "invalid_path"}));
    const args: Record<string, unknown> = {method, path};
    if (options.body !== undefined) args.body = options.body;
    return command("api.call", args);
  }

  async function loadPgmPath(path: string, name?: string, source = "file"): Promise<unknown> {
    const title = name ?? path.split(/[/\\]/).pop() ?? path;
    const reply = await command("pgm.load_file", {path, name: title, source});
    refresh();
    return reply;
  }

  function logError(tag: string, error: unknown): void {
    const text = throttle.take(errorKey(tag, error));
    if (text === null) return;
    command("page.log", {text}).catch(() => {});
  }

  function report(name: string, params: Record<string, unknown> = {}): void {
    command("analytics.event", {name, params}).catch((e: unknown) => logError(`使用量回報 ${name}`, e));
  }

  if (deps.errors) {
    deps.errors.addEventListener("error", (event: ErrorEvent) => {
      const error = event.error ?? `${event.message}(${lastSegment(String(event.filename ?? ""))}:${event.lineno})`;
      logError("頁面錯誤", error);
    });
    deps.errors.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
      logError("沒有接住的錯誤", event.reason);
    });
  }

  const bridge: NativeBridge = {
    native: true,
    api,
    command,
    apiCall,
    async loadPgmFile() {
      const path = await shell("app_pick_audio_file");
      if (typeof path !== "string" || path === "") return false;
      await loadPgmPath(path);
      return true;
    },
    pickAudioFile: () => shell("app_pick_audio_file"),
    loadPgmPath,
    onFileDrop(callback) {
      return host.listen("file-drop", (event) => {
        const paths = (event.payload as {paths?: unknown} | null)?.paths;
        if (Array.isArray(paths) && paths.length > 0 && typeof paths[0] === "string") callback(paths[0]);
      });
    },
    startError: () => shell("tv_start_error"),
    logError,
    report,
    copyText(text) {
      return new Promise((resolve, reject) => {
        let done = false;
        const timer = clock.setTimeout(() => {
          done = true;
          reject(timeoutError());
        }, shellLimit("writeClipboard"));
        const finish = (): boolean => {
          if (done) return false;
          done = true;
          clock.clearTimeout(timer);
          return true;
        };
        host.writeClipboard(text).then(
          (v) => finish() && resolve(v),
          (e) => finish() && reject(shellError(e)),
        );
      });
    },
    pickFolder: () => shell("app_pick_folder"),
    revealPath: (path) => shell("app_reveal_path", {path}),
    appInfo: () => shell("app_info") as Promise<AppInfo>,
    airdropMode: () => shell("airdrop_mode"),
    updateCheck: () => shell("app_update_check"),
    updateDownload: () => shell("app_update_download"),
    updateInstall: () => shell("app_update_install"),
    installDawPlugin: () => shell("app_install_daw_plugin"),
    youtubeStatus: () => shell("youtube_status"),
    youtubeInstall: () => shell("youtube_install"),
    youtubeFetch: (url) => shell("youtube_fetch", {url}),
    onYoutubeProgress(callback) {
      return host.listen("youtube", (event) => callback(event.payload as YoutubeProgress));
    },
    onUpdateProgress(callback) {
      return host.listen("update-progress", (event) => {
        const {done, total} = (event.payload ?? {}) as {done?: unknown; total?: unknown};
        if (typeof done !== "number") return;
        callback({done, total: typeof total === "number" ? total : null});
      });
    },
    onFatal: (listener) => void fatalListeners.push(listener),
    onEmote: (listener) => void emoteListeners.push(listener),
    onStreamLevels: (listener) => void levelListeners.push(listener),
    inspect: () => ({full, pending: pending.size, mode: state?.mode ?? null}),
  };
  return bridge;
}
