import {STEP_MS} from "../core/walk";
import type {Direction} from "./scene";

export {STEP_MS};

export interface Cell {
  x: number;
  y: number;
}

export interface Character {
  /** The appearance text the engine stores and relays. */
  look: string;
  name: string;
  /** The cell it stands on, or is stepping to. */
  x: number;
  y: number;
  /** Where it is drawn: fractional during a step. */
  px: number;
  py: number;
  dir: Direction;
  moving: boolean;
  /** When the current step started, on the page's monotonic clock. */
  t0: number;
  /** The cell the current step started from. */
  from: Cell;
  /** Animation frame counter. */
  step: number;
  /** The player's buffered key presses, oldest first. */
  taps?: Direction[];
  /** This character's step duration: other members' characters walk their last step slower. */
  stepMs: number;
  /** Where another member's character is walking to, and how it faces there. */
  goal: {x: number; y: number; d: Direction} | null;
  /** A small label under the name, and its colour. */
  sub?: string;
  subColor?: string;
  inst?: string;
  seat?: number | null;
  /** The member id, for characters of room members. */
  id?: number;
  emote?: {kind: string; start: number};
}

export function newCharacter(look: string, name: string, x: number, y: number, dir: Direction = "down"): Character {
  return {look, name, x, y, px: x, py: y, dir, moving: false, t0: 0, from: {x, y}, step: 0, stepMs: STEP_MS, goal: null};
}
