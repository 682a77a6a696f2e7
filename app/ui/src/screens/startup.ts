import type {Clock} from "../core/clock";
import type {StepError} from "../core/state";
import {PAGE_ERROR_STEP} from "./start_fail";

// The page's one start-up: font, base sprites, the engine's handshake, the
// scene table and its pictures, the hall; only then the frame loop and the
// boot watchdog's "ready". Any failure ends on the start failure box with the
// step that stopped it.

export const IMAGE_LIMIT_MS = 3000;
export const IMAGE_TRIES = 3;
export const FALLBACK_TEXT = "畫面載入失敗,請按 Ctrl+R 重新整理;還是不行就重新打開 Tova Lune";
export const FALLBACK_COLOUR = "#f66";
export const FALLBACK_FONT = "16px sans-serif";

/** The little of a picture element the loader touches. */
export interface LoadingImage {
  addEventListener(type: "load" | "error", fn: () => void): void;
  removeEventListener(type: "load" | "error", fn: () => void): void;
  src: string;
}

export interface ImageDeps {
  clock: Pick<Clock, "setTimeout" | "clearTimeout">;
  create(): LoadingImage;
  store(key: string, image: LoadingImage): void;
}

/** `url` with any query replaced by "?retry=n"; a picture carried as data is asked again as it is (a query would corrupt it). */
export function retryUrl(url: string, n: number): string {
  if (isData(url)) return url;
  const query = url.indexOf("?");
  return `${query < 0 ? url : url.slice(0, query)}?retry=${n}`;
}

function isData(url: string): boolean {
  return url.slice(0, 5).toLowerCase() === "data:";
}

/**
 * Loads one picture into the sprite table. A picture that does not arrive in
 * 3 s is asked again (a cache-busting query, so a stuck request is not
 * reused); one that fails to load or decode is not: it would fail again.
 */
export function loadImage(deps: ImageDeps, key: string, url: string, tries = IMAGE_TRIES): Promise<void> {
  // The page's own pictures are data: the message names the picture, not its bytes.
  const named = isData(url) ? key : url;
  return new Promise((resolve, reject) => {
    const image = deps.create();
    const loaded = (): void => {
      deps.clock.clearTimeout(timer);
      deps.store(key, image);
      resolve();
    };
    const failed = (): void => {
      deps.clock.clearTimeout(timer);
      reject(new Error(`載入失敗:${named}`));
    };
    const timer = deps.clock.setTimeout(() => {
      image.removeEventListener("load", loaded);
      image.removeEventListener("error", failed);
      if (tries > 1) loadImage(deps, key, retryUrl(url, IMAGE_TRIES + 1 - tries), tries - 1).then(resolve, reject);
      else reject(new Error(`載入逾時:${named}`));
    }, IMAGE_LIMIT_MS);
    image.addEventListener("load", loaded);
    image.addEventListener("error", failed);
    image.src = encodeURI(url);
  });
}

/** What start-up needs of the scenes' area. */
export interface SceneTable {
  files: ReadonlyArray<readonly [string, string]>;
  start: string;
}

export interface BootScreens {
  reportBootFailure(step: string, message: string, log?: string): void;
  engineFailedToStart(message: string, log: string): void;
  markPageReady(): void;
  finishBootIfReady(): void;
}

export interface StartupDeps {
  clock: Clock;
  loadFont(reportSlow: (text: string) => void): Promise<void>;
  logError(tag: string, error: unknown): void;
  buildBaseSprites(): void;
  connectEngine(): Promise<unknown>;
  /** True once the engine answered the handshake. */
  live(): boolean;
  /** Seat tidy-up, the room's metronome and, 100 ms later, the move poll. */
  afterHandshake(): void;
  buildSceneTable(): SceneTable;
  loadImage(key: string, url: string): Promise<void>;
  storeSceneTable(table: SceneTable): void;
  dismissNotice(): void;
  switchScene(name: string): void;
  refreshHeader(): void;
  fitCanvas(): void;
  startFrameLoop(now: number): void;
  /** Null when the failure screens' module could not be had. */
  boot(): BootScreens | null;
  /** The red words straight on the canvas, the last resort. */
  paintFallback(text: string): void;
  /** The boot page's own failure screen, which reports to the shell once (`__tvBoot.fail`). */
  watchdogFail(step: string, message: string): void;
  console: Pick<Console, "error">;
}

const FONT_TAG = "字型載入";

function startError(value: unknown): {message: string; log: string} {
  const fields = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {message: text(fields.message), log: text(fields.log)};
}

export async function runStartup(d: StartupDeps): Promise<void> {
  await d.loadFont((text) => d.logError(FONT_TAG, text));
  d.buildBaseSprites();
  const failed = await d.connectEngine();
  if (failed !== null && failed !== undefined) {
    const {message, log} = startError(failed);
    // The box covers the page; the hall is still built under it.
    d.boot()?.engineFailedToStart(message, log);
  } else if (d.live()) {
    d.afterHandshake();
  }
  const table = d.buildSceneTable();
  await Promise.all(table.files.map(([key, url]) => d.loadImage(key, url)));
  d.storeSceneTable(table);
  d.dismissNotice();
  d.switchScene(table.start);
  d.refreshHeader();
}

export async function startPage(d: StartupDeps): Promise<void> {
  try {
    await runStartup(d);
  } catch (e) {
    d.console.error("啟動失敗", e);
    const step = typeof (e as Partial<StepError> | null)?.step === "string" ? (e as StepError).step : PAGE_ERROR_STEP;
    const message = e instanceof Error ? e.message : String(e);
    let boot: BootScreens | null = null;
    try {
      boot = d.boot();
    } catch {
      boot = null;
    }
    if (boot !== null) {
      boot.reportBootFailure(step, message);
    } else {
      d.paintFallback(FALLBACK_TEXT);
      // The words lie under the boot screen, which only the missing module
      // takes away: the boot page says why at once, rather than its watchdog
      // telling of a page that never opened a long while later.
      d.watchdogFail(step, message);
    }
    return;
  }
  d.fitCanvas();
  d.clock.frame((now) => {
    d.startFrameLoop(now);
    const boot = d.boot();
    boot?.markPageReady();
    boot?.finishBootIfReady();
  });
}
