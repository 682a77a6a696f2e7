// The gallery's text section: the dot font at ×1–×3 in the page's own texts,
// ASCII, punctuation and symbols; outlined names; emoji; shortening; the
// aligns and ink placement against a marked anchor; and the font as HTML text.
import {drawText, EMOJI_FONT, pageText, shorten, textWidth, type Align} from "../../../src/gfx/text";

export const PRODUCT_TEXTS = [
  "練團 Solo 棒次 主控台・木質",
  "3 秒都沒載好,改用系統字型",
  "（房主）第Ⅱ場 A/B 還沒做好",
];
export const ASCII = [
  " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOP",
  "QRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~",
];
export const PUNCTUATION = "，。、；：？！「」『』（）《》〈〉…—～・／";
export const SYMBOLS = "♪♫♭♯✓✕✎▶◀▴▾⌘";
/** Read back in WebKitGTK: each is one of the font builder's samples. */
export const PROBE_LINES = ["3 秒都沒載好,改用系統字型", "The quick brown fox jumps over the lazy dog 0123456789", "♪♫♭♯✓✕✎▶◀▴▾⌘"];
export const SCALED_LINES = [...PRODUCT_TEXTS, ...ASCII, PUNCTUATION, SYMBOLS];
const NAMES = ["阿哲", "Mika", "小提琴手 Ann", "Zoë Ångström"];
const EMOJI = ["A👍B", "🎸練團🥁", "🇹🇼 台灣", "1️⃣ ❤️ 👨‍👩‍👧"];
const LONG = "一段很長很長的房間名稱 Long room name";

const WIDTH = 1240;
const ROW = (scale: number): number => 14 * scale + 6;

function mark(ctx: CanvasRenderingContext2D, x: number, y: number): void {
  ctx.fillStyle = "#e5534b";
  ctx.fillRect(x - 6, y, 13, 1);
  ctx.fillRect(x, y - 6, 1, 13);
}

function caption(ctx: CanvasRenderingContext2D, text: string, y: number): void {
  drawText(ctx, 1, text, 0, y, {color: "#8a8a99"});
}

/** Draws the section on ctx; returns the height it took. */
export function drawTextSection(ctx: CanvasRenderingContext2D, height: number): number {
  ctx.clearRect(0, 0, WIDTH, height);
  let y = 0;
  const line = (text: string, scale: number, options: {outline?: string | null; color?: string} = {}): void => {
    drawText(ctx, 1, text, 0, y + 10 * scale, {scale, ...options});
    y += ROW(scale);
  };
  caption(ctx, "×1 ×2 ×3", (y += 10));
  y += 6;
  for (const text of SCALED_LINES) for (const scale of [1, 2, 3]) line(text, scale);

  // Outlines on the room's light floor, where they are meant to show.
  const band = (rows: number): void => {
    ctx.fillStyle = "#e9e3d4";
    ctx.fillRect(0, y - 2, WIDTH / 2, rows * ROW(2) + 2);
  };
  caption(ctx, "描邊的名字 outlined names", (y += 10));
  y += 6;
  band(NAMES.length);
  for (const name of NAMES) line(name, 2, {outline: "#000"});

  caption(ctx, `emoji (${EMOJI_FONT})`, (y += 10));
  y += 6;
  band(EMOJI.length);
  for (const text of EMOJI) line(text, 2, {outline: "#000"});

  caption(ctx, "縮短 shorten", (y += 10));
  y += 6;
  for (const room of [240, 120, 60, 12]) {
    ctx.fillStyle = "#2a2a33";
    ctx.fillRect(0, y, room * 2, 28);
    const short = shorten(LONG, room);
    drawText(ctx, 1, short, 0, y + 20, {scale: 2});
    // A lone character wider than the room still gets its "…".
    drawText(ctx, 1, `${room} → ${textWidth(short)}`, Math.max(room, textWidth(short)) * 2 + 12, y + 20, {scale: 2, color: "#8a8a99"});
    y += ROW(2);
  }

  caption(ctx, "對齊 aligns against the red anchor: left center right; ink: y is the glyphs' middle", (y += 10));
  y += 16;
  const aligns: Align[] = ["left", "center", "right"];
  for (const ink of [false, true]) {
    aligns.forEach((align, i) => {
      const x = 220 + i * 400;
      drawText(ctx, 1, `國 ${align}${ink ? " ink" : ""} Ay`, x, y + 20, {scale: 2, align, ink, outline: "#000"});
      mark(ctx, x, y + 20);
    });
    y += ROW(3) + 10;
  }
  return y;
}

/** The section on a canvas of its own, as tall as it needs. */
export function textSectionCanvas(doc: Document): HTMLCanvasElement {
  const draft = doc.createElement("canvas");
  draft.width = WIDTH;
  draft.height = 4000;
  const height = drawTextSection(draft.getContext("2d")!, draft.height);
  const canvas = doc.createElement("canvas");
  canvas.width = WIDTH;
  canvas.height = height;
  canvas.getContext("2d")!.drawImage(draft, 0, 0);
  return canvas;
}

/** The same texts as HTML in the page font, to judge against the canvas. */
export function htmlText(doc: Document): HTMLElement {
  const box = doc.createElement("div");
  for (const size of [12, 24]) {
    for (const text of [PRODUCT_TEXTS[0]!, SYMBOLS, ASCII[0]!]) {
      const p = doc.createElement("p");
      p.className = `html-${size}`;
      p.textContent = `${size}px: ${text}`;
      box.append(p);
    }
  }
  return box;
}

export {pageText};
