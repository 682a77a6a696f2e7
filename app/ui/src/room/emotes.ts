import type {Character} from "../world/character";

// The three short cheers a member can show over his character: the kinds
// with their keys, durations and pose sequences, who may send one and how
// often, the filter on the other members' emotes, and where the bubble goes.
// Everything here is plain data and functions of it; the drawing is
// emotes_draw.ts, the page's wiring emotes_area.ts.

export type EmoteKind = "stick" | "clap" | "whistle";
export type EmoteFrom = "key" | "button";

export interface EmoteRow {
  readonly kind: EmoteKind;
  readonly label: string;
  readonly key: string;
  readonly durationMs: number;
  /** The pose shown throughout under reduced motion. */
  readonly still: number;
  readonly stepMs: number;
  /** Pose columns, one per step, played round until the emote ends. */
  readonly poses: readonly number[];
  /** The sheet's row of its poses. */
  readonly row: number;
}

export const EMOTES: readonly EmoteRow[] = [
  {kind: "stick", label: "螢光棒", key: "1", durationMs: 5000, still: 3, stepMs: 60, poses: [0, 0, 1, 2, 3, 4, 5, 6, 7], row: 0},
  {kind: "clap", label: "拍手", key: "2", durationMs: 2000, still: 2, stepMs: 60, poses: [0, 0, 1, 2, 1], row: 1},
  {kind: "whistle", label: "口哨", key: "3", durationMs: 2000, still: 2, stepMs: 120, poses: [0, 1, 2, 3, 3], row: 2},
];

export const EMOTE_LOG_TAG = "表情";
/** One emote a second from this member: a held-down habit of pressing must not flood the room. */
export const SEND_GAP_MS = 1000;
/** The usage report hears of each kind at most this often. */
export const REPORT_GAP_MS = 30_000;

const BY_KIND = new Map<string, EmoteRow>(EMOTES.map((row) => [row.kind, row]));

/** The row of a kind; null for anything else (another member's engine may be newer than this page). */
export function emoteRow(kind: unknown): EmoteRow | null {
  return typeof kind === "string" ? (BY_KIND.get(kind) ?? null) : null;
}

const KEY_CODES: Readonly<Record<string, EmoteKind>> = {
  Digit1: "stick",
  Numpad1: "stick",
  Digit2: "clap",
  Numpad2: "clap",
  Digit3: "whistle",
  Numpad3: "whistle",
};

/** What the key handler reads of a key-down. */
export type EmoteKeyEvent = Pick<KeyboardEvent, "code" | "repeat" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey" | "isComposing" | "keyCode">;

/** What else on the page takes a digit key first, asked only for a digit that would pick an emote. */
export interface EmoteKeyGuards {
  /** The focus is in an input, select, text area or editable element. */
  typing(): boolean;
  /** A room dialog or a device panel is open. */
  dialogOpen(): boolean;
  /** A mixer menu or pop-up is open. */
  mixerOpen(): boolean;
  hallDialogOpen(): boolean;
}

// An input method marks its composing keys with isComposing, or (WebKit) only
// with the legacy key code.
const COMPOSING_KEY_CODE = 229;

/** The kind a key-down picks, or null when the key belongs to someone else. */
export function emoteForKey(event: EmoteKeyEvent, guards: EmoteKeyGuards): EmoteKind | null {
  const kind = Object.hasOwn(KEY_CODES, event.code) ? KEY_CODES[event.code]! : null;
  if (kind === null || event.repeat) return null;
  if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return null;
  if (event.isComposing || event.keyCode === COMPOSING_KEY_CODE) return null;
  if (guards.typing() || guards.dialogOpen() || guards.mixerOpen() || guards.hallDialogOpen()) return null;
  return kind;
}

// ---- the poses and the bubble's opening ------------------------------------

/** The pose column `elapsed` ms into an emote. */
export function poseAt(row: EmoteRow, elapsed: number, reduced: boolean): number {
  if (reduced) return row.still;
  const step = Math.max(0, Math.floor(elapsed / row.stepMs));
  return row.poses[step % row.poses.length]!;
}

export type BubbleStage = "small" | "middle" | "full";

/** Bubble heights by stage, in sprite units. */
export const STAGE_HEIGHT: Readonly<Record<BubbleStage, number>> = {small: 7, middle: 13, full: 18};
/** The tail keeps this far from the bubble's sides, by stage (a small bubble is narrow at its ends). */
export const STAGE_MARGIN: Readonly<Record<BubbleStage, number>> = {small: 8, middle: 3, full: 0};
const MIDDLE_FROM_MS = 45;
const FULL_FROM_MS = 105;

/** The bubble opens over its first 105 ms and closes over its last: s is the nearer end. */
export function bubbleStage(elapsed: number, remaining: number, reduced: boolean): BubbleStage {
  const s = Math.min(elapsed, remaining);
  if (reduced || s >= FULL_FROM_MS) return "full";
  return s >= MIDDLE_FROM_MS ? "middle" : "small";
}

export type TailVariant = "straight" | "right" | "left";

/** Tail art: 7 × 4 units. */
export const TAIL_W = 7;
export const TAIL_H = 4;
/** The left-leaning tail's art starts this far left of its column. */
export const LEFT_TAIL_SHIFT = 2;

/** Where the tail sits along the bubble (column `m`) and which way it leans to reach the head at `tailX`. */
export function tailFor(stage: BubbleStage, tailX: number): {m: number; variant: TailVariant} {
  const margin = STAGE_MARGIN[stage];
  const m = Math.max(margin + 3, Math.min(BOX_W - margin - 8, tailX));
  return {m, variant: tailX > m ? "right" : tailX < m ? "left" : "straight"};
}

// ---- placement ---------------------------------------------------------------

/** The emote box, in sprite units: an 18-unit bubble and a 4-unit tail overlapping by one. */
export const BOX_W = 27;
export const BOX_H = 21;
export const BUBBLE_H = 18;
const OFFSETS = [0, 18, -18, 27, -27];

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Where a character stands on the canvas, in the frame's own units. */
export interface EmoteGeometry {
  /** Canvas units per sprite unit. */
  scale: number;
  width: number;
  height: number;
  /** The head's centre. */
  x: number;
  /** The top of what stands over the character (its head, and the name over it). */
  above: number;
  footY: number;
}

export interface Placement extends Box {
  /** The bubble hangs under the feet, its tail pointing up. */
  below: boolean;
  /** The head's column in the box, less the tail's tip offset. */
  tailX: number;
}

function overlaps(a: Box, b: Box, margin: number): boolean {
  return a.x - margin < b.x + b.w && b.x < a.x + a.w + margin && a.y - margin < b.y + b.h && b.y < a.y + a.h + margin;
}

/**
 * The box for a character's emote: over the head (over the highest obstacle
 * when the head's own spot is covered), then under the feet; straight, then
 * 18 and 27 units to either side. The first spot clear of the obstacles and
 * of the emotes already drawn wins; when every clear spot is taken the first
 * clear one is shared; with none clear nothing is drawn.
 */
export function placeEmote(g: EmoteGeometry, obstacles: readonly Box[], taken: readonly Box[]): Placement | null {
  const u = g.scale;
  const w = BOX_W * u;
  const h = BOX_H * u;
  const lastX = Math.floor((g.width - u - w) / u) * u;
  const centred = Math.max(u, Math.min(lastX, Math.round((g.x - w / 2) / u) * u));
  const row = (top: number, below: boolean): Placement[] =>
    OFFSETS.map((offset) => {
      const x = centred + offset * u;
      return {x, y: top, w, h, below, tailX: Math.round((g.x - x) / u) - 2};
    });
  const rowOver = (y: number): number => Math.floor(y / u) * u - h - u;
  const candidates = row(rowOver(g.above), false);
  const first = candidates[0]!;
  const covering = obstacles.filter((o) => overlaps(first, o, u));
  if (covering.length > 0) candidates.push(...row(rowOver(Math.min(...covering.map((o) => o.y))), false));
  candidates.push(...row(Math.ceil(g.footY / u) * u + u, true));
  const kept = candidates.filter(
    (c) => c.x >= u && c.y >= u && c.x + c.w <= g.width - u && c.y + c.h <= g.height - u && !obstacles.some((o) => overlaps(c, o, u)),
  );
  return kept.find((c) => !taken.some((t) => overlaps(c, t, u))) ?? kept[0] ?? null;
}

// ---- sending and hearing -------------------------------------------------------

export interface EmoteDeps {
  now(): number;
  /** The room scene is the page's screen. */
  inStudio(): boolean;
  /** The user's own character, when the world has one. */
  ownCharacter(): Character | null;
  /** The user is hidden in the room (a game master looking in unseen). */
  hidden(): boolean;
  ownId(): number | null;
  /** The character of another member, when the world shows one. */
  memberCharacter(id: number): Character | null;
  /** The engine is there to pass it on (not the prototype). */
  engine(): boolean;
  send(kind: EmoteKind): Promise<unknown>;
  /** The user's seat, for the usage report. */
  seat(): string;
  report(name: string, params: Record<string, unknown>): void;
  logError(tag: string, error: unknown): void;
}

export class Emotes {
  private lastSent: number | null = null;
  private readonly reported = new Map<EmoteKind, number>();

  constructor(private readonly deps: EmoteDeps) {}

  /** Whether the user could emote now (the buttons' lock follows this too). */
  allowed(): boolean {
    const {deps} = this;
    return deps.inStudio() && deps.ownCharacter() !== null && !deps.hidden();
  }

  /**
   * Starts `kind` on the own character at once and sends it to the room;
   * false when it may not, or when the last one is under a second old. The
   * own emote stays even when the engine refuses it (the failure is logged).
   */
  sendEmote(kind: EmoteKind, from: EmoteFrom): boolean {
    const {deps} = this;
    const own = deps.ownCharacter();
    if (!deps.inStudio() || own === null || deps.hidden() || emoteRow(kind) === null) return false;
    const now = deps.now();
    if (this.lastSent !== null && now - this.lastSent < SEND_GAP_MS) return false;
    this.lastSent = now;
    own.emote = {kind, start: now};
    if (!deps.engine()) return true;
    const seat = deps.seat();
    deps.send(kind).then(
      () => {
        const at = deps.now();
        const last = this.reported.get(kind);
        if (last !== undefined && at - last < REPORT_GAP_MS) return;
        this.reported.set(kind, at);
        deps.report("room_emote", {kind, seat, from});
      },
      (error: unknown) => deps.logError(EMOTE_LOG_TAG, error),
    );
    return true;
  }

  /**
   * Another member's emote from the engine. Its data is an object with the
   * member's `id` and the `kind`; the engine may pass null data, which is
   * ignored like data without an id, as is anything else that is not an
   * object: a listener must never throw.
   */
  onEmoteEvent(data: unknown): void {
    const {deps} = this;
    if (!deps.inStudio() || typeof data !== "object" || data === null || Array.isArray(data)) return;
    const {id, kind} = data as {id?: unknown; kind?: unknown};
    if (typeof id !== "number" || !Number.isInteger(id) || id === deps.ownId()) return;
    const row = emoteRow(kind);
    if (row === null) return;
    const character = deps.memberCharacter(id);
    if (character) character.emote = {kind: row.kind, start: deps.now()};
  }
}
