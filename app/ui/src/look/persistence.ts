import type {EngineState} from "../bridge/bridge";
import {shellError} from "../bridge/errors";
import type {Clock, TimerId} from "../core/clock";
import {record, text} from "../core/snapshot";
import type {PageStorage} from "../core/storage";
import {AUDIENCE, LOOK_FIELDS, decodeLook, defaultLook, encodeLook, isPackId, validValue, type Look} from "./look";

// The player's own look: what the page draws and what it carries to the engine.
// In account mode (a live engine whose state has a mode) the engine's look
// holds; otherwise the page keeps the look in local storage and, while an
// engine runs, brings the engine into step once a second.

export const LOOK_KEY = "tv-look-v1";
export const LOOK_TICK_MS = 1000;
export const CHARACTER_BACKOFF_MS = 10_000;
export const DEFAULT_PLAYER_NAME = "你";

/** What the keeper reads and changes of the state store. */
export interface LookStore {
  readonly live: boolean;
  readonly state: EngineState | null;
  readonly settings: Record<string, unknown> | null;
  setLook(look: string): void;
  setCharacter(character: string | null): void;
  pageRequest(path: string, body?: unknown): Promise<unknown>;
}

/** Where the keeper's news goes: the world's notice line and its player. */
export interface LookView {
  notice(text: string): void;
  /** Draws the player with this look. */
  showPlayer(look: Look): void;
}

export interface LookDeps extends Partial<LookView> {
  store: LookStore;
  storage: PageStorage;
  clock: Clock;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

/** A stored copy as a look: each field kept only when its value is in its set. */
export function readLookCopy(value: unknown): Look | null {
  if (!isObject(value)) return null;
  const look: Look = {};
  for (const {field} of LOOK_FIELDS) if (validValue(field, value[field])) look[field] = value[field] as string;
  if (validValue("character", value.character)) look.character = value.character as string;
  return look;
}

function withoutCharacter(look: Look): Look {
  const {character: _, ...rest} = look;
  return rest;
}

/** `look` with its instrument items replaced by `instrument` appended last ("" none), as the engine edits it. */
export function lookWithInstrument(look: string, instrument: string): string {
  const items = look.split(",").filter((item) => item !== "" && !item.startsWith("i="));
  if (instrument !== "") items.push(`i=${instrument}`);
  return items.join(",");
}

export class LookKeeper {
  private timer: TimerId | null = null;
  private lookSending = false;
  private characterSending = false;
  private characterRetryAt = -Infinity;
  private shown: string | null = null;
  private lastAccountError: string | null = null;

  private view: LookView;

  constructor(private readonly deps: LookDeps) {
    this.view = {notice: deps.notice ?? (() => undefined), showPlayer: deps.showPlayer ?? (() => undefined)};
  }

  /** The world that shows the notice and the player, once there is one. */
  connect(view: LookView): void {
    this.view = view;
    this.shown = null;
  }

  // ---- what holds now ---------------------------------------------------

  get accountMode(): boolean {
    const {store} = this.deps;
    return store.live && store.state !== null && store.state.mode !== undefined && store.state.mode !== null;
  }

  playerName(): string {
    const {store} = this.deps;
    return text(store.state?.name) || text(record(store.settings)?.name) || DEFAULT_PLAYER_NAME;
  }

  /** The local copy; null when there is none (or it is not an object). */
  localCopy(): Look | null {
    return readLookCopy(this.deps.storage.read(LOOK_KEY, isObject, null));
  }

  currentCharacter(): string {
    const engine = this.deps.store.state?.character;
    let character: unknown = engine;
    if (!this.accountMode) {
      const copy = this.localCopy();
      if (copy !== null) character = copy.character;
    }
    return isPackId(character) ? character : "";
  }

  currentLook(): Look {
    const look: Look = {
      ...defaultLook(this.playerName()),
      ...withoutCharacter(decodeLook(this.deps.store.state?.look)),
    };
    if (!this.accountMode) Object.assign(look, withoutCharacter(this.localCopy() ?? {}));
    const character = this.currentCharacter();
    if (character !== "") look.character = character;
    return look;
  }

  // ---- changes ----------------------------------------------------------

  /** Keeps `look` as the player's; in account mode the engine hears of it at once. */
  saveLook(look: Look): Promise<void> {
    const {store, storage} = this.deps;
    const account = this.accountMode;
    storage.write(LOOK_KEY, account ? withoutCharacter(look) : look);
    let sent: Promise<void> = Promise.resolve();
    if (account) {
      const textForm = encodeLook(look);
      store.setLook(textForm);
      sent = store.pageRequest("/api/look", {look: textForm}).then(
        () => undefined,
        (e: unknown) => this.view.notice(shellError(e).message),
      );
    }
    this.showPlayer();
    this.sync();
    return sent;
  }

  /**
   * The player's instrument ("" or "audience": none). The promise is the
   * engine's answer in account mode, for the caller to show its refusal.
   */
  setInstrument(instrument: string): Promise<unknown> {
    const code = instrument === AUDIENCE ? "" : instrument;
    if (!this.accountMode) {
      const look = this.currentLook();
      if (code === "") delete look.instrument;
      else look.instrument = code;
      return this.saveLook(look);
    }
    const {store, storage} = this.deps;
    const copy = withoutCharacter(this.localCopy() ?? {});
    if (code === "") delete copy.instrument;
    else copy.instrument = code;
    storage.write(LOOK_KEY, copy);
    store.setLook(lookWithInstrument(text(store.state?.look) ?? "", code));
    this.showPlayer();
    return store.pageRequest("/api/instrument", {instrument: code});
  }

  // ---- the tick -----------------------------------------------------------

  start(): void {
    if (this.timer !== null) return;
    const run = (): void => {
      this.timer = this.deps.clock.setTimeout(run, LOOK_TICK_MS);
      this.tick();
    };
    this.timer = this.deps.clock.setTimeout(run, LOOK_TICK_MS);
  }

  stop(): void {
    if (this.timer !== null) this.deps.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  tick(): void {
    this.sync();
    this.showPlayer(false);
    const error = text(this.deps.store.state?.account_error);
    if (error !== this.lastAccountError && error !== null && error !== "") this.view.notice(error);
    this.lastAccountError = error;
  }

  /** Redraws the player; unless forced, only when the look changed. */
  private showPlayer(force = true): void {
    const look = this.currentLook();
    const json = JSON.stringify(look);
    if (!force && json === this.shown) return;
    this.shown = json;
    this.view.showPlayer(look);
  }

  // Outside account mode the page's look is the one that holds: the engine is
  // brought to it, one send at a time; a refused character waits before the
  // next try, and never goes while in a room (the engine refuses it there).
  private sync(): void {
    const {store, clock} = this.deps;
    const state = store.state;
    if (!store.live || state === null || this.accountMode) return;
    const look = this.currentLook();
    const textForm = encodeLook(look);
    if (!this.lookSending && textForm !== (text(state.look) ?? "")) {
      this.lookSending = true;
      store.pageRequest("/api/look", {look: textForm}).then(
        () => {
          this.lookSending = false;
          store.setLook(textForm);
        },
        () => {
          this.lookSending = false;
        },
      );
    }
    const character = look.character ?? "";
    const engineCharacter = text(state.character) ?? "";
    if (character === engineCharacter || this.characterSending || state.in_room === true || clock.now() < this.characterRetryAt) return;
    this.characterSending = true;
    store.pageRequest("/api/character", {character}).then(
      () => {
        this.characterSending = false;
        store.setCharacter(character === "" ? null : character);
      },
      () => {
        this.characterSending = false;
        this.characterRetryAt = clock.now() + CHARACTER_BACKOFF_MS;
      },
    );
  }
}

/** The look as the world's characters carry it: the text, and the pack as a "c=" item. */
export function lookText(look: Look): string {
  const textForm = encodeLook(look);
  if (look.character === undefined || !isPackId(look.character)) return textForm;
  return textForm === "" ? `c=${look.character}` : `${textForm},c=${look.character}`;
}

/** The world's notice line and player as the keeper's view. */
export function worldLookView(world: {showNotice(text: string): void; setPlayerLook(look: string): void}): LookView {
  return {notice: (t) => world.showNotice(t), showPlayer: (look) => world.setPlayerLook(lookText(look))};
}
