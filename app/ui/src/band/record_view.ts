import {createH, type H} from "../core/dom";
import {memberLook, type Look} from "../look/look";
import {
  BAR_TEXTS,
  PANEL_TEXTS,
  areaKey,
  panelDetails,
  panelSizes,
  panelSubLine,
  panelTop,
  rowName,
  rowNote,
  type BarView,
  type PanelArea,
  type RecordButton,
  type RecordModel,
  type RosterRow,
} from "./record_model";

// The recording bar and the settings panel on the page. Both touch an element
// only when what it shows changed: the sidebar refreshes the bar every frame,
// and a frame that changes nothing writes nothing.

function setText(el: HTMLElement, value: string): void {
  if (el.textContent !== value) el.textContent = value;
}

function setHidden(el: HTMLElement, hidden: boolean): void {
  if (el.hidden !== hidden) el.hidden = hidden;
}

function setAttr(el: HTMLElement, name: string, value: string | null): void {
  if (value === null) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== value) {
    el.setAttribute(name, value);
  }
}

function setDisabled(el: HTMLButtonElement | HTMLInputElement, disabled: boolean): void {
  if (el.disabled !== disabled) el.disabled = disabled;
}

function setButton(el: HTMLButtonElement, button: RecordButton): void {
  setText(el, button.text);
  setAttr(el, "data-record", button.action);
  setDisabled(el, button.disabled);
}

export interface BarElements {
  root: HTMLElement;
  dot: HTMLElement;
  label: HTMLElement;
  time: HTMLElement;
  main: HTMLButtonElement;
  side: HTMLButtonElement;
  gear: HTMLButtonElement;
  note: HTMLElement;
}

/** The bar's elements, built once into `pane`; its buttons call `act` with their action. */
export function buildBar(pane: HTMLElement, act: (action: string) => void): BarElements {
  const h = createH(pane.ownerDocument);
  const button = (cls: string): HTMLButtonElement => h("button", {type: "button", class: cls}) as HTMLButtonElement;
  const dot = h("span", {class: "rec-dot", "aria-hidden": "true"});
  dot.hidden = true;
  const label = h("span", {class: "rec-label"});
  const time = h("span", {class: "rec-time"});
  const main = button("rec-main");
  const side = button("rec-side");
  const gear = h("button", {type: "button", class: "rec-gear", "data-record": "settings", title: BAR_TEXTS.settings, "aria-label": BAR_TEXTS.settings}, BAR_TEXTS.settings) as HTMLButtonElement;
  gear.hidden = true;
  const note = h("div", {class: "rec-note"});
  note.hidden = true;
  const root = h(
    "section",
    {class: "record-bar", "aria-label": BAR_TEXTS.section},
    h("div", {class: "rec-status"}, dot, label, time),
    h("div", {class: "rec-buttons"}, main, side, gear),
    note,
  );
  root.addEventListener("click", (event) => {
    const target = (event.target as HTMLElement | null)?.closest?.("[data-record]") as HTMLButtonElement | null;
    if (target === null || target.disabled) return;
    act(target.getAttribute("data-record") ?? "");
  });
  pane.appendChild(root);
  return {root, dot, label, time, main, side, gear, note};
}

export function drawBar(el: BarElements, view: BarView): void {
  setHidden(el.dot, !view.dot);
  setText(el.label, view.label);
  setText(el.time, view.time);
  setButton(el.main, view.main);
  setButton(el.side, view.side);
  setHidden(el.gear, !view.gear);
  setHidden(el.note, view.note === null);
  setText(el.note, view.note ?? "");
  setAttr(el.note, "title", view.note);
  // The button that opens the panel tells whether it is open.
  const opener = view.gear ? el.gear : el.side;
  const other = view.gear ? el.side : el.gear;
  setAttr(opener, "aria-expanded", view.expanded ? "true" : "false");
  setAttr(other, "aria-expanded", null);
}

// ---- the settings panel ----------------------------------------------------

export interface PanelDeps {
  doc: Document;
  model: RecordModel;
  /** The room layout the panel is placed by, or null when none is known. */
  area(): PanelArea | null;
  /** Draws a member's face into a square canvas of `size`. */
  drawFace(canvas: HTMLCanvasElement, look: Look, size: number): void;
  /** What changes a face of this look (its character pack's state). */
  faceKey(look: Look): string;
}

export class RecordPanel {
  readonly root: HTMLElement;
  private readonly h: H;
  private readonly sub: HTMLElement;
  private readonly count: HTMLElement;
  private readonly body: HTMLElement;
  private readonly rowsBox: HTMLElement;
  private readonly extras = new Map<string, HTMLInputElement>();
  private readonly path: HTMLElement;
  private readonly change: HTMLButtonElement;
  private readonly reveal: HTMLButtonElement;
  private readonly details: HTMLElement;
  /** Each roster row's checkbox by its `data-rp` key. */
  private rows = new Map<string, HTMLInputElement>();
  private sizesArea: PanelArea | null = null;
  private layoutKey: string | null = null;
  private rowsKey: string | null = null;
  private detailsKey: string | null = null;
  private avatar = 36;

  constructor(private readonly deps: PanelDeps) {
    const h = (this.h = createH(deps.doc));
    const T = PANEL_TEXTS;
    this.sub = h("div", {class: "rp-sub"});
    this.count = h("span", {class: "rp-count"});
    this.rowsBox = h("div", {class: "rp-rows"});
    const extra = (key: string, label: string, hint?: string): HTMLElement => {
      const box = h("input", {type: "checkbox", "data-rp": key}) as HTMLInputElement;
      this.extras.set(key, box);
      return h("label", {class: "rp-row rp-extra"}, box, h("span", {class: "rp-name"}, label), hint ? h("span", {class: "rp-note"}, hint) : null);
    };
    this.path = h("span", {class: "rp-path"});
    this.change = h("button", {type: "button", "data-rp-act": "pick"}, T.change) as HTMLButtonElement;
    this.reveal = h("button", {type: "button", "data-rp-act": "reveal"}, T.reveal) as HTMLButtonElement;
    this.details = h("div", {class: "rp-details"});
    this.body = h(
      "div",
      {class: "rp-body"},
      h("div", {class: "rp-section"}, h("span", null, T.sources), this.count),
      this.rowsBox,
      extra("pgm", T.pgm),
      extra("metronome", T.metronome),
      extra("mix", T.mix, T.mixHint),
      h("div", {class: "rp-section"}, h("span", null, T.place), h("span", {class: "rp-small"}, T.local)),
      h("div", {class: "rp-folder"}, this.path, this.change, this.reveal),
      this.details,
    );
    this.root = h(
      "div",
      {id: "record-panel", class: "record-panel", role: "dialog", "aria-label": T.title, tabindex: "-1"},
      h("div", {class: "rp-head"}, h("span", {class: "rp-title"}, T.title), h("button", {type: "button", class: "rp-close", "data-rp-act": "close", "aria-label": T.closeLabel, title: T.closeLabel}, T.close)),
      this.sub,
      this.body,
      h("div", {class: "rp-foot"}, h("span", {class: "rp-small"}, T.footer), h("button", {type: "button", class: "rp-done", "data-rp-act": "done"}, T.done)),
    );
    this.root.hidden = true;
    this.root.addEventListener("change", (event) => {
      const box = event.target as HTMLInputElement;
      const key = box.getAttribute?.("data-rp");
      if (key) deps.model.setChoice(key, box.checked);
      this.draw();
    });
    this.root.addEventListener("click", (event) => {
      const button = (event.target as HTMLElement | null)?.closest?.("[data-rp-act]") as HTMLButtonElement | null;
      if (button === null || button.disabled) return;
      const model = deps.model;
      switch (button.getAttribute("data-rp-act")) {
        case "close":
        case "done":
          model.closeRecordPanel();
          break;
        case "pick":
          void model.pickRecordFolder();
          break;
        case "reveal":
          void model.revealRecordFolder();
          break;
      }
    });
    // The page's keys (walking, Space, the hall's) never hear what is typed here.
    for (const type of ["keydown", "keyup"] as const) {
      this.root.addEventListener(type, (event) => {
        event.stopPropagation();
        if (type === "keydown" && event.key === "Escape") {
          event.preventDefault();
          deps.model.closeRecordPanel();
        }
      });
    }
    deps.doc.body.appendChild(this.root);
  }

  /** Shown, laid out and drawn afresh; the focus moves into it. */
  show(): void {
    this.layoutKey = null;
    this.rowsKey = null;
    this.detailsKey = null;
    this.root.hidden = false;
    this.draw();
    this.root.focus();
  }

  hide(): void {
    this.root.hidden = true;
  }

  /** Brings what shows up to date (nothing while hidden). */
  draw(): void {
    if (this.root.hidden) return;
    const model = this.deps.model;
    this.place();
    const choices = model.refreshChoices();
    const info = model.recording();
    const locked = info?.phase === "recording" || info?.phase === "stopping";
    const sub = panelSubLine(info);
    setText(this.sub, sub);
    setHidden(this.sub, sub === "");
    this.drawRows();
    for (const [key, box] of [...this.rows, ...this.extras]) {
      const on = model.choiceOf(key, choices);
      if (box.checked !== on) box.checked = on;
      setDisabled(box, locked);
    }
    const folder = model.folder();
    setText(this.path, folder ?? PANEL_TEXTS.noFolder);
    setAttr(this.path, "title", folder);
    this.path.classList.toggle("rp-none", folder === null);
    setDisabled(this.change, locked);
    setDisabled(this.reveal, folder === null);
    const details = panelDetails(info, model.note);
    const key = JSON.stringify(details);
    if (key !== this.detailsKey) {
      this.detailsKey = key;
      this.details.replaceChildren(...details.map((d) => this.h("div", {class: "rp-detail", title: d.title}, d.text)));
    }
    const scrolls = this.body.scrollHeight > this.body.clientHeight + 1;
    setText(this.count, scrolls ? PANEL_TEXTS.scrolls : `${model.rows.length + 3} 項可勾`);
    this.placeTop();
  }

  private place(): void {
    const area = this.deps.area();
    this.sizesArea = area;
    if (area === null) return;
    const key = areaKey(area);
    if (key === this.layoutKey) return;
    this.layoutKey = key;
    const s = panelSizes(area);
    const style = this.root.style;
    style.setProperty("--rp-font", `${s.font}px`);
    style.setProperty("--rp-title", `${s.title}px`);
    style.setProperty("--rp-small", `${s.small}px`);
    style.setProperty("--rp-avatar", `${s.avatar}px`);
    style.width = `${s.width}px`;
    style.maxHeight = `${s.maxHeight}px`;
    style.left = `${s.left}px`;
    this.root.classList.toggle("rp-large", s.large);
    if (s.avatar !== this.avatar) {
      this.avatar = s.avatar;
      this.rowsKey = null;
    }
  }

  private placeTop(): void {
    const area = this.sizesArea;
    if (area === null) return;
    const top = `${panelTop(area, panelSizes(area), this.root.offsetHeight)}px`;
    if (this.root.style.top !== top) this.root.style.top = top;
  }

  private drawRows(): void {
    const model = this.deps.model;
    const looks = model.rows.map((r) => memberLook(r.name, r.id, r.look));
    const key = JSON.stringify([this.avatar, model.ownId, model.rows.map((r) => [r.id, r.name, r.look, r.mutedInMix, r.sendMuted]), looks.map((l) => this.deps.faceKey(l))]);
    if (key === this.rowsKey) return;
    this.rowsKey = key;
    const h = this.h;
    this.rows = new Map();
    const built = model.rows.map((row: RosterRow, i) => {
      const own = row.id === model.ownId;
      const k = own ? "me" : `m:${row.id}`;
      const box = h("input", {type: "checkbox", "data-rp": k}) as HTMLInputElement;
      const face = h("canvas", {class: "rp-avatar", width: this.avatar, height: this.avatar}) as HTMLCanvasElement;
      this.deps.drawFace(face, looks[i]!, this.avatar);
      const name = rowName(row, own);
      this.rows.set(k, box);
      return h("label", {class: own ? "rp-row rp-own" : "rp-row"}, box, face, h("span", {class: "rp-name", title: name}, name), h("span", {class: "rp-note"}, rowNote(row, own)));
    });
    this.rowsBox.replaceChildren(...built);
  }
}
