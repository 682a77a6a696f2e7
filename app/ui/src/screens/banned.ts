import type {EngineState} from "../bridge/bridge";
import {createH} from "../core/dom";
import type {KeyCapture} from "../world/key_capture";
import {InertLock} from "./inert";

// A suspended account: everything behind is locked; the only ways on are to
// sign out or to quit. The forced update screen stays usable over it.

export const FORCED_UPDATE_ID = "appupdate";

export interface BannedDeps {
  doc: Document;
  keys: KeyCapture;
  /** The support mailbox, null when none is configured. */
  supportMail: () => string | null;
  closeUpdateDialog: () => void;
  releaseWalkKeys: () => void;
  signOut: () => void;
  quit: () => void;
}

export class BannedScreen {
  root: HTMLElement | null = null;
  private readonly lock: InertLock;

  constructor(private readonly deps: BannedDeps) {
    const spared = (el: HTMLElement) => el === this.root || el.id === FORCED_UPDATE_ID;
    this.lock = new InertLock(deps.doc.body, spared);
    const key = (event: KeyboardEvent) => {
      if (!this.shown) return;
      event.stopImmediatePropagation();
      const target = event.target as Node | null;
      const inside = target !== null && (this.root!.contains(target) || deps.doc.getElementById(FORCED_UPDATE_ID)?.contains(target) === true);
      if (!inside || event.key === "Backspace") event.preventDefault();
    };
    deps.keys.onCaptureKey("banned", "keydown", key);
    deps.keys.onCaptureKey("banned", "keyup", key);
  }

  get shown(): boolean {
    return this.root?.classList.contains("show") === true;
  }

  onState(state: EngineState): void {
    if (state.banned === true) this.show();
    else this.hide();
  }

  private build(): HTMLElement {
    const h = createH(this.deps.doc);
    const mail = this.deps.supportMail();
    return h(
      "div",
      {id: "banned", class: "overlay dk-screen"},
      h(
        "div",
        {class: "startfail-box dk-box", role: "alertdialog", "aria-modal": "true", "aria-labelledby": "banned-title"},
        h("div", {class: "startfail-title", id: "banned-title"}, "這個帳號已被停權"),
        mail === null ? null : h("div", {class: "banned-text"}, "如有疑問,請寫信到 ", h("span", {class: "banned-mail"}, mail), " 申訴。"),
        h(
          "div",
          {class: "startfail-buttons"},
          h("button", {class: "dk-button banned-logout", type: "button", on: {click: () => this.deps.signOut()}}, "登出"),
          h("button", {class: "dk-button banned-quit", type: "button", on: {click: () => this.deps.quit()}}, "關掉 App"),
        ),
      ),
    );
  }

  show(): void {
    if (this.shown) return;
    this.deps.closeUpdateDialog();
    if (this.root === null) {
      this.root = this.build();
      this.deps.doc.body.appendChild(this.root);
    }
    this.lock.lock();
    this.root.classList.add("show");
    this.deps.releaseWalkKeys();
    (this.root.querySelector(".banned-logout") as HTMLElement).focus();
  }

  hide(): void {
    if (!this.shown) return;
    this.root!.classList.remove("show");
    this.lock.release(this.deps.doc.getElementById(FORCED_UPDATE_ID) !== null);
  }
}
