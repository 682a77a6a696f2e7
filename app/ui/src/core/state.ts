import type {Bridge, EngineState, Moves} from "../bridge/bridge";
import {BridgeError, shellError} from "../bridge/errors";
import type {Clock, TimerId} from "./clock";
import type {PendingSeat, StoreView} from "./derived";
import {record, text, type Seat, type Settings} from "./snapshot";

// The page's one store: the engine's state as last read, the saved settings
// and the page's own flags, for the page's life (a reload starts over). The
// state loop reads the engine every 300 ms and tells the screens; the local
// edits change the cached copy at once so a screen does not flicker back
// before the engine's next state shows the change.

export const STATE_LOOP_MS = 300;
export const HANDSHAKE_LIMIT_MS = 15_000;
export const ENGINE_STEP = "engine_state";
export const CANNOT_REACH = "連不到 Tova Lune。如果剛剛關掉了 App,請重新打開 Tova Lune 再試一次";
export const SWITCHING_TEXT = "切換錄音介面中…";
export const STATE_LOG_TAG = "讀狀態";

const LABEL_START = "問引擎有沒有建起來";
const LABEL_STATE = "向引擎要狀態";
const LABEL_SETTINGS = "向引擎要設定";

/** A failure of one start-up step: the message to show and the step to report. */
export type StepError = BridgeError & {step: string};

function withStep(error: unknown, step: string): StepError {
  const out = shellError(error) as StepError;
  out.step = step;
  return out;
}

/**
 * Settles as `promise` does unless `ms` pass first; then rejects with
 * "卡在「{label}」:{s} 秒都沒有回應。" and `step`. The timer goes when it settles.
 */
export function withTimeout<T>(clock: Clock, promise: Promise<T>, ms: number, step: string, label: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let done = false;
    const timer = clock.setTimeout(() => {
      if (done) return;
      done = true;
      reject(withStep(new BridgeError(`卡在「${label}」:${ms / 1000} 秒都沒有回應。`), step));
    }, ms);
    promise.then(
      (value) => {
        if (done) return;
        done = true;
        clock.clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        if (done) return;
        done = true;
        clock.clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export type StateListener = (state: EngineState) => void;

/** The centred banner (banner.ts draws it on the page). */
export interface Banner {
  show(text: string): void;
  hide(): void;
}

/** The input-channel hints' counters, run after every state read in this order. */
export interface InputHints {
  countLoudness(state: EngineState, now: number): void;
  updateEchoNotice(state: EngineState, now: number): void;
  /** The hinted channel (from 1), or null. */
  currentHint(): number | null;
  /** The current hint's text and whether accepting it means stereo; null without a hint. */
  currentHintText(): {text: string; stereo: boolean} | null;
  /** Sends the hint's channels; resolves with the confirmation, rejects with the engine's error; null without a hint. */
  acceptHint(): Promise<string> | null;
  /** The hinted channel is never hinted again this page's life. */
  dismissHint(): void;
  /** The channels just moved to the echo list, while their notice shows; else empty. */
  currentEchoNotice(): number[];
}

export interface StoreDeps {
  bridge: Bridge;
  clock: Clock;
  banner: Banner;
  /** Late-bound: the hints' area may be made after the store. */
  hints: () => Pick<InputHints, "countLoudness" | "updateEchoNotice">;
}

/** The engine's `switching`: the target device's name while a switch runs, else null. */
export function switchingNow(state: EngineState | null): boolean {
  return text(state?.switching) !== null;
}

function accountIdOf(state: EngineState | null): string | null {
  const id = record(state?.account)?.account_id;
  return typeof id === "string" ? id : null;
}

export class PageState implements StoreView {
  /** True once the engine answered the handshake; false without the shell or after a start error. */
  live = false;
  state: EngineState | null = null;
  settings: Settings | null = null;
  /** The page's own "joined a room" flag (sent with presence.set). */
  joined = false;
  capacity: number | null = null;
  entrySeat: Seat | null = null;
  moves: Moves = {};
  switchShown = false;
  /** The user closed the room themselves (cleared on the next entry). */
  closedByMe = false;
  /** The user confirmed entering a listening (live) seat. */
  liveConfirmed = false;
  readonly pendingSeat: PendingSeat = {to: null, at: 0};

  private readonly follow: StateListener[] = [];
  private readonly scene: StateListener[] = [];
  private readonly resets: Array<() => void> = [];
  // undefined until the first state read: the first account seen is no change.
  private accountId: string | null | undefined = undefined;
  private epoch = 0;
  private loop: TimerId | null = null;

  constructor(private readonly deps: StoreDeps) {}

  // ---- requests --------------------------------------------------------

  /** A route call through the bridge; without the shell it fails with the cannot-reach text. */
  pageRequest(path: string, body?: unknown): Promise<unknown> {
    const bridge = this.deps.bridge;
    if (!bridge.native) return Promise.reject(new BridgeError(CANNOT_REACH));
    return bridge.api(path, body);
  }

  /**
   * The first handshake, run once by start-up: null when the engine answered
   * (the state loop then starts), the start error object when the engine did
   * not start, null with `live` false without the shell. A step that fails or
   * stays silent for 15 s rejects with its error and `step`.
   */
  async connectEngine(): Promise<unknown> {
    const {bridge, clock} = this.deps;
    if (!bridge.native) {
      this.live = false;
      return null;
    }
    try {
      const startError = await withTimeout(clock, bridge.startError(), HANDSHAKE_LIMIT_MS, ENGINE_STEP, LABEL_START);
      if (startError !== null && startError !== undefined) {
        this.live = false;
        return startError;
      }
      this.takeState(await withTimeout(clock, this.pageRequest("/api/state"), HANDSHAKE_LIMIT_MS, ENGINE_STEP, LABEL_STATE));
      this.settings = record(await withTimeout(clock, this.pageRequest("/api/settings"), HANDSHAKE_LIMIT_MS, ENGINE_STEP, LABEL_SETTINGS));
    } catch (e) {
      throw withStep(e, ENGINE_STEP);
    }
    this.live = true;
    this.scheduleLoop();
    return null;
  }

  /**
   * One run of the state loop: read the state, follow an interface switch,
   * count the input hints, tell the listeners. A failure is logged and the
   * loop goes on; the next run is 300 ms after this one ends, so a slow read
   * delays it and runs never overlap.
   */
  async pollState(): Promise<void> {
    const {bridge, clock} = this.deps;
    try {
      this.takeState(await this.pageRequest("/api/state"));
      if (switchingNow(this.state)) {
        if (!this.switchShown) {
          this.switchShown = true;
          this.deps.banner.show(SWITCHING_TEXT);
        }
      } else if (this.switchShown) {
        this.switchShown = false;
        this.deps.banner.hide();
        // The new interface may have changed what the engine keeps.
        this.settings = record(await this.pageRequest("/api/settings"));
      }
      this.live = true;
      const state = this.state!;
      const hints = this.deps.hints();
      hints.countLoudness(state, clock.now());
      hints.updateEchoNotice(state, clock.now());
      this.notifyStateListeners();
    } catch (e) {
      bridge.logError(STATE_LOG_TAG, e);
    }
    this.scheduleLoop();
  }

  private scheduleLoop(): void {
    if (this.loop !== null) this.deps.clock.clearTimeout(this.loop);
    this.loop = this.deps.clock.setTimeout(() => {
      this.loop = null;
      void this.pollState();
    }, STATE_LOOP_MS);
  }

  // The state as read; a change of the signed-in account (to or from none
  // included) runs every registered reset before anything reads the new state.
  private takeState(value: unknown): void {
    const next = record(value);
    if (next === null) throw new BridgeError("");
    this.state = next;
    const account = accountIdOf(next);
    const before = this.accountId;
    this.accountId = account;
    if (before === undefined || before === account) return;
    this.epoch += 1;
    for (const reset of this.resets) {
      try {
        reset();
      } catch (e) {
        this.deps.bridge.logError(STATE_LOG_TAG, e);
      }
    }
  }

  // ---- listeners and account resets -----------------------------------

  /**
   * Called with the state after every read: "follow" listeners first, then
   * those that change the scene. Returns the unsubscribe.
   */
  onStateChange(listener: StateListener, options: {changesScene?: boolean} = {}): () => void {
    const list = options.changesScene ? this.scene : this.follow;
    list.push(listener);
    return () => {
      const at = list.indexOf(listener);
      if (at >= 0) list.splice(at, 1);
    };
  }

  /** Each listener in turn; one that throws is logged and the rest still hear. */
  notifyStateListeners(): void {
    const state = this.state;
    if (state === null) return;
    for (const listener of [...this.follow, ...this.scene]) {
      try {
        listener(state);
      } catch (e) {
        this.deps.bridge.logError(STATE_LOG_TAG, e);
      }
    }
  }

  /**
   * A per-account cache's reset, run when the signed-in account changes, before
   * the state listeners hear of it. Returns the unregister.
   */
  registerAccountReset(reset: () => void): () => void {
    this.resets.push(reset);
    return () => {
      const at = this.resets.indexOf(reset);
      if (at >= 0) this.resets.splice(at, 1);
    };
  }

  /** Goes up with every change of account: an answer asked for under an older epoch is stale. */
  get accountEpoch(): number {
    return this.epoch;
  }

  // ---- seat switch -----------------------------------------------------

  beginSeatSwitch(seat: Seat): void {
    this.pendingSeat.to = seat;
    this.pendingSeat.at = 0;
  }

  endSeatSwitch(ok: boolean): void {
    if (ok) this.pendingSeat.at = this.deps.clock.wall();
    else this.pendingSeat.to = null;
  }

  // ---- local edits: none while there is no state -----------------------

  private edit(patch: EngineState): void {
    if (this.state !== null) this.state = {...this.state, ...patch};
  }

  setLook(look: string): void {
    this.edit({look});
  }

  setCharacter(character: string | null): void {
    this.edit({character});
  }

  /** Merges into the settings paired with `source` in `channels`; nothing when it has no entry. */
  mergeChannel(source: number, patch: Record<string, unknown>): void {
    const channels = this.state?.channels;
    if (!Array.isArray(channels)) return;
    const at = channels.findIndex((entry) => Array.isArray(entry) && entry[0] === source);
    if (at < 0) return;
    const next = channels.slice();
    const [, settings] = channels[at] as [number, unknown];
    next[at] = [source, {...record(settings), ...patch}];
    this.edit({channels: next});
  }

  mergeSpace(patch: Record<string, unknown>): void {
    if (this.state === null) return;
    this.edit({space: {...record(this.state.space), ...patch}});
  }

  setMaster(db: number, mute: boolean): void {
    this.edit({master_db: db, master_mute: mute});
  }

  setBlocked(accountId: string, blocked: boolean): void {
    if (this.state === null) return;
    const list = Array.isArray(this.state.blocked) ? (this.state.blocked as unknown[]) : [];
    const rest = list.filter((id) => id !== accountId);
    this.edit({blocked: blocked ? [...rest, accountId] : rest});
  }

  setSettings(settings: Settings): void {
    if (this.state !== null) this.settings = settings;
  }

  setJoined(joined: boolean): void {
    if (this.state !== null) this.joined = joined;
  }

  setEntry(capacity: number | null, seat: Seat | null): void {
    if (this.state === null) return;
    this.capacity = capacity;
    this.entrySeat = seat;
  }

  setMoves(moves: Moves): void {
    if (this.state !== null) this.moves = moves;
  }
}
