import type {Bridge} from "../bridge/bridge";
import {BridgeError} from "../bridge/errors";
import {CANNOT_REACH} from "../core/state";
import {createH} from "../core/dom";
import {SIGNIN_TEXT as T, signInView, type LoginStatus} from "./signin_model";

// The full-window sign-in screen and its two buttons. The engine runs the
// sign-in itself and opens the system browser; the page only starts it.

const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export class SignInScreen {
  busy = false;
  url = "";
  private el: HTMLElement | null = null;

  constructor(
    private readonly doc: Document,
    private readonly bridge: Bridge,
    private readonly platform: () => string | null,
  ) {}

  private q(sel: string): HTMLElement {
    return this.el!.querySelector(sel) as HTMLElement;
  }

  private build(): HTMLElement {
    const h = createH(this.doc);
    const el = h(
      "div",
      {id: "signin", class: "overlay dk-screen"},
      h(
        "div",
        {class: "signin-box dk-box"},
        h("div", {class: "signin-logo"}, T.logo),
        h("div", {class: "signin-lead"}, T.lead),
        h("button", {class: "dk-button signin-google", type: "button", on: {click: () => void this.signIn()}}, T.google),
        h("div", {class: "signin-waiting", hidden: true}, T.waiting),
        h("div", {class: "signin-error", role: "alert", hidden: true}),
        h("div", {class: "signin-hint"}, T.hint, h("br", {class: "signin-lockdown-break"}), h("span", {class: "signin-lockdown"}, T.lockdown)),
        h(
          "div",
          {class: "signin-help", hidden: true},
          T.helpTitle,
          h("br"),
          T.helpBody,
          h("button", {class: "dk-button signin-copy", type: "button", on: {click: () => void this.copy()}}, T.copy),
        ),
      ),
    );
    this.doc.body.appendChild(el);
    return el;
  }

  show(status: LoginStatus): void {
    this.el ??= this.build();
    const view = signInView(status, this.platform());
    this.el.classList.add("show");
    this.q(".signin-google").hidden = view.waiting;
    this.q(".signin-hint").hidden = view.waiting;
    this.q(".signin-waiting").hidden = !view.waiting;
    this.q(".signin-lockdown").hidden = !view.lockdown;
    this.q(".signin-lockdown-break").hidden = !view.lockdown;
    this.setError(view.error);
  }

  hide(): void {
    if (this.el === null) return;
    this.el.classList.remove("show");
    if (this.url !== "") this.q(".signin-help").hidden = true;
  }

  get shown(): boolean {
    return this.el?.classList.contains("show") === true;
  }

  private setError(text: string): void {
    const line = this.q(".signin-error");
    line.textContent = text;
    line.hidden = text === "";
  }

  async signIn(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      this.setError("");
      this.url = "";
      this.q(".signin-help").hidden = true;
      if (!this.bridge.native) throw new BridgeError(CANNOT_REACH);
      const answer = (await this.bridge.api("/api/login/start", {})) as {url?: unknown} | null;
      this.url = typeof answer?.url === "string" ? answer.url : "";
      if (this.url !== "") {
        this.q(".signin-copy").textContent = T.copy;
        this.q(".signin-help").hidden = false;
      }
    } catch (e) {
      this.setError(messageOf(e));
      this.bridge.report("sign_in_fail", {});
    } finally {
      this.busy = false;
    }
  }

  async copy(): Promise<void> {
    try {
      if (this.bridge.native) await this.bridge.copyText(this.url);
      else await this.doc.defaultView!.navigator.clipboard.writeText(this.url);
      this.q(".signin-copy").textContent = T.copied;
    } catch (e) {
      this.setError(messageOf(e));
    }
  }
}
