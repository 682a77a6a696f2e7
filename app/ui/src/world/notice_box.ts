// The world's notice box: the notice line in a white box with a dark blue
// frame along the bottom of the canvas, with the mark and the hint that a
// press or Space moves on.
import {drawText, type DrawTarget} from "../gfx/text";
import {wrapText, type Measure} from "./wrap_text";

export const NOTICE_HINT = "點一下或按空白鍵";
export const NOTICE_FRAME = "#304060";
const INK = "#222";

export interface NoticeContext extends DrawTarget {
  fillStyle: string | CanvasGradient | CanvasPattern;
  fillRect(x: number, y: number, w: number, h: number): void;
}

export interface NoticeDrawing {
  text(ctx: NoticeContext, base: number, text: string, x: number, y: number, options: {color: string; scale?: number; align?: "left" | "right" | "center"}): void;
  measure?: Measure;
}

const pageDrawing: NoticeDrawing = {
  text: (ctx, base, text, x, y, options) => drawText(ctx, base, text, x, y, options),
};

/** The box's lines and height for a canvas W units wide. */
export function noticeLayout(text: string, width: number, measure?: Measure): {lines: string[]; height: number} {
  const lines = wrapText(text, width - 64, 2, measure);
  return {lines, height: Math.max(96, 36 + 30 * lines.length)};
}

/**
 * Draws the notice on a canvas W × H units, base canvas dots per unit. The
 * caller has set the text offset for screen-fixed drawing.
 */
export function drawNoticeBox(ctx: NoticeContext, width: number, height: number, base: number, text: string, drawing: NoticeDrawing = pageDrawing): void {
  const {lines, height: boxH} = noticeLayout(text, width, drawing.measure);
  const top = height - boxH - 12;
  const rect = (x: number, y: number, w: number, h: number, colour: string): void => {
    ctx.fillStyle = colour;
    ctx.fillRect(Math.round(x * base), Math.round(y * base), Math.round(w * base), Math.round(h * base));
  };
  const left = 12;
  const boxW = width - 24;
  rect(left, top, boxW, boxH, "#ffffff");
  // A frame 6 wide, 3 inside the box's edge.
  const f = 6;
  const i = 3;
  rect(left + i, top + i, boxW - 2 * i, f, NOTICE_FRAME);
  rect(left + i, top + boxH - i - f, boxW - 2 * i, f, NOTICE_FRAME);
  rect(left + i, top + i, f, boxH - 2 * i, NOTICE_FRAME);
  rect(left + boxW - i - f, top + i, f, boxH - 2 * i, NOTICE_FRAME);
  lines.forEach((line, index) => drawing.text(ctx, base, line, 32, top + 38 + 30 * index, {color: INK, scale: 2, align: "left"}));
  drawing.text(ctx, base, "▼", width - 46, height - 24, {color: NOTICE_FRAME, scale: 2, align: "left"});
  drawing.text(ctx, base, NOTICE_HINT, width - 54, height - 28, {color: INK, align: "right"});
}
