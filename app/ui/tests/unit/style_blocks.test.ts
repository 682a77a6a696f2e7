// The style blocks are written by several hands and merged: a rule left open
// swallows every rule after it without a word from the browser. Each block's
// braces close, and each section (a comment at the line's start) begins
// outside any rule.
import {readdirSync, readFileSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it} from "vitest";

const STYLE = join(__dirname, "../../style");

/** Where a block's braces go wrong: a line number and what is wrong there, or null. */
function braceFault(css: string): string | null {
  let depth = 0;
  let line = 1;
  let i = 0;
  while (i < css.length) {
    const c = css[i]!;
    const atLineStart = i === 0 || css[i - 1] === "\n";
    if (c === "/" && css[i + 1] === "*") {
      if (atLineStart && depth !== 0) return `line ${line}: a section starts inside an open rule`;
      const end = css.indexOf("*/", i + 2);
      if (end < 0) return `line ${line}: a comment never ends`;
      line += css.slice(i, end).split("\n").length - 1;
      i = end + 2;
      continue;
    }
    if (c === '"' || c === "'") {
      const end = css.indexOf(c, i + 1);
      if (end < 0) return `line ${line}: a string never ends`;
      i = end + 1;
      continue;
    }
    if (c === "\n") line += 1;
    if (c === "{") depth += 1;
    if (c === "}" && --depth < 0) return `line ${line}: a brace closes nothing`;
    i += 1;
  }
  return depth === 0 ? null : `end: ${depth} rule(s) left open`;
}

describe("the page's style blocks", () => {
  it.each(readdirSync(STYLE).filter((f) => f.endsWith(".css")))("%s closes every rule it opens", (file) => {
    expect(braceFault(readFileSync(join(STYLE, file), "utf8"))).toBeNull();
  });

  it.each([
    ["a { color: red; }\n/* next */\nb { }", null],
    ["a {\n  color: red;\n\n/* next */\nb { }", "line 4: a section starts inside an open rule"],
    ["a { content: \"}\"; }", null],
    ["a { }\n}", "line 2: a brace closes nothing"],
    ["@media (x) {\n  a { }\n", "end: 1 rule(s) left open"],
  ])("finds the fault in %j", (css, fault) => {
    expect(braceFault(css)).toBe(fault);
  });
});
