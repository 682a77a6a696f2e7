import {createH} from "../core/dom";
import {SEAT_CONTROL_ATTR, SEAT_TEXTS, STAGE_CODE_LENGTH, faceLabel, faceTitle, type AudienceFace} from "./seats";

// The seats' pieces on the page: the stage-code dialog, the audience row with
// the broadcast's paused note, and the seat controls' busy label. Names from
// outside go into text nodes and attribute values only.

export const STAGE_CODE_ID = "stage-code";
export const AUDIENCE_ROW_ID = "audience-row";
export const LIVE_NOTICE_ID = "live-notice";
/** The face's drawing, scaled by the style to `--aud-size`. */
export const FACE_PX = 24;

export interface StageCodeParts {
  el: HTMLElement;
  input: HTMLInputElement;
  error: HTMLElement;
  cancel: HTMLButtonElement;
  go: HTMLButtonElement;
}

export interface StageCodeHandlers {
  cancel(): void;
  submit(text: string): void;
  /** Whether Escape may close it now. */
  busy(): boolean;
}

/** The hidden dialog, on the body. */
export function buildStageCode(doc: Document, on: StageCodeHandlers): StageCodeParts {
  const h = createH(doc);
  const input = h("input", {
    type: "text",
    class: "stage-code-input",
    maxlength: STAGE_CODE_LENGTH,
    "aria-label": SEAT_TEXTS.codeName,
    autocomplete: "off",
    autocapitalize: "characters",
    autocorrect: "off",
    spellcheck: "false",
  }) as HTMLInputElement;
  const error = h("p", {class: "stage-code-error", role: "status", "aria-live": "polite"});
  const cancel = h("button", {type: "button", class: "sq-button", "data-stage": "cancel"}, SEAT_TEXTS.cancel) as HTMLButtonElement;
  const go = h("button", {type: "submit", class: "stage-code-go", "data-stage": "go"}, SEAT_TEXTS.go) as HTMLButtonElement;
  const form = h(
    "form",
    {class: "stage-code-box sq-box", novalidate: true},
    h("p", {class: "stage-code-text"}, SEAT_TEXTS.dialogText),
    input,
    error,
    h("div", {class: "stage-code-foot"}, cancel, go),
  );
  const el = h("div", {id: STAGE_CODE_ID, class: "overlay stage-code", role: "dialog", "aria-modal": "true", "aria-label": SEAT_TEXTS.dialogName, hidden: true}, form);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    on.submit(input.value);
  });
  cancel.addEventListener("click", () => on.cancel());
  el.addEventListener("keydown", (event) => {
    // The room's keys stay out of the dialog, Escape included.
    event.stopPropagation();
    if (event.key !== "Escape") return;
    event.preventDefault();
    if (!on.busy()) on.cancel();
  });
  doc.body.appendChild(el);
  return {el, input, error, cancel, go};
}

export function renderStageCode(parts: StageCodeParts, state: {open: boolean; busy: boolean; error: string}): void {
  if (parts.el.hidden === state.open) parts.el.hidden = !state.open;
  if (parts.error.textContent !== state.error) parts.error.textContent = state.error;
  for (const control of [parts.input, parts.cancel, parts.go]) if (control.disabled !== state.busy) control.disabled = state.busy;
}

export interface AudienceRowParts {
  row: HTMLElement;
  list: HTMLElement;
  notice: HTMLElement;
}

/** The row (named "觀眾", its list scrolling sideways) and the paused note, hidden, on the body. */
export function buildAudienceRow(doc: Document, onFace: (id: number, button: HTMLElement) => void, onWheel: (list: HTMLElement, event: WheelEvent) => void): AudienceRowParts {
  const h = createH(doc);
  const list = h("div", {class: "aud-list no-scrollbar", role: "list"});
  const row = h("div", {id: AUDIENCE_ROW_ID, class: "aud-row", role: "region", "aria-label": SEAT_TEXTS.rowName, hidden: true}, list);
  const notice = h("div", {id: LIVE_NOTICE_ID, class: "live-notice wd-card wd-framed", role: "status", hidden: true}, SEAT_TEXTS.paused);
  list.addEventListener("click", (event) => {
    const button = (event.target as Element | null)?.closest?.<HTMLElement>("button[data-aud]");
    if (!button || !list.contains(button)) return;
    const id = Number(button.getAttribute("data-aud"));
    if (Number.isFinite(id)) onFace(id, button);
  });
  list.addEventListener("wheel", (event) => onWheel(list, event), {passive: false});
  doc.body.append(row, notice);
  return {row, list, notice};
}

/** One button per listener, each with its face canvas for `draw` to paint. */
export function fillAudienceRow(doc: Document, list: HTMLElement, faces: readonly AudienceFace[], draw: (canvas: HTMLCanvasElement, face: AudienceFace) => void): void {
  const h = createH(doc);
  const buttons = faces.map((face) => {
    const canvas = h("canvas", {class: "aud-face pixel-art", width: FACE_PX, height: FACE_PX, "aria-hidden": "true"}) as HTMLCanvasElement;
    draw(canvas, face);
    return h("button", {type: "button", class: face.me ? "aud-person me" : "aud-person", role: "listitem", "data-aud": face.id, title: faceTitle(face), "aria-label": faceLabel(face)}, canvas);
  });
  list.replaceChildren(...buttons);
}

/**
 * The seat controls while a switch runs: each keeps its label and state aside
 * and reads "換身分中", disabled; afterwards both come back. Controls built
 * while busy are caught on the next call.
 */
export function markSeatControls(doc: Document, busy: boolean): void {
  const saved = "data-seat-label";
  const selector = busy ? `[${SEAT_CONTROL_ATTR}]` : `[${saved}]`;
  for (const el of doc.querySelectorAll<HTMLButtonElement>(selector)) {
    if (busy) {
      if (!el.hasAttribute(saved)) {
        el.setAttribute(saved, el.textContent ?? "");
        el.setAttribute("data-seat-was-disabled", el.disabled ? "1" : "");
        el.textContent = SEAT_TEXTS.busy;
      }
      if (!el.disabled) el.disabled = true;
    } else {
      el.textContent = el.getAttribute(saved);
      el.disabled = el.getAttribute("data-seat-was-disabled") === "1";
      el.removeAttribute(saved);
      el.removeAttribute("data-seat-was-disabled");
    }
  }
}
