// The paper doll's letter grid: the body with its clothes, the head, the eyes
// and the low-resolution hair stamped into 28 × 38 cells, then shaded dot by
// dot into colours. Pure: no canvas here.
import {CLOTH_COLOURS, EYE_COLOURS, HAIR_COLOURS, OUTLINE_COLOUR, SKIN_TONES, ACCESSORY_COLOURS, type Look} from "../look/look";
import type {DollArt, HairArt, PerView} from "./art_types";
import {luminance, mixColour, redOf, tone, toneRamp, type ToneRamp} from "./colour";
import {
  BODIES,
  BODY_AT,
  BOTTOMS,
  EAR,
  EAR_AT,
  EYES_AT,
  EYE_SHAPE_ART,
  FIGURE_H,
  FIGURE_W,
  HAIR_AT,
  HEADS,
  HEAD_AT,
  SHOES,
  TOPS,
  type Direction,
  type Pose,
  type View,
} from "./templates";

export type Letters = Array<Array<string | null>>;
export type Colours = Array<Array<string | null>>;

export const MAGENTA = "#ff00ff";
const WHITE_COLOURS: readonly [string, string] = ["#f4f0f2", "#c9c3d0"];

/** Five tones light → dark per hair colour, for recolouring hair art. */
export const HAIR_RAMPS: Readonly<Record<string, readonly string[]>> = {
  brown: ["#e1c4a4", "#bea184", "#9b7b61", "#795c48", "#574235"],
  black: ["#9a9290", "#756d6c", "#514a4b", "#383335", "#272427"],
  red: ["#e6bba8", "#c38b77", "#a36555", "#7e4d42", "#583a33"],
  blue: ["#c5d0da", "#9aaeba", "#738b9e", "#52687d", "#3a4b60"],
  green: ["#d1d2b9", "#adb49a", "#899778", "#65745a", "#485442"],
  purple: ["#ded0e4", "#b7a3bf", "#917b9b", "#6f5b79", "#51445b"],
  gold: ["#fff0cd", "#e4cba1", "#c5a577", "#a0855f", "#796449"],
  grey: ["#f5ecd9", "#d5c9b8", "#b9ac9a", "#998b7b", "#776b60"],
  pink: ["#f2d4d9", "#d8b1bd", "#bb8f9f", "#966c80", "#725363"],
  white: ["#fffaf0", "#e8e0d4", "#cec4b8", "#ada195", "#8b8077"],
  slate: ["#c0c1bc", "#9b9f9b", "#777e7c", "#596260", "#404947"],
  ashgold: ["#eee4cd", "#cfc2a5", "#b0a387", "#90826a", "#6e6352"],
  coal: ["#b5a8ad", "#908089", "#6c5b67", "#4c3f4c", "#352d38"],
};

export function viewOf(direction: Direction): View {
  return direction === "down" ? "front" : direction === "up" ? "back" : "side";
}

const grid = (w: number, h: number): Letters => Array.from({length: h}, () => new Array<string | null>(w).fill(null));

function stamp(target: Letters, rows: readonly string[], x: number, y: number): void {
  rows.forEach((row, dy) => {
    Array.from(row).forEach((ch, dx) => {
      if (ch === ".") return;
      const line = target[y + dy];
      if (line && x + dx >= 0 && x + dx < line.length) line[x + dx] = ch;
    });
  });
}

const mirrorRow = (row: string): string => Array.from(row).reverse().join("");

/** The body template of a view and pose (front walkB is walk mirrored; the back uses the front's). */
export function bodyTemplate(view: View, pose: Pose): readonly string[] {
  if (view === "side") return BODIES.side[pose];
  if (pose === "stand") return BODIES.front.stand;
  return pose === "walkA" ? BODIES.front.walk : BODIES.front.walk.map(mirrorRow);
}

/** The body's digits turned into the clothes' letters, then the style details painted over. */
export function resolveBody(template: readonly string[], view: View, look: Look, pose: Pose): string[] {
  const top = TOPS[look.topStyle ?? ""] ?? TOPS.tee!;
  const bottom = BOTTOMS[look.bottomStyle ?? ""] ?? BOTTOMS.pants!;
  const shoes = SHOES[look.shoeStyle ?? ""] ?? SHOES.sneaker!;
  const map: Record<string, string> = {S: "S", ...top.parts, ...bottom.parts, ...shoes.parts};
  // Boots go over bare shins only: long trousers keep their legs.
  if (look.shoeStyle === "boots" && bottom.parts[6] !== "S") map[6] = bottom.parts[6]!;
  const rows = template.map((row) => Array.from(row).map((ch) => (/[0-9]/.test(ch) ? (map[ch] ?? ".") : ch)));
  for (const [style, fillsEmpty] of [[top, false], [bottom, look.bottomStyle === "skirt" || look.bottomStyle === "wide"]] as const) {
    if (style.standOnly && pose !== "stand") continue;
    const detail = style.detail?.[view];
    if (!detail) continue;
    for (const [rowText, runs] of Object.entries(detail)) {
      const row = rows[Number(rowText)];
      if (!row) continue;
      for (const [from, to, letter] of runs) {
        for (let x = from; x <= to; x++) if (x < row.length && (fillsEmpty || row[x] !== ".")) row[x] = letter;
      }
    }
  }
  return rows.map((r) => r.join(""));
}

const HAIR_LIKE = /^[HLhCc1-5]$/;
const isHairLike = (ch: string | null | undefined): boolean => ch != null && HAIR_LIKE.test(ch);

// ---- the art's derived templates ---------------------------------------------

const DEFAULT_SYMBOLS = "0123456789ABCDEFGHIJKLMNOPQRSTUV";

/** A symbol's palette index: its place in the art's alphabet, or in the long one (U+E000 on). */
export function symbolIndex(symbol: string, symbols?: string): number {
  if (symbols !== undefined) return Array.from(symbols).indexOf(symbol);
  const at = DEFAULT_SYMBOLS.indexOf(symbol);
  if (at >= 0) return at;
  const cp = symbol.codePointAt(0)!;
  return cp >= 0xe000 && cp <= 0xf8ff ? DEFAULT_SYMBOLS.length + (cp - 0xe000) : -1;
}

/** A tone art halved: cell (r, c) from (2r + 1, 2c + 1); the edges empty; "O" is tone 5. */
export function halveToneArt(rows: readonly string[], plain = false): string[] {
  let source = rows.map((r) => Array.from(r));
  if (plain) {
    // A picture rather than tones: its filled rows, columns 8-63, each dot tone 3.
    source = source.filter((r) => r.some((ch) => ch !== ".")).map((r) => r.slice(8, 64).map((ch) => (ch === "." ? "." : "3")));
  }
  const out: string[] = [];
  for (let r = 0; r < Math.ceil(source.length / 2); r++) {
    let line = "";
    for (let c = 0; c < 28; c++) {
      const ch = c === 0 || c === 27 ? "." : (source[2 * r + 1]?.[2 * c + 1] ?? ".");
      line += ch === "O" ? "5" : ch;
    }
    out.push(line);
  }
  return out;
}

export interface HairStyleModel {
  noEar: boolean;
  manualTones: boolean;
  lowRes: PerView<readonly string[]>;
  art: HairArt | null;
}

// ---- the model --------------------------------------------------------------

export interface LookColours {
  skin: readonly [string, string, string];
  hair: readonly [string, string, string];
  eyes: readonly [string, string];
  top: readonly [string, string];
  bottom: readonly [string, string];
  shoes: readonly [string, string];
}

export function lookColours(look: Look): LookColours {
  return {
    skin: SKIN_TONES[look.skin ?? ""]?.colours ?? SKIN_TONES.fair!.colours,
    hair: HAIR_COLOURS[look.hairColor ?? ""] ?? HAIR_COLOURS.brown!,
    eyes: EYE_COLOURS[look.eyes ?? ""] ?? EYE_COLOURS.brown!,
    top: CLOTH_COLOURS[look.top ?? ""] ?? CLOTH_COLOURS.white!,
    bottom: CLOTH_COLOURS[look.bottom ?? ""] ?? CLOTH_COLOURS.denim!,
    shoes: CLOTH_COLOURS[look.shoes ?? ""] ?? CLOTH_COLOURS.black!,
  };
}

export class DollModel {
  readonly styles: Readonly<Record<string, HairStyleModel>>;
  /** Head templates with their eyes erased (the eye shape draws them). */
  private readonly heads: PerView<readonly string[]>;

  constructor(readonly art: DollArt) {
    const styles: Record<string, HairStyleModel> = {};
    for (const [name, tones] of Object.entries(art.tones)) {
      const picture = art.hair[name] ?? null;
      const plain = name === "tealspike";
      const lowRes = {
        front: halveToneArt(plain && picture ? picture.rows.front : tones.front, plain),
        side: halveToneArt(plain && picture ? picture.rows.side : tones.side, plain),
        back: halveToneArt(plain && picture ? picture.rows.back : tones.back, plain),
      };
      styles[name] = {noEar: true, manualTones: true, lowRes, art: picture};
    }
    this.styles = styles;
    const erase = (rows: readonly string[]): string[] => rows.map((r) => r.replace(/[EIW]/g, "S"));
    this.heads = {front: erase(HEADS.front), side: erase(HEADS.side), back: HEADS.back};
  }

  /** Whether the look is drawn with hair art (at double resolution). */
  artFor(look: Look): HairArt | null {
    return look.hair !== undefined ? (this.styles[look.hair]?.art ?? null) : null;
  }

  /** The letter grid before shading (steps 1-8), unmirrored. */
  composeLetters(look: Look, direction: Direction, pose: Pose, bob: number, artMode: boolean): Letters {
    const view = viewOf(direction);
    const cells = grid(FIGURE_W, FIGURE_H);
    stamp(cells, resolveBody(bodyTemplate(view, pose), view, look, pose), BODY_AT.x, BODY_AT.y);
    const art = artMode ? this.artFor(look) : null;
    if (art === null) {
      stamp(cells, this.heads[view], HEAD_AT.x, HEAD_AT.y + bob);
      if (view !== "back") {
        const shape = EYE_SHAPE_ART[look.eyeShape ?? ""] ?? EYE_SHAPE_ART.round!;
        stamp(cells, shape[view], EYES_AT[view].x, EYES_AT[view].y + bob);
      }
      const style = this.styles[look.hair ?? ""] ?? this.styles.bob;
      if (style) stamp(cells, style.lowRes[view], HAIR_AT.x, HAIR_AT.y + bob);
      if (view === "side" && !(style?.noEar ?? false)) {
        stamp(cells, EAR, EAR_AT.x, EAR_AT.y + bob);
        cells[EAR_AT.y + 1 + bob]![EAR_AT.x] = "s";
      }
    }
    for (let y = FIGURE_H - 1; y >= 0; y--) {
      for (let x = 0; x < FIGURE_W; x++) {
        const ch = cells[y]![x];
        if (ch === "H" && !isHairLike(cells[y + 1]?.[x])) cells[y]![x] = "h";
        else if (ch === "S" && isHairLike(cells[y - 1]?.[x])) cells[y]![x] = "s";
      }
    }
    return cells;
  }

  /** The shaded 28 × 38 colour grid; "right" is "left" mirrored. */
  composeFigure(look: Look, direction: Direction, pose: Pose, bob: number, artMode: boolean): Colours {
    const letters = this.composeLetters(look, direction, pose, bob, artMode);
    const style = this.styles[look.hair ?? ""] ?? this.styles.bob;
    const colours = shadeFigure(letters, look, style?.manualTones ?? true);
    return direction === "right" ? colours.map((row) => row.slice().reverse()) : colours;
  }

  /** The art's own top row, else the first filled row of the plain front standing figure. */
  figureTopRow(look: Look): number {
    const art = this.artFor(look);
    if (art?.topRow !== undefined) return art.topRow;
    const cells = this.composeLetters(look, "down", "stand", 0, false);
    const at = cells.findIndex((row) => row.some((ch) => ch !== null));
    return at < 0 ? 0 : at;
  }

  /** The colour on the wardrobe's hair-colour button for `hairColor` on the look's style. */
  hairSwatch(look: Look, hairColor: string): string {
    const art = this.artFor(look);
    if (art === null) return (HAIR_COLOURS[hairColor] ?? HAIR_COLOURS.brown!)[0];
    const palette = recolourHairArt(art, hairColor).slice().sort((a, b) => luminance(a) - luminance(b));
    return palette[Math.floor((palette.length - 1) / 2)]!;
  }
}

/**
 * The art's palette for a hair colour: its own when the colour is the one it
 * was drawn in (a look without a colour matches an art without one); else
 * each colour's place between the palette's lightest and darkest, laid on the
 * colour's five-tone ramp.
 */
export function recolourHairArt(art: HairArt, hairColor: string | undefined): string[] {
  if (hairColor === art.color) return art.palette.slice();
  const ramp = HAIR_RAMPS[hairColor ?? ""] ?? HAIR_RAMPS.brown!;
  const lums = art.palette.map(luminance);
  const lmin = Math.min(...lums);
  const lmax = Math.max(...lums);
  return lums.map((l) => {
    // One luminance only: the middle of the ramp rather than a division by zero.
    const position = lmax === lmin ? 2 : ((lmax - l) / (lmax - lmin)) * 4;
    const index = Math.min(3, Math.floor(position));
    return mixColour(ramp[index]!, ramp[index + 1]!, position - index);
  });
}

/** The undercoat's colour: 70 % down the palette sorted by red, brightest first. */
export function undercoatColour(palette: readonly string[]): string {
  const sorted = palette.slice().sort((a, b) => redOf(b) - redOf(a));
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.7))]!;
}

// ---- shading ------------------------------------------------------------------

type Group = "hair" | "accessory" | "skin" | "top" | "bottom" | "shoes" | "white" | "face";

function groupOf(ch: string | null | undefined, row: number): Group | null {
  if (ch == null) return null;
  if (/^[HLh1-5]$/.test(ch)) return "hair";
  if (/^[CcR]$/.test(ch)) return "accessory";
  if (/^[SsB]$/.test(ch)) return "skin";
  if (/^[TtU]$/.test(ch)) return "top";
  if (/^[Pp]$/.test(ch)) return "bottom";
  if (/^[Ff]$/.test(ch)) return "shoes";
  if (ch === "w") return row >= 26 ? "white" : "face";
  if (/^[MEIiJW]$/.test(ch)) return "face";
  return null;
}

const STRANDS = [3, 2, 4, 3, 5, 2, 4, 3];

/** Strand class per column (0 first, 1 inner, 2 last; a strand of 2 is 1, 2). */
function strandClasses(width: number): number[] {
  const classes: number[] = [];
  for (let s = 0; classes.length < width; s++) {
    const w = STRANDS[s % STRANDS.length]!;
    for (let i = 0; i < w; i++) classes.push(w === 2 ? (i === 0 ? 1 : 2) : i === 0 ? 0 : i === w - 1 ? 2 : 1);
  }
  return classes.slice(0, width);
}
const CLASSES = strandClasses(FIGURE_W);

/** The letter grid's colours (steps 1-9 of the shading). */
export function shadeFigure(letters: Letters, look: Look, manualTones = true): Colours {
  const c = lookColours(look);
  const ramps: Record<Exclude<Group, "face">, ToneRamp> = {
    hair: toneRamp(c.hair[0], c.hair[1]),
    skin: toneRamp(c.skin[0], c.skin[1]),
    top: toneRamp(c.top[0], c.top[1]),
    bottom: toneRamp(c.bottom[0], c.bottom[1]),
    shoes: toneRamp(c.shoes[0], c.shoes[1]),
    accessory: toneRamp(ACCESSORY_COLOURS[0], ACCESSORY_COLOURS[1]),
    white: toneRamp(WHITE_COLOURS[0], WHITE_COLOURS[1]),
  };
  const [hairBase, hairShade, hairHigh] = c.hair;
  const manual = [
    mixColour(hairHigh, "#fff3d6", 0.12),
    mixColour(hairBase, hairHigh, 0.38),
    hairBase,
    mixColour(hairBase, hairShade, 0.7),
    hairShade,
  ];
  const h = letters.length;
  const w = letters[0]?.length ?? 0;
  const at = (x: number, y: number): string | null => letters[y]?.[x] ?? null;
  const group = (x: number, y: number): Group | null => groupOf(at(x, y), y);

  // Hair geometry.
  const first = new Array<number>(w).fill(-1);
  const last = new Array<number>(w).fill(-1);
  let firstCol = -1;
  let lastCol = -1;
  for (let x = 0; x < w; x++) {
    for (let y = 0; y < h; y++) {
      if (group(x, y) !== "hair") continue;
      if (first[x] === -1) first[x] = y;
      last[x] = y;
      if (firstCol === -1) firstCol = x;
      lastCol = x;
    }
  }
  const centre = firstCol === -1 ? 14 : (firstCol + lastCol) / 2;
  const half = firstCol === -1 ? 10 : (lastCol - firstCol) / 2;

  const out: Colours = letters.map((row) => row.map(() => null));
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const ch = at(x, y);
      if (ch === null) continue;
      const g = group(x, y);
      let colour: string;
      if (g === "hair") colour = hairColour(ch, x, y);
      else if (g === "skin") colour = skinColour(ch, x, y);
      else if (g === "face") colour = faceColour(ch);
      else if (g !== null) colour = clothColour(ch, g, x, y);
      else colour = MAGENTA;
      out[y]![x] = colour;
    }
  }
  // Outline: empty cells beside the figure, from the filled cells before it.
  const order: Array<Exclude<Group, "face">> = ["hair", "accessory", "top", "white", "bottom", "shoes", "skin"];
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (at(x, y) !== null) continue;
      const near = [group(x, y - 1), group(x - 1, y), group(x + 1, y), group(x, y + 1)];
      const chosen = order.find((g) => near.includes(g));
      if (chosen === undefined) continue;
      const ramp = ramps[chosen];
      out[y]![x] = at(x, y + 1) !== null && at(x, y - 1) === null ? mixColour(ramp.base, ramp.sh, 0.35) : mixColour(ramp.sh, ramp.ol, 0.2);
    }
  }
  return out;

  function hairColour(ch: string, x: number, y: number): string {
    if (/[1-5]/.test(ch)) {
      const d = Number(ch);
      return manualTones ? manual[d - 1]! : tone(ramps.hair, d - 1);
    }
    const span = Math.max(1, last[x]! - first[x]!);
    const v = (y - first[x]!) / span;
    const d = Math.abs(x - centre) / Math.max(1, half);
    const cls = CLASSES[x] ?? 1;
    let t = v < 0.2 ? 1 : v < 0.7 ? 2 : 3;
    if (d > 0.78) t += 1;
    if (v > 0.35) t += cls === 1 ? -1 : cls === 2 ? 1 : 0;
    if (v >= 0.14 && v < 0.3 && d < 0.75) t = cls === 1 ? 0 : 1;
    if (ch === "L") t = 0;
    if (ch === "h") t = Math.max(3, t);
    if (cls === 2 && y >= last[x]! - 1 && v > 0.6) t = 4;
    const below = group(x, y + 1);
    if (below === "skin" || below === "face") t = 4;
    return tone(ramps.hair, t);
  }

  function skinColour(ch: string, x: number, y: number): string {
    if (ch === "B") return c.skin[2];
    const above = at(x, y - 1);
    if (above === "M") return "#e07a7a";
    let t = ch === "s" ? 3 : 2;
    if (y < 26) {
      const side = (g: Group | null): boolean => g === "skin" || g === "face";
      if (!side(group(x - 1, y)) || !side(group(x + 1, y))) t = 3;
      if (t === 2 && y >= 12 && y <= 15 && group(x, y - 1) === "skin" && group(x, y - 2) === "skin") t = 1;
    }
    return t === 3 ? mixColour(ramps.skin.base, ramps.skin.sh, 0.6) : tone(ramps.skin, t);
  }

  function faceColour(ch: string): string {
    switch (ch) {
      case "M":
        return "#b5404c";
      case "E":
        return mixColour(hairShade, OUTLINE_COLOUR, 0.6);
      case "I":
        return c.eyes[0];
      case "i":
        return c.eyes[1];
      case "J":
        return mixColour(c.eyes[0], "#ffffff", 0.45);
      case "w":
        return "#f4f0f2";
      case "W":
        return "#ffffff";
      default:
        return MAGENTA;
    }
  }

  function clothColour(ch: string, g: Exclude<Group, "hair" | "skin" | "face">, x: number, y: number): string {
    const ramp = ramps[g];
    if (ch === "U") return tone(ramp, 1);
    if (ch === "R") return tone(ramp, group(x, y + 1) === "accessory" ? 2 : 3);
    let t = /^[tpfc]$/.test(ch) ? 3 : 2;
    const up = group(x, y - 1) === g;
    const right = group(x + 1, y) === g;
    const down = group(x, y + 1) === g;
    if (t === 2 && !up && right) t = 1;
    else if (t === 2 && (!right || !down)) t = 3;
    else if (t === 3 && !right && !down && g !== "white") t = 4;
    return tone(ramp, t);
  }
}

