// Lines of a text that fit a width, for the world's boxes drawn in the dot font.
import {graphemes, textWidth as pageTextWidth} from "../gfx/text";

export type Measure = (text: string, scale: number) => number;

const PRINTABLE_ASCII = /^[\x21-\x7e]$/;

/** The graphemes of one line, with each run of printable ASCII glued into one word. */
function words(line: string): string[] {
  const out: string[] = [];
  let word = "";
  for (const g of graphemes(line)) {
    if (PRINTABLE_ASCII.test(g)) {
      word += g;
      continue;
    }
    if (word !== "") out.push(word);
    word = "";
    out.push(g);
  }
  if (word !== "") out.push(word);
  return out;
}

/**
 * Fills lines greedily to `width` (canvas units at `scale`). Explicit line
 * breaks stay; a space that causes a break is dropped; a word wider than the
 * width is broken between graphemes. Every line takes at least one grapheme,
 * so a grapheme wider than the width still moves the text on.
 */
export function wrapText(text: string, width: number, scale = 1, measure: Measure = pageTextWidth): string[] {
  const out: string[] = [];
  for (const line of text.split("\n")) {
    let current = "";
    const emit = (): void => {
      if (current.trim() !== "") out.push(current);
      current = "";
    };
    const place = (piece: string): void => {
      if (current === "" || measure(current + piece, scale) <= width) {
        current += piece;
        return;
      }
      // The spaces at a soft break belong to neither line.
      current = current.replace(/ +$/, "");
      emit();
      if (piece !== " ") current = piece;
    };
    const lineStart = out.length;
    for (const word of words(line)) {
      if (word.length > 1 && measure(word, scale) > width) {
        // Too wide for any line: its graphemes fill lines one by one.
        for (const g of graphemes(word)) place(g);
      } else {
        place(word);
      }
    }
    emit();
    if (out.length === lineStart) out.push("");
  }
  return out;
}
