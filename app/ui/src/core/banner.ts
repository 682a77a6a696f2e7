import {createH} from "./dom";
import type {Banner} from "./state";

// Small page helpers the store and many screens share: the centred banner,
// a control's disabled reason and sideways scrolling by the wheel.

export const BANNER_ID = "banner";

const BANNER_STYLE: Record<string, string> = {
  position: "fixed",
  left: "50%",
  top: "50%",
  transform: "translate(-50%,-50%)",
  background: "#222a",
  color: "#fff",
  padding: "16px 28px",
  "font-size": "24px",
  border: "2px solid #ffcc33",
  "z-index": "20",
};

/** Shows the one centred banner with `text` (as text), making it on first use. */
export function showBanner(doc: Document, text: string): void {
  let el = doc.getElementById(BANNER_ID);
  if (el === null) {
    el = createH(doc)("div", {id: BANNER_ID, style: BANNER_STYLE});
    doc.body.appendChild(el);
  }
  if (el.textContent !== text) el.textContent = text;
  el.style.display = "block";
}

export function hideBanner(doc: Document): void {
  const el = doc.getElementById(BANNER_ID);
  if (el !== null) el.style.display = "none";
}

/** The banner of a page's document, looked up only when shown or hidden. */
export function documentBanner(doc: () => Document): Banner {
  return {
    show: (text) => showBanner(doc(), text),
    hide: () => hideBanner(doc()),
  };
}

export type Disableable = HTMLElement & {disabled: boolean};

/**
 * Disables the control while `reason` is not empty and shows the reason as its
 * tooltip; touches only what differs, so a screen may call it every frame.
 */
export function setDisabledTitle(el: Disableable, reason: string): void {
  const disabled = reason !== "";
  if (el.disabled !== disabled) el.disabled = disabled;
  if (el.title !== reason) el.title = reason;
}

/**
 * Turns a mostly vertical wheel into sideways scrolling of an element that can
 * scroll sideways. True when it scrolled: the caller then cancels the default.
 */
export function wheelToHorizontal(el: HTMLElement, dx: number, dy: number): boolean {
  if (Math.abs(dy) <= Math.abs(dx)) return false;
  if (el.scrollWidth <= el.clientWidth) return false;
  el.scrollLeft += dy;
  return true;
}
