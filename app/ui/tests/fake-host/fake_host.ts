// A stand-in for the desktop shell and the engine behind it, for unit tests
// (vitest) and, bundled as an init script, for pages in a browser. It answers
// as they do: the same shapes, the same texts, one "result" per command; the
// test decides the rest. A command the test did not expect answers
// "fake_missing" and is recorded as a failure of the test.
import {FakeBlocks, installBlockCommands, installBlockRoutes} from "./block_commands";
import {installEntryCommands, installLookupRoute} from "./entry_commands";
import type {AppLinks, HostEvent, HostObject, ShellCommand} from "../../src/host/contract";
import {PAGE_EVENTS} from "./analytics";
import {installDeviceCommands, type DeviceControls} from "./device_commands";
import {installChatCommands, type ChatControls} from "./chat_commands";
import {installEmoteCommands, type EmoteControls} from "./emote_commands";
import {closeForEveryone, installExitCommands, installLeaveRoute, type ExitControls} from "./exit_commands";
import {ENGINE_COMMANDS, EngineRefusal, readArgs, unknownCommand} from "./engine_words";
import {FakeLobbyChat, publishLobby, type LobbyOptions} from "./lobby";
import {applyLinks, META_FIXTURES, type LinkScene} from "./link_presets";
import {installLookCommands} from "./look_commands";
import {installMixerCommands, type MixerControls} from "./mixer_commands";
import {installMetronomeCommands, type MetronomeControls} from "./metronome_commands";
import {installLiveCommands, type LiveControls} from "./live_commands";
import {installOpenRoutes, installRoomCommands} from "./room_commands";
import {installRecordCommands, type FakeRecorder} from "./record_commands";
import {installSeatCommands, type SeatControls} from "./seat_commands";
import {installBackingCommands, type FakeBacking} from "./backing_commands";
import {installSoloCommands, type SoloControls} from "./solo_commands";
import {installRoomPresence, type RoomPresence} from "./room_presence";
import {signedOutSnapshot, splitMeters, type Json, type Snapshot} from "./snapshot";

export const NEVER: unique symbol = Symbol("never answered");

/** Thrown by a handler: becomes the reply's error. */
export class FakeError {
  constructor(
    readonly code: string,
    readonly message: string,
    readonly extra: {status?: number; retry_after?: number} = {},
  ) {}
}

type Answer = unknown | typeof NEVER | Promise<unknown>;
/** `args` as an object (null when the page sent none or not an object); `raw` as the page sent it. */
export type EngineHandler = (args: Record<string, unknown> | null, fake: FakeHost, raw: unknown) => Answer;
export type ShellHandler = (args: Record<string, unknown>, fake: FakeHost) => Answer;
export interface ServiceRequest {
  method: string;
  path: string;
  query: string;
  body: unknown;
}
/** Who asks the service: the member whose engine passed the request on. */
export interface ServiceCaller {
  readonly member: number;
}
export type ServiceHandler = (request: ServiceRequest & {match: RegExpMatchArray}, caller: ServiceCaller) => Answer;

/** A member's engine as the service sees it: where its event poll's parts land. */
export interface ServiceMember {
  setState(patch: Snapshot): void;
  /** The member's engine state, where the service may look (a page's own fake host). */
  readonly snapshot?: Snapshot;
}

/** Thrown by FakeService.request when no handler takes the request. */
export class NoRoute extends Error {}

export interface FakeTimers {
  setTimeout(fn: () => void, ms: number): unknown;
}

/** What settings.get reads of the settings file: the recording choices, each only once saved. */
export interface SettingsFile {
  record_folder?: string;
  record_tracks?: {me: boolean; members: boolean; metronome: boolean; mix: boolean; pgm: boolean};
}

/** The shell's links as app_info carries them (a test may hand bad ones on purpose). */
export type FakeLinks = AppLinks;

export interface FakeOptions {
  /** Delays are counted on this (the test's fake clock); none: replies go at the next microtask. */
  timers?: FakeTimers;
  links?: FakeLinks | null;
  service?: FakeService;
  /** The member this page plays in a shared service (1-based). */
  member?: number;
}

const BAD_PATH = "只能轉 /v1/ 底下的路徑:";
const METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE"];
const PATH_PART = /^[A-Za-z0-9\-./~_]*$/;
const QUERY_PART = /^(?:[\p{L}\p{N}/\-_.~=&, !'()*@:;$]|%[0-9A-Fa-f]{2})*$/u;

// The engine's own checks of an api.call path: /v1/, plain characters and no
// ".." before the "?" (so no escape, backslash or fragment there), escapes
// only after it, and no "." segment.
export function checkApiPath(path: string): boolean {
  const q = path.indexOf("?");
  const part = q < 0 ? path : path.slice(0, q);
  const query = q < 0 ? "" : path.slice(q + 1);
  if (!(PATH_PART.test(part) && QUERY_PART.test(query) && part.startsWith("/v1/") && !part.includes(".."))) return false;
  return !part.split("/").includes(".");
}

/** A room as the service keeps it: its host's account, whether it closed, whom its host sent out. */
export interface FakeRoom {
  id: number;
  code: string;
  host: string;
  closed: boolean;
  /** Account ids sent out through POST /v1/rooms/{id}/kicks, in order. */
  kicked: string[];
  /** The service's word on it ("starting", "open", "failed"); absent: open. */
  state?: string;
  /** The body it was opened with (POST /v1/rooms). */
  opened?: Record<string, Json>;
  /** The account its host asked to mix the broadcast (PUT /v1/rooms/{id}/foh). */
  fohAccount?: string | null;
}

export interface FakeServiceOptions {
  /** The built-in room routes (closing, kicks); a page's side of a shared service leaves them to the runner. */
  rooms?: boolean;
}

// The service's refusals of the room routes, as the local stack answers them.
export const ROOM_WORDS = {
  noRoom: "沒有這間練團室",
  closed: "這間練團室已經關了",
  notHost: "只有開房的人能關房",
  notGm: "只有 GM 能關別人的練團室",
  kickNotHost: "只有開房的人能請人離開",
  kickUnread: "要給 account_id",
} as const;

/**
 * The service shared by every page of one test: rooms, members, the event
 * long-poll's parts. What it publishes lands in every member's `events`.
 * Member N's account is "acct-N"; the GM role is the service's to know.
 */
export class FakeService {
  readonly members: Array<{id: number; member: ServiceMember}> = [];
  readonly events: Record<string, Json> = {};
  readonly rooms = new Map<number, FakeRoom>();
  /** Members whose account holds the GM role. */
  readonly gm = new Set<number>();
  /** What a room opened through POST /v1/rooms says first. */
  openingState = "starting";
  /** Every account's block list, as the engines saved it. */
  readonly blocks = new FakeBlocks();
  /** What GET "/v1/meta" answers (link_presets.ts has the service's and some it must survive). */
  meta: Json = META_FIXTURES.defaults;
  /** The lobby chat's stored lines and its pages (with the room routes). */
  readonly lobbyChat: FakeLobbyChat;
  private readonly routes: Array<{method: string; pattern: RegExp; fn: ServiceHandler}> = [];

  constructor(options: FakeServiceOptions = {}) {
    this.on("GET", "/v1/meta", () => this.meta);
    if (options.rooms !== false) {
      this.installRoomRoutes();
      installOpenRoutes(this);
      installLookupRoute(this);
      installBlockRoutes(this);
      installLeaveRoute(this);
    }
    this.lobbyChat = new FakeLobbyChat(this, options.rooms !== false);
  }

  accountOf(member: number): string {
    return `acct-${member}`;
  }

  /** A room the service holds open (the presets' room, or a test's). */
  openRoom(id: number, code: string, host: string): FakeRoom {
    const room: FakeRoom = {id, code, host, closed: false, kicked: []};
    this.rooms.set(id, room);
    return room;
  }

  private installRoomRoutes(): void {
    const find = (text: string | undefined): FakeRoom => {
      const room = /^[0-9]+$/.test(text ?? "") ? this.rooms.get(Number(text)) : undefined;
      if (room === undefined) throw new FakeError("no_room", ROOM_WORDS.noRoom, {status: 404});
      return room;
    };
    // Closing is done once; a room already closed closes again quietly (204).
    this.on("DELETE", /^\/v1\/rooms\/([^/]+)$/, (request, caller) => {
      const room = find(request.match[1]);
      if (room.host !== this.accountOf(caller.member)) throw new FakeError("forbidden", ROOM_WORDS.notHost, {status: 403});
      closeForEveryone(this, room);
      return null;
    });
    this.on("DELETE", /^\/v1\/gm\/rooms\/([^/]+)$/, (request, caller) => {
      if (!this.gm.has(caller.member)) throw new FakeError("forbidden", ROOM_WORDS.notGm, {status: 403});
      closeForEveryone(this, find(request.match[1]));
      return null;
    });
    this.on("POST", /^\/v1\/rooms\/([^/]+)\/kicks$/, (request, caller) => {
      const account = (request.body as {account_id?: unknown} | null)?.account_id;
      if (typeof account !== "string" || account === "") throw new FakeError("bad_request", ROOM_WORDS.kickUnread, {status: 400});
      const room = find(request.match[1]);
      if (room.closed) throw new FakeError("room_closed", ROOM_WORDS.closed, {status: 410});
      if (room.host !== this.accountOf(caller.member)) throw new FakeError("forbidden", ROOM_WORDS.kickNotHost, {status: 403});
      if (!room.kicked.includes(account)) room.kicked.push(account);
      return null;
    });
  }

  on(method: string, pattern: string | RegExp, fn: ServiceHandler): this {
    const regex = typeof pattern === "string" ? new RegExp(`^${pattern.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\\\{[^}]*\\\}|\{[^}]*\}/g, "[^/]+")}$`) : pattern;
    this.routes.push({method, pattern: regex, fn});
    return this;
  }

  join(member: ServiceMember): number {
    const id = this.members.length + 1;
    this.members.push({id, member});
    member.setState({events: {...this.events}});
    return id;
  }

  /** One part of the event long-poll, as every member's engine passes it on. */
  publish(kind: string, value: Json): void {
    this.events[kind] = value;
    for (const {member} of this.members) member.setState({events: {...this.events}});
  }

  /** The handler's answer to `request`; NoRoute when none takes it. */
  request(caller: ServiceCaller, request: ServiceRequest): Answer {
    const found = this.route(request.method, request.path);
    if (!found) throw new NoRoute(`${request.method} ${request.path}`);
    return found.fn({...request, match: found.match}, caller);
  }

  route(method: string, path: string): {fn: ServiceHandler; match: RegExpMatchArray} | null {
    const bare = path.split("?")[0]!;
    for (let i = this.routes.length - 1; i >= 0; i--) {
      const r = this.routes[i]!;
      const match = r.method === method ? bare.match(r.pattern) : null;
      if (match) return {fn: r.fn, match};
    }
    return null;
  }
}

interface HeldReply {
  id: number;
  cmd: string;
  data: {id: number; ok?: unknown; error?: unknown};
}

export class FakeHost {
  readonly failures: string[] = [];
  readonly sent: Array<{id: number; cmd: string; args: Record<string, unknown> | null}> = [];
  readonly shellCalls: Array<{name: string; args: Record<string, unknown>}> = [];
  readonly pageLog: string[] = [];
  readonly analytics: Array<{name: string; params: Record<string, unknown>}> = [];
  readonly clipboard: string[] = [];
  readonly service: FakeService;
  readonly member: number;
  snapshot: Snapshot = signedOutSnapshot();
  /**
   * The recording choices of the settings file, which settings.get adds to
   * the identity it answers; null: a file that holds none (or no file).
   */
  settingsFile: SettingsFile | null = null;
  moves: Record<string, Json> = {};
  /** What the page last sent of its presence, capture and place. */
  presence!: RoomPresence;
  /** The devices the engine lists and the one it runs on. */
  devices!: DeviceControls;
  /** The recorder's and the folder picker's answers, and what was revealed. */
  recorder!: FakeRecorder;
  /** The leave's pace and refusal, the echo and connection flags, a Mac's AirDrop. */
  exit!: ExitControls;
  /** What the mix commands keep beside the snapshot. */
  mixer!: MixerControls;
  /** The service's seat refusal a test sets, and the seat changes it was asked for. */
  seats!: SeatControls;
  /** The backing-track machine's files and pace, the picker, the YouTube tools and their scripts. */
  backing!: FakeBacking;
  /** The metronome changes the engine sent to the room and the taps it took. */
  metronome!: MetronomeControls;
  /** How many times the page asked the engine for its chime. */
  chimes = 0;
  /** The room chat's pace and the service's refusal of its lines. */
  chat!: ChatControls;
  /** The emotes this page's engine sent to the room. */
  emotes!: EmoteControls;
  solo!: SoloControls;
  /** The broadcast's and the front of house's service answers, and what they were asked. */
  live!: LiveControls;
  /** "now": replies go at once; "held": they wait for release(). */
  replies: "now" | "held" = "now";
  /** Milliseconds before each reply goes (on the given timers). */
  delayMs = 0;
  /** The shell's refusal of app_install_daw_plugin; null: it installs. */
  dawInstallError: string | null = null;
  private held: HeldReply[] = [];
  private readonly listeners = new Map<string, Set<(event: HostEvent) => void>>();
  private readonly engineHandlers = new Map<string, EngineHandler>();
  private readonly shellHandlers = new Map<string, ShellHandler>();
  private links: FakeLinks | null;
  private readonly appInfo: Record<string, unknown> = {daw_plugin: false, platform: "linux", updater: false, version: "3.17.0", youtube: false};
  private engineSilent = false;
  /** The address account.sign_in answers (the engine opens it in the browser itself). */
  signInUrl = "https://accounts.google.com/o/oauth2/v2/auth?client_id=tv&code_challenge=x";
  private meterTimer: {stop: boolean} | null = null;

  constructor(private readonly options: FakeOptions = {}) {
    this.links = options.links ?? null;
    this.service = options.service ?? new FakeService();
    this.member = this.service.join(this);
    this.installBuiltIns();
    (globalThis as {__tvFakeHosts?: FakeHost[]}).__tvFakeHosts?.push(this);
  }

  // ---- the page's side -------------------------------------------------

  readonly host: HostObject = {
    invoke: (name: ShellCommand, args?: Record<string, unknown>) => this.invoke(name, args ?? {}),
    listen: (name, callback) => {
      if (!this.listeners.has(name)) this.listeners.set(name, new Set());
      this.listeners.get(name)!.add(callback);
      return Promise.resolve(() => this.listeners.get(name)?.delete(callback));
    },
    writeClipboard: (text: string) => {
      this.clipboard.push(String(text));
      return Promise.resolve(null);
    },
  };

  listening(name: string): boolean {
    return (this.listeners.get(name)?.size ?? 0) > 0;
  }

  // ---- hooks ------------------------------------------------------------

  readonly shell = {
    on: (name: string, fn: ShellHandler): void => void this.shellHandlers.set(name, fn),
  };

  readonly engine = {
    on: (cmd: string, fn: EngineHandler): void => void this.engineHandlers.set(cmd, fn),
    /** Sends the held replies, in the given order of their commands' ids, or as they came. */
    release: (order?: number[] | "reverse"): void => {
      let batch = this.held;
      this.held = [];
      if (order === "reverse") batch = batch.reverse();
      else if (Array.isArray(order)) batch = order.map((id) => batch.find((r) => r.id === id)!).filter(Boolean);
      for (const reply of batch) this.emit("result", reply.data);
    },
    heldIds: (): number[] => this.held.map((r) => r.id),
  };

  // ---- state ------------------------------------------------------------

  /** Changes the engine's state and sends the "state" event (its meter keys stay out). */
  setState(patch: Snapshot): void {
    Object.assign(this.snapshot, patch);
    if (!this.listening("tv")) return;
    this.emit("state", splitMeters(this.snapshot).state);
  }

  /** One engine tick: a "meters" event. */
  meters(patch: Snapshot = {}): void {
    Object.assign(this.snapshot, patch);
    this.emit("meters", splitMeters(this.snapshot).meters);
  }

  /** A "meters" event every 100 ms on the given timers until stopMeters(). */
  startMeters(): void {
    const timers = this.options.timers;
    if (!timers) throw new Error("startMeters needs the fake's timers");
    const run = {stop: false};
    this.meterTimer = run;
    const tick = (): void => {
      if (run.stop) return;
      this.meters();
      timers.setTimeout(tick, 100);
    };
    timers.setTimeout(tick, 100);
  }

  stopMeters(): void {
    if (this.meterTimer) this.meterTimer.stop = true;
    this.meterTimer = null;
  }

  setLinks(links: FakeLinks | null): void {
    this.links = links;
  }

  /** What app_info tells beside the links (platform, updater, version …). */
  setAppInfo(patch: Record<string, unknown>): void {
    Object.assign(this.appInfo, patch);
  }

  /** What app_info tells now (without the links). */
  appInfoOf(): Record<string, unknown> {
    return {...this.appInfo};
  }

  // ---- start-up ---------------------------------------------------------

  /**
   * The engine did not start: the shell says why, and as there is no engine
   * no tv_command is ever answered.
   */
  startFailed(message: string, log = "/tmp/Tovalune.log"): void {
    this.shell.on("tv_start_error", () => ({message, log}));
    this.engineSilent = true;
  }

  /** A production engine whose member must sign in; `waiting`: it still reads the stored credentials. */
  signedOutProduction(options: {waiting?: boolean; error?: string | null} = {}): void {
    this.setState({mode: "production", signed_in: false, account: null, waiting_storage: options.waiting ?? false, login_error: options.error ?? null});
  }

  /** A shell that never answers whether the engine started (a hung start). */
  silent(): void {
    this.shell.on("tv_start_error", () => NEVER);
  }

  readonly preset = {
    signedIn: (name = `member${this.member}`): void => {
      this.setState({
        phase: "running",
        signed_in: true,
        name,
        account: {account_id: `acct-${this.member}`, character: null, display_name: name, gm: false, skin: []},
      });
    },
    /**
     * In a room of `size` members, hearing each of the others; this page's
     * member is the host (1) or a guest (2). Members carry what the engine
     * always writes; a flag it writes only when set (muted, lost, gm, ...) is
     * the test's to add.
     */
    inRoom: (size: number, role: "host" | "guest"): void => {
      this.preset.signedIn();
      const you = role === "host" ? 1 : Math.min(2, size);
      const members: Json[] = [];
      const channels: Json[] = [];
      const volumes: Json[] = [];
      const heard: Json[] = [];
      // The own member carries this page's account; room member N another's.
      const own = this.service.accountOf(this.member);
      const accountOf = (i: number): string => (i === you ? own : this.service.accountOf(i === this.member ? you : i));
      for (let i = 1; i <= size; i++) {
        members.push({account: accountOf(i), id: i, name: `member${i}`});
        channels.push([i, {db: 0, hicut: 0, mute: false, pan: 0, solo: false}]);
        volumes.push([i, 0]);
        if (i !== you) heard.push([i, -40]);
      }
      if (!this.service.rooms.has(42)) this.service.openRoom(42, "ABC123", accountOf(1));
      this.snapshot.stream_levels = heard;
      this.snapshot.input_levels = [-40];
      this.setState({
        room: "ABC123",
        room_id: 42,
        in_room: true,
        joined: true,
        connection: "online",
        host: role === "host",
        audio_on: true,
        channels,
        volumes,
        room_state: {
          capacity: Math.max(size, 4),
          host: 1,
          members,
          metronome: {accents: 0, beats: 4, bpm: 120, on: false, restart: 0, subdivision: 1},
          remaining_s: 3600,
          you,
        },
      });
    },
    /**
     * The account holds the GM role (the service knows it, the engine shows
     * it); in a room the own member is a GM too, present hidden or open.
     */
    gm: (options: {hidden?: boolean} = {}): void => {
      this.service.gm.add(this.member);
      const account = (this.snapshot.account ?? {}) as Record<string, Json>;
      const patch: Snapshot = {account: {...account, gm: true}};
      const room = this.snapshot.room_state as Record<string, Json> | null;
      if (room !== null) {
        const members = (room.members as Array<Record<string, Json>>).map((m) => (m.id === room.you ? {...m, gm: true} : m));
        const next: Record<string, Json> = {...room, members};
        if (options.hidden) next.hidden = true;
        else delete next.hidden;
        patch.room_state = next;
      }
      this.setState(patch);
    },
    /**
     * The room's links (after inRoom): round trips, network kinds and places,
     * link quality and the link report with its streams; see link_presets.ts.
     */
    links: (scene: LinkScene): void => applyLinks(this, scene),
    /** The lobby's rooms and announcements from the fixture, as the service's event stream sends them. */
    lobby: (options: LobbyOptions = {}): void => publishLobby(this.service, options),
    /**
     * An audio interface switch to `device` under way; null: it ended there
     * (the engine then names the new device).
     */
    switching: (device: string | null): void => {
      const target = this.snapshot.switching;
      if (device !== null) this.setState({switching: device});
      else this.setState({switching: null, device: typeof target === "string" ? target : this.snapshot.device ?? ""});
    },
  };

  // ---- engine events ----------------------------------------------------

  emit(type: string, data: unknown): void {
    this.deliver("tv", JSON.stringify({type, data}));
  }

  /** Raw text on the "tv" channel, for malformed events. */
  emitText(text: string): void {
    this.deliver("tv", text);
  }

  readonly send = {
    moves: (data: Record<string, Json> | null): void => this.emit("moves", data),
    emote: (id: number, kind: string): void => this.emit("emote", {id, kind}),
    fatal: (message: string, log = "/tmp/Tovalune.log"): void => this.emit("fatal", {message, log}),
    youtube: (stage: string, done: number, total: number): void => this.deliver("youtube", {stage, done, total}),
    /** The shell's download of a new version: bytes so far, total null without a length. */
    updateProgress: (done: number, total: number | null): void => this.deliver("update-progress", {done, total}),
    drop: (paths: string[]): void => this.deliver("file-drop", {paths}),
  };

  private deliver(name: string, payload: unknown): void {
    for (const callback of Array.from(this.listeners.get(name) ?? [])) callback({event: name, payload});
  }

  // ---- commands ---------------------------------------------------------

  private async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.shellCalls.push({name, args});
    const handler = this.shellHandlers.get(name);
    if (!handler) {
      this.failures.push(`shell command without a handler: ${name}`);
      throw `fake_missing: ${name}`;
    }
    let value: unknown;
    try {
      value = await handler(args, this);
    } catch (e) {
      throw e instanceof FakeError ? e.message : typeof e === "string" ? e : String(e);
    }
    if (value === NEVER) return new Promise(() => {});
    // The shell's answers cross as JSON.
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  }

  private command(id: number, text: string): void {
    let cmd = "";
    let args: Record<string, unknown> | null = null;
    let raw: unknown = null;
    try {
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed !== "object" || parsed === null || typeof (parsed as {cmd?: unknown}).cmd !== "string") {
        throw new Error("expected an object with cmd");
      }
      cmd = (parsed as {cmd: string}).cmd;
      raw = (parsed as {args?: unknown}).args ?? null;
      args = typeof raw === "object" && raw !== null && !Array.isArray(raw) ? (raw as Record<string, unknown>) : null;
    } catch (e) {
      this.reply(id, "", new FakeError("bad_command", `命令的格式不對:${(e as Error).message}`));
      return;
    }
    this.sent.push({id, cmd, args});
    if (this.engineSilent) return;
    const handler = this.engineHandlers.get(cmd);
    if (!handler && !ENGINE_COMMANDS.includes(cmd)) {
      this.reply(id, cmd, unknownCommand(cmd));
      return;
    }
    if (!handler) {
      this.failures.push(`engine command without a handler: ${cmd}`);
      this.reply(id, cmd, new FakeError("fake_missing", `fake host: no answer for ${cmd}`));
      return;
    }
    let answer: Answer;
    try {
      answer = handler(args, this, raw);
    } catch (e) {
      this.reply(id, cmd, e);
      return;
    }
    if (answer === NEVER) return;
    Promise.resolve(answer).then(
      (value) => value !== NEVER && this.reply(id, cmd, undefined, value),
      (e: unknown) => this.reply(id, cmd, e),
    );
  }

  private reply(id: number, cmd: string, error: unknown, ok: unknown = null): void {
    let data: HeldReply["data"];
    if (error === undefined) {
      data = {id, ok: ok === undefined ? null : JSON.parse(JSON.stringify(ok))};
    } else if (error instanceof FakeError) {
      data = {id, error: {code: error.code, message: error.message, ...error.extra}};
    } else if (error instanceof EngineRefusal) {
      data = {id, error: {code: error.code, message: error.message}};
    } else {
      data = {id, error: {code: "failed", message: String(error)}};
    }
    const go = (): void => {
      if (this.replies === "held") this.held.push({id, cmd, data});
      else this.emit("result", data);
    };
    const timers = this.options.timers;
    if (this.delayMs > 0 && timers) timers.setTimeout(go, this.delayMs);
    else queueMicrotask(go);
  }

  private installBuiltIns(): void {
    this.shell.on("tv_command", (args) => {
      const id = args.id;
      const json = args.json;
      if (typeof id !== "number" || typeof json !== "string") throw "外殼命令的參數不對";
      this.command(id, json);
      return null;
    });
    this.shell.on("tv_start_error", () => null);
    this.shell.on("tv_booted", () => null);
    this.shell.on("tv_boot_failed", () => null);
    this.shell.on("app_info", () => {
      const info: Record<string, unknown> = {...this.appInfo};
      if (this.links) info.links = {...this.links};
      return info;
    });
    this.shell.on("tv_snapshot", () => JSON.stringify(this.snapshot));

    this.engine.on("state.get", (_args, _fake, raw) => {
      readArgs(raw, "StateArgs", {reader: {type: "string"}}, {nullAsEmpty: true});
      return {...this.snapshot};
    });
    // The engine's identity (its name; the room code while seated as a player,
    // which the snapshot's `room` also is), then what the settings file holds.
    this.engine.on("settings.get", () => {
      const room = this.snapshot.room;
      return {name: String(this.snapshot.name ?? ""), room: typeof room === "string" ? room : "", server: "", ...this.settingsFile};
    });
    this.engine.on("page.log", (_args, _fake, raw) => {
      const {text} = readArgs(raw, "PageLog", {text: {type: "string", required: true}}) as {text: string};
      this.pageLog.push(text);
      return {};
    });
    this.engine.on("analytics.event", (_args, _fake, raw) => {
      const read = readArgs(raw, "AnalyticsEvent", {name: {type: "string", required: true}, params: {type: "any"}});
      const name = read.name as string;
      const params = read.params ?? {};
      if (typeof params !== "object" || Array.isArray(params)) {
        throw new FakeError("bad_command", `參數不對:invalid type: ${JSON.stringify(params)}, expected a map`);
      }
      const declared = PAGE_EVENTS[name];
      if (!declared) throw new FakeError("bad_command", `沒有這種事件:${name}`);
      // Keys in byte order, as the engine's object keeps them.
      const keys = Object.keys(params).sort();
      for (const key of keys) {
        if (!declared.includes(key)) throw new FakeError("bad_command", `${name} 沒宣告的欄位:${key}`);
      }
      for (const key of keys) {
        const value = (params as Record<string, unknown>)[key];
        if (!["string", "number", "boolean"].includes(typeof value)) {
          throw new FakeError("bad_command", `${key} 只能是字串、數字或真假值`);
        }
      }
      this.analytics.push({name, params: params as Record<string, unknown>});
      return {};
    });
    this.engine.on("api.call", (args, _fake, raw) => {
      const read = readArgs(raw, "ApiCallArgs", {
        method: {type: "string", required: true},
        path: {type: "string", required: true},
        body: {type: "any"},
      });
      const method = read.method as string;
      const path = read.path as string;
      if (!METHODS.includes(method)) throw new FakeError("bad_command", `method 只能是 GET、POST、PUT、PATCH、DELETE:${method}`);
      if (!checkApiPath(path)) throw new FakeError("invalid_path", BAD_PATH + path);
      const missing = (e: unknown): unknown => {
        if (!(e instanceof NoRoute)) throw e;
        this.failures.push(`service request without a handler: ${method} ${path}`);
        throw new FakeError("fake_missing", `fake service: no answer for ${method} ${path}`);
      };
      const q = path.indexOf("?");
      let answer: Answer;
      try {
        answer = this.service.request(this, {method, path, query: q < 0 ? "" : path.slice(q + 1), body: args?.body});
      } catch (e) {
        return missing(e);
      }
      return answer instanceof Promise ? answer.catch(missing) : answer;
    });
    // Signing in opens the browser (the shell does, on the engine's word)
    // and answers with the address; the snapshot shows the outcome later.
    this.engine.on("account.sign_in", () => {
      if (this.snapshot.mode !== "production") throw new FakeError("failed", "不是正式模式,不用登入");
      this.emit("open_url", {url: this.signInUrl});
      return {url: this.signInUrl};
    });
    this.engine.on("account.sign_out", () => {
      this.setState({signed_in: false, account: null});
      return {};
    });
    // With no update configured the shell finds nothing newer.
    this.shell.on("app_update_check", () => null);
    this.shell.on("app_update_download", () => null);
    this.shell.on("app_update_install", () => {
      throw "沒有可以安裝的新版";
    });
    this.engine.on("chime", () => {
      this.chimes += 1;
      return {};
    });
    installLookCommands(this);
    installBlockCommands(this);
    installRoomCommands(this, this.options.timers ?? globalThis);
    installEntryCommands(this);
    this.presence = installRoomPresence(this);
    this.devices = installDeviceCommands(this, this.options.timers ?? globalThis);
    this.recorder = installRecordCommands(this, this.options.timers ?? globalThis);
    this.exit = installExitCommands(this, this.options.timers ?? globalThis);
    this.mixer = installMixerCommands(this);
    this.seats = installSeatCommands(this);
    this.backing = installBackingCommands(this, this.options.timers ?? globalThis);
    this.metronome = installMetronomeCommands(this);
    this.chat = installChatCommands(this, this.options.timers ?? globalThis);
    this.emotes = installEmoteCommands(this);
    this.solo = installSoloCommands(this);
    this.live = installLiveCommands(this);
  }
}

export function createFakeHost(options: FakeOptions = {}): FakeHost {
  return new FakeHost(options);
}
