import {describe, expect, it} from "vitest";
import {graphemes} from "../../src/gfx/text";
import {wrapText} from "../../src/world/wrap_text";

// Dot widths as the font has them: a CJK character 12, ASCII 6, and one
// emoji wider than any line used here.
function measure(text: string, scale: number): number {
  let w = 0;
  for (const g of graphemes(text)) w += g === "🥁" ? 80 : /^[\x20-\x7e]$/.test(g) ? 6 : 12;
  return w * scale;
}

describe("wrapText", () => {
  it.each([
    {name: "Chinese with an ASCII word kept whole", text: "我們用Opus練團吧", width: 50, lines: ["我們用", "Opus練團", "吧"]},
    {name: "an explicit break", text: "第一行\n第二行", width: 200, lines: ["第一行", "第二行"]},
    {name: "a blank line kept", text: "上\n\n下", width: 200, lines: ["上", "", "下"]},
    {name: "the space that breaks is dropped", text: "hello world", width: 40, lines: ["hello", "world"]},
    {name: "a word wider than the line broken between graphemes", text: "abcdefghij", width: 36, lines: ["abcdef", "ghij"]},
    {name: "one grapheme wider than the line still takes a line", text: "打🥁鼓", width: 40, lines: ["打", "🥁", "鼓"]},
  ])("$name", ({text, width, lines}) => {
    expect(wrapText(text, width, 1, measure)).toEqual(lines);
  });

  it("measures at the scale asked for", () => {
    expect(wrapText("一二三四", 48, 2, measure)).toEqual(["一二", "三四"]);
  });
});
