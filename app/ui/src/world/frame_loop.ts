import type {Clock, TimerId} from "../core/clock";

// The page's one animation-frame loop: each frame asks for the next one
// first, then runs the page's frame steps in their fixed order. A step that
// throws is logged (once for each step and error text, or a broken step would
// flood the log sixty times a second) and the other steps, and the frames
// after, still run: one broken screen must not freeze the whole page.

export interface FrameStep {
  /** The step's name in the order. */
  name: string;
  /** The page-log tag its failure is written under. */
  tag: string;
  run(now: number): void;
}

export interface FrameLoopDeps {
  clock: Pick<Clock, "frame" | "cancelFrame">;
  steps: readonly FrameStep[];
  logError(tag: string, error: unknown): void;
}

// Distinct failures remembered; past this a new one is still logged, and the
// memory starts over, so a step failing with ever new texts cannot grow it.
const MAX_REMEMBERED = 200;

export class FrameLoop {
  private frameId: TimerId | null = null;
  private readonly logged = new Set<string>();

  constructor(private readonly deps: FrameLoopDeps) {}

  get running(): boolean {
    return this.frameId !== null;
  }

  /** Runs the first frame now, at that frame's time; a second start does nothing. */
  start(now: number): void {
    if (this.frameId !== null) return;
    this.tick(now);
  }

  stop(): void {
    if (this.frameId !== null) this.deps.clock.cancelFrame(this.frameId);
    this.frameId = null;
  }

  private readonly tick = (now: number): void => {
    this.frameId = this.deps.clock.frame(this.tick);
    for (const step of this.deps.steps) {
      try {
        step.run(now);
      } catch (e) {
        this.failed(step, e);
      }
    }
  };

  private failed(step: FrameStep, error: unknown): void {
    const text = error instanceof Error ? `${error.name}: ${error.message}` : String(error);
    const key = `${step.name}\n${text}`;
    if (this.logged.has(key)) return;
    if (this.logged.size >= MAX_REMEMBERED) this.logged.clear();
    this.logged.add(key);
    try {
      this.deps.logError(step.tag, error);
    } catch {
      // The log is the last place to report to; the frames go on regardless.
    }
  }
}
