// The small scene the open dialog plays while the service prepares a room:
// the member opens the door, finds the light, lays the rug, hangs the wall
// pictures, carries the gear in, sets the furniture, tunes up and waits. The
// plan (stages and when each placement shows) and the walk are a pure model
// driven by the seconds since the opening began; the painter draws it.
import type {Catalogue, CatalogueItem, Placed} from "../gfx/catalogue";
import {footprint} from "../gfx/placement";
import type {Direction, Pose} from "../doll/templates";
import type {OpeningSound} from "./opening_sound";

export const PREP_SECONDS = 45;
export const SCENE_W = 256;
export const SCENE_H = 160;
export const SCENE_SCALE = 2;
const TILE = 16;
const FURNITURE_SHARE = 26;
const MIN_STAGE = 3;
const WALK_SPEED = 2.6;
const STEP_TIME = 0.16;
const NOTE_EVERY = 0.7;
const NOTE_LIFE = 1.8;
const PUFF_LIFE = 0.5;
const SAY_FOR = 4.5;
const WALK: readonly Pose[] = ["walkA", "stand", "walkB", "stand"];
export const READY_SOON = "快好了…";

export interface StageItem {
  id: string;
  x: number;
  y: number;
  row: CatalogueItem;
  /** Seconds since the opening began at which it appears. */
  when: number;
}

export interface Stage {
  key: string;
  label: string;
  say: string;
  dur: number;
  start: number;
  items: StageItem[];
}

interface Spot {
  x: number;
  y: number;
  dir: Direction;
}

const FIXED_SPOTS: Record<string, Spot> = {
  door: {x: 7.5, y: 8.6, dir: "up"},
  lights: {x: 1.5, y: 6.6, dir: "up"},
  tune: {x: 7.5, y: 7.8, dir: "up"},
  wait: {x: 7.5, y: 8.6, dir: "down"},
};
export const START_SPOT: Spot = {x: 7.5, y: 9.2, dir: "up"};

const FURNITURE_STAGES: ReadonlyArray<{key: string; label: string; say: string; takes(row: CatalogueItem): boolean}> = [
  {key: "rug", label: "鋪地毯", say: "地毯鋪平～", takes: (row) => row.layer === "rug"},
  {key: "wall", label: "掛牆飾", say: "歪了歪了…好，正了", takes: (row) => row.layer === "wall"},
  {key: "gear", label: "搬器材", say: "嘿咻～器材最重", takes: (row) => row.cat === "樂器"},
  {key: "furniture", label: "擺家具", say: "坐的地方也要有", takes: () => true},
];

/**
 * Furniture stages share what the fixed ones leave in proportion to their
 * placements, none below 3 s; then every stage is scaled so they fill 45 s.
 */
export function prepStages(layout: readonly unknown[], rows: Catalogue, isPublic: boolean): Stage[] {
  const buckets = FURNITURE_STAGES.map((stage) => ({stage, items: [] as StageItem[]}));
  for (const p of layout) {
    if (typeof p !== "object" || p === null) continue;
    const {id, x, y} = p as Partial<Placed>;
    if (typeof id !== "string" || typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) continue;
    const row = rows.get(id);
    if (!row) continue;
    buckets.find((b) => b.stage.takes(row))!.items.push({id, x, y, row, when: 0});
  }
  const furniture = buckets.filter((b) => b.items.length > 0);
  for (const b of furniture) b.items.sort((a, c) => a.y - c.y || a.x - c.x);
  const durs = new Map<(typeof furniture)[number], number>();
  let pool = [...furniture];
  let left = FURNITURE_SHARE;
  for (;;) {
    const total = pool.reduce((n, b) => n + b.items.length, 0);
    const short = pool.filter((b) => (left * b.items.length) / total < MIN_STAGE);
    if (short.length === 0) break;
    for (const b of short) durs.set(b, MIN_STAGE);
    left -= MIN_STAGE * short.length;
    pool = pool.filter((b) => !short.includes(b));
  }
  const total = pool.reduce((n, b) => n + b.items.length, 0);
  for (const b of pool) durs.set(b, (left * b.items.length) / total);

  const stages: Stage[] = [
    {key: "door", label: "開門", say: "來～開門開門", dur: 5, start: 0, items: []},
    {key: "lights", label: "開燈", say: "開關在哪…啊，找到了", dur: 5, start: 0, items: []},
    ...furniture.map((b) => ({key: b.stage.key, label: b.stage.label, say: b.stage.say, dur: durs.get(b)!, start: 0, items: b.items})),
    {key: "tune", label: "調音", say: "試個音～♪", dur: 5, start: 0, items: []},
    {key: "wait", label: "等團員", say: isPublic ? "好了！叫團員進來吧" : "好了！邀請碼丟給團員吧", dur: 4, start: 0, items: []},
  ];
  const scale = PREP_SECONDS / stages.reduce((n, s) => n + s.dur, 0);
  let at = 0;
  for (const s of stages) {
    s.dur *= scale;
    s.start = at;
    at += s.dur;
    s.items.forEach((item, i) => (item.when = s.start + (s.dur * (i + 0.5)) / s.items.length));
  }
  return stages;
}

/** The bar's fill, 0..0.95: it waits at 95 % until the room is ready. */
export function prepProgress(t: number): number {
  return 0.95 * Math.min(1, Math.max(0, t) / PREP_SECONDS);
}

export function prepEstimate(t: number): string {
  const s = Math.ceil(PREP_SECONDS - Math.max(0, t));
  return s > 5 ? `大約還要 ${s} 秒` : READY_SOON;
}

export function stageAt(stages: readonly Stage[], t: number): number {
  let found = 0;
  stages.forEach((s, i) => {
    if (s.start <= t) found = i;
  });
  return found;
}

const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));

/** Where the member heads during a stage at `t`: a fixed spot, or beside the next placement to appear. */
export function stageTarget(stage: Stage, t: number): Spot {
  const fixed = FIXED_SPOTS[stage.key];
  if (fixed) return fixed;
  const next = stage.items.find((item) => item.when > t) ?? stage.items[stage.items.length - 1];
  if (!next) return START_SPOT;
  const wall = next.row.layer === "wall";
  return {
    x: clamp(next.x + next.row.sw / 32 + (wall ? 0 : 0.9), 0.6, 15.4),
    y: wall ? 5.3 : clamp(next.y + 1.2, 4.8, 9.4),
    dir: "up",
  };
}

export interface Puff {
  x: number;
  y: number;
  born: number;
}

export interface Note {
  glyph: "♪" | "♫";
  x: number;
  y: number;
  born: number;
}

export interface Walker {
  x: number;
  y: number;
  dir: Direction;
  pose: Pose;
  /** Raised by one unit on even walking steps. */
  lift: number;
  walked: number;
}

export interface PrepFrame {
  stage: Stage;
  index: number;
  shown: StageItem[];
  progress: number;
  estimate: string;
  /** The background must be drawn again with `shown`. */
  redraw: boolean;
}

/**
 * The scene's state from frame to frame. `random` (0 ≤ r < 1) picks the notes'
 * glyphs and sideways offsets; `headAbove` is how far above the feet the head
 * is, in scene units.
 */
export class PrepModel {
  readonly stages: Stage[];
  private readonly items: StageItem[];
  walker: Walker = {...START_SPOT, pose: "stand", lift: 0, walked: 0};
  puffs: Puff[] = [];
  notes: Note[] = [];
  private last = -1;
  private stageIndex = -1;
  private shownCount = -1;
  private lastNote = -Infinity;
  private noteCount = 0;
  private first = true;

  constructor(
    layout: readonly unknown[],
    rows: Catalogue,
    isPublic: boolean,
    private readonly sound: Pick<OpeningSound, "door" | "lights" | "ready" | "thud" | "pop" | "tune">,
    private readonly random: () => number = Math.random,
    private readonly headAbove = 30,
  ) {
    this.stages = prepStages(layout, rows, isPublic);
    this.items = this.stages.flatMap((s) => s.items);
  }

  /** Advances to `t` seconds since the opening began. */
  step(tIn: number): PrepFrame {
    const t = Math.max(0, tIn);
    if (t < this.last) this.reset();
    const first = this.first;
    this.first = false;
    const dt = first ? 0 : t - this.last;
    this.last = t;

    const index = stageAt(this.stages, t);
    const stage = this.stages[index]!;
    if (index !== this.stageIndex) {
      this.stageIndex = index;
      this.lastNote = -Infinity;
      if (!first || t < 1) {
        if (stage.key === "door") this.sound.door();
        else if (stage.key === "lights") this.sound.lights();
        else if (stage.key === "wait") this.sound.ready();
      }
    }

    const shown = this.items.filter((item) => item.when <= t);
    const redraw = shown.length !== this.shownCount;
    if (redraw) {
      if (!first) {
        // Placements appear in time order: the new ones follow those shown before.
        shown.slice(Math.max(0, this.shownCount)).forEach((item, n) => {
          const at = footprint(item.row, item.x, item.y).draw;
          this.puffs.push({x: at.x * TILE + item.row.sw / 2, y: at.y * TILE + item.row.sh / 2, born: t});
          if (item.row.layer === "rug") this.sound.thud();
          else this.sound.pop(n);
        });
      }
      this.shownCount = shown.length;
    }

    const target = stageTarget(stage, t);
    if (first) this.walker = {x: target.x, y: target.y, dir: target.dir, pose: "stand", lift: 0, walked: 0};
    else this.walk(target, dt >= 0 && dt <= 1 ? dt : 0);

    if (stage.key === "tune" && t - this.lastNote > NOTE_EVERY) {
      this.lastNote = t;
      this.sound.tune(this.noteCount++);
      const glyph = this.random() < 0.5 ? "♪" : "♫";
      const off = (this.random() * 2 - 1) * 8;
      this.notes.push({glyph, x: this.walker.x * TILE + off, y: this.walker.y * TILE - this.headAbove, born: t});
    }
    this.puffs = this.puffs.filter((p) => t - p.born < PUFF_LIFE);
    this.notes = this.notes.filter((n) => t - n.born < NOTE_LIFE);
    return {stage, index, shown, progress: prepProgress(t), estimate: prepEstimate(t), redraw};
  }

  private reset(): void {
    this.first = true;
    this.stageIndex = -1;
    this.shownCount = -1;
    this.puffs = [];
    this.notes = [];
    this.lastNote = -Infinity;
  }

  private walk(target: Spot, dt: number): void {
    const w = this.walker;
    const dx = target.x - w.x;
    const dy = target.y - w.y;
    const far = Math.hypot(dx, dy);
    if (far <= 0.05) {
      w.dir = target.dir;
      w.pose = "stand";
      w.lift = 0;
      return;
    }
    const go = Math.min(far, WALK_SPEED * dt);
    w.x += (dx / far) * go;
    w.y += (dy / far) * go;
    w.walked += dt;
    w.dir = Math.abs(dx) >= Math.abs(dy) ? (dx < 0 ? "left" : "right") : dy < 0 ? "up" : "down";
    const n = Math.floor(w.walked / STEP_TIME);
    w.pose = WALK[n % 4]!;
    w.lift = n % 2 === 0 ? 1 : 0;
  }
}

/** A puff `age` seconds old: six dots on a growing circle, fading. */
export function puffDots(p: Puff, t: number): {x: number; y: number; colour: string}[] {
  const a = Math.min(1, Math.max(0, (t - p.born) / PUFF_LIFE));
  const r = 6 + 10 * a;
  return Array.from({length: 6}, (_, i) => ({
    x: p.x + r * Math.cos((i * Math.PI) / 3) - 2,
    y: p.y + r * Math.sin((i * Math.PI) / 3) - 2,
    colour: `rgba(255,250,235,${(1 - a).toFixed(3)})`,
  }));
}

/** The darkness over the room: before the lights stage with the door's beam, then the flicker. */
export function maskAt(stages: readonly Stage[], t: number): {alpha: number; beam: number} | null {
  const lights = stages.find((s) => s.key === "lights")!;
  if (t < lights.start) return {alpha: 1, beam: Math.min(1, t / 4)};
  const e = t - lights.start;
  const alpha = e < 0.3 ? 1 : e < 0.5 ? 0.15 : e < 0.8 ? 0.95 : e < 1 ? 0.2 : e < 1.25 ? 0.9 : 0;
  return alpha === 0 ? null : {alpha, beam: 0};
}

export function notePlace(n: Note, t: number): {x: number; y: number; colour: string} {
  const f = Math.min(1, (t - n.born) / NOTE_LIFE);
  return {x: n.x + 4 * Math.sin(6 * f), y: n.y - 30 * f, colour: `rgba(255,224,102,${(1 - f).toFixed(3)})`};
}

export function speechAt(stage: Stage, t: number): string {
  return stage.say !== "" && t - stage.start < SAY_FOR ? stage.say : "";
}
