import {AREAS, createRegistry, type AreaFactories, type Deps} from "./areas";
import {createBridge, type Bridge} from "./bridge/bridge";
import {documentBanner} from "./core/banner";
import {systemClock, type Clock} from "./core/clock";
import {PageState} from "./core/state";
import {localPageStorage, type PageStorage} from "./core/storage";
import {VersionLabel} from "./core/version";
import {createAppInfoCache} from "./host/app_info";
import {findHost} from "./host/contract";

export interface PageOptions {
  win: Window & typeof globalThis;
  clock?: Clock;
  factories?: AreaFactories;
}

export interface PageBase {
  bridge: Bridge;
  clock: Clock;
  storage: PageStorage;
  win: Window;
}

/** The page's one store, app_info and version label beside the bridge, and its areas. */
export function assemblePage(base: PageBase, factories: AreaFactories = AREAS): Deps {
  const {bridge, clock, win} = base;
  let deps: Deps | null = null;
  const store = new PageState({bridge, clock, banner: documentBanner(() => win.document), hints: () => deps!.area("inputHints")});
  const appInfo = createAppInfoCache(() => (bridge.native ? bridge.appInfo() : Promise.reject(new Error("no shell"))));
  const version = new VersionLabel(bridge, appInfo);
  deps = createRegistry({...base, store, appInfo, version}, factories);
  return deps;
}

// Builds the page: native when the shell's host object is there, prototype
// mode otherwise.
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
  deps = assemblePage({bridge, clock, storage: localPageStorage(win), win}, options.factories ?? AREAS);
  return deps;
}
