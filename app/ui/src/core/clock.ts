// Every time-driven part of the page takes its clock from here, so tests can
// drive time by hand instead of waiting for it.
export type TimerId = number;

export interface Clock {
  /** Monotonic milliseconds: for intervals, never for dates. */
  now(): number;
  /** Milliseconds since the epoch: for dates only. */
  wall(): number;
  setTimeout(fn: () => void, ms: number): TimerId;
  clearTimeout(id: TimerId): void;
  /** Runs fn before the next paint, with the frame's monotonic time. */
  frame(fn: (now: number) => void): TimerId;
  cancelFrame(id: TimerId): void;
}

export function systemClock(win: Window & typeof globalThis = window): Clock {
  return {
    now: () => win.performance.now(),
    wall: () => Date.now(),
    setTimeout: (fn, ms) => win.setTimeout(fn, ms),
    clearTimeout: (id) => win.clearTimeout(id),
    frame: (fn) => win.requestAnimationFrame(fn),
    cancelFrame: (id) => win.cancelAnimationFrame(id),
  };
}
