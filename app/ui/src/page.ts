import {AREAS, createRegistry, type AreaFactories, type Deps} from "./areas";
import {createBridge} from "./bridge/bridge";
import {systemClock, type Clock} from "./core/clock";
import {localPageStorage} from "./core/storage";
import {findHost} from "./host/contract";

export interface PageOptions {
  win: Window & typeof globalThis;
  clock?: Clock;
  factories?: AreaFactories;
}

// Builds the page's bridge and areas: native when the shell's host object is
// there, prototype mode otherwise.
export function createPage(options: PageOptions): Deps {
  const {win} = options;
  const clock = options.clock ?? systemClock(win);
  let deps: Deps | null = null;
  const host = findHost(win);
  const bridge = createBridge({
    host,
    clock,
    errors: host ? win : undefined,
    motion: () => deps!.area("motion"),
  });
  deps = createRegistry({bridge, clock, storage: localPageStorage(win), win}, options.factories ?? AREAS);
  return deps;
}
