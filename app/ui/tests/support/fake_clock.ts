import type {Clock, TimerId} from "../../src/core/clock";

// Time that moves only when the test says so.
export class FakeClock implements Clock {
  private monotonic = 1000;
  private epoch: number;
  private nextId = 1;
  private readonly timers = new Map<TimerId, {at: number; fn: () => void}>();
  private readonly frames = new Map<TimerId, (now: number) => void>();

  constructor(wallStart = Date.UTC(2026, 0, 1)) {
    this.epoch = wallStart;
  }

  now(): number {
    return this.monotonic;
  }
  wall(): number {
    return this.epoch;
  }
  setTimeout(fn: () => void, ms: number): TimerId {
    const id = this.nextId++;
    this.timers.set(id, {at: this.monotonic + Math.max(0, ms), fn});
    return id;
  }
  clearTimeout(id: TimerId): void {
    this.timers.delete(id);
  }
  frame(fn: (now: number) => void): TimerId {
    const id = this.nextId++;
    this.frames.set(id, fn);
    return id;
  }
  cancelFrame(id: TimerId): void {
    this.frames.delete(id);
  }

  pendingTimers(): number {
    return this.timers.size;
  }

  /** Moves time on, running each timer that falls due in order. */
  advance(ms: number): void {
    const end = this.monotonic + ms;
    for (;;) {
      let next: [TimerId, {at: number; fn: () => void}] | null = null;
      for (const entry of this.timers) if (entry[1].at <= end && (next === null || entry[1].at < next[1].at)) next = entry;
      if (next === null) break;
      this.timers.delete(next[0]);
      this.epoch += next[1].at - this.monotonic;
      this.monotonic = next[1].at;
      next[1].fn();
    }
    this.epoch += end - this.monotonic;
    this.monotonic = end;
  }

  /** Runs one animation frame. */
  runFrame(ms = 16): void {
    this.advance(ms);
    const due = Array.from(this.frames);
    this.frames.clear();
    for (const [, fn] of due) fn(this.monotonic);
  }
}

/** Lets every queued promise callback run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
