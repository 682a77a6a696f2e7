// The shape of a scene as the world reads it. The scene table, the decor
// layout and the catalogue fill these in; the world only asks who may stand
// where and which edge cells lead out.

/** Sprite dots per cell: an object's size in dots covers ceil(size / TILE) cells. */
export const TILE = 16;

export type Direction = "up" | "down" | "left" | "right";

export const DIRECTION_VECTORS: Readonly<Record<Direction, readonly [number, number]>> = {
  up: [0, -1],
  down: [0, 1],
  left: [-1, 0],
  right: [1, 0],
};

/** A cell coordinate, or an inclusive range of them. */
export type Span = number | readonly [number, number];

export interface Exit {
  /** The direction the player presses on the exit cell to leave. */
  dir: Direction;
  x: Span;
  y: Span;
}

/** Cells an object blocks, in absolute cells. */
export interface Foot {
  fx: number;
  fy: number;
  fw: number;
  fh: number;
}

/** Cells an object blocks, relative to its anchor cell. */
export interface Solid {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
}

export interface SceneObject {
  /** Anchor cell. */
  x: number;
  y: number;
  /** Size of the picture in sprite dots. */
  sw: number;
  sh: number;
  /** When present, exactly these cells block, wherever the picture reaches. */
  foot?: Foot;
  /** Without a foot: the blocked rectangle, by default the picture's own cells. */
  solid?: Solid;
}

export interface Scene {
  w: number;
  h: number;
  /** Objects that block cells. */
  objects: SceneObject[];
  /** Rugs and the like: drawn under everyone, never in the way. */
  floorObjects: SceneObject[];
  /** The decor layout the object lists were built from; its entries are the decor's. */
  layout: unknown[];
  /** True where nobody may stand whatever is placed there (a room's wall rows). */
  solidGround?: (x: number, y: number, scene: Scene) => boolean;
  exits: Exit[];
}

/** A 16 × 10 scene with nothing in it: the world's scene before the first one loads. */
export function emptyScene(): Scene {
  return {w: 16, h: 10, objects: [], floorObjects: [], layout: [], exits: []};
}

export function spanHas(span: Span, value: number): boolean {
  return typeof span === "number" ? span === value : value >= span[0] && value <= span[1];
}

function inRect(x: number, y: number, left: number, top: number, w: number, h: number): boolean {
  return x >= left && x < left + w && y >= top && y < top + h;
}

export function objectCovers(object: SceneObject, x: number, y: number): boolean {
  const {foot} = object;
  if (foot) return inRect(x, y, foot.fx, foot.fy, foot.fw, foot.fh);
  const solid = object.solid ?? {sx: 0, sy: 0, sw: Math.ceil(object.sw / TILE), sh: Math.ceil(object.sh / TILE)};
  return inRect(x, y, object.x + solid.sx, object.y + solid.sy, solid.sw, solid.sh);
}
