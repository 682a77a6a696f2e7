// The one place the page sets markup. Markup is only ever a `html` template
// whose values are each escaped (or are `html` templates themselves), so no
// member's text can become an element.
const ESCAPES: Record<string, string> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
  "`": "&#96;",
};

export function escapeHtml(value: unknown): string {
  return String(value).replace(/[&<>"'`]/g, (c) => ESCAPES[c] ?? c);
}

const brand = Symbol("SafeHtml");

export interface SafeHtml {
  readonly [brand]: true;
  readonly markup: string;
}

function isSafe(value: unknown): value is SafeHtml {
  return typeof value === "object" && value !== null && (value as SafeHtml)[brand] === true;
}

function piece(value: unknown): string {
  if (isSafe(value)) return value.markup;
  if (Array.isArray(value)) return value.map(piece).join("");
  if (value === null || value === undefined || value === false) return "";
  return escapeHtml(value);
}

export function html(strings: TemplateStringsArray, ...values: unknown[]): SafeHtml {
  let markup = strings[0] ?? "";
  for (let i = 0; i < values.length; i++) markup += piece(values[i]) + (strings[i + 1] ?? "");
  return Object.freeze({[brand]: true as const, markup});
}

export function setMarkup(el: Element, content: SafeHtml): void {
  if (!isSafe(content)) throw new TypeError("setMarkup takes only html`…` templates");
  el.innerHTML = content.markup;
}
