import type {Direction} from "./scene";

// Physical key codes, so the letters walk wherever they sit on the keyboard
// layout in use.
export const WALK_KEYS: Readonly<Record<string, Direction>> = {
  ArrowUp: "up",
  KeyW: "up",
  ArrowDown: "down",
  KeyS: "down",
  ArrowLeft: "left",
  KeyA: "left",
  ArrowRight: "right",
  KeyD: "right",
};

export function walkDirection(code: string): Direction | null {
  return Object.hasOwn(WALK_KEYS, code) ? WALK_KEYS[code]! : null;
}

/** The parts of a key event that walking reads. */
export type WalkKeyEvent = Pick<KeyboardEvent, "code" | "repeat" | "isComposing" | "keyCode" | "preventDefault">;

// While an input method composes text its keys belong to the composition:
// WebKit marks them with isComposing, or only with the legacy key code 229.
export const COMPOSING_KEY_CODE = 229;

export function composing(event: Pick<KeyboardEvent, "isComposing" | "keyCode">): boolean {
  return event.isComposing || event.keyCode === COMPOSING_KEY_CODE;
}
