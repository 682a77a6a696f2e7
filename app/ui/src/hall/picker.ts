import {INSTRUMENTS, NO_INSTRUMENT_NAME} from "../look/look";

// The instrument picker's items, its keys and its place. Pure: the view moves
// the focus and the menu where these say.

export const PICKER_LABEL = "換樂器";
/** The items form rows of this many. */
export const PICKER_ROW = 5;
export const PICKER_MARGIN = 8;

export interface PickerItem {
  /** "" for no instrument. */
  code: string;
  name: string;
}

/** One item per instrument, then no instrument. */
export const PICKER_ITEMS: readonly PickerItem[] = [
  ...INSTRUMENTS.map(([code, name]) => ({code, name})),
  {code: "", name: NO_INSTRUMENT_NAME},
];

export type PickerKeyResult =
  | {kind: "close"; focusButton: boolean; used: boolean}
  | {kind: "focus"; index: number}
  /** Used, but the focus stays (a move past either end of the list). */
  | {kind: "stay"}
  | {kind: "ignore"};

const STEPS: Record<string, number> = {ArrowLeft: -1, ArrowRight: 1, ArrowUp: -PICKER_ROW, ArrowDown: PICKER_ROW};

/**
 * What a key does while the picker is open; `focused` is the index of the
 * item with the focus, or null when the focus is outside the items.
 */
export function pickerKey(key: string, focused: number | null, count: number): PickerKeyResult {
  if (key === "Escape") return {kind: "close", focusButton: true, used: true};
  const step = STEPS[key];
  if (step === undefined) return {kind: "ignore"};
  if (focused === null) return {kind: "close", focusButton: false, used: false};
  const next = focused + step;
  return next >= 0 && next < count ? {kind: "focus", index: next} : {kind: "stay"};
}

/**
 * The menu's left edge in the window: at the anchor's left, moved left by as
 * much as it would pass the window's right margin, but never past the left
 * margin.
 */
export function placePicker(anchorLeft: number, menuWidth: number, windowWidth: number): number {
  const excess = anchorLeft + menuWidth - (windowWidth - PICKER_MARGIN);
  if (excess <= 0) return anchorLeft;
  return anchorLeft - Math.min(excess, Math.max(0, anchorLeft - PICKER_MARGIN));
}
