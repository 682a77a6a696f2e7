// The one face every screen draws for a member (hall, mixer, recording,
// people, messages): the pack's avatar when the look names a ready pack,
// else the paper doll's head.
import {pageDolls} from "../doll/page_dolls";
import type {Look} from "../look/look";
import {pagePacks} from "./page_packs";

export function drawFace(context: CanvasRenderingContext2D, look: Look, x: number, y: number, size: number): void {
  if (pagePacks(context.canvas.ownerDocument).drawPackAvatar(context, look, x, y, size)) return;
  pageDolls(context.canvas.ownerDocument).drawDollHead(context, look, x, y, size);
}
