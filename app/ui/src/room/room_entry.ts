import {MEMBER_SPOTS} from "../gfx/catalogue";
import type {EngineState, Moves} from "../bridge/bridge";
import type {Clock} from "../core/clock";
import type {Banner, PageState} from "../core/state";
import {isBlocked, isHost, memberLabel, micPending, noInput, ownDisplayName, ownMember, ownSeat, viewSeat} from "../core/derived";
import {finite, memberId, members, record, roomState, text, type RoomMember, type Seat} from "../core/snapshot";
import {stepToward} from "../core/walk";
import {decodeLook, memberLook} from "../look/look";
import {lookText} from "../look/persistence";
import {newCharacter, type Character} from "../world/character";
import type {Direction} from "../world/scene";
import type {World} from "../world/world";
import type {EntryFrom} from "../hall/hall_state";

// Being in a room, as the page sees it: the wait for the engine's room state
// after a join or open, the presence flags, the own moves out and the others'
// back in, the member figures, the input capture with its permission hint and
// the notices that send the member back to the hall.

export const ENTRY_LIMIT_MS = 15_000;
/** The banner stays at least this long, so an entry never flashes. */
export const ENTRY_FLOOR_MS = 350;
export const MOVE_RESEND_MS = 1000;
export const MOVE_POLL_MS = 100;
export const MIC_HOLD_MS = 500;
export const MIC_GIVE_UP_MS = 10_000;
export const CAPTURE_RESEND_MS = 1000;
export const MIN_ROOM_ROW = 4;

/** Members without a known position stand where the room puts them, in member-id order. */
export const STANDING_SPOTS = MEMBER_SPOTS;

export const TEXTS = {
  opening: "開練團室…",
  entering: "進練團室…",
  noHost: "房主還沒進房，晚點再試一次～",
  full: "這間練團室已經滿了。",
  audienceFull: "這場直播的觀眾滿了",
  fohTaken: "這間的音控席已經有人了。",
  badCode: "邀請碼不對,跟團員再確認一次。",
  unreachable: "連不上練團伺服器。請確認網路有通,等一下再試。",
  roomFull: "房間已經滿了(最多 5 個人)。",
  roomGone: "房間已經關了。",
  outdated: (site: string) => `你的 Tova Lune 版本太舊了,請到 ${site} 下載新版。`,
  kicked: "你被請出這個練團室了(一分鐘內進不去)。可以開一間新的,或加入別的團。",
  timeUp: "練團室的租用時間到了,已經回到大廳。",
  roomClosed: "練團室已經關閉,已經回到大廳。",
  listenStopped: "房主停止開放收聽",
  fohRevoked: "音控席被收回了",
  replaced: "你在別的裝置進了這個練團室，這台已經離開了",
  dropped: "連線中斷太久，你已經離開這個練團室了",
  seatFilled: "斷線的時候位子被補上了:",
  liveAlready: "這間正在公開直播，你的聲音會被觀眾聽到。",
  liveStarted: "房主開始公開直播了，你的聲音會被觀眾聽到。",
  clockSkew: "電腦時鐘不準，請到系統設定打開『自動設定時間』",
  pgmTaken: (name: string) => `${name} 開始放伴奏,你的伴奏停了(一間練團室同時只放一個人的伴奏)。`,
  playHint: "請彈幾下,讓 App 找到你的樂器",
  micHint: "macOS 會問能不能用麥克風，請按『允許』",
} as const;

export const PLAY_HINT_COLOUR = "#ffb454";

const REFUSALS: Record<string, string> = {full: TEXTS.full, audience_full: TEXTS.audienceFull, foh_taken: TEXTS.fohTaken};

export interface EntryArgs {
  create: boolean;
  capacity?: number;
  from: EntryFrom;
  seat?: string;
}

export interface EntryWait {
  create: boolean;
  capacity: number | null;
  from: EntryFrom | null;
  seat: string;
  since: number;
  until: number;
}

type Store = Pick<PageState, "live" | "state" | "settings" | "joined" | "moves" | "entrySeat" | "pendingSeat" | "closedByMe" | "liveConfirmed" | "setJoined" | "setEntry" | "setMoves" | "pageRequest">;

/** What a panel of a later area answers here: whether it is open, and its close. */
export interface ClosablePanel {
  isOpen(): boolean;
  close(): void;
}

export interface RoomEntryDeps {
  clock: Clock;
  store: Store;
  world(): World;
  banner: Banner;
  notice: {show(text: string): void; current(): string | null};
  /** Without the shell: the page is the prototype. */
  prototype(): boolean;
  /** The room scene is the frame's current one. */
  roomShown(): boolean;
  switchScene(name: "room" | "hall"): void;
  report(name: string, params?: Record<string, unknown>): void;
  logError(tag: string, error: unknown): void;
  /** The maker's web site from the page configuration, null without one. */
  site(): string | null;
  platform(): string | null;
  /** The scene's size in cells. */
  sceneSize(): {w: number; h: number};
  closeDevicePanel(): void;
  closeChatInput(): void;
  metronomePanel: ClosablePanel;
  musicStand: ClosablePanel;
  audioPanelOpen(): boolean;
  devicePanelOpen(): boolean;
  hallShown(): boolean;
  hallDialogWantsAudio(): boolean;
  /** The hint element "mic-hint": shown with its text, or hidden (null). */
  showMicHint(text: string | null): void;
}

const MOVE_TAG = "送位置";
const PRESENCE_TAG = "送在房狀態";
const CAPTURE_TAG = "開關收音";

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === "string" ? e : String(e);
}

interface Spot {
  x: number;
  y: number;
  d: Character["dir"];
}

const DIRECTIONS = new Set(["up", "down", "left", "right"]);

function spotOf(value: unknown): {x: unknown; y: unknown; d: Character["dir"]} | null {
  const r = record(value);
  if (r === null) return null;
  const d = typeof r.d === "string" && DIRECTIONS.has(r.d) ? (r.d as Character["dir"]) : "down";
  return {x: r.x, y: r.y, d};
}

/** Another member as the roster shows it: where a new figure of it starts, and where it walks (null: nowhere known). */
interface OtherPlace {
  member: RoomMember;
  start: readonly [number, number];
  goal: Spot | null;
}

/** The order the own start looks for a free cell in, nearest first. */
const NEIGHBOURS: ReadonlyArray<readonly [number, number]> = [
  [-1, 0],
  [1, 0],
  [0, -1],
  [0, 1],
];

export class RoomEntryModel {
  wait: EntryWait | null = null;
  readonly once = {outdated: false, kick: false, timeUp: false, roomClosed: false, listenStopped: false, fohRevoked: false, replaced: false, clock: false};
  pgmTaken: string | null = null;
  live: {key: string; live: boolean} | null = null;
  private presenceKey: string | null = null;
  private move: {key: string; at: number} | null = null;
  private capture: {on: boolean; at: number} | null = null;
  private mic: {at: number | null; gaveUp: boolean} = {at: null, gaveUp: false};
  private figureKeys = new Map<number, string>();
  private pollTimer: number | null = null;

  constructor(private readonly deps: RoomEntryDeps) {}

  entering(): boolean {
    return this.wait !== null;
  }

  // ---- entering ----------------------------------------------------------

  enterRoom(args: EntryArgs): void {
    const {deps} = this;
    if (deps.prototype()) {
      deps.switchScene("room");
      return;
    }
    if (this.wait !== null) return;
    const since = deps.clock.now();
    this.wait = {
      create: args.create,
      capacity: args.capacity ?? null,
      from: args.from ?? null,
      seat: args.seat ?? "player",
      since,
      until: since + ENTRY_LIMIT_MS,
    };
    deps.banner.show(args.create ? TEXTS.opening : TEXTS.entering);
    const wait = this.wait;
    // The engine keeps the room's state only while the page says it is in the
    // room: joined alone, the state this wait looks for would never come.
    deps.store.pageRequest("/api/presence", {in_room: true, joined: true}).catch((e: unknown) => {
      if (this.wait === wait) this.endWait(errorText(e));
    });
  }

  /** Ends the wait (or an entry that failed later) with a text the member can act on. */
  endWait(message: string): void {
    const {deps} = this;
    this.wait = null;
    deps.store.liveConfirmed = false;
    deps.banner.hide();
    deps.store.setJoined(false);
    this.presenceKey = null;
    this.sendPresence();
    deps.notice.show(message);
  }

  followEntry(state: EngineState): void {
    const {deps} = this;
    const wait = this.wait;
    if (wait === null) {
      const inRoom = typeof state.in_room === "boolean" ? state.in_room : null;
      const joined = typeof state.joined === "boolean" ? state.joined : null;
      if ((inRoom !== null && inRoom !== deps.roomShown()) || (joined !== null && joined !== deps.store.joined)) this.sendPresence();
      return;
    }
    const now = deps.clock.now();
    if (now - wait.since < ENTRY_FLOOR_MS) return;
    const room = roomState(state);
    if (room !== null) {
      if (wait.seat === "audience") deps.report("listen_join");
      else if (!wait.create && wait.from !== null) deps.report("room_join", {from: wait.from});
      const capacity = finite(room.capacity) ?? wait.capacity;
      deps.store.setEntry(capacity, (wait.seat as Seat) ?? "player");
      this.wait = null;
      deps.banner.hide();
      deps.store.setJoined(true);
      deps.switchScene("room");
      return;
    }
    const refused = text(state.refused);
    if (refused !== null) {
      this.endWait(wait.seat === "audience" && refused === "no_room" ? TEXTS.noHost : (REFUSALS[refused] ?? TEXTS.badCode));
      return;
    }
    const entryError = record(state.entry_error);
    if (entryError !== null) {
      if (entryError.code === "rate_limited") {
        const retry = finite(entryError.retry_after) ?? 1;
        wait.until = Math.max(wait.until, now + (retry + 6) * 1000);
      } else {
        this.endWait(text(entryError.message) ?? TEXTS.unreachable);
        return;
      }
    }
    if (now > wait.until) this.endWait(state.outdated === true ? this.outdatedText() ?? TEXTS.unreachable : TEXTS.unreachable);
  }

  private outdatedText(): string | null {
    const site = this.deps.site();
    return site === null ? null : TEXTS.outdated(site);
  }

  // ---- presence and moves -----------------------------------------------

  sendPresence(): void {
    const {deps} = this;
    if (!deps.store.live || this.wait !== null) return;
    const inRoom = deps.roomShown();
    deps.store.setJoined(inRoom);
    const key = `${inRoom}|${inRoom}`;
    const state = deps.store.state;
    if (key === this.presenceKey && state?.in_room === inRoom && state?.joined === inRoom) return;
    this.presenceKey = key;
    deps.store.pageRequest("/api/presence", {in_room: inRoom, joined: inRoom}).catch((e: unknown) => {
      this.presenceKey = null;
      deps.logError(PRESENCE_TAG, e);
    });
  }

  /** The scene leaves the room: the live notice's room is forgotten. */
  leavingRoom(): void {
    this.live = null;
  }

  sendMove(now: number): void {
    const {deps} = this;
    const player = deps.world().player;
    if (!deps.store.live || !deps.store.joined || !deps.roomShown() || player === null) return;
    const key = `${player.x},${player.y},${player.dir}`;
    const placed = (ownMember(deps.store)?.at ?? null) !== null;
    const last = this.move;
    if (last !== null && last.key === key && (placed || now - last.at < MOVE_RESEND_MS)) return;
    this.move = {key, at: now};
    deps.store.pageRequest("/api/move", {x: player.x, y: player.y, d: player.dir}).catch((e: unknown) => {
      this.move = null;
      deps.logError(MOVE_TAG, e);
    });
  }

  pollMoves(): void {
    const {deps} = this;
    if (!deps.store.live || !deps.store.joined || !deps.roomShown()) return;
    deps.store.pageRequest("/api/moves").then(
      (moves) => {
        const r = record(moves);
        if (r !== null) deps.store.setMoves(r as Moves);
      },
      () => undefined,
    );
  }

  /** The move poll, every 100 ms for the page's life. */
  startMovePoll(): void {
    if (this.pollTimer !== null) return;
    const tick = (): void => {
      this.pollTimer = this.deps.clock.setTimeout(tick, MOVE_POLL_MS);
      this.pollMoves();
    };
    this.pollTimer = this.deps.clock.setTimeout(tick, MOVE_POLL_MS);
  }

  stepOther(actor: Character, now: number): void {
    stepToward(actor, now);
  }

  // ---- the roster --------------------------------------------------------

  /**
   * The room's other members (not the metronome, a backing track or a
   * blocked account), by id, each with the k-th standing spot and the place
   * it is shown at: its polled move, else its `at`; a place off the floor's
   * whole cells is the standing spot, facing down.
   */
  private otherPlaces(): OtherPlace[] {
    const {deps} = this;
    const {store} = deps;
    const room = roomState(store.state);
    const you = memberId(room?.you);
    const {w, h} = deps.sceneSize();
    const moves = store.moves;
    return (members(room) ?? [])
      .filter((m): m is RoomMember => record(m) !== null && memberId(m.id) !== null)
      .filter((m) => m.id !== you && m.metronome !== true && (m.pgm === undefined || m.pgm === null) && !isBlocked(store, m))
      .sort((a, b) => a.id - b.id)
      .map((member, k) => {
        const start = STANDING_SPOTS[k % STANDING_SPOTS.length]!;
        const at = spotOf(moves[String(member.id)] ?? member.at);
        if (at === null) return {member, start, goal: null};
        const valid = Number.isInteger(at.x) && Number.isInteger(at.y) && (at.x as number) >= 0 && (at.x as number) < w && (at.y as number) >= MIN_ROOM_ROW && (at.y as number) < h;
        return {member, start, goal: valid ? {x: at.x as number, y: at.y as number, d: at.d} : {x: start[0], y: start[1], d: "down"}};
      });
  }

  /**
   * Where the own figure appears in the room: the scene's spawn, unless
   * another member stands there; then the nearest floor cell nobody takes,
   * found across the floor from the spawn (so it is one the member can walk
   * from). Members who enter one after another never share a cell. Others
   * stay where their engines put them.
   */
  ownStart(spawn: readonly [number, number, Direction]): readonly [number, number, Direction] {
    if (!this.deps.store.live) return spawn;
    const taken = new Set(this.otherPlaces().map(({start, goal}) => (goal === null ? `${start[0]},${start[1]}` : `${goal.x},${goal.y}`)));
    const [x0, y0, dir] = spawn;
    if (!taken.has(`${x0},${y0}`)) return spawn;
    const world = this.deps.world();
    const seen = new Set([`${x0},${y0}`]);
    const queue: Array<readonly [number, number]> = [[x0, y0]];
    for (let i = 0; i < queue.length; i++) {
      const [x, y] = queue[i]!;
      for (const [dx, dy] of NEIGHBOURS) {
        const cell = [x + dx, y + dy] as const;
        const key = `${cell[0]},${cell[1]}`;
        if (seen.has(key) || world.floorBlocker(cell[0], cell[1]) !== null) continue;
        seen.add(key);
        if (!taken.has(key)) return [cell[0], cell[1], dir];
        queue.push(cell);
      }
    }
    return spawn;
  }

  syncRoster(_now: number): void {
    const {deps} = this;
    const {store} = deps;
    const world = deps.world();
    if (!store.live || !deps.roomShown()) return;
    const state = store.state;
    const own = ownMember(store);
    const hint = state?.input == null && viewSeat(store) === "player" && !noInput(state) && !micPending(state);
    world.setPlayerSub(hint ? TEXTS.playHint : undefined, hint ? PLAY_HINT_COLOUR : undefined);
    const ownName = ownDisplayName(store);
    world.setPlayerName(own !== null ? memberLabel(store, {...own, name: ownName}) : ownName);

    const looks = record(state?.looks);
    const others = this.otherPlaces();
    const listed = new Set(others.map(({member}) => member.id));
    if (world.others.some((c) => c.id === undefined || !listed.has(c.id))) {
      world.keepOthers((c) => c.id !== undefined && listed.has(c.id));
      for (const id of this.figureKeys.keys()) if (!listed.has(id)) this.figureKeys.delete(id);
    }
    for (const {member, start, goal} of others) {
      let figure = world.others.find((c) => c.id === member.id);
      const name = text(member.name) ?? "";
      if (figure === undefined) {
        figure = newCharacter(lookText(memberLook(name, member.id, null)), name, start[0], start[1], "down");
        figure.id = member.id;
        world.addOther(figure);
        this.figureKeys.delete(member.id);
      }
      if (goal !== null) {
        const g = figure.goal;
        if (g === null || g.x !== goal.x || g.y !== goal.y || g.d !== goal.d) figure.goal = goal;
      }
      const label = memberLabel(store, member);
      const look = looks?.[String(member.id)];
      const lookString = typeof look === "string" ? look : "";
      const key = `${label}|${lookString}`;
      if (this.figureKeys.get(member.id) !== key) {
        this.figureKeys.set(member.id, key);
        figure.name = label;
        figure.look = lookText(memberLook(name, member.id, lookString));
        figure.inst = decodeLook(lookString).instrument;
      }
    }
    const ownLook = text(state?.look);
    world.setPlayerInstrument(ownLook !== null ? decodeLook(ownLook).instrument : undefined, null);
  }

  // ---- capture and its hint ---------------------------------------------

  syncAudioCapture(now: number): void {
    const {deps} = this;
    const {store} = deps;
    if (!store.live) return;
    const state = store.state;
    const pending = micPending(state);
    const wanted =
      (deps.roomShown() && ownSeat(store) === "player") ||
      deps.audioPanelOpen() ||
      deps.hallDialogWantsAudio() ||
      (deps.hallShown() && !deps.devicePanelOpen() && state?.phase === "running" && text(state?.device) !== null && !pending);
    let hold = false;
    if (wanted && pending) {
      if (this.mic.at === null) this.mic = {at: now, gaveUp: false};
      const since = now - this.mic.at!;
      if (since >= MIC_GIVE_UP_MS) this.mic.gaveUp = true;
      deps.showMicHint(!this.mic.gaveUp && deps.platform() === "macos" ? TEXTS.micHint : null);
      hold = since < MIC_HOLD_MS;
    } else if (this.mic.at !== null || this.mic.gaveUp) {
      this.mic = {at: null, gaveUp: false};
      deps.showMicHint(null);
    }
    if (hold) return;
    const last = this.capture;
    const audioOn = typeof state?.audio_on === "boolean" ? state.audio_on : null;
    const differs = last === null || last.on !== wanted;
    const stale = audioOn !== null && audioOn !== wanted && (last === null || now - last.at >= CAPTURE_RESEND_MS);
    if (!differs && !stale) return;
    this.capture = {on: wanted, at: now};
    store.pageRequest("/api/audio", {on: wanted}).catch((e: unknown) => {
      this.capture = null;
      this.mic.gaveUp = true;
      deps.showMicHint(null);
      deps.logError(CAPTURE_TAG, e);
    });
  }

  // ---- with every state read ---------------------------------------------

  seatTidyUp(): void {
    const {deps} = this;
    if (!deps.store.live || !deps.roomShown() || ownSeat(deps.store) !== "foh") return;
    if (deps.metronomePanel.isOpen()) deps.metronomePanel.close();
    if (deps.musicStand.isOpen()) deps.musicStand.close();
  }

  showTimeUp(): void {
    this.leaveWith(TEXTS.timeUp);
  }

  private leaveWith(message: string | null): void {
    const {deps} = this;
    deps.closeDevicePanel();
    deps.closeChatInput();
    deps.switchScene("hall");
    if (message !== null) deps.notice.show(message);
  }

  roomNotices(state: EngineState): void {
    const {deps} = this;
    const {store} = deps;
    this.followEntry(state);
    const refused = text(state.refused);
    if (this.wait === null && store.joined && refused !== null) {
      deps.switchScene("hall");
      this.endWait(refused === "full" ? TEXTS.roomFull : refused === "audience_full" || refused === "foh_taken" ? REFUSALS[refused]! : TEXTS.roomGone);
      return;
    }
    if (state.outdated === true && !this.once.outdated) {
      const message = this.outdatedText();
      if (message !== null) {
        this.once.outdated = true;
        deps.notice.show(message);
      }
    }
    if (state.kicked === true) {
      if (!this.once.kick) {
        this.once.kick = true;
        store.setJoined(false);
        deps.closeDevicePanel();
        deps.switchScene("hall");
        deps.notice.show(TEXTS.kicked);
      }
    } else this.once.kick = false;
    this.endFlags(state);
    this.liveNotices(state);
    this.clockNotice(state);
    const taken = text(state.pgm_taken);
    if (taken === null) this.pgmTaken = null;
    else if (taken !== this.pgmTaken) {
      this.pgmTaken = taken;
      deps.notice.show(TEXTS.pgmTaken(taken));
    }
  }

  private endFlags(state: EngineState): void {
    const {deps} = this;
    const flags = [
      ["time_up", "timeUp", TEXTS.timeUp],
      ["room_closed", "roomClosed", TEXTS.roomClosed],
      ["listen_stopped", "listenStopped", TEXTS.listenStopped],
      ["foh_revoked", "fohRevoked", TEXTS.fohRevoked],
      ["replaced", "replaced", TEXTS.replaced],
    ] as const;
    for (const [flag, once] of flags) if (state[flag] !== true) this.once[once] = false;
    const shown = deps.roomShown();
    if (shown && state.room_closed !== true) deps.store.closedByMe = false;
    if (!shown) return;
    const first = flags.find(([flag]) => state[flag] === true);
    if (first !== undefined) {
      const [flag, once, message] = first;
      if (this.once[once]) return;
      this.once[once] = true;
      if (flag === "room_closed" && deps.store.closedByMe) return;
      this.leaveWith(message);
      return;
    }
    const entryError = record(state.entry_error);
    const code = entryError?.code;
    if (code === "full" || code === "audience_full" || code === "not_member") {
      deps.store.setJoined(false);
      this.leaveWith(code === "not_member" ? TEXTS.dropped : TEXTS.seatFilled + (text(entryError!.message) ?? ""));
    }
  }

  private liveNotices(state: EngineState): void {
    const {deps} = this;
    const {store} = deps;
    const room = roomState(state);
    if (!deps.roomShown()) {
      this.live = null;
      return;
    }
    if (room === null || ownMember(store, state) === null) return;
    const key = `${String(state.room_id)}|${String(state.room)}`;
    const live = room.live !== undefined && room.live !== null;
    const speaks = ownSeat(store, state) === "player" && !isHost(store, state);
    if (this.live === null || this.live.key !== key) {
      if (live && speaks && !store.liveConfirmed) deps.notice.show(TEXTS.liveAlready);
      this.live = {key, live};
      store.liveConfirmed = false;
      return;
    }
    if (live && !this.live.live && speaks) deps.notice.show(TEXTS.liveStarted);
    this.live.live = live;
  }

  private clockNotice(state: EngineState): void {
    const {deps} = this;
    if (!deps.roomShown()) {
      this.once.clock = false;
      return;
    }
    if (finite(state.clock_skew_ms) !== null && deps.notice.current() === null && !this.once.clock) {
      this.once.clock = true;
      deps.notice.show(TEXTS.clockSkew);
    }
  }
}
