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

// The page's areas, each made by its create…(deps) on first use: an area may
// name another that is made after it, as long as it asks only when it runs.
// An area not built yet is a placeholder: each operation answers a declared
// neutral value and says once, in the engine's log, that it was reached.

export interface Startup {
  startPage(): void;
}

/** The bridge's hook on every merged state and meters, with the sampler the frame loop reads. */
export interface MotionArea extends MergeHook {
  readonly sampler: MotionSampler;
}

export interface AreaTypes {
  startup: Startup;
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
  startup: (deps) => placeholder<Startup>("startup", {startPage: () => undefined}, deps),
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
