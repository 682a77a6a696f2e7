import {createH} from "../core/dom";
import type {KeyCapture} from "../world/key_capture";
import {InertLock} from "./inert";
import {dialogText, forcedText, UpdateFlow, type UpdateFrom, type UpdateInfo, type UpdateShell, type UpdateText} from "./update_model";

// The forced update screen (this version is too old) and the "檢查更新"
// dialog; both draw the one update flow.

export const FORCED_ID = "appupdate";
export const DIALOG_ID = "update-check";
export const CHECK_CLASS = "app-update-check";

export interface UpdateDeps {
  doc: Document;
  keys: KeyCapture;
  shell: UpdateShell;
  /** What the shell told of itself; null when it cannot (prototype mode). */
  info: () => Promise<UpdateInfo | null>;
  /** The maker's site, null when none is configured. */
  site: () => string | null;
  /** Opens the site in the system browser. */
  openSite: (url: string) => void;
  inRoom: () => boolean;
  releaseWalkKeys: () => void;
}

export class UpdateScreens {
  readonly flow: UpdateFlow;
  forced: HTMLElement | null = null;
  dialog: HTMLElement | null = null;
  private info: UpdateInfo | null = null;
  private known = false;
  private returnFocus: Element | null = null;
  private readonly forcedLock: InertLock;
  private readonly dialogLock: InertLock;

  constructor(private readonly deps: UpdateDeps) {
    this.flow = new UpdateFlow(deps.shell, () => this.render());
    this.forcedLock = new InertLock(deps.doc.body, (el) => el === this.forced);
    this.dialogLock = new InertLock(deps.doc.body, (el) => el === this.dialog || el === this.forced);
    deps.doc.body.addEventListener("click", (event) => {
      const target = event.target as Element | null;
      if (target?.closest?.(`.${CHECK_CLASS}`)) void this.openUpdateDialog();
    });
    const key = (event: KeyboardEvent) => {
      const box = this.forced ?? (this.dialogShown ? this.dialog : null);
      if (box === null) return;
      event.stopImmediatePropagation();
      const inside = event.target instanceof Node && box.contains(event.target);
      if (!inside || event.key === "Backspace") event.preventDefault();
      if (event.type === "keydown" && event.key === "Escape" && this.forced === null) this.closeUpdateDialog();
    };
    deps.keys.onCaptureKey("update", "keydown", key);
    deps.keys.onCaptureKey("update", "keyup", key);
  }

  /** True while either screen shows: the modules between the ban screen and this one stand aside. */
  get showing(): boolean {
    return this.forced !== null || this.dialogShown;
  }

  get dialogShown(): boolean {
    return this.dialog?.classList.contains("show") === true;
  }

  private async learnInfo(): Promise<void> {
    if (this.known) return;
    this.info = await this.deps.info();
    this.known = true;
  }

  private act(action: string, from: UpdateFrom): void {
    if (action === "site") {
      const site = this.deps.site();
      if (site !== null) this.deps.openSite(site);
    } else if (action === "download") void this.flow.run(from);
    else if (action === "install") void this.flow.install(from);
  }

  private fill(text: HTMLElement, button: HTMLElement, model: UpdateText, joiner: "" | "br"): void {
    const h = createH(this.deps.doc);
    const parts: Array<Node | string> = [];
    model.lines.forEach((line, i) => {
      if (i > 0 && joiner === "br") parts.push(h("br"));
      parts.push(line);
    });
    text.replaceChildren(...parts);
    const progress = this.flow.step === "downloading" ? this.flow.progress : null;
    if (progress !== null) {
      const share = progress.total ? Math.min(1, progress.done / progress.total) : null;
      text.appendChild(
        h("div", {class: "update-bar"}, h("div", {class: share === null ? "update-bar-fill bar-run" : "update-bar-fill", style: share === null ? {} : {width: `${Math.round(share * 100)}%`}})),
      );
    }
    button.hidden = model.button === null;
    if (model.button !== null) {
      button.textContent = model.button.label;
      button.dataset.action = model.button.action;
    }
  }

  render(): void {
    const site = this.deps.site();
    if (this.forced !== null) {
      const model = forcedText(this.flow, this.known ? this.info : null, site);
      const button = this.forced.querySelector(".appupdate-go") as HTMLElement;
      const hadButton = !button.hidden;
      this.fill(this.forced.querySelector(".appupdate-text") as HTMLElement, button, model, "");
      if (!button.hidden && !hadButton) button.focus();
    }
    if (this.dialog !== null) {
      const model = dialogText(this.flow, this.known ? this.info : null, site, this.deps.inRoom());
      this.fill(this.dialog.querySelector(".uc-text") as HTMLElement, this.dialog.querySelector(".uc-go") as HTMLElement, model, "br");
    }
  }

  async showForcedUpdate(): Promise<void> {
    if (this.forced !== null) return;
    this.closeUpdateDialog();
    const h = createH(this.deps.doc);
    const go = h("button", {class: "dk-button appupdate-go", type: "button", hidden: true, on: {click: () => this.act(go.dataset.action ?? "", "forced")}});
    this.forced = h(
      "div",
      {id: FORCED_ID, class: "overlay dk-screen"},
      h(
        "div",
        {class: "startfail-box dk-box", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "appupdate-title"},
        h("div", {class: "startfail-title", id: "appupdate-title"}, "Tova Lune 版本太舊了"),
        h("div", {class: "appupdate-text"}),
        go,
      ),
    );
    this.forcedLock.lock();
    this.deps.doc.body.appendChild(this.forced);
    this.forced.classList.add("show");
    this.render();
    await this.learnInfo();
    this.flow.resetIfSettled();
    this.render();
    await this.flow.whenSettled();
  }

  async openUpdateDialog(): Promise<void> {
    if (this.forced !== null) return;
    const h = createH(this.deps.doc);
    if (this.dialog === null) {
      const go = h("button", {class: "dk-button uc-go", type: "button", hidden: true, on: {click: () => this.act(go.dataset.action ?? "", "manual")}});
      this.dialog = h(
        "div",
        {
          id: DIALOG_ID,
          class: "overlay overlay-dim",
          on: {click: (event) => event.target === this.dialog && this.closeUpdateDialog()},
        },
        h(
          "div",
          {class: "uc-box sq-box sq-float", role: "dialog", "aria-modal": "true", "aria-labelledby": "uc-title"},
          h("div", {class: "uc-title", id: "uc-title"}, "檢查更新"),
          h("button", {class: "uc-x", type: "button", "aria-label": "關閉", on: {click: () => this.closeUpdateDialog()}}, "×"),
          h("div", {class: "uc-text"}),
          go,
        ),
      );
      this.deps.doc.body.appendChild(this.dialog);
    }
    if (!this.dialogShown) {
      this.returnFocus = this.deps.doc.activeElement;
      this.dialog.classList.add("show");
      this.dialogLock.lock();
    }
    this.deps.releaseWalkKeys();
    this.render();
    (this.dialog.querySelector(".uc-x") as HTMLElement).focus();
    await this.learnInfo();
    this.render();
    const step = this.flow.step;
    if (this.info?.updater === true && (step === "idle" || step === "upToDate" || step === "failed")) await this.flow.run("manual");
  }

  closeUpdateDialog(): void {
    if (!this.dialogShown) return;
    this.dialog!.classList.remove("show");
    this.dialogLock.release();
    const back = this.returnFocus as HTMLElement | null;
    this.returnFocus = null;
    back?.focus?.();
  }
}
