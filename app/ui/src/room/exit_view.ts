import {createH} from "../core/dom";
import {MIC_ICON_HEIGHT, MIC_ICON_ROWS, MIC_ICON_WIDTH} from "../gfx/role_icons";

// The room's small boxes over the map: the confirmation (closing the room;
// the live broadcast's question uses it too), the echo card and the AirDrop
// card; and the send mute's microphone. Texts from outside go into text nodes.

export interface ConfirmOptions {
  id: string;
  /** The buttons carry `data-{attr}`: `cancel` and `go`. */
  attr: string;
  cancel: string;
  go: string;
  goLabel: string;
  text: string;
  /** When given, the box is a dialog labelled by its text paragraph, which bears this id. */
  textId?: string;
  onAct(action: string): void;
}

export interface ConfirmState {
  open: boolean;
  busy: boolean;
  error: string;
}

/**
 * Appends to the body the hidden element `id` holding the box: its text, an
 * error line and the footer with "取消" and the go button. A click on one of
 * its buttons, and Escape inside it, go no further: `onAct` gets the button's
 * value (Escape: `cancel`).
 */
export function buildConfirm(doc: Document, options: ConfirmOptions): HTMLElement {
  const h = createH(doc);
  const data = `data-${options.attr}`;
  const text = h("p", {class: "sb-confirm-text", id: options.textId}, options.text);
  const box = h(
    "div",
    {class: "sb-confirm-box sq-box sq-float", role: options.textId ? "dialog" : undefined, "aria-labelledby": options.textId},
    text,
    h("p", {class: "sb-confirm-error", hidden: true}),
    h(
      "div",
      {class: "sb-confirm-foot"},
      h("button", {type: "button", class: "sq-button", [data]: options.cancel}, "取消"),
      h("button", {type: "button", class: "sb-confirm-go wd-confirm", [data]: options.go}, options.goLabel),
    ),
  );
  const el = h("div", {id: options.id, class: "sb-confirm", hidden: true}, box);
  el.addEventListener("click", (event) => {
    const button = (event.target as Element | null)?.closest?.(`button[${data}]`);
    if (!button || !el.contains(button)) return;
    event.stopPropagation();
    options.onAct(button.getAttribute(data) ?? "");
  });
  el.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.stopPropagation();
    event.preventDefault();
    options.onAct(options.cancel);
  });
  doc.body.appendChild(el);
  return el;
}

/** Shows the box only while open, its error line when there is one, and every button disabled while busy. */
export function renderConfirm(el: HTMLElement, state: ConfirmState): void {
  if (el.hidden === state.open) el.hidden = !state.open;
  const error = el.querySelector<HTMLElement>(".sb-confirm-error");
  if (error !== null) {
    if (error.textContent !== state.error) error.textContent = state.error;
    if (error.hidden !== (state.error === "")) error.hidden = state.error === "";
  }
  for (const button of el.querySelectorAll("button")) if (button.disabled !== state.busy) button.disabled = state.busy;
}

export interface CardParts {
  el: HTMLElement;
  title: HTMLElement;
  body: HTMLElement;
  /** The go-styled button. */
  go: HTMLElement;
  other: HTMLElement;
}

/**
 * A card over the room (the echo and the AirDrop cards look alike): a dialog
 * labelled by its title, a body and two buttons carrying `data-sb`. Its
 * buttons' clicks and Escape (the `escape` action) go no further.
 */
export function buildCard(
  doc: Document,
  options: {id: string; other: {key: string; label: string}; go: {key: string; label: string}; goFirst: boolean; escape: string; onAct(action: string): void},
): CardParts {
  const h = createH(doc);
  const titleId = `${options.id}-title`;
  const title = h("h2", {class: "tv-card-title", id: titleId});
  const body = h("p", {class: "tv-card-body"});
  const go = h("button", {type: "button", class: "tv-card-go wd-confirm", "data-sb": options.go.key}, options.go.label);
  const other = h("button", {type: "button", class: "tv-card-other sq-button", "data-sb": options.other.key}, options.other.label);
  const el = h(
    "div",
    {id: options.id, class: "tv-card wd-card", role: "dialog", "aria-labelledby": titleId, hidden: true},
    title,
    body,
    h("div", {class: "tv-card-foot"}, options.goFirst ? [go, other] : [other, go]),
  );
  el.addEventListener("click", (event) => {
    const button = (event.target as Element | null)?.closest?.("button[data-sb]");
    if (!button || !el.contains(button)) return;
    event.stopPropagation();
    options.onAct(button.getAttribute("data-sb") ?? "");
  });
  el.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.stopPropagation();
    event.preventDefault();
    options.onAct(options.escape);
  });
  doc.body.appendChild(el);
  return {el, title, body, go, other};
}

/** Writes a text only when it differs, so a card re-rendered every frame touches nothing. */
export function setText(el: HTMLElement, value: string): void {
  if (el.textContent !== value) el.textContent = value;
}

export function setShown(el: HTMLElement, shown: boolean): void {
  if (el.hidden === shown) el.hidden = !shown;
}

// ---- the microphone ----------------------------------------------------------

/** The 16 × 12 microphone of the send mute: "#" is a dot. */
/** The microphone's dots (one letter painted, "." clear), the role icons' generator's. */
export const MIC_ROWS: readonly string[] = MIC_ICON_ROWS;

export const MIC_W = MIC_ICON_WIDTH;
export const MIC_H = MIC_ICON_HEIGHT;
export const MIC_ON = "#48483e";
export const MIC_MUTED = "#fff";

/** The muted cross: two 5-dot diagonals, (11, 3)–(15, 7) and (15, 3)–(11, 7). */
const CROSS: ReadonlyArray<readonly [number, number]> = [0, 1, 2, 3, 4].flatMap((i) => [
  [11 + i, 3 + i] as const,
  [15 - i, 3 + i] as const,
]);

type MicContext = Pick<CanvasRenderingContext2D, "clearRect" | "fillRect" | "fillStyle">;

/** Clears the 16 × 12 dots at (x, y) in dots of `scale` and paints the microphone: white with the cross when muted, else dark. */
export function drawMicIcon(ctx: MicContext, x: number, y: number, scale: number, muted: boolean): void {
  ctx.clearRect(x, y, MIC_W * scale, MIC_H * scale);
  ctx.fillStyle = muted ? MIC_MUTED : MIC_ON;
  MIC_ROWS.forEach((row, dy) => {
    for (let dx = 0; dx < row.length; dx++) if (row[dx] !== ".") ctx.fillRect(x + dx * scale, y + dy * scale, scale, scale);
  });
  if (muted) for (const [dx, dy] of CROSS) ctx.fillRect(x + dx * scale, y + dy * scale, scale, scale);
}
