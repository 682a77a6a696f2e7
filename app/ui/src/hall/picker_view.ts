import {drawInstrumentIcon} from "./meter_view";
import {pickerKey, placePicker, PICKER_ITEMS, PICKER_LABEL} from "./picker";

// The instrument picker under the hall's instrument button: a menu of radio
// items, five to a row, that closes on Escape, on a choice, and on a press or
// a focus anywhere outside the button and the menu.

export interface PickerViewDeps {
  win: Window;
  /** The hall's instrument button (`data-hall="instrument"`), or null before the hall is built. */
  button(): HTMLElement | null;
  /** The current instrument ("" for none). */
  current(): string;
  /** A choice of another instrument. */
  choose(code: string): void;
}

const GAP = 4;

export class InstrumentPicker {
  private menu: HTMLElement | null = null;
  private items: HTMLButtonElement[] = [];
  private readonly listeners: Array<() => void> = [];

  constructor(private readonly deps: PickerViewDeps) {}

  get open(): boolean {
    return this.menu !== null && !this.menu.hidden;
  }

  toggle(): void {
    if (this.open) {
      this.close(false);
      return;
    }
    const button = this.deps.button();
    if (button === null) return;
    const menu = this.menuFor(button);
    const current = this.deps.current();
    const doc = menu.ownerDocument;
    this.items = PICKER_ITEMS.map(({code, name}) => {
      const item = doc.createElement("button");
      item.type = "button";
      item.className = "hall-picker-item";
      item.setAttribute("role", "menuitemradio");
      item.setAttribute("aria-checked", String(code === current));
      item.dataset.hall = "instrument-pick";
      item.dataset.instrument = code;
      item.tabIndex = -1;
      const icon = doc.createElement("canvas");
      icon.className = "hall-picker-icon";
      drawInstrumentIcon(icon, code);
      const label = doc.createElement("span");
      label.textContent = name;
      item.append(icon, label);
      return item;
    });
    menu.replaceChildren(...this.items);
    menu.hidden = false;
    button.setAttribute("aria-expanded", "true");
    this.place();
    this.listen();
    (this.items.find((item) => item.getAttribute("aria-checked") === "true") ?? this.items[0])?.focus();
  }

  close(focusButton: boolean): void {
    if (!this.open) return;
    this.menu!.hidden = true;
    this.menu!.replaceChildren();
    this.items = [];
    const button = this.deps.button();
    button?.setAttribute("aria-expanded", "false");
    for (const remove of this.listeners.splice(0)) remove();
    if (focusButton) button?.focus();
  }

  /** The hall's keys ask first while no dialog is open: whether the picker used the key. */
  key(event: KeyboardEvent): boolean {
    if (!this.open) return false;
    const active = this.menu!.ownerDocument.activeElement;
    const index = this.items.findIndex((item) => item === active);
    const result = pickerKey(event.key, index < 0 ? null : index, this.items.length);
    switch (result.kind) {
      case "ignore":
        return false;
      case "close":
        this.close(result.focusButton);
        if (result.used) event.preventDefault();
        return result.used;
      case "focus":
        this.items[result.index]!.focus();
        event.preventDefault();
        return true;
      case "stay":
        event.preventDefault();
        return true;
    }
  }

  /** The menu the hall's template put beside the button, or one made there. */
  private menuFor(button: HTMLElement): HTMLElement {
    if (this.menu !== null && this.menu.isConnected) return this.menu;
    const anchor = button.parentElement;
    let menu = anchor?.querySelector<HTMLElement>(':scope > [role="menu"]') ?? null;
    if (menu === null) {
      menu = button.ownerDocument.createElement("div");
      menu.setAttribute("role", "menu");
      menu.setAttribute("aria-label", PICKER_LABEL);
      menu.hidden = true;
      button.after(menu);
    }
    menu.classList.add("hall-picker");
    button.setAttribute("aria-haspopup", "menu");
    // The items' own clicks: the hall's click handler never sees them.
    menu.addEventListener("click", (event) => {
      const item = (event.target as Element | null)?.closest?.<HTMLElement>(".hall-picker-item");
      if (!item || !menu!.contains(item)) return;
      event.stopPropagation();
      this.pick(item.dataset.instrument ?? "");
    });
    this.menu = menu;
    return menu;
  }

  private pick(code: string): void {
    const changed = code !== this.deps.current();
    this.close(true);
    if (changed) this.deps.choose(code);
  }

  private place(): void {
    const button = this.deps.button();
    if (!this.open || button === null) return;
    const menu = this.menu!;
    const anchor = button.getBoundingClientRect();
    const width = menu.getBoundingClientRect().width;
    menu.style.left = `${Math.round(placePicker(anchor.left, width, this.deps.win.innerWidth))}px`;
    menu.style.top = `${Math.round(anchor.bottom + GAP)}px`;
  }

  private listen(): void {
    const {win} = this.deps;
    const doc = win.document;
    const outside = (target: EventTarget | null): boolean => {
      const node = target as Node | null;
      return node === null || !(this.menu?.contains(node) || this.deps.button()?.contains(node));
    };
    const press = (event: Event): void => {
      if (outside(event.target)) this.close(false);
    };
    const focus = (event: FocusEvent): void => {
      if (outside(event.target)) this.close(false);
    };
    const resize = (): void => this.place();
    doc.addEventListener("pointerdown", press, true);
    doc.addEventListener("focusin", focus, true);
    win.addEventListener("resize", resize);
    this.listeners.push(
      () => doc.removeEventListener("pointerdown", press, true),
      () => doc.removeEventListener("focusin", focus, true),
      () => win.removeEventListener("resize", resize),
    );
  }
}
