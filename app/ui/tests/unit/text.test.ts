import {afterEach, describe, expect, it, vi} from "vitest";
import {BitmapText, effectiveScale, FONT_LOG_TAG, graphemes, SLOW_FONT_TEXT, type FontLoader} from "../../src/gfx/text";
import {EMOJI_COLOUR, fakeTextEnv, type FakeCanvas, recordingContext} from "../support/fake_canvas";
import {FakeClock, settle} from "../support/fake_clock";

const FAMILY = "\u{1F468}\u200D\u{1F469}\u200D\u{1F467}";

describe("runs", () => {
  it.each([
    ["A👍B", [["A", false], ["👍", true], ["B", false]]],
    ["🇹🇼", [["🇹🇼", true]]],
    ["1️⃣", [["1️⃣", true]]],
    ["❤️", [["❤️", true]]],
    ["♪▶✓", [["♪▶✓", false]]],
    [`a${FAMILY}b`, [["a", false], [FAMILY, true], ["b", false]]],
    ["練團 Solo", [["練團 Solo", false]]],
  ])("%s", (text, expected) => {
    const runs = new BitmapText(fakeTextEnv()).runs(text);
    expect(runs.map((r) => [r.text, r.emoji])).toEqual(expected);
  });

  it("a ZWJ family is one grapheme", () => {
    expect(graphemes(`x${FAMILY}`)).toEqual(["x", FAMILY]);
  });

  it("without a grapheme segmenter a flag is two code points, two emoji runs", async () => {
    vi.resetModules();
    const {Segmenter: _, ...rest} = Intl as typeof Intl & {Segmenter?: unknown};
    vi.stubGlobal("Intl", rest);
    try {
      const text = await import("../../src/gfx/text");
      expect(text.graphemes("🇹🇼")).toEqual(["🇹", "🇼"]);
      expect(new text.BitmapText(fakeTextEnv()).runs("🇹🇼").map((r) => r.emoji)).toEqual([true, true]);
    } finally {
      vi.unstubAllGlobals();
      vi.resetModules();
    }
  });

  it("a fractional emoji width puts the next run on a whole dot", () => {
    const text = new BitmapText(fakeTextEnv(14.4));
    expect(text.runs("A👍B").map((r) => [r.x, r.width])).toEqual([[0, 6], [6, 15], [21, 6]]);
    expect(text.textWidth("A👍B")).toBe(27);
    expect(text.textWidth("A👍B", 3)).toBe(81);
  });
});

describe("shorten", () => {
  const text = new BitmapText(fakeTextEnv());
  it.each([
    ["five characters into room for two and the ellipsis", "一二三四五", 18, 1, "一二…"],
    ["the same at scale 2", "一二三四五", 36, 2, "一二…"],
    ["a lone grapheme too wide", "國", 3, 1, "國…"],
    ["a fitting text", "一二三", 18, 1, "一二三"],
    ["the empty text", "", 0, 1, ""],
    ["an emoji is never split", `ab${FAMILY}cd`, 35, 1, `ab${FAMILY}…`],
    ["nor dropped in part", `ab${FAMILY}cd`, 29, 1, "ab…"],
  ])("%s", (_name, input, width, scale, expected) => {
    expect(text.shorten(input, width, scale)).toBe(expected);
  });
});

describe("dot size", () => {
  it.each([
    [3, 1.5, false, 4],
    [3, 1.5, true, 5],
    [2, 1, false, 2],
    [0.5, 1, false, 1],
    [3, 1 / 3, false, 1],
  ])("base %s × scale %s (round %s): %s canvas dots a font dot", (base, scale, round, dots) => {
    expect(Math.round(effectiveScale(base, scale, round) * base)).toBe(dots);
  });
});

describe("text bitmaps", () => {
  it("are one-bit, with the ink box of the solid dots", () => {
    const text = new BitmapText(fakeTextEnv());
    const bmp = text.bitmap("AB", "#fff");
    expect([bmp.width, bmp.height, bmp.pad]).toEqual([12, 14, 0]);
    // The faint fringe columns (0 and 6) are gone; columns 1-4 and 7-10 are ink.
    expect(bmp.ink).toEqual({l: 1, r: 10, t: 1, b: 9});
    const canvas = bmp.canvas as FakeCanvas;
    const alphas = new Set<number>();
    for (let i = 3; i < canvas.data.length; i += 4) alphas.add(canvas.data[i]!);
    expect([...alphas].sort((a, b) => a - b)).toEqual([0, 255]);
  });

  it("outline the text and the emoji, colour the text and keep the emoji's colours", () => {
    const text = new BitmapText(fakeTextEnv());
    const bmp = text.bitmap("A👍", "#ff0000", "#000000");
    const canvas = bmp.canvas as FakeCanvas;
    expect([bmp.width, bmp.height, bmp.pad]).toEqual([20, 16, 1]);
    expect(canvas.at(2, 5)).toEqual([255, 0, 0, 255]); // A's first solid column
    expect(canvas.at(1, 5)).toEqual([0, 0, 0, 255]); // the ring left of it
    expect(canvas.at(2, 1)).toEqual([0, 0, 0, 255]); // and above
    expect(canvas.at(0, 5)).toEqual([0, 0, 0, 0]); // two dots away: nothing
    expect(canvas.at(10, 5)).toEqual([...EMOJI_COLOUR, 255]); // the emoji in its own colours
    expect(canvas.at(19, 5)).toEqual([0, 0, 0, 255]); // and its ring
  });

  it.each([
    [" ", {l: 0, r: 5, t: 0, b: 13}],
    ["👍", {l: 0, r: 11, t: 0, b: 13}],
  ])("a text without glyph dots (%s) has the full box", (input, box) => {
    expect(new BitmapText(fakeTextEnv()).bitmap(input, "#fff").ink).toEqual(box);
  });

  it("are made once per text, colour and outline; the 802nd empties the cache first", () => {
    const env = fakeTextEnv();
    const text = new BitmapText(env);
    const first = text.bitmap("a", "#fff");
    expect(text.bitmap("a", "#fff")).toBe(first);
    expect(text.bitmap("a", "#fff", "#000")).not.toBe(first);
    expect(text.bitmap("a", "#000")).not.toBe(first);
    for (let i = 0; text.cached() < 801; i++) text.bitmap(`n${i}`, "#fff");
    const made = env.made.length;
    expect(text.bitmap("a", "#fff")).toBe(first);
    expect(env.made.length).toBe(made);
    text.bitmap("the 802nd", "#fff");
    expect(text.cached()).toBe(1);
    expect(text.bitmap("a", "#fff")).not.toBe(first);
  });
});

describe("drawText", () => {
  // "AB" is 12 dots wide (14 outlined), inked on columns 1-10 and rows 1-9,
  // "國" too, so the ink centre is 5.5. Base 2, scale 1: two canvas dots a
  // dot; (10, 20) shifted by the text offset (5, 7) anchors at (30, 54).
  it.each([
    ["left", false, false, 30, 34, 24, 28],
    ["center", false, false, 18, 34, 24, 28],
    ["right", false, false, 6, 34, 24, 28],
    ["left", false, true, 28, 32, 28, 32],
    ["center", false, true, 16, 32, 28, 32],
    ["right", false, true, 2, 32, 28, 32],
    ["left", true, false, 28, 43, 24, 28],
    ["center", true, false, 18, 43, 24, 28],
    ["right", true, false, 8, 43, 24, 28],
    ["left", true, true, 26, 41, 28, 32],
    ["center", true, true, 16, 41, 28, 32],
    ["right", true, true, 6, 41, 28, 32],
  ] as const)("%s, ink %s, outline %s", (align, ink, outline, x, y, w, h) => {
    const text = new BitmapText(fakeTextEnv());
    text.setTextOffset(5, 7);
    const ctx = recordingContext();
    text.drawText(ctx, 2, "AB", 10, 20, {align, ink, outline: outline ? "#000" : null});
    expect(ctx.draws.map(({x, y, w, h}) => ({x, y, w, h}))).toEqual([{x, y, w, h}]);
  });

  it("draws whole dots on the identity transform without smoothing, and restores the context", () => {
    const text = new BitmapText(fakeTextEnv());
    const ctx = recordingContext();
    text.drawText(ctx, 3, "A", 10.5, 20.2, {align: "center", scale: 1.5, color: "#f00"});
    // u = 4: m = 24; h = 31.5, left = 19.5 rounded; top = 60.6 - 40 rounded.
    expect(ctx.draws).toEqual([
      {image: text.bitmap("A", "#f00").canvas, x: 20, y: 21, w: 24, h: 56, smoothing: false, transform: "1,0,0,1,0,0"},
    ]);
    expect(ctx.calls).toEqual(["save", "setTransform", "drawImage", "restore"]);
    expect([ctx.imageSmoothingEnabled, ctx.transform()]).toEqual([true, "2,0,0,2,7,9"]);
  });

  it("draws nothing for an empty text", () => {
    const ctx = recordingContext();
    new BitmapText(fakeTextEnv()).drawText(ctx, 2, "", 1, 1);
    expect(ctx.calls).toEqual([]);
  });
});

describe("loadFont", () => {
  function held(): FontLoader & {resolve(faces: unknown[]): void; reject(e: unknown): void; calls: unknown[][]} {
    let resolve!: (faces: unknown[]) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<unknown[]>((ok, fail) => {
      resolve = ok;
      reject = fail;
    });
    const calls: unknown[][] = [];
    return {
      calls,
      load: (...args: unknown[]) => {
        calls.push(args);
        return promise;
      },
      resolve: (faces) => resolve(faces),
      reject: (e) => reject(e),
    };
  }

  function start() {
    const clock = new FakeClock();
    const fonts = held();
    const logged: Array<[string, unknown]> = [];
    const reports: string[] = [];
    const text = new BitmapText(fakeTextEnv());
    let done = false;
    text
      .loadFont((t) => reports.push(t), {clock, fonts, bridge: {logError: (tag, e) => logged.push([tag, e])}})
      .then(() => (done = true));
    return {clock, fonts, logged, reports, text, done: () => done};
  }

  afterEach(() => vi.restoreAllMocks());

  it("asks for the dot font with the sample text", () => {
    const run = start();
    expect(run.fonts.calls).toEqual([['12px "Cubic 11", sans-serif', "練團"]]);
  });

  it("a font loaded at 2999 ms is no report", async () => {
    const run = start();
    run.clock.advance(2999);
    run.fonts.resolve([{}]);
    await settle();
    expect(run.done()).toBe(true);
    run.clock.advance(10_000);
    expect([run.reports, run.logged, run.clock.pendingTimers()]).toEqual([[], [], 0]);
  });

  it("a font that never comes is reported at 3000 ms, and start-up goes on", async () => {
    const run = start();
    run.clock.advance(2999);
    await settle();
    expect([run.reports, run.done()]).toEqual([[], false]);
    run.clock.advance(1);
    await settle();
    expect(run.reports).toEqual(["3 秒都沒載好,改用系統字型"]);
    expect(SLOW_FONT_TEXT).toBe("3 秒都沒載好,改用系統字型");
    expect(run.done()).toBe(true);
  });

  it.each([
    ["rejected", (f: ReturnType<typeof held>) => f.reject(new SyntaxError("bad font"))],
    ["ended without the face", (f: ReturnType<typeof held>) => f.resolve([])],
  ])("a load %s is logged once, never thrown", async (_name, end) => {
    const run = start();
    end(run.fonts);
    await settle();
    expect(run.done()).toBe(true);
    expect(run.logged.map(([tag]) => tag)).toEqual([FONT_LOG_TAG]);
    run.clock.advance(5000);
    expect(run.reports).toEqual([]);
  });

  it("a face arriving after the report empties the cache of the fallback's bitmaps", async () => {
    const run = start();
    const before = run.text.bitmap("國", "#fff");
    run.clock.advance(3000);
    await settle();
    expect(run.text.cached()).toBe(1);
    run.fonts.resolve([{}]);
    await settle();
    expect(run.text.cached()).toBe(0);
    expect(run.text.bitmap("國", "#fff")).not.toBe(before);
    expect(run.logged).toEqual([]);
  });
});
