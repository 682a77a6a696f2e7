import type {Bridge, EngineState, MotionSampler as MergeHook} from "./bridge/bridge";
import type {Clock} from "./core/clock";
import type {InputHints, PageState} from "./core/state";
import type {PageStorage} from "./core/storage";
import type {VersionLabel} from "./core/version";
import type {AppInfoCache} from "./host/app_info";
import {MotionSampler} from "./packs/motion";
import type {Dolls} from "./doll/figure";
import {pageDolls} from "./doll/page_dolls";
import {LookKeeper} from "./look/persistence";
import {closePanel} from "./panels/panels";
import {createBootArea, type BootArea} from "./screens/boot_area";
import type {SceneTable} from "./screens/startup";
import {createStartup} from "./screens/startup_area";
import {createKeyCapture, type KeyCapture} from "./world/key_capture";

// The page's areas, each made by its create…(deps) on first use: an area may
// name another that is made after it, as long as it asks only when it runs.
// An area not built yet is a placeholder: each operation answers a declared
// neutral value and says once, in the engine's log, that it was reached.

export interface Startup {
  startPage(): void;
}

/** What start-up and the screens need of the world frame (scenes, canvas fitting, frame loop). */
export interface Scenes {
  buildSceneTable(): SceneTable;
  storeSceneTable(table: SceneTable): void;
  switchScene(name: string): void;
  fitCanvas(): void;
  startFrameLoop(now: number): void;
  /** The canvas transform's scale: the display's scale times the zoom. */
  displayScale(): number;
  dismissNotice(): void;
  /** Forgets the held walking keys (a screen took the keyboard). */
  releaseWalkKeys(): void;
}

export interface HallFrame {
  draw(): void;
}

/** Room entry's part in start-up and the screens. */
export interface RoomEntry {
  /** Seat tidy-up, the room's metronome with its beat age and, 100 ms later, the move poll. */
  afterHandshake(): void;
  inRoom(): boolean;
}

export interface Header {
  refreshHeader(): void;
}

export interface HallNotice {
  show(text: string): void;
  /** Closes every dialog and panel over the page. */
  closeDialogs(): void;
}

/** The bridge's hook on every merged state and meters, with the sampler the frame loop reads. */
export interface MotionArea extends MergeHook {
  readonly sampler: MotionSampler;
}

export interface AreaTypes {
  startup: Startup;
  keys: KeyCapture;
  boot: BootArea;
  scenes: Scenes;
  hallFrame: HallFrame;
  roomEntry: RoomEntry;
  header: Header;
  hallNotice: HallNotice;
  motion: MotionArea;
  inputHints: InputHints;
  /** The player's own look, kept in step with the engine. */
  look: LookKeeper;
  /** The paper dolls every screen draws characters with. */
  dolls: Dolls<HTMLCanvasElement>;
}

export type AreaName = keyof AreaTypes;

export interface Deps {
  bridge: Bridge;
  clock: Clock;
  storage: PageStorage;
  win: Window;
  /** The one state store every screen reads. */
  store: PageState;
  /** The shell's app_info, asked once. */
  appInfo: AppInfoCache;
  version: VersionLabel;
  area<K extends AreaName>(name: K): AreaTypes[K];
}

export type AreaFactories = {[K in AreaName]: (deps: Deps) => AreaTypes[K]};

export const PLACEHOLDER_TAG = "還沒做好";

type Neutral<T> = {[K in keyof T]: T[K] extends (...args: infer A) => infer R ? (...args: A) => R : never};

/** An area's stand-in: `neutral` holds what each operation answers meanwhile. */
export function placeholder<T extends object>(area: string, neutral: Neutral<T>, deps: Pick<Deps, "bridge">): T {
  const logged = new Set<string>();
  const out: Record<string, unknown> = {};
  for (const [op, answer] of Object.entries(neutral) as Array<[string, (...args: unknown[]) => unknown]>) {
    out[op] = (...args: unknown[]) => {
      if (!logged.has(op)) {
        logged.add(op);
        deps.bridge.logError(PLACEHOLDER_TAG, `${area}.${op}`);
      }
      return answer(...args);
    };
  }
  return out as T;
}

export const AREAS: AreaFactories = {
  look: (deps) => new LookKeeper({store: deps.store, storage: deps.storage, clock: deps.clock}),
  dolls: (deps) => pageDolls(deps.win.document),
  startup: createStartup,
  keys: (deps) => createKeyCapture(deps.win, deps.clock),
  boot: createBootArea,
  scenes: (deps) =>
    placeholder<Scenes>(
      "scenes",
      {
        buildSceneTable: () => ({files: [], start: "hall"}),
        storeSceneTable: () => undefined,
        switchScene: () => undefined,
        fitCanvas: () => undefined,
        startFrameLoop: () => undefined,
        displayScale: () => deps.win.devicePixelRatio || 1,
        dismissNotice: () => undefined,
        releaseWalkKeys: () => undefined,
      },
      deps,
    ),
  hallFrame: (deps) => placeholder<HallFrame>("hallFrame", {draw: () => undefined}, deps),
  roomEntry: (deps) => placeholder<RoomEntry>("roomEntry", {afterHandshake: () => undefined, inRoom: () => false}, deps),
  header: (deps) => placeholder<Header>("header", {refreshHeader: () => undefined}, deps),
  hallNotice: (deps) => placeholder<HallNotice>("hallNotice", {show: () => undefined, closeDialogs: () => void closePanel()}, deps),
  motion: (deps) => {
    const sampler = new MotionSampler();
    return {sampler, sample: (state: EngineState) => sampler.sampleMotion(state, deps.clock.now())};
  },
  inputHints: (deps) =>
    placeholder<InputHints>(
      "inputHints",
      {countLoudness: (_state: EngineState, _now: number) => undefined, updateEchoNotice: (_state: EngineState, _now: number) => undefined},
      deps,
    ),
};

export function createRegistry(
  base: Omit<Deps, "area">,
  factories: AreaFactories = AREAS,
): Deps {
  const made = new Map<AreaName, unknown>();
  const making = new Set<AreaName>();
  const deps: Deps = {
    ...base,
    area<K extends AreaName>(name: K): AreaTypes[K] {
      if (made.has(name)) return made.get(name) as AreaTypes[K];
      if (making.has(name)) throw new Error(`area ${name} needs itself while it is made`);
      making.add(name);
      try {
        const value = factories[name](deps);
        made.set(name, value);
        return value;
      } finally {
        making.delete(name);
      }
    },
  };
  return deps;
}
