// @vitest-environment jsdom
import {readdirSync, readFileSync, statSync} from "node:fs";
import {join} from "node:path";
import {describe, expect, it, vi} from "vitest";
import {h} from "../../src/core/dom";
import {html, setMarkup} from "../../src/core/html";
import {linkAllowed, openLink} from "../../src/core/link";
import {Redraw, frameLoop} from "../../src/core/redraw";
import {FakeClock} from "../support/fake_clock";

const HOSTILE = [
  `<img src=x onerror="window.__pwned=1">`,
  `</div><script>window.__pwned=1</script>`,
  `"><svg onload=alert(1)>`,
  `' onmouseover='x`,
  "`${1}`<b>&amp;</b>",
];

describe("building elements", () => {
  it.each(HOSTILE)("puts the text %j into a text node, never an element", (text) => {
    const el = h("div", {title: text, "data-x": text}, text, ["x", text], 3, null, false);
    expect(el.querySelectorAll("*")).toHaveLength(0);
    expect(el.textContent).toBe(`${text}x${text}3`);
    expect(el.getAttribute("title")).toBe(text);
  });

  it.each(HOSTILE)("escapes %j in a html template", (text) => {
    const el = document.createElement("div");
    setMarkup(el, html`<p class="${text}">${text}</p>${[text, html`<i>${text}</i>`]}`);
    expect(Array.from(el.querySelectorAll("*"), (e) => e.tagName)).toEqual(["P", "I"]);
    expect(el.querySelector("p")!.getAttribute("class")).toBe(text);
    expect(el.textContent).toBe(text + text + text);
  });

  it("takes handlers only as functions, and refuses srcdoc and script addresses", () => {
    const click = vi.fn();
    const button = h("button", {on: {click}, type: "button"}, "go");
    button.click();
    expect(click).toHaveBeenCalledTimes(1);
    expect(() => h("div", {onclick: "alert(1)"})).toThrow(TypeError);
    expect(() => h("div", {onClick: () => {}})).toThrow(TypeError);
    expect(() => h("iframe", {srcdoc: "<b>x</b>"})).toThrow(TypeError);
    expect(() => h("a", {href: " java\tscript:alert(1)"})).toThrow(TypeError);
    expect(() => h("a", {href: "JAVASCRIPT:alert(1)"})).toThrow(TypeError);
    expect(h("a", {href: "https://example.com/?q=<b>"}).getAttribute("href")).toBe("https://example.com/?q=<b>");
  });

  it("sets markup only from a template", () => {
    const el = document.createElement("div");
    expect(() => setMarkup(el, {markup: "<b>x</b>"} as never)).toThrow(TypeError);
    expect(el.innerHTML).toBe("");
  });
});

describe("the page's source", () => {
  // Markup reaches the page only through setMarkup; no other sink exists.
  const SINKS = [/\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /\bsrcdoc\b/, /document\.write/, /\beval\s*\(/, /new\s+Function\s*\(/, /createContextualFragment/, /setAttribute\(\s*["'`]on/i, /\.on[a-z]+\s*=(?!=)/];
  const ALLOWED: Record<string, RegExp[]> = {"core/html.ts": [/\.innerHTML\b/], "core/dom.ts": [/\bsrcdoc\b/]};

  function sources(dir: string, base = dir): Array<[string, string]> {
    return readdirSync(dir).flatMap((name) => {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) return sources(path, base);
      return name.endsWith(".ts") ? [[path.slice(base.length + 1), readFileSync(path, "utf8")] as [string, string]] : [];
    });
  }

  it("has no markup sink outside the one setter", () => {
    const found: string[] = [];
    for (const [file, text] of sources(join(__dirname, "../../src"))) {
      for (const sink of SINKS) {
        if (sink.test(text) && !(ALLOWED[file] ?? []).some((a) => a.source === sink.source)) found.push(`${file}: ${sink}`);
      }
    }
    expect(found).toEqual([]);
  });
});

describe("links", () => {
  it.each([
    ["https://tovalune.example/", true],
    ["mailto:help@tovalune.example", true],
    ["http://tovalune.example/", false],
    ["https://user:pw@tovalune.example/", false],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["tovalune://localhost/app/index.html", false],
    ["mailto:a@b.example%0ABcc:x@y", false],
    ["not a url", false],
  ])("%s allowed: %s", (address, allowed) => {
    const open = vi.fn();
    expect(linkAllowed(address)).toBe(allowed);
    expect(openLink(address, {open})).toBe(allowed);
    expect(open).toHaveBeenCalledTimes(allowed ? 1 : 0);
  });
});

describe("per-frame redraws", () => {
  it("draws only when the signature changes", () => {
    const clock = new FakeClock();
    let content = "a";
    const draw = vi.fn();
    const view = new Redraw({signature: () => content, draw});
    const stop = frameLoop(clock, () => [view]);
    clock.runFrame();
    clock.runFrame();
    expect(draw).toHaveBeenCalledTimes(1);
    content = "b";
    clock.runFrame();
    expect(draw).toHaveBeenCalledTimes(2);
    view.invalidate();
    clock.runFrame();
    expect(draw).toHaveBeenCalledTimes(3);
    stop();
    content = "c";
    clock.runFrame();
    expect(draw).toHaveBeenCalledTimes(3);
  });
});
