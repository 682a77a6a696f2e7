import {HALL_TIPS, placeTip, TIP_CLOSE, type HallTip, type HallTipId} from "./tips";

// The first-visit tips on the page: each a box under its anchor in the hall,
// drawn while `tipsShown` says so and removed as soon as it does not.

export const TIP_FONT_PX = 18;
const ANCHOR_ON = "hall-tip-on";

export interface TipsViewDeps {
  win: Window;
  /** The hall root, or null before the hall is built. */
  root(): HTMLElement | null;
  /** The close button was pressed. */
  closed(tip: HallTip): void;
}

interface Shown {
  el: HTMLElement;
  anchor: Element;
  /** The last style written, so a frame that changes nothing writes nothing. */
  style: string;
}

export class TipsView {
  private readonly shown = new Map<HallTipId, Shown>();

  constructor(private readonly deps: TipsViewDeps) {}

  showing(id: HallTipId): boolean {
    return this.shown.has(id);
  }

  anchorOf(tip: HallTip): Element | null {
    return this.deps.root()?.querySelector(tip.anchor) ?? null;
  }

  /** Draws each tip as `show` says, in the table's order. */
  render(show: readonly boolean[]): void {
    HALL_TIPS.forEach((tip, i) => {
      const anchor = show[i] ? this.anchorOf(tip) : null;
      if (anchor === null) this.hide(tip.id);
      else this.draw(tip, anchor);
    });
  }

  hide(id: HallTipId): void {
    const shown = this.shown.get(id);
    if (shown === undefined) return;
    this.shown.delete(id);
    shown.el.remove();
    shown.anchor.classList.remove(ANCHOR_ON);
  }

  private draw(tip: HallTip, anchor: Element): void {
    let shown = this.shown.get(tip.id);
    if (shown !== undefined && shown.anchor !== anchor) {
      this.hide(tip.id);
      shown = undefined;
    }
    const root = this.deps.root()!;
    if (shown === undefined) {
      const doc = root.ownerDocument;
      const el = doc.createElement("div");
      el.id = tip.id;
      el.className = "hall-tip";
      el.setAttribute("role", "status");
      const head = doc.createElement("b");
      head.className = "hall-tip-head";
      head.textContent = tip.head;
      const body = doc.createElement("p");
      body.className = "hall-tip-body";
      body.textContent = tip.body;
      const close = doc.createElement("button");
      close.type = "button";
      close.className = "hall-tip-close";
      close.textContent = TIP_CLOSE.text;
      close.title = TIP_CLOSE.label;
      close.setAttribute("aria-label", TIP_CLOSE.label);
      close.addEventListener("click", (event) => {
        event.stopPropagation();
        this.deps.closed(tip);
      });
      el.append(head, body, close);
      root.appendChild(el);
      anchor.classList.add(ANCHOR_ON);
      shown = {el, anchor, style: ""};
      this.shown.set(tip.id, shown);
    }
    this.place(shown, root);
  }

  private place(shown: Shown, root: HTMLElement): void {
    const {win} = this.deps;
    const font = parseFloat(win.getComputedStyle(root).fontSize);
    const size = Number.isFinite(font) && font > 0 ? font : TIP_FONT_PX;
    // The font first: the tip's width follows it.
    if (shown.el.style.fontSize !== `${size}px`) shown.el.style.fontSize = `${size}px`;
    const rect = shown.anchor.getBoundingClientRect();
    const width = shown.el.getBoundingClientRect().width;
    const place = placeTip(rect, width, win.innerWidth);
    const style = `${place.left}|${place.top}|${place.arrow}`;
    if (style === shown.style) return;
    shown.style = style;
    shown.el.style.left = `${place.left}px`;
    shown.el.style.top = `${place.top}px`;
    shown.el.style.setProperty("--ht-arrow", `${place.arrow}px`);
  }
}
