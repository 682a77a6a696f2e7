// The four built-in characters, drawn from the manifests' geometry: each cell
// holds one pose with its soles on the anchor row and its body as tall as the
// manifest's body height. Figures are laid out in body units (0 at the top of
// the head or hat, 100 at the soles, x from the anchor), so one description
// serves every cell size.
import {Raster} from "../../src/gfx/raster";
import type {CharacterManifest, PackDirection} from "../../src/packs/manifest";
import {Cell} from "./paint";

type View = "front" | "side" | "back";
type Pose = {role: "idle" | "walk" | "play"; phase: number; of: number};
type Instrument = "guitar" | "bass" | "blade";

interface Style {
  outline: string;
  /** Outline width in sheet dots. */
  line: number;
  skin: string;
  hair: string;
  shirt: string;
  shirtDark: string;
  pants: string;
  shoes: string;
  eyes: string;
  /** Top of the head below the figure's top, in body units (room for the hat). */
  headTop: number;
  hat(p: Painter, view: View, headY: number): void;
  instrument: Instrument;
  body: string;
  bodyDark: string;
  neck: string;
  /** Eyes drawn over the hat (the shadow's hood). */
  glowingEyes?: boolean;
  /** Sunglasses instead of eyes. */
  shades?: boolean;
}

class Painter {
  constructor(
    readonly cell: Cell,
    private readonly ax: number,
    private readonly top: number,
    private readonly u: number,
  ) {}
  X(x: number): number {
    return this.ax + x * this.u;
  }
  Y(y: number): number {
    return this.top + y * this.u;
  }
  ellipse(x: number, y: number, rx: number, ry: number, c: string): void {
    this.cell.ellipse(this.X(x), this.Y(y), rx * this.u, ry * this.u, c);
  }
  stroke(x0: number, y0: number, x1: number, y1: number, r: number, c: string): void {
    this.cell.stroke(this.X(x0), this.Y(y0), this.X(x1), this.Y(y1), Math.max(0.8, r * this.u), c);
  }
  polygon(points: Array<[number, number]>, c: string): void {
    this.cell.polygon(points.map(([x, y]) => [this.X(x), this.Y(y)] as const), c);
  }
}

const STYLES: Record<string, Style> = {
  shadow: {
    outline: "#050508",
    line: 5,
    skin: "#1c1c26",
    hair: "#14141c",
    shirt: "#24242f",
    shirtDark: "#191922",
    pants: "#1a1a23",
    shoes: "#101016",
    eyes: "#e84a4a",
    glowingEyes: true,
    headTop: 1,
    hat(p, view, headY) {
      // a hood falling to the shoulders
      p.polygon([[-17, headY + 6], [0, headY - 17], [17, headY + 6], [19, headY + 24], [-19, headY + 24]], "#181820");
      if (view === "side") p.polygon([[0, headY - 17], [12, headY - 10], [8, headY + 2]], "#181820");
    },
    instrument: "blade",
    body: "#c8ccd8",
    bodyDark: "#8a90a0",
    neck: "#3a2a20",
  },
  "tophat-guitarist": {
    outline: "#15110f",
    line: 2,
    skin: "#f0c8a0",
    hair: "#4a2e1c",
    shirt: "#8c2f2f",
    shirtDark: "#6a2020",
    pants: "#2c2c3a",
    shoes: "#1c1414",
    eyes: "#201818",
    headTop: 14,
    hat(p, _view, headY) {
      p.ellipse(0, headY - 9, 20, 4, "#1e1e24");
      p.polygon([[-12, headY - 10], [-12, headY - 30], [12, headY - 30], [12, headY - 10]], "#26262e");
      p.polygon([[-12, headY - 15], [12, headY - 15], [12, headY - 12], [-12, headY - 12]], "#b03a3a");
    },
    instrument: "guitar",
    body: "#d2873a",
    bodyDark: "#8a4e1c",
    neck: "#5a3a22",
  },
  "blues-guitarist": {
    outline: "#101418",
    line: 2,
    skin: "#b98a62",
    hair: "#241a14",
    shirt: "#2f5d9c",
    shirtDark: "#22467a",
    pants: "#3a3530",
    shoes: "#2a1a10",
    eyes: "#1a1a1a",
    headTop: 3,
    shades: true,
    hat(p, view, headY) {
      p.ellipse(0, headY - 8, view === "side" ? 19 : 18, 3.5, "#5a4632");
      p.polygon([[-11, headY - 8], [-9, headY - 19], [9, headY - 19], [11, headY - 8]], "#6e563c");
      p.polygon([[-11, headY - 11], [11, headY - 11], [11, headY - 8], [-11, headY - 8]], "#2a2018");
    },
    instrument: "guitar",
    body: "#b8321e",
    bodyDark: "#2a1410",
    neck: "#4a3020",
  },
  "beanie-bassist": {
    outline: "#121614",
    line: 2,
    skin: "#f2d0b0",
    hair: "#7a4a22",
    shirt: "#7c8288",
    shirtDark: "#5e646a",
    pants: "#34465e",
    shoes: "#e8e8e0",
    eyes: "#202020",
    headTop: 3.5,
    hat(p, _view, headY) {
      p.ellipse(0, headY - 4, 15.5, 12, "#3e8a4e");
      p.polygon([[-16, headY - 3], [16, headY - 3], [16, headY + 1], [-16, headY + 1]], "#2e6a3a");
      p.ellipse(0, headY - 16, 3.5, 3.5, "#2e6a3a");
    },
    instrument: "bass",
    body: "#3a3a44",
    bodyDark: "#1c1c22",
    neck: "#6a4a2a",
  },
};

/** Which role and phase each column shows, from the manifest's actions. */
export function columnPoses(m: CharacterManifest): Pose[] {
  const poses: Pose[] = Array.from({length: m.columns}, () => ({role: "idle", phase: 0, of: 1}));
  const seen = new Set<number>(m.actions[m.roles.idle]!.frames);
  for (const role of ["walk", "play"] as const) {
    const columns = [...new Set(m.actions[m.roles[role]]!.frames)].filter((c) => !seen.has(c));
    columns.forEach((c, i) => (poses[c] = {role, phase: i, of: columns.length}));
    for (const c of columns) seen.add(c);
  }
  return poses;
}

function drawFigure(p: Painter, s: Style, view: View, pose: Pose): void {
  const walking = pose.role === "walk";
  const playing = pose.role === "play";
  const angle = (2 * Math.PI * (pose.phase + 0.5)) / pose.of;
  const swing = walking ? Math.sin(angle) : 0;
  const lift = walking ? Math.max(0, Math.cos(angle)) : 0;
  const bob = walking ? Math.abs(Math.cos(angle)) * 1.5 : playing ? (pose.phase % 2) * 1.2 : 0;
  const headY = s.headTop + 16 + bob;
  const shoulderY = headY + 19;
  const hipY = 66 + bob * 0.5;

  // legs: the front view lifts one foot, the side view strides
  const legs: Array<[number, number]> = view === "side" ? [[-9 * swing, 0], [9 * swing, 0]] : [[-6, lift * 4], [6, (walking ? Math.max(0, -Math.cos(angle)) : 0) * 4]];
  for (const [fx, up] of legs) {
    const hx = view === "side" ? 0 : fx * 0.8;
    p.stroke(hx, hipY, fx, 93 - up, 5, s.pants);
    p.ellipse(fx + (view === "side" ? -3 : 0), 96.5 - up, view === "side" ? 7 : 5.5, 3.5, s.shoes);
  }
  // torso
  p.polygon([[-13, shoulderY - 2], [13, shoulderY - 2], [11, hipY + 2], [-11, hipY + 2]], view === "back" ? s.shirtDark : s.shirt);
  if (view !== "back") p.polygon([[-3, shoulderY - 2], [3, shoulderY - 2], [0, shoulderY + 6]], s.shirtDark);

  // head
  p.ellipse(0, headY, 14, 15, view === "back" ? s.hair : s.skin);
  if (view === "front") {
    p.polygon([[-14, headY - 2], [-12, headY - 12], [12, headY - 12], [14, headY - 2], [10, headY - 7], [-10, headY - 7]], s.hair);
    if (s.shades) p.polygon([[-10, headY + 1], [10, headY + 1], [9, headY + 5], [-9, headY + 5]], "#101010");
    else {
      p.ellipse(-5, headY + 3, 2, 2.6, s.eyes);
      p.ellipse(5, headY + 3, 2, 2.6, s.eyes);
    }
  } else if (view === "side") {
    p.polygon([[-6, headY - 13], [14, headY - 8], [14, headY + 8], [6, headY + 2], [-2, headY - 6]], s.hair);
    if (s.shades) p.polygon([[-14, headY + 1], [-4, headY + 1], [-4, headY + 5], [-13, headY + 5]], "#101010");
    else p.ellipse(-8, headY + 3, 1.8, 2.6, s.eyes);
  }
  s.hat(p, view, headY);
  if (s.glowingEyes && view !== "back") {
    // the shadow's eyes shine out of the hood
    for (const x of view === "front" ? [-5, 5] : [-8]) p.ellipse(x, headY + 3, 2.4, 1.6, s.eyes);
  }

  drawArmsAndInstrument(p, s, view, pose, shoulderY, hipY, swing);
}

function drawArmsAndInstrument(p: Painter, s: Style, view: View, pose: Pose, shoulderY: number, hipY: number, swing: number): void {
  const arm = (x0: number, x1: number, y1: number) => {
    p.stroke(x0, shoulderY + 2, x1, y1, 3.5, s.shirt);
    p.ellipse(x1, y1, 3.5, 3.5, s.skin);
  };
  const playing = pose.role === "play";
  const strum = playing ? Math.sin((2 * Math.PI * pose.phase) / pose.of) * 4 : 0;

  if (s.instrument === "blade") {
    // the swing: raised, across, follow-through
    const swingPoses: Array<[number, number, number, number]> = [
      [15, shoulderY - 14, 22, shoulderY - 36],
      [-8, shoulderY + 10, -36, shoulderY + 8],
      [-12, hipY + 4, -26, hipY + 22],
    ];
    const [hx, hy, bx, by] = playing ? swingPoses[pose.phase % 3]! : [15 - 4 * swing, hipY - 2, 22 - 4 * swing, hipY + 16];
    // Seen from the side the blade hangs forward, and the swing comes from behind the head forward.
    const mirror = view === "side" && !playing ? -1 : 1;
    if (view !== "side") arm(-14, -15 + 4 * swing, hipY - 3);
    p.stroke(mirror * hx, hy, mirror * bx, by, 1.6, s.body);
    p.stroke(mirror * hx, hy, mirror * (hx + (bx - hx) * 0.2), hy + (by - hy) * 0.2, 2, s.neck);
    arm(mirror * 13, mirror * hx, hy);
    return;
  }

  const bass = s.instrument === "bass";
  const reach = bass ? 34 : 27;
  if (view === "back") {
    // the neck shows past the shoulder, the strap across the back
    p.stroke(-12, shoulderY, 11, hipY - 2, 1.5, "#3a2a1a");
    p.stroke(10, hipY - 8, 10 + reach * 0.75, hipY - 8 - reach * 0.45, 2, s.neck);
    arm(-13, -15 + 3 * swing, hipY - 2);
    arm(13, 15 - 3 * swing, hipY - 2);
    return;
  }
  if (view === "side") {
    arm(4, 4 + 4 * swing, hipY - 4);
    p.ellipse(-9, hipY - 6, 5, bass ? 11 : 9.5, s.body);
    p.stroke(-10, hipY - 10, -10 - reach, hipY - 12 - reach * 0.3, 2, s.neck);
    p.ellipse(-10 - reach, hipY - 12 - reach * 0.3, 3, 2.5, s.bodyDark);
    arm(-4, playing ? -14 - reach * 0.7 : -12, playing ? hipY - 10 - reach * 0.2 : hipY - 5 + strum);
    if (playing) arm(6, -9, hipY - 8 + strum);
    return;
  }
  // front: the body across the hips, the neck up to the player's left
  const bodyX = -3;
  const bodyY = hipY - 6;
  p.ellipse(bodyX, bodyY, bass ? 11 : 12, bass ? 11 : 9.5, s.body);
  p.ellipse(bodyX + 1, bodyY - 1, 3.5, 3.5, s.bodyDark);
  const nx = bodyX + reach;
  const ny = bodyY - reach * 0.55;
  p.stroke(bodyX + 4, bodyY - 2, nx, ny, 2, s.neck);
  p.polygon([[nx - 1, ny - 3], [nx + 5, ny - 5], [nx + 6, ny - 1], [nx + 1, ny + 2]], s.bodyDark);
  arm(13, nx - 7, ny + 4 + (playing ? (pose.phase % 2) * 1.5 : 0));
  arm(-13, bodyX - 2, bodyY + strum);
}

const VIEW: Record<PackDirection, View> = {down: "front", left: "side", up: "back", right: "side"};

/** The pack's whole sheet: one row per direction, one cell per column; "right" mirrors "left". */
export function drawSheet(m: CharacterManifest): Raster {
  const style = STYLES[m.id];
  if (!style) throw new Error(`no drawing for the character "${m.id}"`);
  const [w, h] = m.cell;
  const sheet = new Raster(w * m.columns, h * m.directions.length);
  const poses = columnPoses(m);
  m.directions.forEach((direction, row) => {
    const [ax, ay] = m.anchors[row]!;
    const line = style.line;
    // soles on the row just above the anchor, the outline included; "right"
    // is the side view drawn in its own row's geometry, then mirrored
    const top = ay - m.bodyHeights[row]! + line;
    const u = (m.bodyHeights[row]! - 2 * line) / 100;
    for (let column = 0; column < m.columns; column++) {
      const cell = new Cell(w, h);
      const right = direction === "right";
      drawFigure(new Painter(cell, right ? w - 1 - ax : ax, top, u), style, VIEW[direction], poses[column]!);
      cell.outline(line, style.outline);
      cell.raster.copyTo(sheet, column * w, row * h, {mirror: right});
    }
  });
  return sheet;
}
