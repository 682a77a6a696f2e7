import {roleIconKey, drawRoleIcon, loadRoleIcons, ROLE_ICON_SIZE} from "../gfx/role_icons";
import {hasSprite, imagesLoaded} from "../gfx/sprites";
import {instrumentName} from "../look/look";
import {litCells, meterText, METER_CELLS, warmCell} from "./readout";

// The input meter's cells and the instrument's icon and name, as the hall,
// the open-room dialog and the entry dialog draw them.

export const METER_LABEL = "輸入音量";

/** A new meter of 24 cells, none lit; each screen has its own. */
export function meterCells(doc: Document): HTMLElement {
  const meter = doc.createElement("div");
  meter.className = "hall-meter";
  meter.setAttribute("role", "meter");
  meter.setAttribute("aria-label", METER_LABEL);
  meter.setAttribute("aria-valuemin", "0");
  meter.setAttribute("aria-valuemax", String(METER_CELLS));
  meter.setAttribute("aria-valuenow", "0");
  meter.setAttribute("aria-valuetext", meterText(0));
  meter.dataset.lit = "0";
  for (let i = 0; i < METER_CELLS; i++) {
    const cell = doc.createElement("span");
    cell.className = warmCell(i) ? "hall-meter-cell warm" : "hall-meter-cell";
    meter.appendChild(cell);
  }
  return meter;
}

/** Lights the cells for `dB` (null: no level); touches the element only when the count changed. */
export function updateMeter(element: HTMLElement, dB: number | null): void {
  const lit = litCells(dB);
  if (element.dataset.lit === String(lit)) return;
  element.dataset.lit = String(lit);
  element.setAttribute("aria-valuenow", String(lit));
  element.setAttribute("aria-valuetext", meterText(lit));
  const cells = element.children;
  for (let i = 0; i < cells.length; i++) cells[i]!.classList.toggle("lit", i < lit);
}

/**
 * Draws the role icon of `code` on a 12 × 12 canvas; one still decoding is
 * drawn once it has, unless the canvas was given another code meanwhile.
 */
export function drawInstrumentIcon(canvas: HTMLCanvasElement, code: string): void {
  const key = roleIconKey(code);
  canvas.dataset.icon = key;
  if (canvas.width !== ROLE_ICON_SIZE) canvas.width = ROLE_ICON_SIZE;
  if (canvas.height !== ROLE_ICON_SIZE) canvas.height = ROLE_ICON_SIZE;
  const draw = (): void => {
    if (canvas.dataset.icon !== key || !hasSprite(`role-${key}`)) return;
    const ctx = canvas.getContext("2d");
    if (ctx === null) return;
    ctx.clearRect(0, 0, ROLE_ICON_SIZE, ROLE_ICON_SIZE);
    drawRoleIcon(ctx, code, 0, 0);
  };
  loadRoleIcons();
  if (hasSprite(`role-${key}`)) draw();
  else void imagesLoaded().then(draw);
}

/** The instrument's name in ".hall-instrument-name" and its icon on the element's canvas (each made when missing). */
export function showHallInstrument(element: HTMLElement, code: string): void {
  const doc = element.ownerDocument;
  let canvas = element.querySelector("canvas");
  if (canvas === null) {
    canvas = doc.createElement("canvas");
    canvas.className = "hall-inst-icon";
    element.prepend(canvas);
  }
  drawInstrumentIcon(canvas, code);
  let name = element.querySelector<HTMLElement>(".hall-instrument-name");
  if (name === null) {
    name = doc.createElement("span");
    name.className = "hall-instrument-name";
    element.appendChild(name);
  }
  const text = instrumentName(code);
  if (name.textContent !== text) name.textContent = text;
}
