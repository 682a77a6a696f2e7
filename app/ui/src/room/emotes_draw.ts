import type {Character} from "../world/character";
import {
  BOX_H,
  BUBBLE_H,
  LEFT_TAIL_SHIFT,
  STAGE_HEIGHT,
  TAIL_H,
  TAIL_W,
  bubbleStage,
  emoteRow,
  placeEmote,
  poseAt,
  tailFor,
  type Box,
  type EmoteGeometry,
  type TailVariant,
} from "./emotes";

// A character's running emote on the world's canvas: the bubble opening and
// closing, the pose of the moment, the tail towards the head. The sheet's
// frames are 27 × 18 sprite dots; row 3 holds the opening stages and tails.

export const EMOTE_SHEET_KEY = "room-emotes";
const FRAME_W = 27;
const FRAME_H = 18;
const STAGE_ROW = 3;
const TAIL_ROWS: Readonly<Record<TailVariant, number>> = {straight: 0, right: 1, left: 2};

export interface EmoteDrawing {
  /** The sheet; none while it decodes (the box is still placed and taken). */
  sheet: CanvasImageSource | null;
  reduced: boolean;
}

type Cut = (sx: number, sy: number, sw: number, sh: number, dx: number, dy: number) => void;

/**
 * Draws the character's emote at `now` and returns its box (the caller adds
 * it to `taken`); null when it has none, it is over (then it is cleared), or
 * no spot is free of the obstacles.
 */
export function drawEmote(
  ctx: CanvasRenderingContext2D,
  character: Character,
  now: number,
  geometry: EmoteGeometry,
  obstacles: readonly Box[],
  taken: readonly Box[],
  drawing: EmoteDrawing,
): Box | null {
  const running = character.emote;
  if (!running) return null;
  const row = emoteRow(running.kind);
  const elapsed = Math.max(0, now - running.start);
  const remaining = row === null ? 0 : row.durationMs - elapsed;
  if (row === null || remaining <= 0) {
    delete character.emote;
    return null;
  }
  const place = placeEmote(geometry, obstacles, taken);
  if (place === null) return null;
  const sheet = drawing.sheet;
  if (sheet === null) return place;
  const u = geometry.scale;
  const stage = bubbleStage(elapsed, remaining, drawing.reduced);
  const h = STAGE_HEIGHT[stage];
  const cut: Cut = (sx, sy, sw, sh, dx, dy) => ctx.drawImage(sheet, sx, sy, sw, sh, place.x + dx * u, place.y + dy * u, sw * u, sh * u);
  ctx.imageSmoothingEnabled = false;
  // Over the head the bubble sits on the tail; under the feet it hangs from it.
  const bubbleTop = place.below ? BOX_H - BUBBLE_H : BUBBLE_H - h;
  if (stage === "full") cut(poseAt(row, elapsed, drawing.reduced) * FRAME_W, row.row * FRAME_H, FRAME_W, FRAME_H, 0, bubbleTop);
  else cut((stage === "small" ? 0 : 1) * FRAME_W, STAGE_ROW * FRAME_H + FRAME_H - h, FRAME_W, h, 0, bubbleTop);
  const tail = tailFor(stage, place.tailX);
  const column = place.below ? 3 : 2;
  const tailX = tail.m - (tail.variant === "left" ? LEFT_TAIL_SHIFT : 0);
  // Over the head the tail hangs from the bubble's bottom edge; under the feet it points up into the top one.
  const tailY = place.below ? BOX_H - BUBBLE_H - TAIL_H + 1 : BUBBLE_H - 1;
  cut(column * FRAME_W, STAGE_ROW * FRAME_H + TAIL_ROWS[tail.variant] * TAIL_H, TAIL_W, TAIL_H, tailX, tailY);
  return place;
}
