import type {HallIconName} from "../areas";

// The hall's line icons: one path each on a 24 × 24 grid, stroked 2 wide in
// the text's colour, so a button's icon follows its ink (disabled, hovered,
// the green open button) without a picture per state.

export const HALL_ICON_SIZE = 24;
const SVG = "http://www.w3.org/2000/svg";

export const HALL_ICON_PATHS: Readonly<Record<HallIconName, string>> = {
  shirt: "M8 3 4 5 2 10l3 1.5L6 10v11h12V10l1 1.5 3-1.5-2-5-4-2c-1 2.5-7 2.5-8 0Z",
  // A figure of eight on the diagonal: two bouts, the neck and its head, the hole and the bridge.
  guitar: "M12.4 15.5A5 5 0 1 1 8.5 11.6a3.6 3.6 0 1 1 3.9 3.9ZM14.6 9.4 20.2 3.8M18.2 3.8l2 2M10.2 12.3a1.5 1.5 0 1 0 3 0 1.5 1.5 0 1 0-3 0M5.2 16.3l2.5 2.5",
  sofa: "M4 11V8a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v3M2 13a2 2 0 0 1 4 0v2h12v-2a2 2 0 0 1 4 0v5H2ZM4 18v2M20 18v2",
  plus: "M12 5v14M5 12h14",
  "enter-room": "M14 3h5a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1h-5M3 12h11M10 8l4 4-4 4",
  "invite-code":
    "M5 5h14a2 2 0 0 1 2 2v3a2 2 0 0 0 0 4v3a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-3a2 2 0 0 0 0-4V7a2 2 0 0 1 2-2ZM8 10v4M12 10v4M16 10v4",
  users: "M9 11a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7ZM2 20c0-3.5 3-6 7-6s7 2.5 7 6M16 4.3a3.5 3.5 0 0 1 0 6.4M18 14.5c2.4.8 4 2.8 4 5.5",
  clock: "M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18ZM12 7v5l3.5 2",
  pin: "M12 21s-6.5-6.2-6.5-11a6.5 6.5 0 0 1 13 0c0 4.8-6.5 11-6.5 11ZM12 7.5a2.5 2.5 0 1 0 0 5 2.5 2.5 0 1 0 0-5Z",
  lock: "M6 11h12a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-8a1 1 0 0 1 1-1ZM8 11V8a4 4 0 0 1 8 0v3M12 15v2",
};

export const HALL_ICON_NAMES = Object.keys(HALL_ICON_PATHS) as HallIconName[];

/** The icon as an element (class "hall-icon", its name in `data-icon`), hidden from screen readers. */
export function hallIcon(doc: Document, name: HallIconName): SVGSVGElement {
  const svg = doc.createElementNS(SVG, "svg");
  svg.setAttribute("class", "hall-icon");
  svg.setAttribute("data-icon", name);
  svg.setAttribute("viewBox", `0 0 ${HALL_ICON_SIZE} ${HALL_ICON_SIZE}`);
  svg.setAttribute("width", String(HALL_ICON_SIZE));
  svg.setAttribute("height", String(HALL_ICON_SIZE));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  const path = doc.createElementNS(SVG, "path");
  path.setAttribute("d", HALL_ICON_PATHS[name]);
  path.setAttribute("fill", "none");
  path.setAttribute("stroke", "currentColor");
  path.setAttribute("stroke-width", "2");
  path.setAttribute("stroke-linecap", "round");
  path.setAttribute("stroke-linejoin", "round");
  svg.appendChild(path);
  return svg;
}

/**
 * The button's icon and label ("hall-action-label"): the label's text is
 * set, the icon is swapped only when it is another one (a redraw every frame
 * leaves the same icon element in place), and anything else in the button
 * stays.
 */
export function setHallAction(button: HTMLElement, icon: HallIconName, label: string): void {
  const doc = button.ownerDocument;
  const current = button.querySelector(":scope > .hall-icon");
  if (current?.getAttribute("data-icon") !== icon) {
    const fresh = hallIcon(doc, icon);
    if (current) current.replaceWith(fresh);
    else button.prepend(fresh);
  }
  let text = button.querySelector<HTMLElement>(":scope > .hall-action-label");
  if (text === null) {
    text = doc.createElement("span");
    text.className = "hall-action-label";
    button.querySelector(":scope > .hall-icon")!.after(text);
  }
  if (text.textContent !== label) text.textContent = label;
}
