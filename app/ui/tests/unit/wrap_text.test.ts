import {describe, expect, it} from "vitest";
import {graphemes} from "../../src/gfx/text";
import {drawNoticeBox, NOTICE_HINT, noticeLayout} from "../../src/world/notice_box";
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
    {name: "no width at all still moves on, a grapheme a line", text: "ab c", width: 0, lines: ["a", "b", "c"]},
  ])("$name", ({text, width, lines}) => {
    expect(wrapText(text, width, 1, measure)).toEqual(lines);
  });

  it("measures at the scale asked for", () => {
    expect(wrapText("一二三四", 48, 2, measure)).toEqual(["一二", "三四"]);
  });
});

describe("the notice box", () => {
  type Call = [string, number, number, string | undefined];
  function drawn(text: string, width: number, height: number): {fills: Array<[string, number, number, number, number]>; texts: Call[]} {
    const fills: Array<[string, number, number, number, number]> = [];
    const texts: Call[] = [];
    const ctx = {
      fillStyle: "" as unknown,
      fillRect(x: number, y: number, w: number, h: number) {
        fills.push([String(this.fillStyle), x, y, w, h]);
      },
      save() {},
      restore() {},
      setTransform() {},
      imageSmoothingEnabled: false,
      drawImage() {},
    };
    drawNoticeBox(ctx as never, width, height, 1, text, {measure, text: (_c, _b, t, x, y, o) => texts.push([t, x, y, o.align])});
    return {fills, texts};
  }

  it.each([
    {name: "one line keeps the least height", text: "嗨", lines: 1, boxH: 96},
    {name: "three lines grow it", text: "一二三四五六七八九十\n二\n三", lines: 3, boxH: 126},
  ])("$name", ({text, lines, boxH}) => {
    expect(noticeLayout(text, 400, measure)).toEqual({lines: expect.any(Array), height: boxH});
    expect(noticeLayout(text, 400, measure).lines).toHaveLength(lines);
    const {fills, texts} = drawn(text, 400, 300);
    expect(fills[0]).toEqual(["#ffffff", 12, 300 - boxH - 12, 376, boxH]);
    expect(fills[1]).toEqual(["#304060", 15, 300 - boxH - 9, 370, 6]);
    expect(texts.slice(0, lines).map(([, x, y]) => [x, y])).toEqual(Array.from({length: lines}, (_, i) => [32, 300 - boxH - 12 + 38 + 30 * i]));
    expect(texts.slice(lines)).toEqual([
      ["▼", 354, 276, "left"],
      [NOTICE_HINT, 346, 272, "right"],
    ]);
  });

  it("wraps at the box's width less 64 at scale 2", () => {
    // 336 units at scale 2: 14 characters of 24.
    expect(noticeLayout("一".repeat(15), 400, measure).lines).toEqual(["一".repeat(14), "一"]);
  });
});
