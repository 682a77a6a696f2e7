import {TILE, type SceneObject} from "./scene";

// Where the scene sits in the view and in which order its standing things
// are drawn. Pure arithmetic the renderer and its tests share.

/** Canvas units per tile: 16 dots at scale 3. */
export const T = 48;

export interface Camera {
  /** Tiles to add to a column or row to reach the view. */
  offX: number;
  offY: number;
}

function sixteenth(v: number): number {
  return Math.round(v * 16) / 16;
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.max(lo, Math.min(hi, v));
}

/** The view follows the player; a scene narrower than the view is centred, a shorter one sits at the top. */
export function cameraFor(px: number, py: number, across: number, down: number, sceneW: number, sceneH: number): Camera {
  const cx = clamp(px - across / 2 + 0.5, 0, sceneW - across);
  const cy = clamp(py - down / 2 + 0.5, 0, sceneH - down);
  const offX = sceneW < across ? (across - sceneW) / 2 : -cx;
  const offY = sceneH < down ? 0 : -cy;
  return {offX: sixteenth(offX) + 0, offY: sixteenth(offY) + 0};
}

export function screenX(camera: Camera, column: number): number {
  return Math.round((column + camera.offX) * T);
}

export function screenY(camera: Camera, row: number): number {
  return Math.round((row + camera.offY) * T);
}

/** The bottom edge of what an object stands on: its foot, else its solid cells, else its picture. */
export function objectDepth(object: SceneObject): number {
  if (object.foot) return object.foot.fy + object.foot.fh;
  if (object.solid) return object.y + object.solid.sy + object.solid.sh;
  return object.y + Math.ceil(object.sh / TILE);
}

export type Standing<O, A> = {kind: "object"; object: O; depth: number} | {kind: "actor"; actor: A; depth: number} | {kind: "beam"; depth: number};

/**
 * Standing objects, actors and the Solo beam from back to front. Ties keep
 * objects first, then actors, so a member level with a sofa's front stands
 * in front of it.
 */
export function depthOrder<O extends SceneObject, A extends {y: number}>(objects: readonly O[], actors: readonly A[], beamY: number | null): Standing<O, A>[] {
  const items: Standing<O, A>[] = [];
  for (const object of objects) items.push({kind: "object", object, depth: objectDepth(object)});
  for (const actor of actors) items.push({kind: "actor", actor, depth: actor.y + 1});
  if (beamY !== null) items.push({kind: "beam", depth: beamY + 1 - 0.000001});
  return items.sort((a, b) => a.depth - b.depth);
}
