// The page's one way to build elements. Text from members, the service or the
// engine goes into text nodes and attribute values, never into markup; event
// handlers are functions, never text; an address attribute never runs script.
export type Child = Node | string | number | boolean | null | undefined | readonly Child[];

export type Handler = (event: Event) => void;

export interface Props {
  [name: string]: unknown;
  on?: Record<string, Handler>;
  style?: Record<string, string>;
}

const URL_ATTRIBUTES = new Set(["href", "src", "action", "formaction", "xlink:href", "poster", "data"]);
const FORBIDDEN_ATTRIBUTES = new Set(["srcdoc", "innerhtml", "outerhtml"]);

// What a browser would take as the scheme: controls and spaces are skipped.
function scriptAddress(value: string): boolean {
  // eslint-disable-next-line no-control-regex
  const squeezed = value.replace(/[\u0000-\u0020\u007f]/g, "").toLowerCase();
  return squeezed.startsWith("javascript:") || squeezed.startsWith("vbscript:") || squeezed.startsWith("data:text/html");
}

function setProp(el: Element, name: string, value: unknown): void {
  const lower = name.toLowerCase();
  if (value === undefined || value === null || value === false) return;
  if (lower.startsWith("on")) throw new TypeError(`h(): "${name}" must go in props.on as a function`);
  if (FORBIDDEN_ATTRIBUTES.has(lower)) throw new TypeError(`h(): "${name}" is not allowed`);
  const text = value === true ? "" : String(value);
  if (URL_ATTRIBUTES.has(lower) && scriptAddress(text)) throw new TypeError(`h(): a script address in "${name}"`);
  el.setAttribute(name, text);
}

function append(parent: Node, child: Child, doc: Document): void {
  if (child === null || child === undefined || child === false || child === true) return;
  if (Array.isArray(child)) {
    for (const c of child as readonly Child[]) append(parent, c, doc);
    return;
  }
  if (typeof child === "string" || typeof child === "number") {
    parent.appendChild(doc.createTextNode(String(child)));
    return;
  }
  parent.appendChild(child as Node);
}

export function createH(doc: Document) {
  return function h(tag: string, props?: Props | null, ...children: Child[]): HTMLElement {
    const el = doc.createElement(tag);
    if (props) {
      for (const [name, value] of Object.entries(props)) {
        if (name === "on") {
          for (const [type, fn] of Object.entries(value as Record<string, unknown>)) {
            if (typeof fn !== "function") throw new TypeError(`h(): the "${type}" handler is not a function`);
            el.addEventListener(type, fn as Handler);
          }
        } else if (name === "style") {
          for (const [key, v] of Object.entries(value as Record<string, string>)) el.style.setProperty(key, v);
        } else {
          setProp(el, name, value);
        }
      }
    }
    for (const child of children) append(el, child, doc);
    return el;
  };
}

export type H = ReturnType<typeof createH>;

export const h: H = (tag, props, ...children) => createH(document)(tag, props, ...children);
