import type {Character} from "./character";
import {type WalkKeyEvent, composing, walkDirection} from "./keys";
import {DIRECTION_VECTORS, type Direction, type Exit, type Scene, type SceneObject, emptyScene, objectCovers, spanHas} from "./scene";

/** The walk animation's frame length; standing still breathes slower. */
export const WALK_FRAME_MS = 110;
export const IDLE_FRAME_MS = 160;

/** Quick presses remembered while a step runs; a fourth drops the oldest. */
export const TAP_BUFFER = 3;

/** What stands in a cell: the scene itself (edge or solid ground), an object or a character. */
export type Blocker =
  | {kind: "ground"}
  | {kind: "object"; object: SceneObject}
  | {kind: "character"; character: Character};

export type OnExit = (exit: Exit) => void;

/** Moves another member's character one step toward its goal. */
export type Stepper = (walker: Character, now: number) => void;

// The one world of the page: the scene, who is in it, the notice line and the
// walking keys. Pure: time comes in as `now`, and nothing here draws.
export class World {
  scene: Scene = emptyScene();
  /** "room", "space" or the lobby's key. */
  mode = "";
  player: Character | null = null;
  others: Character[] = [];
  notice: string | null = null;
  /** Directions whose keys are down, the most recently pressed last. */
  readonly heldDirections = new Set<Direction>();
  readonly heldKeys = new Set<string>();

  showNotice(text: string): void {
    this.notice = text;
  }
  clearNotice(): void {
    this.notice = null;
  }
  clearHeldDirections(): void {
    this.heldDirections.clear();
  }
  clearHeld(): void {
    this.heldDirections.clear();
    this.heldKeys.clear();
  }
  addOther(character: Character): void {
    this.others.push(character);
  }
  keepOthers(keep: (character: Character) => boolean): void {
    this.others = this.others.filter(keep);
  }
  setPlayerSub(sub: string | undefined, color: string | undefined): void {
    if (this.player) Object.assign(this.player, {sub, subColor: color});
  }
  setPlayerName(name: string): void {
    if (this.player) this.player.name = name;
  }
  setPlayerInstrument(inst: string | undefined, seat: number | null | undefined): void {
    if (this.player) Object.assign(this.player, {inst, seat});
  }
  setPlayerLook(look: string): void {
    if (this.player) this.player.look = look;
  }
  clearPlayerTaps(): void {
    if (this.player) this.player.taps = [];
  }
  setLayout(layout: unknown[], objects: SceneObject[], floorObjects: SceneObject[]): void {
    Object.assign(this.scene, {layout, objects, floorObjects});
  }
  /** A direction held into the old scene would otherwise walk on in the new one. */
  enterScene(mode: string, scene: Scene): void {
    this.mode = mode;
    this.scene = scene;
    this.heldDirections.clear();
  }
  setCharacters(player: Character | null, others: Character[]): void {
    this.player = player;
    this.others = others;
  }
  /** Brings back anyone standing off the bottom of the grid (y ≥ h) to the last floor row but one. */
  pullInside(): void {
    const y = this.scene.h - 2;
    for (const c of this.everyone()) {
      if (c.y < this.scene.h) continue;
      Object.assign(c, {y, py: y, px: c.x, moving: false, from: {x: c.x, y}});
    }
  }

  everyone(): Character[] {
    return this.player ? [this.player, ...this.others] : [...this.others];
  }

  /** What of the scene itself (its edge, solid ground, an object) keeps anyone off a cell; null: a floor cell. */
  floorBlocker(x: number, y: number): Blocker | null {
    const {scene} = this;
    if (x < 0 || y < 0 || x >= scene.w || y >= scene.h || scene.solidGround?.(x, y, scene)) return {kind: "ground"};
    for (const object of scene.objects) if (objectCovers(object, x, y)) return {kind: "object", object};
    return null;
  }

  blocked(x: number, y: number, self: Character | null = null): Blocker | null {
    const floor = this.floorBlocker(x, y);
    if (floor !== null) return floor;
    const {player} = this;
    if (player && player !== self && player.x === x && player.y === y) return {kind: "character", character: player};
    for (const character of this.others) {
      if (character !== self && character.x === x && character.y === y) return {kind: "character", character};
    }
    return null;
  }

  /** What the player faces: the thing a press of Space would use. */
  inFront(): Blocker | null {
    const p = this.player;
    if (!p) return null;
    const [dx, dy] = DIRECTION_VECTORS[p.dir];
    return this.blocked(p.x + dx, p.y + dy, p);
  }

  /** Returns whether the key walks (its default action is then cancelled). */
  keyDown(event: WalkKeyEvent): boolean {
    if (composing(event)) return false;
    const dir = walkDirection(event.code);
    if (dir === null) return false;
    this.heldKeys.add(event.code);
    this.heldDirections.delete(dir);
    this.heldDirections.add(dir);
    if (!event.repeat && this.player) {
      const taps = (this.player.taps ??= []);
      taps.push(dir);
      if (taps.length > TAP_BUFFER) taps.shift();
    }
    event.preventDefault();
    return true;
  }

  keyUp(code: string): void {
    this.heldKeys.delete(code);
    const dir = walkDirection(code);
    if (dir === null) return;
    for (const other of this.heldKeys) if (walkDirection(other) === dir) return;
    this.heldDirections.delete(dir);
  }

  /** A panel opened or the window lost focus: no key may stay down behind its back. */
  clearInput(): void {
    this.clearHeld();
    this.clearPlayerTaps();
  }

  /** Takes the oldest buffered tap, else reads the latest held direction. */
  nextDirection(): Direction | null {
    const tap = this.player?.taps?.shift();
    if (tap !== undefined) return tap;
    let latest: Direction | null = null;
    for (const dir of this.heldDirections) latest = dir;
    return latest;
  }

  /** Faces `dir` and steps when the cell is free; the player on an exit leaves instead. Returns whether a step started. */
  tryStep(c: Character, dir: Direction, time: number, onExit: OnExit): boolean {
    c.dir = dir;
    if (c === this.player) {
      const exit = this.scene.exits.find((e) => e.dir === dir && spanHas(e.x, c.x) && spanHas(e.y, c.y));
      if (exit) {
        onExit(exit);
        return false;
      }
    }
    const [dx, dy] = DIRECTION_VECTORS[dir];
    if (this.blocked(c.x + dx, c.y + dy, c)) return false;
    Object.assign(c, {from: {x: c.x, y: c.y}, x: c.x + dx, y: c.y + dy, moving: true, t0: time});
    return true;
  }

  /**
   * Once per frame. `mayWalk` is false while a panel or a text field has the
   * keys. Returns false when an exit replaced the player: the caller draws
   * nothing more this frame.
   */
  stepUpdate(now: number, mayWalk: boolean, onExit: OnExit): boolean {
    const player = this.player;
    if (player && !mayWalk) player.taps = [];
    if (player?.moving && mayWalk) {
      const d = player.stepMs;
      if (now - player.t0 >= d) {
        const dir = this.nextDirection();
        if (dir !== null) {
          // The next step starts where the last one ended, not at this frame,
          // so a held key walks at an even pace whatever the frame rate; after
          // a long gap (a hidden window) it starts now instead of racing.
          const end = player.t0 + d;
          this.tryStep(player, dir, now - end < d ? end : now, onExit);
          if (this.player !== player) return false;
        }
      }
    }
    if (player) animate(player, now);
    for (const c of this.others) animate(c, now);
    if (player && !player.moving && mayWalk) {
      const dir = this.nextDirection();
      if (dir !== null) {
        this.tryStep(player, dir, now, onExit);
        if (this.player !== player) return false;
      }
    }
    return true;
  }

  /** Every other character that has a goal and stands still takes its next step. */
  stepOthers(now: number, stepper: Stepper): void {
    for (const c of this.others) if (c.goal && !c.moving) stepper(c, now);
  }
}

function animate(c: Character, now: number): void {
  if (!c.moving) {
    c.px = c.x;
    c.py = c.y;
    c.step = Math.floor(now / IDLE_FRAME_MS);
    return;
  }
  const progress = Math.min(1, (now - c.t0) / c.stepMs);
  c.px = c.from.x + (c.x - c.from.x) * progress;
  c.py = c.from.y + (c.y - c.from.y) * progress;
  c.step = Math.floor(now / WALK_FRAME_MS);
  if (progress >= 1) c.moving = false;
}

/** A fresh world: one per page, one per test. */
export function createWorld(): World {
  return new World();
}
