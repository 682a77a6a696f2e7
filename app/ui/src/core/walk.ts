// A room character walking toward where its member sent it, one grid cell
// per step: across first, then up or down. Far goals (a member who came back,
// a jump the page missed) are taken at once rather than walked.

export type Dir = "up" | "down" | "left" | "right";

export interface Cell {
  x: number;
  y: number;
}

export interface Goal extends Cell {
  d: Dir;
}

export interface Walker {
  /** The grid cell. */
  x: number;
  y: number;
  /** Where it is drawn (the renderer moves it from `from` to the cell over `stepMs`). */
  px: number;
  py: number;
  dir: Dir;
  goal: Goal | null;
  from: Cell | null;
  stepMs: number;
  moving: boolean;
  /** When the current step began (the clock's monotonic ms). */
  t0: number;
}

/** Further than this many cells (across plus down) is a jump. */
export const WALK_MAX = 4;
/** One cell's walk, unless a character says otherwise. */
export const STEP_MS = 170;
/** A step with more to come is quicker (170 × 0.6), so a walk reads as one stride. */
export const STEP_ON_MS = 102;

/** One step of a walker that has a goal and is not mid-step. */
export function stepToward(walker: Walker, now: number): void {
  const goal = walker.goal;
  if (goal === null) return;
  const distance = Math.abs(goal.x - walker.x) + Math.abs(goal.y - walker.y);
  if (distance === 0) {
    walker.dir = goal.d;
    return;
  }
  if (distance > WALK_MAX) {
    walker.x = walker.px = goal.x;
    walker.y = walker.py = goal.y;
    walker.dir = goal.d;
    walker.moving = false;
    return;
  }
  walker.from = {x: walker.x, y: walker.y};
  if (goal.x !== walker.x) {
    walker.dir = goal.x > walker.x ? "right" : "left";
    walker.x += goal.x > walker.x ? 1 : -1;
  } else {
    walker.dir = goal.y > walker.y ? "down" : "up";
    walker.y += goal.y > walker.y ? 1 : -1;
  }
  walker.stepMs = distance > 1 ? STEP_ON_MS : STEP_MS;
  walker.moving = true;
  walker.t0 = now;
}
