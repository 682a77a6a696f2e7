import type {Clock} from "../core/clock";
import {composing} from "./keys";

// Modules that take keys before the rest of the page, earliest first: a ban
// screen outranks a device panel, which outranks the chat line, and so on.
export const KEY_CAPTURE_ORDER = ["banned", "device", "chat", "lobby-users", "help", "tour", "hall", "update"] as const;

export type CaptureModule = (typeof KEY_CAPTURE_ORDER)[number];
export type CaptureType = "keydown" | "keyup";
/** Calling the event's stopImmediatePropagation takes it: no later handler sees it. */
export type CaptureHandler = (event: KeyboardEvent) => void;

export interface KeyCapture {
  /** Returns the function that removes the handler again. */
  onCaptureKey(module: CaptureModule, type: CaptureType, handler: CaptureHandler): () => void;
  /**
   * While `active` holds, only the first and the last modules hear keys: the
   * update screens sit last in the order yet cover the page, so a panel
   * behind them must not take Escape first.
   */
  standAside(active: () => boolean): void;
}

const FIRST_RANK = 0;
const LAST_RANK = KEY_CAPTURE_ORDER.length - 1;

interface Entry {
  rank: number;
  handler: CaptureHandler;
}

/**
 * One capturing listener per event type on `target` (the window), calling the
 * modules' handlers in KEY_CAPTURE_ORDER. A handler that throws is re-thrown
 * from a timer of `clock`, so the page's error report still hears of it while
 * the handlers after it run.
 */
export function createKeyCapture(target: EventTarget, clock: Pick<Clock, "setTimeout">): KeyCapture {
  const lists = new Map<CaptureType, Entry[]>();
  const asides: Array<() => boolean> = [];

  function dispatch(list: Entry[], event: KeyboardEvent): void {
    if (composing(event)) return;
    let taken = false;
    const stop = event.stopImmediatePropagation;
    Object.defineProperty(event, "stopImmediatePropagation", {
      configurable: true,
      value() {
        taken = true;
        stop.call(event);
      },
    });
    const aside = asides.some((active) => active());
    try {
      for (const {rank, handler} of list.slice()) {
        if (aside && rank !== FIRST_RANK && rank !== LAST_RANK) continue;
        try {
          handler(event);
        } catch (error) {
          clock.setTimeout(() => {
            throw error;
          }, 0);
        }
        if (taken) break;
      }
    } finally {
      delete (event as {stopImmediatePropagation?: unknown}).stopImmediatePropagation;
    }
  }

  function listen(type: CaptureType): Entry[] {
    const list: Entry[] = [];
    lists.set(type, list);
    target.addEventListener(type, (event) => dispatch(list, event as KeyboardEvent), true);
    return list;
  }

  return {
    standAside(active) {
      asides.push(active);
    },
    onCaptureKey(module, type, handler) {
      const rank = KEY_CAPTURE_ORDER.indexOf(module);
      if (rank < 0) throw new Error(`onCaptureKey:${module} 不在 KEY_CAPTURE_ORDER(key-capture)`);
      const list = lists.get(type) ?? listen(type);
      const entry = {rank, handler};
      // After every handler of its own module and of the modules before it.
      const at = list.findIndex((e) => e.rank > rank);
      list.splice(at < 0 ? list.length : at, 0, entry);
      return () => {
        const i = list.indexOf(entry);
        if (i >= 0) list.splice(i, 1);
      };
    },
  };
}
