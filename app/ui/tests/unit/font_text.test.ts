// The page's texts against its built font (app/ui/tools/font writes what the
// font covers and which glyphs a text bitmap's ten rows above the baseline and
// four below would cut): every character the page can draw from its own
// string literals, markup and style is in the font and whole, and so is every
// Latin-1 letter a member's name may hold. Emoji are drawn by the emoji font.
import {existsSync, readdirSync, readFileSync} from "node:fs";
import {join} from "node:path";
import ts from "typescript";
import {describe, expect, it} from "vitest";

const UI = join(__dirname, "../..");
const BUILD = process.env.PAGE_BUILD_DIR ?? join(UI, "../../build/app/ui");
const DOTS = join(BUILD, "fonts/Cubic_11.dots.json");
// Under CTest (which names the build) or CI the built font must be there; a
// lone `vitest run` without a build skips these tests, saying why.
const required = Boolean(process.env.PAGE_BUILD_DIR || process.env.CI);
const present = existsSync(DOTS);
if (!present && !required) console.log(`font text: skipped, no ${DOTS} (build the target page_font)`);

type Ranges = Array<[number, number]>;
interface FontReport {
  codepoints: Ranges;
  cut: Ranges;
}

function report(): FontReport {
  if (!present) throw new Error(`no ${DOTS}: the page's font was not built`);
  return JSON.parse(readFileSync(DOTS, "utf8")) as FontReport;
}

function within(ranges: Ranges, code: number): boolean {
  let low = 0;
  let high = ranges.length - 1;
  while (low <= high) {
    const middle = (low + high) >> 1;
    const [first, last] = ranges[middle]!;
    if (code < first) high = middle - 1;
    else if (code > last) low = middle + 1;
    else return true;
  }
  return false;
}

function files(dir: string, suffix: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, {recursive: true, encoding: "utf8"})
    .filter((name) => name.endsWith(suffix))
    .sort()
    .map((name) => join(dir, name));
}

/** The texts of a script's string and template literals. */
export function scriptLiterals(source: string, name = "page.ts"): string[] {
  const file = ts.createSourceFile(name, source, ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
  const texts: string[] = [];
  const visit = (node: ts.Node): void => {
    if (ts.isStringLiteralLike(node) || ts.isTemplateHead(node) || ts.isTemplateMiddle(node) || ts.isTemplateTail(node)) texts.push(node.text);
    ts.forEachChild(node, visit);
  };
  visit(file);
  return texts;
}

// The page's own emoji test: such a grapheme is drawn by the emoji font.
const EMOJI = /\p{Emoji_Presentation}|\uFE0F|\p{Regional_Indicator}|\u20E3/u;
const segmenter = new Intl.Segmenter("zh-Hant", {granularity: "grapheme"});

/** The characters of the texts that the font draws: not ASCII, not in an emoji. */
export function drawnCharacters(texts: string[]): Map<string, string> {
  const found = new Map<string, string>();
  for (const text of texts) {
    for (const {segment} of segmenter.segment(text)) {
      if (EMOJI.test(segment)) continue;
      for (const ch of segment) if (ch.codePointAt(0)! > 0x7e && !found.has(ch)) found.set(ch, text);
    }
  }
  return found;
}

/** Every text the page can draw from its sources, with where it came from. */
function pageTexts(): Array<{where: string; texts: string[]}> {
  const out: Array<{where: string; texts: string[]}> = [];
  for (const path of files(join(UI, "src"), ".ts")) out.push({where: path, texts: scriptLiterals(readFileSync(path, "utf8"), path)});
  // The page's markup and boot script, but not its comments.
  out.push({where: "index.html", texts: [readFileSync(join(UI, "index.html"), "utf8").replace(/<!--[\s\S]*?-->/g, "")]});
  for (const path of files(join(UI, "style"), ".css")) out.push({where: path, texts: [readFileSync(path, "utf8").replace(/\/\*[\s\S]*?\*\//g, "")]});
  return out;
}

function hex(ch: string): string {
  return `U+${ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`;
}

describe("finding the characters the page draws", () => {
  it("takes string and template literals, not comments, and leaves ASCII and emoji graphemes out", () => {
    const source = [
      "// 註解不算",
      "const a = '練團', b = \"國\\u2026\";",
      "const c = `第${n}首 ♪`;",
      "const d = /é/u;",
      "const e = 'A👍B🇹🇼1️⃣❤️✓';",
    ].join("\n");
    const chars = [...drawnCharacters(scriptLiterals(source)).keys()].join("");
    expect(chars).toBe("練團國…第首♪✓");
  });
});

describe.skipIf(!present && !required)("the page's texts in the built font", () => {
  it("every character the page draws is in the font, whole within the text bitmap's rows", () => {
    const font = report();
    const missing: string[] = [];
    const cut: string[] = [];
    let count = 0;
    for (const {where, texts} of pageTexts()) {
      for (const [ch, text] of drawnCharacters(texts)) {
        count += 1;
        const code = ch.codePointAt(0)!;
        if (!within(font.codepoints, code)) missing.push(`${ch} ${hex(ch)} in ${JSON.stringify(text.slice(0, 40))} (${where})`);
        else if (within(font.cut, code)) cut.push(`${ch} ${hex(ch)} in ${JSON.stringify(text.slice(0, 40))} (${where})`);
      }
    }
    expect(count).toBeGreaterThan(20);
    expect(missing).toEqual([]);
    expect(cut).toEqual([]);
  });

  it("every Latin-1 letter is in the font and whole", () => {
    const font = report();
    const letters = Array.from({length: 0x60}, (_, i) => String.fromCodePoint(0xa0 + i)).filter((ch) => /\p{L}/u.test(ch));
    expect(letters.length).toBe(65);
    expect(letters.filter((ch) => !within(font.codepoints, ch.codePointAt(0)!)).map(hex)).toEqual([]);
    expect(letters.filter((ch) => within(font.cut, ch.codePointAt(0)!)).map(hex)).toEqual([]);
  });

  it("the report is the whole strike: CJK, Latin, kana, the drawn and borrowed symbols", () => {
    const font = report();
    for (const ch of "國練團あアÅé♪✓✕✎▴▾⌘") expect(within(font.codepoints, ch.codePointAt(0)!), hex(ch)).toBe(true);
    const covered = font.codepoints.reduce((sum, [first, last]) => sum + last - first + 1, 0);
    expect(covered).toBeGreaterThan(30000);
  });
});
